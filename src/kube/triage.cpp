// The triage board's rules (TriageItems), its order, its memory (TriageWithRecovering), the triage
// loop and the fleet counts.
#include "src/kube/triage.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "lib/base/recover.h"
#include "lib/base/saturate.h"
#include "src/engine/pods.h"
#include "src/engine/settle.h"
#include "src/engine/userfiles.h"
#include "src/kube/cluster.h"
#include "src/kube/conditions/conditions.h"
#include "src/kube/event_rows.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace json = boost::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// How long an item that has left the board stays in memory, counted from the last pass in which it
// was still current. TriageWithRecovering hands it to mergeRecovering.
constexpr auto kRecentWindow = minutes(5);

// One row of the template table: what a rule copies before it fills in the rest. An empty severity
// is computed by the rule; an empty kind is that of the object the events are about.
struct Template {
  std::string_view sev;
  std::string_view kind;
  std::string_view title;
  bool has_logs;
};

// The values are array indexes into both kTemplates and kTriageCategories, so a new category needs
// an entry at the same position in all three lists.
enum Cat : int {
  kCrashloop, kImagePull, kConfigError, kProbeFailing, kOOM, kPending, kRestartSpike, kEvicted,
  kStuckTerminating, kRolloutStuck, kDegraded, kJobFailed, kCronJobSuspended, kHPABroken, kHPAMaxed,
  kNodeNotReady, kNodePressure, kPVCPending, kCertExpiring, kPDBBlocked, kQuotaDenied, kWarningEvents,
  kNoEndpoints,
};

// Rows follow the order of Cat: kCrashloop is 0 and takes the first row, kQuotaDenied is 20 and
// takes the row with an empty kind. Where the title is empty, the rule writes one with its own
// numbers.
constexpr Template kTemplates[] = {
    {"crit", "Pod", "", true},
    {"crit", "Pod", "", false},
    {"crit", "Pod", "", false},
    {"warn", "Pod", "Running but not Ready — readiness has not passed", true},
    {"crit", "Pod", "", true},
    {"warn", "Pod", "", false},
    {"crit", "Pod", "", true},
    {"warn", "Pod", "Evicted", false},
    {"", "Pod", "", false},
    {"crit", "Deployment", "Rollout stuck: progress deadline exceeded", false},
    {"warn", "Deployment", "", false},
    {"warn", "Job", "", false},
    {"warn", "CronJob", "Suspended — schedules are being skipped", false},
    {"warn", "HorizontalPodAutoscaler", "HPA can't read its metrics — autoscaling is off", false},
    {"warn", "HorizontalPodAutoscaler", "", false},
    {"crit", "Node", "Node NotReady", false},
    {"warn", "Node", "", false},
    {"warn", "PersistentVolumeClaim", "", false},
    {"", "Secret", "", false},
    {"", "PodDisruptionBudget", "", false},
    {"crit", "", "", false},
    {"warn", "", "", false},
    {"warn", "Service", "", false},
};
// This compares only the lengths. Two rows in swapped order still compile and give items the wrong
// severity and title.
static_assert(std::size(kTemplates) == std::size(kTriageCategories));

// A new item of the category with the template's fields and the object's identity.
TriageItem NewItem(Cat cat, std::string id, std::string_view ns, std::string_view name) {
  const Template& t = kTemplates[cat];
  TriageItem it;
  it.ID = std::move(id);
  it.Severity = std::string(t.sev);
  it.Category = std::string(kTriageCategories[cat]);
  it.Kind = std::string(t.kind);
  it.NS = std::string(ns);
  it.Name = std::string(name);
  it.Title = std::string(t.title);
  it.HasLogs = t.has_logs;
  return it;
}

// Gives "ns/name", or "/name" for an object without a namespace. PodItems and the board pod filter
// build the same text by hand in Pass::key, so the two forms must stay equal for lookups to match.
std::string ObjectKey(std::string_view ns, std::string_view name) {
  std::string key;
  key.reserve(ns.size() + name.size() + 1);
  key.append(ns).append("/").append(name);
  return key;
}

// RFC 3339 in UTC to the second; "" for the zero time (an object without that time).
std::string SinceText(base::SysTime t) { return t == base::SysTime{} ? std::string() : base::FormatRFC3339(t); }

std::string Dur(base::SysTime::duration d) { return durShort(std::chrono::duration_cast<nanoseconds>(d)); }

// The first condition of the type in a conditions list (missing when none).
k8s::Value FirstCondition(k8s::Value conditions, std::string_view type) {
  // The empty Value returned at the end tests false, so a caller can tell a missing condition from
  // one whose status is not "True".
  for (k8s::Value c : conditions.Items()) {
    if (c[k8s::keys::type].String() == type) return c;
  }
  return {};
}

// Everything one pass reads besides the caches: the pass's "now" and the indexes the steps share.
struct Pass {
  base::SysTime now;
  // Each rule appends here. The event step also reads the list to see which objects already have
  // an item, so it has to run after the other rules.
  std::vector<TriageItem> items;
  // Filled while the pods are walked in step 1 and read by the Service step, which compares a
  // selector only with pods of its own namespace.
  std::map<std::string, std::vector<k8s::Pod>, std::less<>> pods_by_ns;
  std::vector<k8s::Pod> pods;
  // Filled by JobItems for Jobs in any state. podOwnerIndex and AssignGroups read it later, so the
  // Job step must come before them.
  std::unordered_map<std::string, std::string> job_to_cron;  // Job object key -> CronJob workload key
  std::string key;  // scratch for object keys, reused from object to object

  // now - t, clamped: the times come from objects and may lie centuries away.
  base::SysTime::duration Since(base::SysTime t) const { return base::SatDiff(now, t); }
  base::SysTime::duration Age(const k8s::TypedObject& o) const { return Since(timeOf(o.Metadata()[k8s::keys::creationTimestamp])); }
};

// ---- Step 1: pods -------------------------------------------------------------------------------

