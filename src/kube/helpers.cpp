#include "src/kube/helpers.h"

#include "lib/base/goformat.h"
#include "lib/base/saturate.h"

namespace torvane::kube {

std::string durShort(std::chrono::nanoseconds d) { return base::ShortAge(d); }

std::string agoShort(base::SysTime t, const base::Clock& clock) {
  if (t == base::SysTime{}) return "";
  return durShort(base::SatDiff(clock.Now(), t));
}

base::SysTime timeOf(k8s::Value v) {
  std::string_view s = v.String();
  if (s.empty()) return {};
  auto t = base::ParseRFC3339(s);
  return t ? *t : base::SysTime{};
}

base::SysTime eventTime(const k8s::Event& ev) {
  k8s::Value root = ev.Root();
  for (base::SysTime t : {timeOf(root["lastTimestamp"]), timeOf(root[k8s::keys::series]["lastObservedTime"]),
                          timeOf(root["eventTime"]), timeOf(ev.Metadata()[k8s::keys::creationTimestamp])}) {
    if (t != base::SysTime{}) return t;
  }
  return {};
}

base::SysTime eventFirstTime(const k8s::Event& ev) {
  k8s::Value root = ev.Root();
  if (base::SysTime t = timeOf(root["firstTimestamp"]); t != base::SysTime{}) return t;
  if (timeOf(root[k8s::keys::series]["lastObservedTime"]) != base::SysTime{}) {
    return timeOf(ev.Metadata()[k8s::keys::creationTimestamp]);
  }
  return eventTime(ev);
}

}  // namespace torvane::kube
