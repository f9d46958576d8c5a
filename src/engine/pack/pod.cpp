#include "src/engine/pack/pod.h"

#include <cmath>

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

// Whether a CEL value is an object map all the way down: a map with a key that is not text (only
// possible in maps an expression builds) is no object, wherever it sits. Host maps are keyed by text.
bool TextKeyed(const Value& v) {
  if (v.HostHandle() != nullptr) return true;
  bool ok = true;
  if (v.kind() == ValueKind::kMap) {
    v.ForEachEntry([&](const Value& k, const Value& e) {
      return ok = k.kind() == ValueKind::kString && TextKeyed(e);
    });
  } else if (v.kind() == ValueKind::kList) {
    v.ForEachElement([&](const Value& e) { return ok = TextKeyed(e); });
  }
  return ok;
}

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
// The value reads as a pod when it is an object map whose fields have the types the Pod type
// gives them (k8s::CheckPodShape); fields a Pod does not have are not looked at.
template <typename R, typename F>
R WithPod(const Value& v, R none, F f) {
  if (v.kind() != ValueKind::kMap || !TextKeyed(v)) return none;
  const cel::HostRef* h = v.HostHandle();
  if (h != nullptr && h->access == &celobj::ObjectAccess() && h->aux == 0) {
    // The root of a compact object: read it in place (the caller keeps it alive for the call).
    auto* obj = static_cast<const k8s::Object*>(h->ptr);
    if (!k8s::CheckPodShape(obj->Root())) return none;
    return f(k8s::Pod(k8s::ObjectPtr(k8s::ObjectPtr(), obj)));
  }
  json::value j = celobj::ToJSON(v);
  IntegralNumbers(j);
  auto obj = k8s::Object::FromValue(j);
  if (!obj || !k8s::CheckPodShape((*obj)->Root())) return none;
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