void ContainerItems(Pass& p, const k8s::Pod& pod, const std::string& key, bool deleting) {
  // The waiting, readiness and OOM checks are independent, so one container can yield several
  // items. A container in CrashLoopBackOff whose last exit was OOMKilled ten minutes ago gives
  // both a "crash|" and an "oom|" item.
  for (const k8s::ContainerStatus& cs : engine::RunningContainerStatuses(pod)) {
    const std::string_view cname = cs.Name();
    // The prefix keeps the ids of different rules apart for one container: "oom|shop/api-1/web"
    // and "crash|shop/api-1/web" can stand on the board together.
    auto id = [&](std::string_view prefix) { return fmt::format("{}{}/{}", prefix, key, cname); };
    const std::string_view reason = cs.WaitingReason();
    if (reason == "CrashLoopBackOff") {
      TriageItem it = NewItem(kCrashloop, id("crash|"), pod.Namespace(), pod.Name());
      it.Title = fmt::format("CrashLoopBackOff — {} restarts", cs.RestartCount());
      it.Detail = lastTermDetail(cs);
      it.Since = SinceText(timeOf(pod.Metadata()[k8s::keys::creationTimestamp]));
      it.Count = cs.RestartCount();
      it.Container = std::string(cname);
      p.items.push_back(std::move(it));
    } else if (reason == "ErrImagePull" || reason == "ImagePullBackOff" || reason == "CreateContainerError" ||
               reason == "CreateContainerConfigError") {
      // Two of the four reasons are image pull failures; the other two are container creation
      // failures and go to kConfigError.
      const bool pull = reason == "ErrImagePull" || reason == "ImagePullBackOff";
      TriageItem it = NewItem(pull ? kImagePull : kConfigError, id(pull ? "pull|" : "cfg|"), pod.Namespace(), pod.Name());
      it.Title = std::string(reason);
      it.Detail = std::string(cs.Waiting()[k8s::keys::message].String());
      it.Container = std::string(cname);
      p.items.push_back(std::move(it));
    }
    const k8s::Value running = cs.Running();
    // An absent state and a JSON null both count as not running. Containers that have restarted
    // are left out, and so are those of a pod being deleted, which are expected to lose readiness
    // while they shut down.
    if (running && !running.IsNull() && !cs.Ready() && cs.RestartCount() == 0 && !deleting) {
      const base::SysTime started = timeOf(running["startedAt"]);
      // The limit is strict: at exactly 120 seconds there is no item yet, at 121 there is.
      if (p.Since(started) > seconds(120)) {
        TriageItem it = NewItem(kProbeFailing, id("probe|"), pod.Namespace(), pod.Name());
        it.Detail = fmt::format("container {} has run {} without passing readiness; Services are not sending it traffic",
                                cname, Dur(p.Since(started)));
        it.Since = SinceText(started);
        it.Container = std::string(cname);
        p.items.push_back(std::move(it));
      }
    }
    if (cs.LastTerminationReason() == "OOMKilled") {
      const base::SysTime finished = timeOf(cs.LastState()[k8s::keys::terminated]["finishedAt"]);
      // The item stays for an hour after the kill even if the container has restarted and is ready
      // again. A kill 59 minutes ago is shown, one 60 minutes ago is not.
      if (p.Since(finished) < hours(1)) {
        TriageItem it = NewItem(kOOM, id("oom|"), pod.Namespace(), pod.Name());
        it.Title = fmt::format("OOMKilled {} ago", Dur(p.Since(finished)));
        it.Detail = fmt::format("container {} — consider raising its memory limit", cname);
        it.Since = SinceText(finished);
        it.Container = std::string(cname);
        p.items.push_back(std::move(it));
      }
    }
  }
}

void PodItems(Pass& p, const k8s::Pod& pod, const timeline::Timeline& journal) {
  const std::string_view phase = pod.Phase();
  // A completed pod yields nothing at all, not even an item for an earlier OOM kill of one of its
  // containers.
  if (phase == "Succeeded") return;
  p.key.assign(pod.Namespace()).append("/").append(pod.Name());
  // This refers to the shared buffer and is not a copy. Nothing called from here on may assign
  // p.key until this pod is finished, or the later ids would name another object.
  const std::string& key = p.key;
  const bool deleting = pod.HasDeletionTimestamp();
  ContainerItems(p, pod, key, deleting);

  const base::SysTime created = timeOf(pod.Metadata()[k8s::keys::creationTimestamp]);
  // A pod under deletion is left to the Terminating rule below. A pending pod may still also have
  // a container item, such as a failed image pull.
  if (phase == "Pending" && !deleting && p.Since(created) > seconds(120)) {
    TriageItem it = NewItem(kPending, "pending|" + key, pod.Namespace(), pod.Name());
    it.Title = "Pending for " + Dur(p.Since(created));
    const k8s::Value scheduled = FirstCondition(pod.Conditions(), "PodScheduled");
    // The scheduler's message explains the wait only while the pod has no node. Once PodScheduled
    // is "True" the detail stays empty.
    if (scheduled && scheduled[k8s::keys::status].String() != "True") {
      it.Detail = std::string(scheduled[k8s::keys::message].String());
    }
    it.Since = SinceText(created);
    p.items.push_back(std::move(it));
  }
  // The count comes from the journal and not from the pod's restartCount, which has no time
  // window. Three crashes within 15 minutes are the least that gives an item.
  if (const int crashes = journal.CrashCount(key, minutes(15)); crashes > 2) {
    TriageItem it = NewItem(kRestartSpike, "spike|" + key, pod.Namespace(), pod.Name());
    it.Title = fmt::format("{} crashes in the last 15m", crashes);
    it.Count = crashes;
    p.items.push_back(std::move(it));
  }
  if (phase == "Failed" && pod.Reason() == "Evicted") {
    TriageItem it = NewItem(kEvicted, "evict|" + key, pod.Namespace(), pod.Name());
    it.Detail = engine::CollapseSpace(pod.Status()[k8s::keys::message].String());
    it.Since = SinceText(created);
    p.items.push_back(std::move(it));
  }
  if (deleting) {
    // Kubernetes sets deletionTimestamp to the time of the request plus the grace period. With a
    // grace of 30 seconds the item therefore appears about 210 seconds after the delete request,
    // and the difference is negative before the grace has run out.
    const base::SysTime deleted = timeOf(pod.Metadata()[k8s::keys::deletionTimestamp]);
    const auto gone_for = p.Since(deleted);
    if (gone_for > seconds(180)) {
      TriageItem it = NewItem(kStuckTerminating, "term|" + key, pod.Namespace(), pod.Name());
      // Over 180 and up to 600 seconds is "warn", anything longer is "crit". The template leaves
      // the severity empty, so it must be set here.
      it.Severity = gone_for > seconds(600) ? "crit" : "warn";
      it.Title = "Terminating for " + Dur(gone_for);
      std::vector<std::string_view> finalizers;
      // A finalizer that nobody removes keeps the object from going away, so the names are shown
      // as the likely place to look.
      for (k8s::Value f : pod.Metadata()["finalizers"].Items()) finalizers.push_back(f.String());
      if (!finalizers.empty()) it.Detail = fmt::format("finalizers: {}", fmt::join(finalizers, ", "));
      it.Since = SinceText(deleted);
      p.items.push_back(std::move(it));
    }
  }
}

