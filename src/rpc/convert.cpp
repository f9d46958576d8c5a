#include "src/rpc/convert.h"

#include <cmath>
#include <cstdint>

#include <boost/json/value.hpp>

#include "lib/base/goformat.h"

namespace torvane::rpc {

void rowToProto(const kube::Row& row, v1::Row* out) {
  out->set_id(row.ID);
  out->set_name(row.Name);
  out->set_namespace_(row.Namespace);
  out->set_created(row.Created);
  auto& cells = *out->mutable_cells();
  for (const auto& [key, c] : row.Cells) {
    v1::Cell& cell = cells[key];
    cell.set_t(c.T);
    cell.set_tone(c.Tone);
    cell.set_bar_use(c.BarUse);
    cell.set_bar_cap(c.BarCap);
  }
  if (row.Pod) {
    v1::PodExtra* pod = out->mutable_pod();
    pod->mutable_containers()->Add(row.Pod->Containers.begin(), row.Pod->Containers.end());
    pod->mutable_ports()->Add(row.Pod->Ports.begin(), row.Pod->Ports.end());
  }
  auto& labels = *out->mutable_labels();
  for (const auto& [k, v] : row.Labels) labels[k] = v;
}

void rowsToProto(const kube::RowMap& rows, google::protobuf::RepeatedPtrField<v1::Row>* out) {
  out->Reserve(static_cast<int>(rows.size()));
  for (const auto& [id, row] : rows) rowToProto(row, out->Add());
}

bool podExtraEqual(const kube::PodExtra& a, const kube::PodExtra& b) {
  return a.Containers == b.Containers && a.Ports == b.Ports;
}

bool rowEqual(const kube::Row& a, const kube::Row& b) {
  if (a.ID != b.ID || a.Name != b.Name || a.Namespace != b.Namespace || a.Created != b.Created) return false;
  if (a.Cells.size() != b.Cells.size() || a.Labels.size() != b.Labels.size()) return false;
  for (const auto& [key, ca] : a.Cells) {
    auto it = b.Cells.find(key);
    if (it == b.Cells.end()) return false;
    const kube::Cell& cb = it->second;
    if (ca.T != cb.T || ca.Tone != cb.Tone || ca.BarUse != cb.BarUse || ca.BarCap != cb.BarCap) return false;
  }
  for (const auto& [key, va] : a.Labels) {
    auto it = b.Labels.find(key);
    if (it == b.Labels.end() || it->second != va) return false;
  }
  if (a.Pod.has_value() != b.Pod.has_value()) return false;
  return !a.Pod || podExtraEqual(*a.Pod, *b.Pod);
}

void DiffRows(const kube::SharedRows& base, const kube::SharedRows& fresh, std::vector<const kube::Row*>& upserts,
              std::vector<std::string>& deletes) {
  auto b = base.begin();
  auto f = fresh.begin();
  while (b != base.end() || f != fresh.end()) {
    if (f == fresh.end() || (b != base.end() && (*b)->ID < (*f)->ID)) {
      deletes.push_back((*b)->ID);
      ++b;
    } else if (b == base.end() || (*f)->ID < (*b)->ID) {
      upserts.push_back(f->get());
      ++f;
    } else {
      if (*b != *f && !rowEqual(**b, **f)) upserts.push_back(f->get());
      ++b;
      ++f;
    }
  }
}

void triageToProto(const kube::TriageItem& item, v1::TriageItem* out) {
  out->set_id(item.ID);
  out->set_sev(item.Severity);
  out->set_cat(item.Category);
  out->set_kind(item.Kind);
  out->set_ns(item.NS);
  out->set_name(item.Name);
  out->set_title(item.Title);
  out->set_detail(item.Detail);
  out->set_since(item.Since);
  out->set_count(static_cast<std::int32_t>(item.Count));
  out->set_has_logs(item.HasLogs);
  out->set_container(item.Container);
  out->set_group(item.Group);
  out->set_recovering(item.Recovering);
  out->set_impact(static_cast<std::int32_t>(item.Impact));
}

void timelineToProto(const timeline::TimelineEntry& e, const std::string& cluster, v1::TimelineEntry* out) {
  out->set_seq(e.Seq);
  out->set_t(e.T);
  out->set_sev(e.Severity);
  out->set_cat(e.Category);
  out->set_kind(e.Kind);
  out->set_ns(e.NS);
  out->set_name(e.Name);
  out->set_title(e.Title);
  out->mutable_detail()->Add(e.Detail.begin(), e.Detail.end());
  out->set_cluster(cluster);
}

namespace {

base::Status ToProtoValue(const boost::json::value& v, google::protobuf::Value* out);

base::Status ToProtoFields(const boost::json::object& obj, google::protobuf::Struct* out) {
  auto& fields = *out->mutable_fields();
  for (const auto& kv : obj) {
    auto st = ToProtoValue(kv.value(), &fields[std::string(kv.key())]);
    if (!st) return st;
  }
  return base::Ok();
}

base::Status ToNumber(double d, google::protobuf::Value* out) {
  if (!std::isfinite(d)) return base::Fail("json: unsupported value: " + base::FormatFloatG(d));
  out->set_number_value(d);
  return base::Ok();
}

base::Status ToProtoValue(const boost::json::value& v, google::protobuf::Value* out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out->set_null_value(google::protobuf::NULL_VALUE);
      return base::Ok();
    case boost::json::kind::bool_:
      out->set_bool_value(v.get_bool());
      return base::Ok();
    case boost::json::kind::int64:
      return ToNumber(static_cast<double>(v.get_int64()), out);
    case boost::json::kind::uint64:
      return ToNumber(static_cast<double>(v.get_uint64()), out);
    case boost::json::kind::double_:
      return ToNumber(v.get_double(), out);
    case boost::json::kind::string:
      out->set_string_value(std::string(v.get_string()));
      return base::Ok();
    case boost::json::kind::array: {
      google::protobuf::ListValue* list = out->mutable_list_value();
      for (const auto& item : v.get_array()) {
        auto st = ToProtoValue(item, list->add_values());
        if (!st) return st;
      }
      return base::Ok();
    }
    case boost::json::kind::object:
      return ToProtoFields(v.get_object(), out->mutable_struct_value());
  }
  return base::Ok();
}

}  // namespace

base::Result<google::protobuf::Struct> toStruct(const boost::json::value& v) {
  google::protobuf::Struct out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return base::Fail(fmt::format("blob is a JSON {}, not an object", boost::json::to_string(v.kind())));
  }
  auto st = ToProtoFields(v.get_object(), &out);
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace torvane::rpc
