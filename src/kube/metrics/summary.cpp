// Decoding of the kubelet's stats summary (only what the store reads).
#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/yaml/decode.h"
#include "src/kube/metrics/internal.h"

namespace torvane::metrics {

namespace json = boost::json;

namespace {

// A decode failure: what was found at which path.
struct Failure {
  std::string text;
};

[[noreturn]] void Fail(const json::value& got, const std::string& path, std::string_view want) {
  throw Failure{yaml::TypeError(got, path, want).Message()};
}

using yaml::Index;
using yaml::Join;

// The member's value, or nullptr when it is absent or null.
const json::value* Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

const json::object* Object(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) Fail(*v, Join(path, key), "object");
  return &v->as_object();
}

Num Uint(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<double>(v->as_int64());
  Fail(*v, Join(path, key), "uint64");
}

std::string Text(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return "";
  if (!v->is_string()) Fail(*v, Join(path, key), "string");
  return std::string(v->as_string());
}

const json::array* Array(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) Fail(*v, Join(path, key), "list");
  return &v->as_array();
}

std::optional<SummaryCPU> CPU(const json::object& o, const std::string& path) {
  const json::object* c = Object(o, "cpu", path);
  if (c == nullptr) return std::nullopt;
  return SummaryCPU{Uint(*c, "usageNanoCores", Join(path, "cpu"))};
}

std::optional<SummaryMem> Mem(const json::object& o, const std::string& path) {
  const json::object* m = Object(o, "memory", path);
  if (m == nullptr) return std::nullopt;
  return SummaryMem{Uint(*m, "workingSetBytes", Join(path, "memory")), Uint(*m, "rssBytes", Join(path, "memory"))};
}

std::optional<SummaryNet> Net(const json::object& o, const std::string& path) {
  const json::object* n = Object(o, "network", path);
  if (n == nullptr) return std::nullopt;
  return SummaryNet{Uint(*n, "rxBytes", Join(path, "network")), Uint(*n, "txBytes", Join(path, "network"))};
}

// An element of an array that must be an object (null reads as an empty one).
const json::object& Element(const json::value& v, const std::string& path) {
  static const json::object kEmpty;
  if (v.is_null()) return kEmpty;
  if (!v.is_object()) Fail(v, path, "object");
  return v.as_object();
}

StatsSummary Decode(const json::value& doc) {
  StatsSummary out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) Fail(doc, "", "stats summary");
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
      const std::string path = Index("pods", i);
      const json::object& p = Element((*pods)[i], path);
      SummaryPod pod;
      if (const json::object* ref = Object(p, "podRef", path)) {
        pod.Name = Text(*ref, "name", Join(path, "podRef"));
        pod.Namespace = Text(*ref, "namespace", Join(path, "podRef"));
      }
      pod.CPU = CPU(p, path);
      pod.Memory = Mem(p, path);
      pod.Network = Net(p, path);
      if (const json::array* vols = Array(p, "volume", path)) {
        for (std::size_t j = 0; j < vols->size(); ++j) {
          const std::string vpath = Index(Join(path, "volume"), j);
          const json::object& v = Element((*vols)[j], vpath);
          SummaryVolume vol{Text(v, "name", vpath), Uint(v, "usedBytes", vpath), Uint(v, "capacityBytes", vpath), {}};
          if (const json::object* ref = Object(v, "pvcRef", vpath)) {
            vol.PVCRef.emplace(Text(*ref, "namespace", Join(vpath, "pvcRef")), Text(*ref, "name", Join(vpath, "pvcRef")));
          }
          pod.Volumes.push_back(std::move(vol));
        }
      }
      if (const json::array* cs = Array(p, "containers", path)) {
        for (std::size_t j = 0; j < cs->size(); ++j) {
          const std::string cpath = Index(Join(path, "containers"), j);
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
  if (ec) return base::Fail(fmt::format("json: {}", ec.message()));
  try {
    return Decode(doc);
  } catch (const Failure& f) {
    return base::Fail(f.text);
  }
}

}  // namespace torvane::metrics