// ---- Steps 2 to 6: workloads, autoscalers, nodes, claims, certificates, budgets -----------------

void DeploymentItems(Pass& p, const k8s::Deployment& d) {
  const std::string key = ObjectKey(d.Namespace(), d.Name());
  const std::int64_t desired = replicasOr1(d);
  // A stuck rollout returns early, so a Deployment gets at most one item from this function and
  // its missing replicas are not reported a second time.
  if (conditions::ProgressDeadlineExceeded(d)) {
    TriageItem it = NewItem(kRolloutStuck, "rollout|" + key, d.Namespace(), d.Name());
    // The impact is the desired replica count, which puts larger workloads first within a
    // severity.
    it.Impact = desired;
    p.items.push_back(std::move(it));
    return;
  }
  const k8s::Value status = d.Status();
  const std::int64_t ready = status["readyReplicas"].Int();
  // The last two tests hold the item back while a rollout is under way: the controller must have
  // seen the current spec, and enough replicas must be updated. With 3 desired, 3 updated and 2
  // ready the title is "Only 2/3 replicas ready"; with 1 updated there is no item. A Deployment
  // scaled to zero is skipped by desired > 0.
  if (desired > 0 && ready < desired && p.Age(d) > seconds(300) &&
      status["observedGeneration"].Int() >= d.Generation() && status["updatedReplicas"].Int() >= desired) {
    TriageItem it = NewItem(kDegraded, "degraded|" + key, d.Namespace(), d.Name());
    it.Title = fmt::format("Only {}/{} replicas ready", ready, desired);
    it.Impact = desired;
    p.items.push_back(std::move(it));
  }
}

void JobItems(Pass& p, const std::vector<k8s::Job>& jobs) {
  for (const auto& j : jobs) {
    // Jobs that did not fail are recorded too, because podOwnerIndex needs the CronJob behind the
    // Job of any pod on the board.
    for (const auto& ref : j.OwnerReferences()) {
      if (ref.Kind() == "CronJob") {
        p.job_to_cron[ObjectKey(j.Namespace(), j.Name())] = engine::WorkloadKey("CronJob", j.Namespace(), ref.Name());
      }
    }
  }
  for (const auto& j : jobs) {
    if (!conditions::JobCond(j, "Failed")) continue;
    const std::string key = ObjectKey(j.Namespace(), j.Name());
    TriageItem it = NewItem(kJobFailed, "job|" + key, j.Namespace(), j.Name());
    it.Title = fmt::format("Job {} failed", j.Name());
    const std::int64_t failed = j.Status()["failed"].Int();
    it.Detail = failed > 1 ? fmt::format("{} failed attempts", failed) : "1 failed attempt";
    // A group set here is kept, since AssignGroups fills in only empty groups for Jobs.
    if (auto g = p.job_to_cron.find(key); g != p.job_to_cron.end()) it.Group = g->second;
    p.items.push_back(std::move(it));
  }
}

void HPAItems(Pass& p, const k8s::HorizontalPodAutoscaler& h) {
  const std::string key = ObjectKey(h.Namespace(), h.Name());
  const k8s::Value conds = h.Status()[k8s::keys::conditions];
  // A new autoscaler gets five minutes to collect its first metrics before a failing ScalingActive
  // counts as a problem.
  if (p.Age(h) > seconds(300)) {
    for (k8s::Value c : conds.Items()) {
      // Kubernetes reports ScalingActive as "False" with the reason ScalingDisabled when the
      // target is scaled to zero. That is a choice and not a metrics failure, so it is passed
      // over.
      if (c[k8s::keys::type].String() != "ScalingActive" || c[k8s::keys::status].String() != "False" ||
          c[k8s::keys::reason].String() == "ScalingDisabled") {
        continue;
      }
      // There is no break after this, so a status that repeats the condition gives several items
      // with one id. MakeIDsDistinct tells them apart later.
      TriageItem it = NewItem(kHPABroken, "hpa|" + key, h.Namespace(), h.Name());
      it.Detail = engine::CollapseSpace(c[k8s::keys::message].String());
      p.items.push_back(std::move(it));
    }
  }
  const std::int64_t max = h.Spec()["maxReplicas"].Int();
  // With maxReplicas at 1 the autoscaler would sit at its limit all the time, so that case is
  // ignored.
  if (h.Status()["currentReplicas"].Int() >= max && max > 1) {
    for (k8s::Value c : conds.Items()) {
      // Being at the maximum is not enough: TooManyReplicas says that the autoscaler wanted more
      // than maxReplicas allows.
      if (c[k8s::keys::type].String() == "ScalingLimited" && c[k8s::keys::status].String() == "True" &&
          c[k8s::keys::reason].String() == "TooManyReplicas") {
        TriageItem it = NewItem(kHPAMaxed, "hpamax|" + key, h.Namespace(), h.Name());
        it.Title = fmt::format("Pinned at maxReplicas ({}) — demand may exceed capacity", max);
        const k8s::Value target = h.Spec()["scaleTargetRef"];
        it.Detail = fmt::format("scaling {}/{}", target[k8s::keys::kind].String(), target[k8s::keys::name].String());
        p.items.push_back(std::move(it));
        break;
      }
    }
  }
}

