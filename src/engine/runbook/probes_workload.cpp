// The workload probes: a Deployment, StatefulSet or DaemonSet and its rollout, a Deployment's newest
// ReplicaSet, a Job, a CronJob, an autoscaler, a node and a Service resolved against its pods.
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/engine/pods.h"
#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {
namespace {

template <typename T>
std::optional<T> FindNamed(std::vector<T> list, std::string_view ns, std::string_view name) {
  for (T& obj : list) {
    if (obj.Namespace() == ns && obj.Name() == name) return std::move(obj);
  }
  return std::nullopt;
}

void CutList(std::vector<Fact>& facts, const std::string& key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  facts.push_back(StrFact(key, joinFirst(list, 3, "\n")));
  facts.push_back(IntFact(key + "Total", static_cast<std::int64_t>(list.size())));
}

// The eight facts every workload kind shares, in this order.
std::vector<Fact> workloadFacts(std::string kind, std::string kind_id, std::int64_t desired,
                                std::int64_t ready, std::int64_t updated, std::int64_t available,
                                bool stale, const std::string& category) {
  return {StrFact("workload.kind", std::move(kind)),
          StrFact("workload.kindID", std::move(kind_id)),
          IntFact("workload.desired", desired),
          IntFact("workload.ready", ready),
          IntFact("workload.updated", updated),
          IntFact("workload.available", available),
          BoolFact("workload.stale", stale),
          StrFact("cat.original", category)};
}

bool Stale(const k8s::TypedObject& obj) {
  return obj.Status()["observedGeneration"].Int() < obj.Generation();
}

// UTC as "2006-01-02 15:04 UTC".
std::string MinuteUTC(base::SysTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count());
}

}  // namespace

ProbeResult probeWorkload(const Case& c) {
  const std::string& kind = c.Item.Kind;
  const std::string& ns = c.Item.NS;
  const std::string& name = c.Item.Name;
  if (kind.empty() || kind == "Deployment") {
    if (const auto d = FindNamed(c.V.Deployments(), ns, name)) {
      const k8s::Value st = d->Status();
      return workloadFacts("Deployment", "deployments", d->Replicas().value_or(1),
                           st["readyReplicas"].Int(), st["updatedReplicas"].Int(),
                           st["availableReplicas"].Int(), Stale(*d), c.Item.Cat);
    }
  }
  if (kind.empty() || kind == "StatefulSet") {
    if (const auto s = FindNamed(c.V.StatefulSets(), ns, name)) {
      const k8s::Value st = s->Status();
      std::vector<Fact> facts = workloadFacts(
          "StatefulSet", "statefulsets", s->Replicas().value_or(1), st["readyReplicas"].Int(),
          st["updatedReplicas"].Int(), st["availableReplicas"].Int(), Stale(*s), c.Item.Cat);
      if (std::string stalled = stalledOrdinal(c.V, ns, name); !stalled.empty()) {
        facts.push_back(StrFact("workload.stalled", std::move(stalled)));
      }
      return facts;
    }
  }
  if (kind.empty() || kind == "DaemonSet") {
    if (const auto d = FindNamed(c.V.DaemonSets(), ns, name)) {
      const k8s::Value st = d->Status();
      return workloadFacts("DaemonSet", "daemonsets", st["desiredNumberScheduled"].Int(),
                           st["numberReady"].Int(), st["updatedNumberScheduled"].Int(),
                           st["numberAvailable"].Int(), Stale(*d), c.Item.Cat);
    }
  }
  return base::Fail(fmt::format("no {} named {}/{}",
                                kind.empty() ? std::string("Deployment, StatefulSet or DaemonSet")
                                             : kind,
                                ns, name));
}

