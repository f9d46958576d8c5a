// Small helpers of the cluster code and of the lists, triage and actions built on it: the
// status-coded error shorthand, short ages and the times of Events.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/k8s/typed.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::kube {

// The status-coded error (src/kube/apierr) with this code and the formatted message.
template <typename... Args>
base::Error APIErr(int code, fmt::format_string<Args...> f, Args&&... args) {
  return apierr::New(code, fmt::format(f, std::forward<Args>(args)...));
}

// "%ds" below a minute, "%dm" below an hour, "%dh" below a day, else "%dd"; truncated; a negative
// duration counts as 0.
std::string durShort(std::chrono::nanoseconds d);
// durShort of the time elapsed since `t`; "" for the zero time.
std::string agoShort(base::SysTime t, const base::Clock& clock = base::SystemClock());

// The time of an RFC 3339 text value; the zero time when absent, null or not a time.
base::SysTime timeOf(k8s::Value v);

// The time an Event last happened: its lastTimestamp, else its series' lastObservedTime, else its
// eventTime, else its creation time (the first that is set and parses); the zero time when none.
base::SysTime eventTime(const k8s::Event& ev);
// When it first happened: its firstTimestamp; else, for an Event with a series that has a
// lastObservedTime, its creation time; else eventTime.
base::SysTime eventFirstTime(const k8s::Event& ev);

}  // namespace torvane::kube