void NodeItems(Pass& p, const k8s::Node& n) {
  // Any status but "True" counts as not ready, so "Unknown", which Kubernetes sets when a node
  // stops reporting, is included. Nodes have no namespace, hence the empty one.
  if (conditions::NodeCond(n, "Ready") != "True") p.items.push_back(NewItem(kNodeNotReady, fmt::format("node|{}", n.Name()), "", n.Name()));
  for (std::string_view type : {"MemoryPressure", "DiskPressure"}) {
    if (conditions::NodeCond(n, type) != "True") continue;
    // The type is part of the id because a node can be under both pressures at once, which gives
    // two items such as "nodep|n1MemoryPressure" and "nodep|n1DiskPressure".
    TriageItem it = NewItem(kNodePressure, fmt::format("nodep|{}{}", n.Name(), type), "", n.Name());
    it.Title = std::string(type);
    p.items.push_back(std::move(it));
  }
}

void PVCItems(Pass& p, const k8s::PersistentVolumeClaim& c) {
  // A claim normally waits a short while for its volume, so it is reported only after more than
  // 120 seconds.
  if (c.Status()[k8s::keys::phase].String() != "Pending" || p.Age(c) <= seconds(120)) return;
  TriageItem it = NewItem(kPVCPending, "pvc|" + ObjectKey(c.Namespace(), c.Name()), c.Namespace(), c.Name());
  it.Title = "Pending for " + Dur(p.Age(c));
  if (std::string_view cls = c.Spec()["storageClassName"].String(); !cls.empty()) {
    it.Detail = fmt::format("waiting on StorageClass {}", cls);
  }
  p.items.push_back(std::move(it));
}

void CertItems(Pass& p, const k8s::Secret& s, const std::map<std::string, std::vector<std::string>>& ingresses_by_secret) {
  if (s.Type() != "kubernetes.io/tls") return;
  const auto pem = base::Base64Decode(s.Data()["tls.crt"].String());
  if (!pem) return;
  const auto cert = engine::LeafCert(*pem);
  if (!cert) return;
  const std::string key = ObjectKey(s.Namespace(), s.Name());
  // A lasting empty list lets the reference below bind in both cases, without copying the list
  // found in the map.
  static const std::vector<std::string> kNone;
  auto served = ingresses_by_secret.find(key);
  const std::vector<std::string>& ingresses = served == ingresses_by_secret.end() ? kNone : served->second;
  const auto left = base::SatDiff(cert->NotAfter(), p.now);
  // Reported from 14 days before expiry. An expired certificate that no Ingress serves drops off
  // after 30 days, while a served one stays: 40 days past expiry gives an item only if an Ingress
  // names the Secret.
  if (left > hours(14 * 24) || (left < -hours(30 * 24) && ingresses.empty())) return;
  TriageItem it = NewItem(kCertExpiring, "cert|" + key, s.Namespace(), s.Name());
  // Time left is negative after expiry, so an expired certificate is "crit" as well. Ten days left
  // gives "warn", two days "crit".
  it.Severity = left <= hours(72) ? "crit" : "warn";
  it.Title = left > base::SysTime::duration::zero() ? "TLS cert expires in " + Dur(left) : "TLS cert expired " + Dur(-left) + " ago";
  it.Detail = engine::CertName(*cert);
  if (!ingresses.empty()) it.Detail += fmt::format("; served by Ingress {}", fmt::join(ingresses, ", "));
  // No Ingress means impact 0, which sortTriage ranks like 1.
  it.Impact = static_cast<std::int64_t>(ingresses.size());
  p.items.push_back(std::move(it));
}

void PDBItems(Pass& p, const k8s::PodDisruptionBudget& b) {
  const k8s::Value st = b.Status();
  const std::int64_t expected = st["expectedPods"].Int();
  // Leaves out budgets that still allow a disruption, that expect no pods, whose status is older
  // than their spec, or that are younger than two minutes, since the controller may not have
  // counted their pods yet.
  if (st["disruptionsAllowed"].Int() > 0 || expected == 0 || st["observedGeneration"].Int() < b.Generation() ||
      p.Age(b) < seconds(120)) {
    return;
  }
  const std::int64_t healthy = st["currentHealthy"].Int();
  const std::int64_t desired = st["desiredHealthy"].Int();
  TriageItem it = NewItem(kPDBBlocked, "pdb|" + ObjectKey(b.Namespace(), b.Name()), b.Namespace(), b.Name());
  // No disruption is allowed in either branch. With 2 healthy pods and 3 needed the budget is
  // already broken and the item is "crit"; with 3 healthy and 3 needed of 3 it is met but leaves
  // no room, which is "warn".
  if (healthy < desired) {
    it.Severity = "crit";
    it.Title = "Below its disruption budget — evictions are refused";
  } else {
    it.Severity = "warn";
    it.Title = fmt::format("Budget requires all {} pods healthy — any drain will hang", expected);
  }
  it.Detail = fmt::format("healthy {}, budget needs {} of {}", healthy, desired, expected);
  it.Impact = expected;
  p.items.push_back(std::move(it));
}

// ---- Steps 8 and 9: warning events --------------------------------------------------------------

struct EventGroup {
  std::string reason;
  std::string kind, ns, name;  // the object the events are about
  std::int64_t count = 0;
  base::SysTime first{}, last{};
  // Marks that first holds a real time. Without it the earliest time would be compared with the
  // default value on the first event.
  bool has_first = false;
  // The newest event of the group. Its message becomes the item's detail, and last is the time
  // that goes with it.
  k8s::Event example;
  std::string example_name;  // breaks ties between examples of the same time
};