ProbeResult probeNewReplicaSet(const Case& c) {
  std::optional<k8s::ReplicaSet> newest;
  for (k8s::ReplicaSet& rs : c.V.ReplicaSets()) {
    if (rs.Namespace() != c.Item.NS) continue;
    bool owned = false;
    for (const k8s::OwnerReferenceView& o : rs.OwnerReferences()) {
      if (o.Kind() == "Deployment" && o.Name() == c.Item.Name) owned = true;
    }
    if (owned && (!newest || newerRevision(rs, *newest))) newest = std::move(rs);
  }
  if (!newest) return base::Fail("this deployment has no ReplicaSet yet");
  const std::string rs_name(newest->Name());
  std::vector<Fact> facts = {StrFact("newrs.name", rs_name)};
  std::vector<std::string> blocked;
  for (const k8s::Pod& pod : c.V.Pods()) {
    if (pod.Namespace() != c.Item.NS || engine::IsPodReady(pod)) continue;
    for (const k8s::OwnerReferenceView& o : pod.OwnerReferences()) {
      if (o.Kind() == "ReplicaSet" && o.Name() == rs_name) {
        blocked.push_back(std::string(pod.Name()) + "|" + podWaitState(pod));
        break;
      }
    }
  }
  if (!blocked.empty()) {
    std::sort(blocked.begin(), blocked.end());
    CutList(facts, "newrs.blocked", blocked);
    return facts;
  }
  const auto failure =
      newestEventAbout(c.V, "ReplicaSet", c.Item.NS, rs_name, reasonIs("FailedCreate"));
  if (!failure) return facts;
  const std::string m = lower(failure->Message());
  std::string kind = "other";
  if (m.find("exceeded quota") != std::string::npos) {
    kind = "quota";
  } else if (m.find("limitrange") != std::string::npos || m.find("limit range") != std::string::npos) {
    kind = "limitrange";
  }
  facts.push_back(StrFact("newrs.createFailure", kind));
  facts.push_back(StrFact("newrs.createMessage", collapseSpace(failure->Message())));
  return facts;
}

ProbeResult probeJob(const Case& c) {
  const auto job = FindNamed(c.V.Jobs(), c.Item.NS, c.Item.Name);
  if (!job) {
    return base::Fail(fmt::format("job {}/{} no longer exists", c.Item.NS, c.Item.Name));
  }
  const k8s::Value st = job->Status();
  std::vector<Fact> facts = {
      BoolFact("job.exists", true),
      IntFact("job.failed", st["failed"].Int()),
      IntFact("job.backoffLimit", job->Spec()["backoffLimit"].GetInt().value_or(6)),
      BoolFact("job.succeeded", st["succeeded"].Int() > 0),
  };
  for (k8s::Value cond : st[k8s::keys::conditions].Items()) {
    if (cond[k8s::keys::type].String() != "Failed" || cond[k8s::keys::status].String() != "True") {
      continue;
    }
    const std::string_view message = cond[k8s::keys::message].String();
    const std::string_view reason = cond[k8s::keys::reason].String();
    facts.push_back(StrFact("job.failedMessage", std::string(message.empty() ? reason : message)));
    if (reason == "DeadlineExceeded") facts.push_back(BoolFact("job.deadlineExceeded", true));
  }
  std::vector<std::string> exits;
  for (const k8s::Pod& pod : c.V.Pods()) {
    if (pod.Namespace() != c.Item.NS || !engine::OwnedByJob(pod, c.Item.Name)) continue;
    for (const k8s::ContainerStatus& s : engine::RunningContainerStatuses(pod)) {
      const k8s::Value term = s.Terminated();
      if (!term || term.IsNull()) continue;
      const std::int64_t code = term["exitCode"].Int();
      if (code == 0) continue;
      exits.push_back(fmt::format("Pod {} exited {} ({})", pod.Name(), code,
                                  orDefault(term[k8s::keys::reason].String(), "Error")));
    }
  }
  std::sort(exits.begin(), exits.end());
  CutList(facts, "job.podExits", exits);
  return facts;
}

ProbeResult probeCronJob(const Case& c) {
  const auto cron = FindNamed(c.V.CronJobs(), c.Item.NS, c.Item.Name);
  if (!cron) {
    return base::Fail(fmt::format("cronjob {}/{} no longer exists", c.Item.NS, c.Item.Name));
  }
  std::string last_run = "never";
  if (const std::string_view t = cron->Status()["lastScheduleTime"].String(); !t.empty()) {
    if (auto parsed = base::ParseRFC3339(t)) last_run = MinuteUTC(*parsed);
  }
  return std::vector<Fact>{StrFact("cronjob.schedule", std::string(cron->Schedule())),
                           StrFact("cronjob.lastRun", last_run),
                           BoolFact("cronjob.suspended", cron->Suspended())};
}

ProbeResult probeHPA(const Case& c) {
  const auto hpa = FindNamed(c.V.HPAs(), c.Item.NS, c.Item.Name);
  if (!hpa) return base::Fail(fmt::format("hpa {}/{} no longer exists", c.Item.NS, c.Item.Name));
  const k8s::Value spec = hpa->Spec();
  const k8s::Value st = hpa->Status();
  std::vector<Fact> facts = {
      BoolFact("hpa.exists", true),
      IntFact("hpa.max", spec["maxReplicas"].Int()),
      IntFact("hpa.current", st["currentReplicas"].Int()),
      IntFact("hpa.desired", st["desiredReplicas"].Int()),
      StrFact("hpa.targetKind", std::string(spec["scaleTargetRef"][k8s::keys::kind].String())),
      StrFact("hpa.targetName", std::string(spec["scaleTargetRef"][k8s::keys::name].String())),
      StrFact("cat.original", c.Item.Cat),
  };
  std::vector<std::string> inactive;
  for (k8s::Value cond : st[k8s::keys::conditions].Items()) {
    if (cond[k8s::keys::type].String() == "ScalingActive" &&
        cond[k8s::keys::status].String() == "False") {
      inactive.push_back(std::string(cond[k8s::keys::reason].String()) + "|" +
                         std::string(cond[k8s::keys::message].String()));
    }
  }
  CutList(facts, "hpa.inactive", inactive);
  return facts;
}

