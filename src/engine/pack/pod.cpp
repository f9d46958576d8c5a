#include "src/engine/pack/pod.h"

#include <cmath>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "lib/k8s/object.h"
#include "lib/k8s/typed.h"
#include "src/engine/celobj/celobj.h"
#include "src/engine/pods.h"

namespace torvane::pack {
namespace json = boost::json;
using cel::Value;
using cel::ValueKind;

namespace {

// Whether a map converts into a typed Pod: every field the pod rules read must have its API type
// where present (an object, a list of objects, text, a bool, an integral number), as the object
// model's converter from unstructured maps requires. Fields the rules never read are not checked.
class Convertible {
 public:
  bool Pod(const Value& v) {
    if (!StringKeyed(v)) return false;
    if (auto md = Map(v, "metadata")) Str(*md, "deletionTimestamp");
    if (auto spec = Map(v, "spec")) {
      Each(List(*spec, "initContainers"), [&](const Value& c) {
        Str(c, "name");
        Str(c, "restartPolicy");
      });
      Each(List(*spec, "containers"), [&](const Value& c) { Str(c, "name"); });
    }
    if (auto status = Map(v, "status")) {
      Str(*status, "phase");
      Str(*status, "reason");
      Each(List(*status, "initContainerStatuses"), [&](const Value& s) { Status(s); });
      Each(List(*status, "containerStatuses"), [&](const Value& s) { Status(s); });
    }
    return ok_;
  }

 private:
  static bool StringKeyed(const Value& v) {
    if (v.kind() != ValueKind::kMap) return false;
    if (v.HostHandle() != nullptr) return true;  // host maps are keyed by text
    for (std::size_t i = 0; i < v.Size(); ++i) {
      if (v.KeyAt(i).kind() != ValueKind::kString) return false;
    }
    return true;
  }
  std::optional<Value> Get(const Value& m, std::string_view key) {
    auto v = m.FindField(key);
    if (!v || v->kind() == ValueKind::kNull) return std::nullopt;
    return v;
  }
  std::optional<Value> Map(const Value& m, std::string_view key) {
    auto v = Get(m, key);
    if (!v) return std::nullopt;
    if (!StringKeyed(*v)) ok_ = false;
    return ok_ ? v : std::nullopt;
  }
  std::optional<Value> List(const Value& m, std::string_view key) {
    auto v = Get(m, key);
    if (v && v->kind() != ValueKind::kList) ok_ = false;
    return ok_ ? v : std::nullopt;
  }
  void Want(const Value& m, std::string_view key, ValueKind kind) {
    if (auto v = Get(m, key); v && v->kind() != kind) ok_ = false;
  }
  void Str(const Value& m, std::string_view key) { Want(m, key, ValueKind::kString); }
  void Int(const Value& m, std::string_view key) {
    auto v = Get(m, key);
    if (!v) return;
    bool integral = v->kind() == ValueKind::kInt || v->kind() == ValueKind::kUint ||
                    (v->kind() == ValueKind::kDouble && std::trunc(v->DoubleValue()) == v->DoubleValue() &&
                     std::abs(v->DoubleValue()) < 2147483648.0);
    if (!integral) ok_ = false;
  }
  void Status(const Value& s) {
    Str(s, "name");
    Want(s, "ready", ValueKind::kBool);
    Int(s, "restartCount");
    if (auto state = Map(s, "state")) {
      if (auto w = Map(*state, "waiting")) Str(*w, "reason");
    }
    if (auto last = Map(s, "lastState")) {
      if (auto t = Map(*last, "terminated")) Str(*t, "reason");
    }
  }
  template <typename F>
  void Each(const std::optional<Value>& list, F f) {
    if (!list) return;
    for (std::size_t i = 0; ok_ && i < list->Size(); ++i) {
      Value e = list->Element(i);
      if (e.kind() == ValueKind::kNull) continue;
      if (!StringKeyed(e)) {
        ok_ = false;
        return;
      }
      f(e);
    }
  }

  bool ok_ = true;
};

// Integral doubles become integers, so counts decoded as doubles read as counts.
void IntegralNumbers(json::value& v) {
  if (v.is_double()) {
    double d = v.get_double();
    if (std::trunc(d) == d && std::abs(d) < 9.0e15) v = static_cast<std::int64_t>(d);
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) IntegralNumbers(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) IntegralNumbers(kv.value());
  }
}

// Calls `f` with the value read as a typed pod, or returns `none` when it does not read as one.
template <typename R, typename F>
R WithPod(const Value& v, R none, F f) {
  if (!Convertible().Pod(v)) return none;
  const cel::HostRef* h = v.HostHandle();
  if (h != nullptr && h->access == &celobj::ObjectAccess() && h->aux == 0) {
    // The root of a compact object: read it in place (the caller keeps it alive for the call).
    auto* obj = static_cast<const k8s::Object*>(h->ptr);
    return f(k8s::Pod(k8s::ObjectPtr(k8s::ObjectPtr(), obj)));
  }
  json::value j = celobj::ToJSON(v);
  IntegralNumbers(j);
  auto obj = k8s::Object::FromValue(j);
  if (!obj) return none;
  return f(k8s::Pod(*obj));
}

}  // namespace

std::pair<std::string, std::string> podStatusOf(const Value& v) {
  using Result = std::pair<std::string, std::string>;
  return WithPod<Result>(v, Result{"", "muted"}, [](const k8s::Pod& pod) {
    engine::PodStatusWord w = engine::PodStatus(pod);
    return Result{w.Text, w.Tone};
  });
}

PodCounts podCounts(const Value& v) {
  return WithPod<PodCounts>(v, PodCounts{}, [](const k8s::Pod& pod) {
    PodCounts c;
    c.total = static_cast<std::int64_t>(engine::RunningContainers(pod.Spec()).size());
    for (const auto& s : engine::RunningContainerStatuses(pod)) {
      if (s.Ready()) ++c.ready;
      c.restarts += s.RestartCount();
    }
    return c;
  });
}

}  // namespace torvane::pack
