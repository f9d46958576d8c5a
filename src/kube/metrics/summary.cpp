// Decoding of the kubelet's stats summary (only what the store reads).
#include <boost/json.hpp>
#include <fmt/format.h>

#include "src/kube/metrics/internal.h"

namespace torvane::metrics {

namespace json = boost::json;

namespace {

// A decode failure: what was found at which path.
struct Failure {
  std::string text;
};

std::string_view KindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return "a boolean";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
    case json::kind::null:
      return "null";
    default:
      return "a number";
  }
}

[[noreturn]] void Fail(const std::string& path, std::string_view want, const json::value& got) {
  throw Failure{fmt::format("stats summary: {} must be {}, got {}", path, want, KindOf(got))};
}

std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The member's value, or nullptr when it is absent or null.
const json::value* Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

const json::object* Object(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) Fail(Join(path, key), "an object", *v);
  return &v->as_object();
}

Num Uint(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<double>(v->as_int64());
  Fail(Join(path, key), "an unsigned integer", *v);
}

std::string Text(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return "";
  if (!v->is_string()) Fail(Join(path, key), "a string", *v);
  return std::string(v->as_string());
}

const json::array* Array(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) Fail(Join(path, key), "an array", *v);
  return &v->as_array();
}

std::optional<SummaryCPU> CPU(const json::object& o, const std::string& path) {
  const json::object* c = Object(o, "cpu", path);
  if (c == nullptr) return std::nullopt;
  return SummaryCPU{Uint(*c, "usageNanoCores", path + ".cpu")};
}

std::optional<SummaryMem> Mem(const json::object& o, const std::string& path) {
  const json::object* m = Object(o, "memory", path);
  if (m == nullptr) return std::nullopt;
  return SummaryMem{Uint(*m, "workingSetBytes", path + ".memory"), Uint(*m, "rssBytes", path + ".memory")};
}

std::optional<SummaryNet> Net(const json::object& o, const std::string& path) {
  const json::object* n = Object(o, "network", path);
  if (n == nullptr) return std::nullopt;
  return SummaryNet{Uint(*n, "rxBytes", path + ".network"), Uint(*n, "txBytes", path + ".network")};
}

// An element of an array that must be an object (null reads as an empty one).
const json::object& Element(const json::value& v, const std::string& path) {
  static const json::object kEmpty;
  if (v.is_null()) return kEmpty;
  if (!v.is_object()) Fail(path, "an object", v);
  return v.as_object();
}

StatsSummary Decode(const json::value& doc) {
  StatsSummary out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) Fail("the document", "an object", doc);
  const json::object& root = doc.as_object();
  if (const json::object* node = Object(root, "node", "")) {
    out.Node.CPU = CPU(*node, "node");
    out.Node.Memory = Mem(*node, "node");
    out.Node.Network = Net(*node, "node");
    if (const json::object* fs = Object(*node, "fs", "node")) {
      out.Node.Fs = SummaryFs{Uint(*fs, "usedBytes", "node.fs"), Uint(*fs, "capacityBytes", "node.fs")};
    }
  }
  if (const json::array* pods = Array(root, "pods", "")) {
    out.Pods.reserve(pods->size());
    for (std::size_t i = 0; i < pods->size(); ++i) {
      const std::string path = fmt::format("pods[{}]", i);
      const json::object& p = Element((*pods)[i], path);
      SummaryPod pod;
      if (const json::object* ref = Object(p, "podRef", path)) {
        pod.Name = Text(*ref, "name", path + ".podRef");
        pod.Namespace = Text(*ref, "namespace", path + ".podRef");
      }
      pod.CPU = CPU(p, path);
      pod.Memory = Mem(p, path);
      pod.Network = Net(p, path);
      if (const json::array* vols = Array(p, "volume", path)) {
        for (std::size_t j = 0; j < vols->size(); ++j) {
          const std::string vpath = fmt::format("{}.volume[{}]", path, j);
          const json::object& v = Element((*vols)[j], vpath);
          SummaryVolume vol{Text(v, "name", vpath), Uint(v, "usedBytes", vpath), Uint(v, "capacityBytes", vpath), {}};
          if (const json::object* ref = Object(v, "pvcRef", vpath)) {
            vol.PVCRef.emplace(Text(*ref, "namespace", vpath + ".pvcRef"), Text(*ref, "name", vpath + ".pvcRef"));
          }
          pod.Volumes.push_back(std::move(vol));
        }
      }
      if (const json::array* cs = Array(p, "containers", path)) {
        for (std::size_t j = 0; j < cs->size(); ++j) {
          const std::string cpath = fmt::format("{}.containers[{}]", path, j);
          const json::object& c = Element((*cs)[j], cpath);
          pod.Containers.push_back(SummaryContainer{Text(c, "name", cpath), CPU(c, cpath), Mem(c, cpath)});
        }
      }
      out.Pods.push_back(std::move(pod));
    }
  }
  return out;
}

}  // namespace

base::Result<StatsSummary> DecodeSummary(std::string_view body) {
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec) return base::Fail(fmt::format("stats summary: {}", ec.message()));
  try {
    return Decode(doc);
  } catch (const Failure& f) {
    return base::Fail(f.text);
  }
}

}  // namespace torvane::metrics