ProbeResult probeNode(const Case& c) {
  std::optional<k8s::Node> node;
  for (k8s::Node& n : c.V.Nodes()) {
    if (n.Name() == c.Item.Name) {
      node = std::move(n);
      break;
    }
  }
  if (!node) return base::Fail(fmt::format("node {} no longer exists", c.Item.Name));
  std::vector<Fact> facts = {
      BoolFact("node.exists", true),
      BoolFact("node.cordoned", node->Unschedulable()),
      StrFact("cat.original", c.Item.Cat),
  };
  for (k8s::Value cond : node->Conditions().Items()) {
    const std::string_view type = cond[k8s::keys::type].String();
    const std::string status(cond[k8s::keys::status].String());
    if (type == "DiskPressure") {
      facts.push_back(BoolFact("node.diskPressure", status == "True"));
    } else if (type == "MemoryPressure") {
      facts.push_back(BoolFact("node.memoryPressure", status == "True"));
    } else if (type == "Ready") {
      facts.push_back(StrFact("node.ready", status));
      facts.push_back(StrFact("node.readyReason", std::string(cond[k8s::keys::reason].String())));
      facts.push_back(StrFact("node.readyMessage", std::string(cond[k8s::keys::message].String())));
    }
  }
  return facts;
}

ProbeResult probeService(const Case& c) {
  const auto svc = engine::FindService(c.V, c.Item.NS, c.Item.Name);
  if (!svc) {
    return base::Fail(fmt::format("service {}/{} no longer exists", c.Item.NS, c.Item.Name));
  }
  std::vector<Fact> facts = {BoolFact("service.exists", true)};
  const k8s::Value selector = svc->Selector();
  if (selector.empty()) {
    facts.push_back(BoolFact("service.selectorless", true));
    return facts;
  }
  std::vector<std::string> pairs;
  for (auto [key, value] : selector.Members()) {
    pairs.push_back(std::string(key) + "=" + std::string(value.String()));
  }
  std::sort(pairs.begin(), pairs.end());

  std::int64_t matched = 0, ready = 0, terminal = 0;
  std::set<std::string> ports;
  std::vector<std::string> backends;
  for (const k8s::Pod& pod : c.V.Pods()) {
    if (pod.Namespace() != svc->Namespace() || !engine::SelectorMatches(selector, pod.Labels())) {
      continue;
    }
    if (engine::PodIsTerminal(pod)) {
      ++terminal;
      continue;
    }
    ++matched;
    for (const k8s::Container& container : engine::RunningContainers(pod.Spec())) {
      for (k8s::Value port : container.Raw()["ports"].Items()) {
        ports.insert(std::to_string(port["containerPort"].Int()));
        if (const std::string_view pname = port[k8s::keys::name].String(); !pname.empty()) {
          ports.insert(std::string(pname));
        }
      }
    }
    if (engine::IsPodReady(pod)) {
      ++ready;
    } else {
      backends.push_back(std::string(pod.Name()) + "|" + podWaitState(pod));
    }
  }
  std::sort(backends.begin(), backends.end());
  facts.push_back(StrFact("service.selector", join(pairs, ",")));
  facts.push_back(IntFact("service.matched", matched));
  facts.push_back(IntFact("service.ready", ready));
  if (terminal > 0) facts.push_back(IntFact("service.terminal", terminal));
  if (matched == 0 && terminal == 0 && !podsKnown(c.V)) {
    facts.push_back(BoolFact("service.podsUnreadable", true));
  }
  CutList(facts, "service.backends", backends);

  std::vector<std::string> bad;
  for (k8s::Value port : svc->Spec()["ports"].Items()) {
    const k8s::Value target = port["targetPort"];
    std::string text = "0";
    if (target.IsString()) {
      text = std::string(target.String());
    } else if (target.IsNumber()) {
      text = std::to_string(target.Int());
    }
    if (text != "0" && !ports.empty() && ports.count(text) == 0) bad.push_back(text);
  }
  CutList(facts, "service.badTargetPorts", bad);
  return facts;
}

}  // namespace torvane::runbook