// Warning events of the last hour, grouped by group key (quota groups prefixed "quota|").
std::map<std::string, EventGroup> GroupEvents(const Pass& p, const std::vector<k8s::Event>& events) {
  std::map<std::string, EventGroup> groups;
  for (const auto& ev : events) {
    if (ev.Type() != "Warning") continue;
    const base::SysTime t = eventTime(ev);
    if (p.Since(t) > hours(1)) continue;
    const k8s::Value io = ev.InvolvedObject();
    const std::string_view kind = io[k8s::keys::kind].String();
    const std::string_view ns = engine::EventObjectNS(ev);
    const std::string_view name = io[k8s::keys::name].String();
    std::string key = fmt::format("{}|{}", ev.Reason(), engine::WorkloadKey(kind, ns, name));
    // The quota prefix splits these from other FailedCreate events of the same object, so that
    // EventItems can report them under their own category and severity.
    if (ev.Reason() == "FailedCreate" && ev.Message().find("exceeded quota") != std::string_view::npos) {
      key = "quota|" + key;
    }
    auto [it, fresh] = groups.try_emplace(std::move(key));
    EventGroup& g = it->second;
    if (fresh) {
      g.reason = std::string(ev.Reason());
      g.kind = std::string(kind);
      g.ns = std::string(ns);
      g.name = std::string(name);
    }
    // Repeats are summed over the group: two events that count 4 and 3 make 7.
    g.count += engine::EventCount(ev);
    const base::SysTime first = eventFirstTime(ev);
    if (!g.has_first || first < g.first) g.first = first;
    g.has_first = true;
    // Events of the same time are decided by the smaller name, so the example does not depend on
    // the order in which the cache lists them and the detail does not flicker between passes.
    if (!g.example || t > g.last || (t == g.last && ev.Name() < g.example_name)) {
      g.last = t;
      g.example = ev;
      g.example_name = std::string(ev.Name());
    }
  }
  return groups;
}

// ReplicaSet object key -> its Deployment's workload key.
std::unordered_map<std::string, std::string> ReplicaSetOwners(const std::vector<k8s::ReplicaSet>& sets) {
  // A ReplicaSet with no Deployment as owner is left out, and callers then fall back to the
  // ReplicaSet itself or to no group.
  std::unordered_map<std::string, std::string> out;
  for (const auto& rs : sets) {
    for (const auto& ref : rs.OwnerReferences()) {
      if (ref.Kind() == "Deployment") {
        out[ObjectKey(rs.Namespace(), rs.Name())] = engine::WorkloadKey("Deployment", rs.Namespace(), ref.Name());
      }
    }
  }
  return out;
}

// Works in two rounds. Quota groups become items first, then the set of flagged objects is built
// from the whole list, and the other groups are reported only for objects not in it. This keeps
// events from repeating a problem that a more precise rule has already shown.
void EventItems(Pass& p, const std::map<std::string, EventGroup>& groups,
                const std::unordered_map<std::string, std::string>& rs_to_deploy) {
  for (const auto& [key, g] : groups) {
    if (!key.starts_with("quota|")) continue;
    TriageItem it = NewItem(kQuotaDenied, "quota|" + engine::WorkloadKey(g.kind, g.ns, g.name), g.ns, g.name);
    it.Kind = g.kind;
    it.Title = fmt::format("Blocked by ResourceQuota — no pods created (×{})", g.count);
    it.Detail = engine::CollapseSpace(g.example.Message());
    it.Since = SinceText(g.first);
    it.Count = g.count;
    // Quota denials are usually reported on the ReplicaSet. AssignGroups does not handle that
    // kind, so the Deployment has to be set here.
    if (auto d = rs_to_deploy.find(ObjectKey(g.ns, g.name)); d != rs_to_deploy.end()) it.Group = d->second;
    p.items.push_back(std::move(it));
  }
  std::set<std::string, std::less<>> flagged;
  // Taken after the quota round on purpose: the loop below walks the quota groups again, and they
  // are skipped because their objects are now flagged.
  for (const auto& it : p.items) flagged.insert(engine::WorkloadKey(it.Kind, it.NS, it.Name));
  for (const auto& [key, g] : groups) {
    const std::string object = engine::WorkloadKey(g.kind, g.ns, g.name);
    // BackOff is dropped whatever its count, and Unhealthy needs three occurrences, so one or two
    // failed probes stay quiet. The set is not extended in this loop, so an object with two
    // different reasons gets an item for each.
    if (flagged.contains(object) || g.reason == "BackOff" || (g.reason == "Unhealthy" && g.count < 3)) continue;
    TriageItem it = NewItem(kWarningEvents, fmt::format("event|{}|{}", g.reason, object), g.ns, g.name);
    it.Kind = g.kind;
    it.Title = eventTitle(g.reason, g.count, g.first, g.last);
    it.Detail = engine::CollapseSpace(g.example.Message());
    it.Since = SinceText(g.last);
    it.Count = g.count;
    p.items.push_back(std::move(it));
  }
}

// ---- Steps 10 and 11 ----------------------------------------------------------------------------

