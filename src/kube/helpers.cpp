#include "src/kube/helpers.h"

#include "lib/base/goformat.h"

namespace torvane::kube {

std::string durShort(std::chrono::nanoseconds d) { return base::ShortAge(d); }

std::string agoShort(base::SysTime t, const base::Clock& clock) {
  if (t == base::SysTime{}) return "";
  return durShort(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - t));
}

namespace {

// The time of an RFC 3339 text; zero when absent, null or not a time.
base::SysTime TimeOf(k8s::Value v) {
  std::string_view s = v.String();
  if (s.empty()) return {};
  auto t = base::ParseRFC3339(s);
  return t ? *t : base::SysTime{};
}

}  // namespace

base::SysTime eventTime(const k8s::Event& ev) {
  k8s::Value root = ev.Root();
  for (base::SysTime t : {TimeOf(root["lastTimestamp"]), TimeOf(root[k8s::keys::series]["lastObservedTime"]),
                          TimeOf(root["eventTime"]), TimeOf(ev.Metadata()[k8s::keys::creationTimestamp])}) {
    if (t != base::SysTime{}) return t;
  }
  return {};
}

base::SysTime eventFirstTime(const k8s::Event& ev) {
  k8s::Value root = ev.Root();
  if (base::SysTime t = TimeOf(root["firstTimestamp"]); t != base::SysTime{}) return t;
  if (TimeOf(root[k8s::keys::series]["lastObservedTime"]) != base::SysTime{}) {
    return TimeOf(ev.Metadata()[k8s::keys::creationTimestamp]);
  }
  return eventTime(ev);
}

}  // namespace torvane::kube
