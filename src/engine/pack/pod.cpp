#include "src/engine/pack/pod.h"

#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace torvane::pack {
using cel::Value;
using cel::ValueKind;

namespace {

// One container status as the pod rules read it.
struct Status {
  std::string name;
  bool ready = false;
  std::int64_t restarts = 0;
  std::string waiting_reason;  // empty when not waiting or without a reason
  bool waiting = false;
  std::string last_terminated_reason;
};

struct Pod {
  bool deleting = false;
  std::string phase;
  std::string reason;
  std::set<std::string> sidecars;  // names of init containers with restartPolicy Always
  std::size_t sidecar_containers = 0;
  std::size_t app_containers = 0;
  std::vector<Status> init_statuses;
  std::vector<Status> statuses;
};

// Typed reads that fail (nullopt) on a field of the wrong type; an absent or null field is fine.
struct Reader {
  bool ok = true;

  std::optional<Value> Get(const Value& m, std::string_view key) {
    auto v = m.FindField(key);
    if (!v || v->kind() == ValueKind::kNull) return std::nullopt;
    return v;
  }
  std::optional<Value> Map(const Value& m, std::string_view key) {
    auto v = Get(m, key);
    if (v && v->kind() != ValueKind::kMap) ok = false;
    return ok ? v : std::nullopt;
  }
  std::optional<Value> List(const Value& m, std::string_view key) {
    auto v = Get(m, key);
    if (v && v->kind() != ValueKind::kList) ok = false;
    return ok ? v : std::nullopt;
  }
  std::string Str(const Value& m, std::string_view key) {
    auto v = Get(m, key);
    if (!v) return "";
    if (v->kind() != ValueKind::kString) {
      ok = false;
      return "";
    }
    return std::string(v->StringValue());
  }
  bool Bool(const Value& m, std::string_view key) {
    auto v = Get(m, key);
    if (!v) return false;
    if (v->kind() != ValueKind::kBool) {
      ok = false;
      return false;
    }
    return v->BoolValue();
  }
  std::int64_t Int(const Value& m, std::string_view key) {
    auto v = Get(m, key);
    if (!v) return 0;
    switch (v->kind()) {
      case ValueKind::kInt: return v->IntValue();
      case ValueKind::kUint: return static_cast<std::int64_t>(v->UintValue());
      case ValueKind::kDouble:
        if (std::trunc(v->DoubleValue()) == v->DoubleValue() && std::abs(v->DoubleValue()) < 9e18) {
          return static_cast<std::int64_t>(v->DoubleValue());
        }
        break;
      default: break;
    }
    ok = false;
    return 0;
  }
  // Each entry of a list of maps; a non-map entry fails the read.
  template <typename F>
  void Each(const std::optional<Value>& list, F f) {
    if (!list) return;
    for (std::size_t i = 0; ok && i < list->Size(); ++i) {
      Value e = list->Element(i);
      if (e.kind() == ValueKind::kNull) continue;
      if (e.kind() != ValueKind::kMap) {
        ok = false;
        return;
      }
      f(e);
    }
  }
};

Status ReadStatus(Reader& r, const Value& s) {
  Status st;
  st.name = r.Str(s, "name");
  st.ready = r.Bool(s, "ready");
  st.restarts = r.Int(s, "restartCount");
  if (auto state = r.Map(s, "state")) {
    if (auto w = r.Map(*state, "waiting")) {
      st.waiting = true;
      st.waiting_reason = r.Str(*w, "reason");
    }
  }
  if (auto last = r.Map(s, "lastState")) {
    if (auto t = r.Map(*last, "terminated")) st.last_terminated_reason = r.Str(*t, "reason");
  }
  return st;
}

std::optional<Pod> toPod(const Value& v) {
  if (v.kind() != ValueKind::kMap) return std::nullopt;
  if (v.HostHandle() == nullptr) {
    for (std::size_t i = 0; i < v.Size(); ++i) {
      if (v.KeyAt(i).kind() != ValueKind::kString) return std::nullopt;
    }
  }
  Reader r;
  Pod pod;
  if (auto md = r.Map(v, "metadata")) pod.deleting = !r.Str(*md, "deletionTimestamp").empty();
  if (auto spec = r.Map(v, "spec")) {
    r.Each(r.List(*spec, "initContainers"), [&](const Value& c) {
      std::string name = r.Str(c, "name");
      if (r.Str(c, "restartPolicy") == "Always") {
        pod.sidecars.insert(name);
        ++pod.sidecar_containers;
      }
    });
    r.Each(r.List(*spec, "containers"), [&](const Value& c) {
      r.Str(c, "name");
      ++pod.app_containers;
    });
  }
  if (auto status = r.Map(v, "status")) {
    pod.phase = r.Str(*status, "phase");
    pod.reason = r.Str(*status, "reason");
    r.Each(r.List(*status, "initContainerStatuses"),
           [&](const Value& s) { pod.init_statuses.push_back(ReadStatus(r, s)); });
    r.Each(r.List(*status, "containerStatuses"),
           [&](const Value& s) { pod.statuses.push_back(ReadStatus(r, s)); });
  }
  if (!r.ok) return std::nullopt;
  return pod;
}

// Native sidecar statuses in status order, then every app container status.
std::vector<const Status*> RunningStatuses(const Pod& p) {
  std::vector<const Status*> out;
  for (const auto& s : p.init_statuses)
    if (p.sidecars.contains(s.name)) out.push_back(&s);
  for (const auto& s : p.statuses) out.push_back(&s);
  return out;
}

std::string WaitingTone(std::string_view reason) {
  static const std::set<std::string_view> kErr = {"ErrImagePull", "CrashLoopBackOff",
                                                  "ImagePullBackOff", "CreateContainerError",
                                                  "CreateContainerConfigError"};
  return kErr.contains(reason) ? "err" : "warn";
}

}  // namespace

std::pair<std::string, std::string> podStatusOf(const Value& v) {
  auto pod = toPod(v);
  if (!pod) return {"", "muted"};
  const Pod& p = *pod;
  if (p.deleting) return {"Terminating", "warn"};
  for (const auto& s : p.init_statuses) {
    if (p.sidecars.contains(s.name)) continue;
    if (s.waiting && !s.waiting_reason.empty() && s.waiting_reason != "PodInitializing") {
      return {"Init:" + s.waiting_reason, WaitingTone(s.waiting_reason)};
    }
  }
  auto running = RunningStatuses(p);
  for (const Status* s : running) {
    if (s->waiting && !s->waiting_reason.empty()) {
      return {s->waiting_reason, WaitingTone(s->waiting_reason)};
    }
  }
  for (const Status* s : running) {
    if (s->last_terminated_reason == "OOMKilled" && s->ready && p.phase == "Running") {
      return {"Running", "warn"};
    }
  }
  if (p.phase == "Failed") return {p.reason.empty() ? "Failed" : p.reason, "err"};
  if (p.phase == "Pending") return {"Pending", "warn"};
  if (p.phase == "Running") return {"Running", "ok"};
  if (p.phase == "Succeeded") return {"Completed", "muted"};
  return {p.phase, "muted"};
}

PodCounts podCounts(const Value& v) {
  PodCounts c;
  auto pod = toPod(v);
  if (!pod) return c;
  c.total = static_cast<std::int64_t>(pod->sidecar_containers + pod->app_containers);
  for (const Status* s : RunningStatuses(*pod)) {
    if (s->ready) ++c.ready;
    c.restarts += s->restarts;
  }
  return c;
}

}  // namespace torvane::pack