// The CronJob a Job is named after: its name is a non-empty prefix, "-" and at least 8 digits (the
// last "-" counts).
std::string_view CronPrefix(std::string_view job) {
  // "db-backup-28391040" gives "db-backup", while "backup-1234" and "-28391040" give an empty
  // result. The CronJob controller appends the scheduled time in minutes since the epoch, which
  // has eight digits at present.
  const auto dash = job.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  const std::string_view digits = job.substr(dash + 1);
  if (digits.size() < 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  return job.substr(0, dash);
}

// Gives items the workload they belong to. Pods take their owner from the index, and an empty
// group if none is known. Jobs try the owner reference, then their name. The workload kinds left
// without a group become their own, and other kinds keep what their rule set.
void AssignGroups(Pass& p, const std::unordered_map<std::string, std::string>& pod_owner,
                  const std::set<std::string, std::less<>>& cron_keys) {
  for (auto& it : p.items) {
    const std::string key = ObjectKey(it.NS, it.Name);
    if (it.Kind == "Pod") {
      auto o = pod_owner.find(key);
      it.Group = o == pod_owner.end() ? std::string() : o->second;
      continue;
    }
    if (it.Kind != "Job" && it.Kind != "CronJob" && it.Kind != "DaemonSet" && it.Kind != "Deployment" &&
        it.Kind != "StatefulSet") {
      continue;
    }
    if (!it.Group.empty()) continue;
    if (it.Kind == "Job") {
      if (auto c = p.job_to_cron.find(key); c != p.job_to_cron.end()) {
        it.Group = c->second;
        continue;
      }
      if (std::string_view prefix = CronPrefix(it.Name); !prefix.empty()) {
        std::string cron = engine::WorkloadKey("CronJob", it.NS, prefix);
        // The name alone proves nothing, so it counts only if a CronJob with that name exists in
        // the namespace. Otherwise the Job is its own group.
        if (cron_keys.contains(cron)) {
          it.Group = std::move(cron);
          continue;
        }
      }
    }
    it.Group = engine::WorkloadKey(it.Kind, it.NS, it.Name);
  }
}

// Where one object yields two items of one category with the same id (an autoscaler with two
// failing "ScalingActive" conditions, a malformed status repeating a container), the later ones
// get "#2", "#3", ... so that ids stay distinct: they order the board and key alerts and mutes.
// The repeats come from one object in its own order, so the suffixes are stable between passes.
void MakeIDsDistinct(std::vector<TriageItem>& items) {
  std::unordered_map<std::string, int> seen;
  seen.reserve(items.size());
  for (auto& it : items) {
    // The counter is keyed by the id before its suffix, so three items "hpa|a/b" become "hpa|a/b",
    // "hpa|a/b#2" and "hpa|a/b#3".
    const int n = ++seen[it.ID];
    if (n > 1) it.ID += fmt::format("#{}", n);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure pieces.

json::value ToJson(const TriageItem& item) {
  // The engine item's twelve keys, then the board's own three.
  json::value v = engine::ToJson(EngineItem(item));
  json::object& o = v.as_object();
  // The three keys are written only when they differ from their defaults, so a reader must take a
  // missing key as no group, not recovering and impact 0.
  if (!item.Group.empty()) o["group"] = item.Group;
  if (item.Recovering) o["recovering"] = true;
  if (item.Impact != 0) o["impact"] = item.Impact;
  return v;
}

engine::TriageItem EngineItem(const TriageItem& i) {
  // The values are matched by position, and most of them are strings, so a changed field order in
  // the engine's type would swap them without a compile error.
  return engine::TriageItem{i.ID,     i.Severity, i.Category, i.Kind,  i.NS,      i.Name,
                            i.Title,  i.Detail,   i.Since,    i.Count, i.HasLogs, i.Container};
}

// Anything but "crit" ranks as a warning, the same split that TriageItems uses for its counts.
int sevRank(std::string_view severity) { return severity == "crit" ? 0 : 1; }

// Items without an impact rank level with those that affect a single object.
std::int64_t impactOr1(std::int64_t impact) { return impact > 0 ? impact : 1; }

std::int64_t replicasOr1(const k8s::Deployment& d) {
  auto r = d.Replicas();
  // Kubernetes takes an absent replica count as 1. An explicit 0 is returned as 0, which callers
  // read as scaled down.
  return r ? *r : 1;
}

// Orders by severity, then larger impact, then group, then id. A "crit" item of impact 1 comes
// before a "warn" item of impact 50. Items of one group stand together only within the same
// severity and impact. With distinct ids the order is complete, so it does not depend on the input
// order.
void sortTriage(std::vector<TriageItem>& items) {
  std::sort(items.begin(), items.end(), [](const TriageItem& a, const TriageItem& b) {
    if (int ra = sevRank(a.Severity), rb = sevRank(b.Severity); ra != rb) return ra < rb;
    if (auto ia = impactOr1(a.Impact), ib = impactOr1(b.Impact); ia != ib) return ia > ib;
    if (a.Group != b.Group) return a.Group < b.Group;
    return a.ID < b.ID;
  });
}

std::string lastTermDetail(const k8s::ContainerStatus& cs) {
  const k8s::Value term = cs.LastState()[k8s::keys::terminated];
  // A container that has not ended before has no such state, and the detail stays empty. A memory
  // kill typically reads "last exit: code 137 (OOMKilled)".
  if (!term || term.IsNull()) return "";
  std::string_view reason = term[k8s::keys::reason].String();
  if (reason.empty()) reason = "Terminated";
  return fmt::format("last exit: code {} ({})", term["exitCode"].Int(), reason);
}

std::string eventTitle(std::string_view reason, std::int64_t count, base::SysTime first, base::SysTime last) {
  return fmt::format("{} ×{}", reason, eventCountText(count, first, last));
}

std::vector<TriageItem> serviceEndpointItems(const std::map<std::string, std::vector<k8s::Pod>, std::less<>>& pods_by_ns,
                                             const std::vector<k8s::Service>& services, base::SysTime now,
                                             bool pods_known) {
  std::vector<TriageItem> out;
  // Without a loaded pod list each Service would seem to have no endpoints and the board would
  // fill with false items.
  if (!pods_known) return out;
  static const std::vector<k8s::Pod> kNoPods;
  for (const auto& svc : services) {
    const k8s::Value selector = svc.Selector();
    // A Service without a selector has its endpoints managed by something else, and ExternalName
    // is only a DNS alias, so pods say nothing about either.
    if (selector.empty() || svc.Type() == "ExternalName") continue;
    const base::SysTime created = timeOf(svc.Metadata()[k8s::keys::creationTimestamp]);
    if (base::SatDiff(now, created) < seconds(120)) continue;
    auto ns_pods = pods_by_ns.find(svc.Namespace());
    const auto& pods = ns_pods == pods_by_ns.end() ? kNoPods : ns_pods->second;
    int matched = 0;
    bool ready = false;
    for (const auto& pod : pods) {
      if (engine::PodIsTerminal(pod) || !engine::SelectorMatches(selector, pod.Labels())) continue;
      ++matched;
      if (engine::IsPodReady(pod)) {
        // Stopping early leaves matched short of the total, but it is read only when no ready pod
        // was found, and then the loop has run to its end.
        ready = true;
        break;
      }
    }
    if (ready) continue;
    TriageItem it = NewItem(kNoEndpoints, "svc|" + ObjectKey(svc.Namespace(), svc.Name()), svc.Namespace(), svc.Name());
    it.Title = matched == 0 ? std::string("No endpoints (selector matches no pods)")
                            : fmt::format("No ready endpoints ({} pods match, none ready)", matched);
    it.Since = SinceText(created);
    it.Impact = matched;
    out.push_back(std::move(it));
  }
  return out;
}

// Returns the current items plus the remembered ones that have left the board but are neither gone
// nor older than the window. It updates both maps as it goes, so the caller must guard them
// against other threads.
std::vector<TriageItem> mergeRecovering(const std::vector<TriageItem>& current, RecentItems& recent_items,
                                        RecentSeen& recent_seen, base::SysTime now, nanoseconds window,
                                        const HealthFn& health) {
  std::vector<TriageItem> out = current;
  // Holds views into the ids of current, which therefore must not change or go away during the
  // call. Changes to out are harmless because it is a copy.
  std::unordered_set<std::string_view> ids;
  ids.reserve(current.size());
  for (const auto& it : current) {
    ids.insert(it.ID);
    recent_items.insert_or_assign(it.ID, it);
    // Only a current item renews its time. One that lingers keeps its old time and so ages out
    // even if its pod is still unhealthy.
    recent_seen.insert_or_assign(it.ID, now);
  }
  for (auto seen = recent_seen.begin(); seen != recent_seen.end();) {
    if (ids.contains(seen->first)) {
      ++seen;
      continue;
    }
    auto remembered = recent_items.find(seen->first);
    // An entry with no stored item cannot be shown and counts as gone. Without a health function,
    // a remembered item is taken to be recovering.
    const int h = remembered == recent_items.end() ? kItemGone : health ? health(remembered->second) : kItemRecovering;
    // With a window of five minutes, an item last current at 10:00:00 is still returned at
    // 10:05:00 and is dropped by the first call after that. Both maps lose the entry together,
    // which keeps them in step and bounded.
    if (h == kItemGone || now - seen->second > window) {
      if (remembered != recent_items.end()) recent_items.erase(remembered);
      seen = recent_seen.erase(seen);
      continue;
    }
    TriageItem it = remembered->second;
    // An item that is still unhealthy stays on the board without the mark, so it reads as an open
    // problem although its rule no longer fires.
    it.Recovering = h == kItemRecovering;
    out.push_back(std::move(it));
    ++seen;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The board.

std::unordered_map<std::string, std::string> Cluster::podOwnerIndex(
    const std::vector<k8s::Pod>& pods, const std::unordered_map<std::string, std::string>& job_to_cron) const {
  // Climbs at most two levels, from pod to ReplicaSet to Deployment or from pod to Job to CronJob,
  // and stops at the direct owner if the next level is unknown. Pods with no owner of the handled
  // kinds are missing from the result.
  const auto rs_to_deploy = ReplicaSetOwners(ReplicaSets());
  std::unordered_map<std::string, std::string> out;
  for (const auto& pod : pods) {
    const std::string_view ns = pod.Namespace();
    std::string owner;
    for (const auto& ref : pod.OwnerReferences()) {
      const std::string_view kind = ref.Kind();
      if (kind == "Job") {
        auto c = job_to_cron.find(ObjectKey(ns, ref.Name()));
        owner = c != job_to_cron.end() ? c->second : engine::WorkloadKey("Job", ns, ref.Name());
      } else if (kind == "ReplicaSet") {
        auto d = rs_to_deploy.find(ObjectKey(ns, ref.Name()));
        owner = d != rs_to_deploy.end() ? d->second : engine::WorkloadKey("ReplicaSet", ns, ref.Name());
      } else if (kind == "DaemonSet" || kind == "StatefulSet") {
        owner = engine::WorkloadKey(kind, ns, ref.Name());
      }
    }
    if (!owner.empty()) out.emplace(ObjectKey(ns, pod.Name()), std::move(owner));
  }
  return out;
}

// Runs one full pass over the cluster's lists. The order of the steps matters: pods fill the index
// that Services need, Jobs fill the one that owners need, events come after the rules that can
// hide them, and grouping comes before sorting because the group is part of the order. It changes
// no member, so the items remembered for recovery are not touched here.
TriageBoard Cluster::TriageItems() const {
  Pass p;
  p.now = now();

  // 1. Pods.
  p.pods = Pods();
  for (const auto& pod : p.pods) {
    p.pods_by_ns[std::string(pod.Namespace())].push_back(pod);
    PodItems(p, pod, *timeline_);
  }
  // 2. Deployments.
  for (const auto& d : Deployments()) DeploymentItems(p, d);
  // 3. Jobs, CronJobs, autoscalers.
  JobItems(p, Jobs());
  // Kept in a variable because step 10 needs the whole list again, including the CronJobs that are
  // not suspended.
  const std::vector<k8s::CronJob> cronjobs = CronJobs();
  for (const auto& cj : cronjobs) {
    if (!cj.Suspended()) continue;
    TriageItem it = NewItem(kCronJobSuspended, "cjsus|" + ObjectKey(cj.Namespace(), cj.Name()), cj.Namespace(), cj.Name());
    it.Detail = "schedule " + base::Quote(cj.Schedule());
    p.items.push_back(std::move(it));
  }
  for (const auto& h : HPAs()) HPAItems(p, h);
  // 4. Nodes and claims; the Ingresses serving each TLS Secret.
  for (const auto& n : Nodes()) NodeItems(p, n);
  for (const auto& c : PVCs()) PVCItems(p, c);
  // Keyed by the Ingress's own namespace, since an Ingress refers to its TLS Secret by name only.
  std::map<std::string, std::vector<std::string>> ingresses_by_secret;
  for (const auto& ing : Ingresses()) {
    for (k8s::Value tls : ing.Spec()["tls"].Items()) {
      const std::string_view secret = tls["secretName"].String();
      if (!secret.empty()) ingresses_by_secret[ObjectKey(ing.Namespace(), secret)].emplace_back(ing.Name());
    }
  }
  // 5. Certificates. 6. Disruption budgets.
  for (const auto& s : Secrets()) CertItems(p, s, ingresses_by_secret);
  for (const auto& b : PDBs()) PDBItems(p, b);
  // 7. Services.
  for (auto& it : serviceEndpointItems(p.pods_by_ns, Services(), p.now, podsKnown())) p.items.push_back(std::move(it));
  // 8. and 9. Warning events.
  const auto groups = GroupEvents(p, EventList());
  EventItems(p, groups, ReplicaSetOwners(ReplicaSets()));
  // 10. Groups.
  std::set<std::string, std::less<>> cron_keys;
  for (const auto& cj : cronjobs) cron_keys.insert(engine::WorkloadKey("CronJob", cj.Namespace(), cj.Name()));
  // Only the owners of pods that are on the board are ever looked up.
  std::unordered_set<std::string> pod_items;
  for (const auto& it : p.items) {
    if (it.Kind == "Pod") pod_items.insert(ObjectKey(it.NS, it.Name));
  }
  std::vector<k8s::Pod> board_pods;
  for (const auto& pod : p.pods) {
    if (pod_items.empty()) break;
    p.key.assign(pod.Namespace()).append("/").append(pod.Name());
    if (pod_items.contains(p.key)) board_pods.push_back(pod);
  }
  AssignGroups(p, podOwnerIndex(board_pods, p.job_to_cron), cron_keys);
  // 11. Order and counts.
  MakeIDsDistinct(p.items);
  // The ids must be distinct before this, because the id is the last tie-break and std::sort gives
  // no fixed order to equal items.
  sortTriage(p.items);
  TriageBoard board;
  // Picks one of the two counters and increments it. Items added later as recovering are not part
  // of these counts.
  for (const auto& it : p.items) (it.Severity == "crit" ? board.Crit : board.Warn)++;
  board.Items = std::move(p.items);
  return board;
}

// ---------------------------------------------------------------------------------------------
// Memory, loop and fleet counts.

int Cluster::itemHealth(const TriageItem& item) const {
  // Only pods can be checked. Other kinds count as recovering until the window drops them.
  if (item.Kind != "Pod" || item.Name.empty()) return kItemRecovering;
  // The pod cache's lookup by key (fixture clusters answer it from their objects).
  const k8s::ObjectPtr obj = objectByName("pods", item.NS, item.Name);
  if (!obj) return kItemGone;
  const k8s::Pod pod(obj);
  // A pod on its way out will not recover under this name, so its item is dropped at once. The
  // same holds above for a pod that no longer exists.
  if (pod.HasDeletionTimestamp()) return kItemGone;
  const std::string_view phase = pod.Phase();
  if (phase != "Running" && phase != "Succeeded") return kItemUnhealthy;
  const base::SysTime t = now();
  for (const auto& cs : engine::RunningContainerStatuses(pod)) {
    const k8s::Value waiting = cs.Waiting();
    if (waiting && !waiting.IsNull()) return kItemUnhealthy;
    // The containers of a completed pod are not ready by nature, so readiness is asked for only
    // while the pod is running.
    if (!cs.Ready() && phase == "Running") return kItemUnhealthy;
    if (!engine::ContainerSettled(cs, t)) return kItemUnhealthy;
  }
  return kItemRecovering;
}

// The board is built before the lock is taken, so a slow pass does not block readers of the cached
// counts. The health check runs while triageMu_ is held, so itemHealth must not lock it again.
TriageBoard Cluster::TriageWithRecovering() {
  TriageBoard board = TriageItems();
  {
    std::lock_guard lock(triageMu_);
    board.Items = mergeRecovering(board.Items, recentItems_, recentSeen_, now(), kRecentWindow,
                                  [this](const TriageItem& it) { return itemHealth(it); });
  }
  // The remembered items were appended at the end, so the board has to be sorted a second time.
  sortTriage(board.Items);
  return board;
}

json::value Cluster::TriageSnapshot() {
  const TriageBoard board = TriageWithRecovering();
  json::array items;
  items.reserve(board.Items.size());
  for (const auto& it : board.Items) items.push_back(ToJson(it));
  // The summary counts current problems only, so the list can hold more items than crit and warn
  // add up to.
  return json::object{{"items", std::move(items)}, {"summary", json::object{{"crit", board.Crit}, {"warn", board.Warn}}}};
}

void Cluster::StartTriageLoop(nanoseconds period, std::function<void(std::vector<TriageItem>)> on_board) {
  // The period is a divisor further down, so zero must not get through.
  if (period <= nanoseconds::zero()) period = nanoseconds(1);
  // Held through a shared pointer so that the deadline carries over from tick to tick, even if the
  // callback is copied, and can be changed from a lambda that is not mutable.
  auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + period);
  loop("triage loop", period, [this, period, next, on_board = std::move(on_board)]() -> std::optional<nanoseconds> {
    // One pass; an exception is logged and the loop goes on with the next tick, so that one bad
    // object cannot silence the cluster's alerts for good.
    base::Recover("triage loop", [&] {
      // The loop takes the plain board, so on_board gets only current items and the memory used
      // for recovering ones is left alone. If this throws, the cached counts of the previous pass
      // stay in place.
      TriageBoard board = TriageItems();
      {
        std::lock_guard lock(triageMu_);
        cachedTriage_ = {board.Crit, board.Warn};
      }
      // Called after the lock is released, so the callback can use CachedTriage, which then
      // returns the counts of this pass.
      if (on_board) on_board(std::move(board.Items));
    });
    *next += period;
    const auto t = std::chrono::steady_clock::now();
    // Ticks that fell due during a slow pass: one runs at once, the others are dropped.
    if (*next <= t) *next += ((t - *next) / period) * period;
    // With a period of 30 seconds, a deadline of 12:00:30 and a pass that ends at 12:01:35, two
    // periods are added and the deadline becomes 12:01:30. The wait is then -5 seconds, so the
    // next pass is due already, and the one after it falls on 12:02:00, in step with the original
    // schedule.
    return *next - t;
  });
}

std::pair<int, int> Cluster::CachedTriage() const {
  // The same mutex guards the write in the loop, so both numbers come from one pass. Nothing is
  // computed here.
  std::lock_guard lock(triageMu_);
  return cachedTriage_;
}

FleetCount Cluster::FleetCounts() const {
  FleetCount fc;
  for (const auto& n : Nodes()) {
    ++fc.NodesTotal;
    // A node whose status is "Unknown" is counted in the total only.
    if (conditions::NodeCond(n, "Ready") == "True") ++fc.NodesReady;
  }
  for (const auto& p : Pods()) {
    ++fc.PodsTotal;
    // This is the pod's phase and not its readiness: a pod whose container is in CrashLoopBackOff
    // usually still has the phase Running and is counted.
    if (p.Phase() == "Running") ++fc.PodsRunning;
  }
  // These flags let a caller tell an empty cluster from one whose lists are not known yet, since
  // the totals are 0 in both cases.
  fc.NodesKnown = nodesKnown();
  fc.PodsKnown = podsKnown();
  return fc;
}

}  // namespace torvane::kube
