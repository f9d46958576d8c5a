// The small functions that probes and steps share: which events concern an object and which is
// newest, which container a diagnosis is about, what a pod references, which registry an image
// names and why a pull failed, which warning reason an item is about, the interesting pod of a
// StatefulSet or ReplicaSet of a Deployment, texts of ages and deadlines, command lines, list facts,
// and the recovery check of the pod runbooks.
//
// The probe helpers are pure functions of their arguments and the view; the step helpers read and
// write a `Case` through its operations (so every write counts as an effect). None keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/clock.h"
#include "lib/k8s/typed.h"
#include "src/engine/runbook/runbook.h"
#include "src/engine/vocabulary.h"

namespace torvane::runbook {

// ---------------------------------------------------------------------------------------------
// Known-ness: whether the view can vouch for a kind (true when it does not say).

bool podsKnown(const engine::View& view);
bool nodesKnown(const engine::View& view);
bool eventsKnown(const engine::View& view);
bool configMapsKnown(const engine::View& view);
bool secretsKnown(const engine::View& view);
bool storageClassesKnown(const engine::View& view);

// "ConfigMaps", "Secrets", both joined by " and ", or "" for the kinds the view cannot vouch for.
std::string unreadableKinds(const engine::View& view);

// ---------------------------------------------------------------------------------------------
// Events.

using EventPredicate = std::function<bool(const k8s::Event&)>;

// The events of the view, in list order, about that object (see engine::EventIsAbout).
std::vector<k8s::Event> eventsFor(const engine::View& view, std::string_view kind,
                                  std::string_view ns, std::string_view name);
// The latest of the last timestamp, the series' last observed time, the event time and the first
// timestamp (the zero time when none parses).
base::SysTime eventTime(const k8s::Event& event);
// a is newer than b: the later eventTime, then the higher count, then the greater message.
bool newerEvent(const k8s::Event& a, const k8s::Event& b);
// The newest event about the object that satisfies `pred` (the earlier on a complete tie).
std::optional<k8s::Event> newestEventAbout(const engine::View& view, std::string_view kind,
                                           std::string_view ns, std::string_view name,
                                           const EventPredicate& pred);
EventPredicate reasonIs(std::string reason);
// The source component, else the reporting controller.
std::string eventSource(const k8s::Event& event);

// The warning events of one reason: summed counts (each at least 1) and the newest event.
struct group {
  std::int64_t repeats = 0;
  k8s::Event newest;
};
// The longest reason contained in the title (the first on a tie); else the most repeated, then the
// newer newest event, then the first. `reasons` is sorted and not empty.
std::string leadReason(const std::vector<std::string>& reasons, std::string_view title,
                       const std::function<const group&(const std::string&)>& lookup);
// "liveness", "readiness" or "startup" for an "Unhealthy" event whose message names that probe.
std::string probeKind(std::string_view reason, std::string_view message);

// ---------------------------------------------------------------------------------------------
// Pods and containers.

std::optional<k8s::ContainerStatus> pickContainerStatus(const k8s::Pod& pod,
                                                        std::string_view container);
std::optional<k8s::Container> specContainer(const k8s::Pod& pod, std::string_view container);
// Init containers in spec order, then app containers.
std::vector<k8s::Container> allContainers(const k8s::Pod& pod);
// App container names, then init container names, in spec order.
std::vector<std::string> containerNames(const k8s::Pod& pod);
// A short text of why the pod is not Ready.
std::string podWaitState(const k8s::Pod& pod);
// The workload that owns the pod (Job, DaemonSet, StatefulSet, or the Deployment of its
// ReplicaSet) as a link without note.
std::optional<engine::Ref> podOwnerRef(const engine::View& view, const k8s::Pod& pod);
// "configmap/NAME" and "secret/NAME" of every non-optional reference, in spec order.
std::vector<std::string> referencedConfig(const k8s::Pod& pod);
// The pods of the namespace that mount the claim, each once, by name.
std::vector<k8s::Pod> pvcConsumers(const engine::View& view, std::string_view ns,
                                   std::string_view claim);
// A reference is optional only when its "optional" flag is set and true.
bool optional(k8s::Value ref);

// ---------------------------------------------------------------------------------------------
// Images and pulls.

// The host the default public registry is answered with.
inline constexpr std::string_view kDefaultRegistry = "docker.io";
std::string registryOf(std::string_view image);
// "auth", "notfound", "ratelimit", "network", "transport" or "" for a lower-cased registry message.
std::string pullCause(std::string_view lower_message);

// ---------------------------------------------------------------------------------------------
// Workloads.

std::optional<std::int64_t> ordinalOf(std::string_view pod_name);
std::string stalledOrdinal(const engine::View& view, std::string_view ns,
                           std::string_view statefulset);
std::optional<std::int64_t> revisionOf(const k8s::ReplicaSet& rs);
bool newerRevision(const k8s::ReplicaSet& a, const k8s::ReplicaSet& b);

// ---------------------------------------------------------------------------------------------
// Texts.

// Trimmed; more than 240 code points are cut to 240 followed by "…".
std::string evidenceLine(std::string_view text);
// Every run of white space as one blank, ends trimmed.
std::string collapseSpace(std::string_view text);
// Whole minutes "%dm" under 1 h, whole hours "%dh" under 48 h, whole days "%dd" from there.
std::string agoRound(std::chrono::seconds d);
// "%dh" under 48 hours, else "%dd".
std::string hoursText(std::int64_t hours);
// A duration in whole seconds as hours, minutes and seconds ("45s", "3m20s", "1h0m5s", "0s").
std::string secondsText(std::int64_t seconds);
// The code of a trailing "exit N" in the last command of a command line (see helpers.cpp).
std::optional<std::int64_t> scriptedExitCode(std::string_view command);
std::string lastLine(std::string_view log);
std::string lastMatchingLine(std::string_view log, std::string_view lower_needle);
std::string lower(std::string_view s);
std::string trim(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The first n entries joined by sep.
std::string joinFirst(const std::vector<std::string>& parts, std::size_t n, std::string_view sep);

// The lines of a list fact ("" gives none).
std::vector<std::string> splitList(std::string_view text);
// A line cut at its first "|" (without one: the whole line and "").
std::pair<std::string, std::string> cutPair(std::string_view line);
// The number of `sep`-separated parts of a list text (0 for the empty text).
std::int64_t countParts(std::string_view list, std::string_view sep);
// "%s · %d more not shown" when `more` is above 0; otherwise the text unchanged.
std::string moreNotShown(std::string text, std::int64_t more);
// 0 for "crit", 1 for "warn", 2 for anything else.
int sevRank(std::string_view sev);
std::string orDefault(std::string_view text, std::string_view fallback);

// ---------------------------------------------------------------------------------------------
// Commands.

std::string describeCmd(std::string_view kind, std::string_view ns, std::string_view name);
std::string eventCmd(std::string_view kind, std::string_view ns, std::string_view name);
std::string genericEventsCmd(std::string_view ns, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Step helpers.

// The "info" finding that follows a list shown in part: when `total` exceeds `shown`, a finding
// whose title is `title` filled with the number not shown and whose one evidence line names what
// was counted: "<counted>: <total> · shown: <shown>".
void findRemainder(Case& c, std::int64_t total, std::int64_t shown,
                   fmt::format_string<std::int64_t> title, std::string detail,
                   std::string_view counted);
// Links the workload the owner probe resolved ("owner.kind", "owner.label", "owner.name") in the
// item's namespace with this note; nothing when none was resolved.
void refOwner(Case& c, std::string note);
// The recovery check of the five pod runbooks; `what` is the check's own sentence.
void recoveredPod(Case& c, std::string_view what);
// "expired %s ago", "expires within the hour" or "expires in %s", from "cert.hoursLeft".
std::string certDeadline(const Case& c);
// The warning about Ingresses that serve the certificate, when "cert.ingresses" names any.
void certServedBy(Case& c);

}  // namespace torvane::runbook
