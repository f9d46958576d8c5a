// The crash-loop runbook over small clusters: its recovery check, every step, the log patterns and
// the volume-permission step that extends it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/runbook/runbook.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

// The crash-looping pod shop/web-1 (container "app"), owned through a ReplicaSet by Deployment web.
struct CrashPod {
  std::string owners = "[{kind: ReplicaSet, name: web-5d8f}]";
  std::string container = "image: registry.example.com/web:1.2\n    command: [/bin/web]\n"
                          "    resources: {limits: {memory: 512Mi}}";
  std::string spec;  // more lines under spec (two-blank indent)
  std::string status = "ready: false\n    restartCount: 3\n"
                       "    state: {waiting: {reason: CrashLoopBackOff, message: back-off}}\n"
                       "    lastState: {terminated: {exitCode: 1, reason: Error, startedAt: "
                       "\"2026-03-01T11:50:00Z\", finishedAt: \"2026-03-01T11:50:45Z\"}}";
  std::string more;  // more documents

  std::string Yaml() const {
    return fmt::format(R"(
kind: Pod
metadata: {{name: web-1, namespace: shop, ownerReferences: {}}}
spec:
  nodeName: n1
{}  containers:
  - name: app
    {}
status:
  phase: Running
  containerStatuses:
  - name: app
    {}
---
kind: ReplicaSet
metadata: {{name: web-5d8f, namespace: shop, ownerReferences: [{{kind: Deployment, name: web}}]}}
{}
)",
                       owners, spec, container, status, more);
  }
};

engine::TriageItem CrashItem(std::string cat = "crashloop") {
  return Item(std::move(cat), "Pod", "shop", "web-1", "app");
}

TEST(CrashLoopTest, ALogPatternNamesTheCause) {
  const FixtureView view(CrashPod{}.Yaml());
  FixtureLogs logs;
  logs.Set("shop", "web-1", "app", true,
           "starting\ndial tcp 10.0.0.5:5432: connect: connection refused\nexiting\n");
  logs.Set("shop", "web-1", "app", false, "starting\n");
  const engine::Report r = Diagnose(view, CrashItem(), logs.Tailer());
  EXPECT_EQ(Summary(r),
            "headline: connection refused — the container exits with code 1\n"
            "finding warn: Log pattern: connection refused [dial tcp 10.0.0.5:5432: connect: "
            "connection refused]\n"
            "cmd: kubectl -n shop logs web-1 --previous\n"
            "cmd: kubectl -n shop describe pod web-1\n"
            "fix: Re-run triage from the current board — this incident may have resolved or "
            "moved.\n"
            "fix: If it recurs, watch it live: `kubectl -n shop get pod web-1 -w`\n"
            "ref: pods Pod shop/web-1 (the crashing pod)\n"
            "ref: deployments Deployment shop/web (owning workload — spec fixes go here)\n"
            "trace probe pod: read the pod's spec and status\n"
            "trace step recovered.pod: Check the pod is still failing — nothing found\n"
            "trace step crash.open: Look at the pod\n"
            "trace probe spec: read what the pod asked for — limits, probes, image, mounts\n"
            "trace step crash.scripted: Check whether the spec itself is the bug — nothing found\n"
            "trace probe config: check every ConfigMap and Secret the pod mounts actually exists\n"
            "trace step crash.config: Check the config it mounts exists — nothing found\n"
            "trace probe logs: read the crashed container's own last words\n"
            "trace step crash.logs: Read what the container said before it died\n"
            "trace probe owner: find the workload that keeps recreating this pod\n"
            "trace step crash.owner: Point at the workload that owns it\n"
            "trace step crash.fsgroup: Work out whose permission was denied — nothing found\n");
  EXPECT_EQ(r.Findings[0].Detail,
            "The process exits because a dependency isn't accepting connections. Check that the "
            "target service exists, has endpoints, and its port matches.");
  EXPECT_THAT(logs.asked, ElementsAre("shop/web-1/app/1", "shop/web-1/app/0"));
}

TEST(CrashLoopTest, APodThatIsGoneClosesTheCase) {
  const FixtureView view;
  const engine::Report r = Diagnose(view, CrashItem());
  EXPECT_EQ(Summary(r),
            "headline: Pod no longer exists — it may already have been replaced\n"
            "finding info: The state this alert was raised on is not observable any more\n"
            "cmd: kubectl -n shop get pods\n"
            "fix: Re-run triage from the current board — this incident may have resolved or "
            "moved.\n"
            "fix: If it recurs, watch it live: `kubectl -n shop get pod web-1 -w`\n"
            "trace probe pod: pod shop/web-1 no longer exists — it may already have been replaced "
            "[missing]\n"
            "trace step recovered.pod: Check the pod is still failing — nothing found\n"
            "trace step crash.open: Look at the pod\n");
}

TEST(CrashLoopTest, AFailingInitContainerBlocksEverythingElse) {
  CrashPod pod;
  pod.spec = "  initContainers: [{name: proxy, restartPolicy: Always}, {name: migrate}]\n";
  pod.status += R"(
  initContainerStatuses:
  - {name: proxy, ready: true, restartCount: 0, state: {running: {}}}
  - name: migrate
    restartCount: 4
    state: {waiting: {reason: CrashLoopBackOff}}
    lastState: {terminated: {exitCode: 2}})";
  const FixtureView view(pod.Yaml());
  FixtureLogs logs;
  logs.Set("shop", "web-1", "migrate", true, "waiting for db\nerror: migration failed\n\n");
  const engine::Report r = Diagnose(view, CrashItem(), logs.Tailer());
  EXPECT_EQ(Summary(r),
            "headline: The pod never starts: init container \"migrate\" is failing\n"
            "finding crit: Init containers run before everything else [init container exit code: "
            "2 ; restarts: 4 ; previous run, last output: error: migration failed]\n"
            "cmd: kubectl -n shop logs web-1 -c migrate --previous\n"
            "fix: Read the INIT container's logs — the plain logs command shows the app "
            "container, which never ran: `kubectl -n shop logs web-1 -c migrate`\n"
            "fix: Typical causes: waiting on a dependency that never comes up, a migration that "
            "fails, or wrong credentials for a setup step.\n"
            "ref: pods Pod shop/web-1 (the crashing pod)\n"
            "trace probe pod: read the pod's spec and status\n"
            "trace step recovered.pod: Check the pod is still failing — nothing found\n"
            "trace step crash.open: Look at the pod\n"
            "trace probe logs: read the crashed container's own last words\n"
            "trace step crash.init: Check whether an init container is blocking startup\n");
  EXPECT_EQ(r.Findings[0].Detail,
            "Until \"migrate\" exits 0 the app containers are never created, so their logs are "
            "empty and their status tells you nothing.");

  // Waiting in CrashLoopBackOff with no termination recorded anywhere: exit -1.
  CrashPod bare;
  bare.spec = "  initContainers: [{name: migrate}]\n";
  bare.status += "\n  initContainerStatuses:\n  - {name: migrate, state: {waiting: {reason: "
                 "CrashLoopBackOff}}}";
  const engine::Report r2 = Diagnose(FixtureView(bare.Yaml()), CrashItem());
  EXPECT_THAT(r2.Findings[0].Evidence, ElementsAre("init container exit code: -1", "restarts: 0"));
}

TEST(CrashLoopTest, OutOfMemoryKills) {
  struct Case {
    std::string name;
    std::string cat;
    std::string last;  // the last termination
    std::optional<double> peak;
    std::string owners;
    std::string want_title, want_detail;
    std::vector<std::string> want_evidence;
    std::string want_target;
  };
  constexpr double kMi = 1024 * 1024;
  const std::vector<Case> cases = {
      {"peak above what the limit allows",
       "crashloop",
       "{exitCode: 137, reason: OOMKilled}",
       500 * kMi,
       "[{kind: ReplicaSet, name: web-5d8f}]",
       "Raise the memory limit or fix the leak",
       "Current memory limit: 512Mi. It reached 500Mi before the kernel killed it, so a limit "
       "around 640Mi would have held.",
       {"lastState.terminated: OOMKilled, exit 137", "observed peak: 500Mi"},
       "deployment/web"},
      {"peak inside the limit",
       "crashloop",
       "{exitCode: 137, reason: OOMKilled}",
       400 * kMi,
       "[]",
       "Killed while the sampled peak was still inside the limit",
       "Current memory limit: 512Mi, and the highest usage sampled was 400Mi — already within it. "
       "A bigger limit is not obviously the fix: the process most likely spiked between two "
       "samples, or a DIFFERENT container in this pod is the one being killed. Check the "
       "per-container usage before raising anything.",
       {"lastState.terminated: OOMKilled, exit 137", "observed peak: 400Mi", "spec limit: 512Mi"},
       "pod/web-1"},
      {"raised as oom, status no longer shows it, no usage",
       "oom",
       "{exitCode: 0, reason: Completed}",
       std::nullopt,
       "[{kind: ReplicaSet, name: web-5d8f}]",
       "Raise the memory limit or fix the leak",
       "Current memory limit: 512Mi. The kernel killed the process (exit 137). If usage is "
       "legitimate, raise the limit ~50% and watch the usage graph; if it climbs forever, it's a "
       "leak.",
       {"detected as an OOM kill at triage; the pod's status no longer carries that terminated "
        "state"},
       "deployment/web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashPod pod;
    pod.owners = c.owners;
    pod.status = "ready: false\n    restartCount: 3\n    state: {waiting: {reason: "
                 "CrashLoopBackOff}}\n    lastState: {terminated: " +
                 c.last + "}";
    const FixtureView view(pod.Yaml());
    FixtureUsage usage;
    if (c.peak) usage.Set("shop", "web-1", "app", TrustedPeak(*c.peak));
    const engine::Report r = Diagnose(view, CrashItem(c.cat), nullptr, usage.For());
    EXPECT_EQ(r.Headline, "OOMKilled: the container exceeded its memory limit");
    const engine::Finding& f = FindingTitled(r, c.want_title);
    EXPECT_EQ(f.Sev, "crit");
    EXPECT_EQ(f.Detail, c.want_detail);
    EXPECT_EQ(f.Evidence, c.want_evidence);
    ASSERT_GE(r.Steps.size(), 2u);
    EXPECT_EQ(r.Steps[1], "If the usage is legitimate, raise the limit on the owner: `kubectl -n "
                          "shop set resources " +
                              c.want_target +
                              " --limits=memory=<2× current>` (set requests too if scheduling "
                              "matters).");
    // The clean exit of an item raised as oom is not a keep-alive problem.
    EXPECT_FALSE(HasFinding(r, "This is a run-to-completion command under a keep-alive policy"));
  }
}

TEST(CrashLoopTest, ExitCodesTellTheCause) {
  // A scripted exit wins over everything the logs and the exit code would say.
  {
    CrashPod pod;
    pod.container = "image: busybox\n    command: [sh, -c]\n    args: [\"echo boom; exit 3\"]";
    pod.status = "ready: false\n    restartCount: 2\n    lastState: {terminated: {exitCode: 3, "
                 "reason: Error}}";
    FixtureLogs logs;
    logs.Set("shop", "web-1", "app", true, "boom\n");
    const engine::Report r = Diagnose(FixtureView(pod.Yaml()), CrashItem(), logs.Tailer());
    EXPECT_EQ(r.Headline,
              "The container's own command is scripted to `exit 3` — the spec is the bug, not the "
              "app");
    EXPECT_EQ(FindingTitled(r, "Hardcoded failing command").Evidence,
              std::vector<std::string>{"command: sh -c echo boom; exit 3"});
    EXPECT_FALSE(HasFinding(r, "The previous container's logs hold the reason"));
  }
  // Exit 0 under restartPolicy Always.
  {
    CrashPod pod;
    pod.status = "ready: false\n    restartCount: 2\n    lastState: {terminated: {exitCode: 0, "
                 "reason: Completed}}";
    const engine::Report r = Diagnose(FixtureView(pod.Yaml()), CrashItem());
    EXPECT_EQ(r.Headline,
              "Exits cleanly (code 0) — restartPolicy Always restarts a finished task forever");
    EXPECT_EQ(FindingTitled(r, "This is a run-to-completion command under a keep-alive policy").Sev,
              "crit");
    EXPECT_EQ(r.Steps.size(), 3u);
  }
  // Exit 127.
  {
    CrashPod pod;
    pod.status = "ready: false\n    restartCount: 2\n    lastState: {terminated: {exitCode: 127}}";
    const engine::Report r = Diagnose(FixtureView(pod.Yaml()), CrashItem());
    EXPECT_EQ(r.Headline,
              "Exit 127: command not found — the image doesn't contain the entrypoint being run");
    EXPECT_EQ(FindingTitled(r, "Check command/args vs the image").Evidence,
              (std::vector<std::string>{"command: /bin/web",
                                        "image: registry.example.com/web:1.2"}));
  }
  // Exit 137 without OOMKilled, a failing liveness probe, and its configuration.
  {
    CrashPod pod;
    pod.container += "\n    livenessProbe: {httpGet: {path: /healthz, port: 8080}, "
                     "initialDelaySeconds: 5, periodSeconds: 10, timeoutSeconds: 1, "
                     "failureThreshold: 3}";
    pod.status = "ready: false\n    restartCount: 2\n    lastState: {terminated: {exitCode: 137, "
                 "reason: Error, startedAt: \"2026-03-01T11:00:00Z\", finishedAt: "
                 "\"2026-03-01T11:02:05Z\"}}";
    pod.more = R"(---
kind: Event
metadata: {namespace: shop}
involvedObject: {kind: Pod, name: web-1, namespace: shop}
reason: Unhealthy
message: "Liveness probe failed: Get http://10.0.0.9:8080/healthz: context deadline exceeded"
lastTimestamp: "2026-03-01T11:59:00Z"
---
kind: Event
metadata: {namespace: shop}
involvedObject: {kind: Pod, name: web-1, namespace: shop}
reason: unhealthy
message: "older, other letter case"
lastTimestamp: "2026-03-01T11:00:00Z"
)";
    const engine::Report r = Diagnose(FixtureView(pod.Yaml()), CrashItem());
    EXPECT_EQ(r.Headline, "Exit 137 (SIGKILL): killed by the kernel or the kubelet");
    EXPECT_EQ(
        FindingTitled(r, "Killed by SIGKILL, most likely a failing liveness probe").Evidence,
        (std::vector<std::string>{
            "lastState.terminated: exit 137, reason Error",
            "the kubelet did not report OOMKilled — an out-of-memory kill would have been named "
            "here",
            "ran for 2m5s before the kill"}));
    EXPECT_EQ(FindingTitled(r, "Liveness probe is failing").Evidence,
              std::vector<std::string>{
                  "Liveness probe failed: Get http://10.0.0.9:8080/healthz: context deadline "
                  "exceeded"});
    EXPECT_EQ(FindingTitled(r, "Liveness probe configuration").Detail,
              "initialDelay 5s, period 10s, timeout 1s, failureThreshold 3 — a slow-starting app "
              "needs a longer initialDelay or a startupProbe.");
    EXPECT_EQ(FindingTitled(r, "Liveness probe configuration").Sev, "info");
  }
}

TEST(CrashLoopTest, MissingAndUnreadableConfig) {
  CrashPod pod;
  pod.spec = R"(  volumes:
  - {name: a, configMap: {name: cm-a}}
  - {name: b, secret: {secretName: sec-b}}
  - {name: c, configMap: {name: cm-c}}
  - {name: d, configMap: {name: cm-d}}
  - {name: e, configMap: {name: cm-e}}
  - {name: f, configMap: {name: present}}
  - {name: g, configMap: {name: cm-opt, optional: true}}
)";
  pod.container += "\n    envFrom: [{configMapRef: {name: cm-a}}]";
  pod.more = "---\nkind: ConfigMap\nmetadata: {name: present, namespace: shop}\n";
  FixtureView view(pod.Yaml());
  engine::Report r = Diagnose(view, CrashItem());
  const engine::Finding& missing =
      FindingTitled(r, "Referenced ConfigMap \"cm-a\", Secret \"sec-b\", ConfigMap \"cm-c\" does "
                       "not exist");
  EXPECT_EQ(missing.Evidence, std::vector<std::string>{
                                  "ConfigMap \"cm-a\", Secret \"sec-b\", ConfigMap \"cm-c\""});
  EXPECT_EQ(FindingTitled(r, "2 more referenced object(s) are also missing").Evidence,
            std::vector<std::string>{"missing objects: 5 · named above: 3"});
  EXPECT_THAT(r.Steps, ::testing::Contains("Create the missing object, or fix the reference in the "
                                           "pod spec: `kubectl -n shop get configmap,secret`"));

  // Secrets that cannot be vouched for are unreadable, never missing.
  view.secrets_known = false;
  r = Diagnose(view, CrashItem());
  const engine::Finding& unreadable = FindingTitled(r, "Secrets could not be listed");
  EXPECT_EQ(unreadable.Detail,
            "The daemon cannot read Secrets in this namespace, so it cannot say whether the "
            "objects this pod references exist. An empty list from an unsynced cache or a missing "
            "RBAC rule looks exactly like a namespace with nothing in it. Check by hand with "
            "`kubectl -n shop get configmap,secret`.");
  EXPECT_EQ(unreadable.Evidence, std::vector<std::string>{"unreadable: Secrets"});
  EXPECT_TRUE(HasFinding(r, "Referenced ConfigMap \"cm-a\", ConfigMap \"cm-c\", ConfigMap \"cm-d\" "
                            "does not exist"));
  EXPECT_TRUE(HasFinding(r, "1 more referenced object(s) are also missing"));
}

TEST(CrashLoopTest, WhatTheLogsSay) {
  struct Case {
    std::string name;
    std::string previous, current;
    std::optional<std::int64_t> exit_code;  // the last termination's, none without one
    std::string want;  // the headline, then each finding's severity, title and evidence
  };
  const std::vector<Case> cases = {
      {"two patterns on one line; only the first names the cause",
       "boot\nx509: certificate has expired or is not yet valid\n", "", 1,
       "expired certificate — the container exits with code 1\n"
       "warn Log pattern: expired certificate [x509: certificate has expired or is not yet valid]\n"
       "warn Log pattern: TLS certificate problem [x509: certificate has expired or is not yet "
       "valid]\n"},
      {"no pattern: the last line is the evidence, the headline comes from the exit",
       "loading\nshutting down: bad flag --foo\n\n", "loading\nshutting down: bad flag --foo\n\n", 2,
       "Application exits with code 2 (Error) — startup failure, not infrastructure\n"
       "info Logs are byte-identical across runs\n"
       "warn The previous container's logs hold the reason [last output: shutting down: bad flag "
       "--foo ; ran 45s before exiting]\n"},
      {"a pattern without a recorded exit names no code", "", "panic: nil map\n", std::nullopt,
       "application panic\n"
       "warn Log pattern: application panic [panic: nil map]\n"},
      {"nothing logged at all", " \n", "", 2,
       "Application exits with code 2 (Error) — startup failure, not infrastructure\n"
       "info The container produced no output at all\n"
       "warn The previous container's logs hold the reason [ran 45s before exiting]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashPod pod;
    pod.status = "ready: false\n    restartCount: 3";
    if (c.exit_code) {
      pod.status += fmt::format(
          "\n    lastState: {{terminated: {{exitCode: {}, reason: Error, startedAt: "
          "\"2026-03-01T11:50:00Z\", finishedAt: \"2026-03-01T11:50:45Z\"}}}}",
          *c.exit_code);
    }
    FixtureLogs logs;
    logs.Set("shop", "web-1", "app", true, c.previous);
    logs.Set("shop", "web-1", "app", false, c.current);
    const engine::Report r = Diagnose(FixtureView(pod.Yaml()), CrashItem(), logs.Tailer());
    std::string got = r.Headline + "\n";
    for (const engine::Finding& f : r.Findings) {
      got += f.Sev + " " + f.Title;
      for (std::size_t i = 0; i < f.Evidence.size(); ++i) {
        got += (i == 0 ? " [" : " ; ") + f.Evidence[i];
      }
      got += f.Evidence.empty() ? "\n" : "]\n";
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(CrashLoopTest, TheOwnerAndTheRestartCount) {
  struct Case {
    std::string name, owners;
    int restarts;
    std::string want_title;  // the owner or restart finding, "" for none
    std::vector<std::string> want_evidence;
    std::size_t want_refs;
  };
  const std::vector<Case> cases = {
      {"bare pod", "[]", 30, "Bare Pod — no controller behind it", {}, 1},
      {"five owners that resolve to nothing",
       "[{kind: ReplicaSet, name: a}, {kind: Foo, name: b}, {kind: Bar, name: c}, {kind: X, name: "
       "d}, {kind: Y, name: e}]",
       30,
       "Owned by ReplicaSet/a, Foo/b, Bar/c and 2 more, which this view cannot resolve further",
       {"metadata.ownerReferences: ReplicaSet/a, Foo/b, Bar/c and 2 more"},
       1},
      {"21 restarts", "[{kind: StatefulSet, name: db}]", 21, "21 restarts so far", {}, 2},
      {"20 restarts", "[{kind: StatefulSet, name: db}]", 20, "", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashPod pod;
    pod.owners = c.owners;
    pod.status = fmt::format("ready: false\n    restartCount: {}\n    lastState: {{terminated: "
                             "{{exitCode: 1}}}}",
                             c.restarts);
    const engine::Report r = Diagnose(FixtureView(pod.Yaml()), CrashItem());
    EXPECT_EQ(r.Refs.size(), c.want_refs);
    EXPECT_EQ(HasFinding(r, fmt::format("{} restarts so far", c.restarts)),
              c.name == "21 restarts");
    if (c.want_title.empty()) continue;
    EXPECT_EQ(FindingTitled(r, c.want_title).Evidence, c.want_evidence);
  }
}

TEST(CrashLoopTest, RecoveryNeedsReadinessAndASettledRun) {
  struct Case {
    int restarts;
    std::int64_t up;  // seconds since the current run started
    bool ready;
    bool waiting;
    bool recovered;
  };
  const std::vector<Case> cases = {
      {3, 59, true, false, false}, {3, 60, true, false, true},   {5, 359, true, false, false},
      {5, 360, true, false, true}, {0, 1, true, false, true},    {0, 1, false, false, false},
      {0, 100, true, true, false}, {11, 400, true, false, true}, {10, 400, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.restarts << " restarts, up " << c.up << "s");
    CrashPod pod;
    pod.status = fmt::format(
        "ready: {}\n    restartCount: {}\n    state: {}",
        c.ready ? "true" : "false", c.restarts,
        c.waiting ? std::string("{waiting: {reason: ContainerCreating}}")
                  : "{running: {startedAt: \"" + Ago(c.up) + "\"}}");
    const engine::Report r = Diagnose(FixtureView(pod.Yaml()), CrashItem());
    EXPECT_EQ(r.Headline == "This pod has recovered — It is running and Ready now", c.recovered)
        << Summary(r);
    if (!c.recovered) continue;
    std::vector<std::string> evidence = {"phase: Running"};
    if (c.restarts > 0) evidence.push_back(fmt::format("restarts: {}", c.restarts));
    const engine::Finding& ok = FindingTitled(r, "Recovered: the container is running and Ready");
    EXPECT_EQ(ok.Sev, "ok");
    EXPECT_EQ(ok.Detail, "It is running and Ready now.");
    EXPECT_EQ(ok.Evidence, evidence);
    EXPECT_EQ(HasFinding(r, "It took 11 restarts to get here"), c.restarts == 11);
    EXPECT_EQ(r.Refs, (std::vector<engine::Ref>{{"pods", "Pod", "shop", "web-1", "the pod, now Ready"}}));
    // The check closed the case: no crash step ran.
    EXPECT_EQ(r.Trace.size(), 2u);
  }
}

TEST(CrashLoopTest, AnItemNamingAContainerThePodNoLongerHas) {
  CrashPod pod;
  pod.spec = "  initContainers: [{name: setup}]\n";
  const engine::Report r =
      Diagnose(FixtureView(pod.Yaml()), Item("crashloop", "Pod", "shop", "web-1", "old"));
  EXPECT_EQ(Summary(r),
            "headline: The container this alert names is not in this pod any more\n"
            "finding warn: Container \"old\" is not in the pod's status [containers now: app, "
            "setup]\n"
            "fix: Re-run triage and diagnose from the current row: the incident, if it is still "
            "there, will name the container this pod actually has.\n"
            "ref: pods Pod shop/web-1 (the pod as it is now)\n"
            "trace probe pod: read the pod's spec and status\n"
            "trace step recovered.pod: Check the pod is still failing\n");
}

TEST(CrashLoopTest, PermissionDeniedOnAMountedVolume) {
  struct Case {
    std::string name;
    std::string pod_sc, container_sc;
    std::string log;
    std::string want_headline;  // "" when the step stays silent
    std::string want_title;
    std::vector<std::string> want_evidence;
    std::string want_first_fix;
  };
  const std::string denied =
      "open /data/db/lock: permission denied (also tried /data)\n";
  const std::vector<Case> cases = {
      {"runAsUser without fsGroup", "", "{runAsUser: 1001}", denied,
       "Permission denied on a mounted volume — no fsGroup is set",
       "The volume is root-owned and the process is not root",
       {"failing path is under /data/db", "runAsUser: 1001 · fsGroup: not set"},
       "Set `securityContext.fsGroup: 1001` on the POD (not the container) — the kubelet then "
       "chowns the volume to that group on mount."},
      {"runAsNonRoot without a user", "{runAsNonRoot: true}", "", denied,
       "Permission denied on a mounted volume — no fsGroup is set",
       "The volume is root-owned and the process is not root",
       {"failing path is under /data/db", "runAsNonRoot: true · runAsUser: not set · fsGroup: not set"},
       "Set `securityContext.fsGroup` on the POD (not the container) to a group the process "
       "belongs to — the kubelet then chowns the volume to that group on mount. The image's own "
       "USER decides which; `runAsNonRoot` alone does not say."},
      {"uid 0 that claims to be non-root", "{runAsUser: 0, runAsNonRoot: true}", "", denied,
       "Permission denied on a mounted volume — no fsGroup is set",
       "The volume is root-owned and the process is not root",
       {"failing path is under /data/db", "runAsUser: 0 · fsGroup: not set"},
       "Set `securityContext.fsGroup: 1000` on the POD (not the container) — the kubelet then "
       "chowns the volume to that group on mount."},
      {"fsGroup set", "{fsGroup: 2000, runAsUser: 1001}", "", denied,
       "Permission denied on a mounted volume, even with fsGroup set",
       "fsGroup is set but the path is still not writable",
       {"failing path is under /data/db", "runAsUser: 1001 · fsGroup: 2000"},
       "Check the CSI driver's `fsGroupPolicy` — if it's `None`, fsGroup is silently ignored and "
       "the ownership has to be set another way."},
      {"maybe root", "", "", denied, "", "", {}, ""},
      {"outside every mount", "", "{runAsUser: 1001}", "EACCES: open /etc/app.conf\n", "", "", {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashPod pod;
    pod.spec = c.pod_sc.empty() ? "" : "  securityContext: " + c.pod_sc + "\n";
    pod.container += "\n    volumeMounts: [{name: d, mountPath: /data}, {name: db, mountPath: "
                     "/data/db}, {name: cfg, mountPath: /etc/app, readOnly: true}]";
    if (!c.container_sc.empty()) pod.container += "\n    securityContext: " + c.container_sc;
    FixtureLogs logs;
    logs.Set("shop", "web-1", "app", true, c.log);
    const engine::Report r = Diagnose(FixtureView(pod.Yaml()), CrashItem(), logs.Tailer());
    if (c.want_headline.empty()) {
      EXPECT_NE(r.Headline.rfind("Permission denied on a mounted volume", 0), 0u) << r.Headline;
      continue;
    }
    EXPECT_EQ(r.Headline, c.want_headline);
    EXPECT_EQ(FindingTitled(r, c.want_title).Evidence, c.want_evidence);
    EXPECT_THAT(r.Steps, ::testing::Contains(c.want_first_fix));
  }
}

TEST(CrashLoopTest, LogsLeftUnreadByAnIncidentSaySo) {
  // Five crashing pods share one allowance: the fifth's logs are never fetched.
  std::string yaml;
  for (int i = 0; i < 5; ++i) {
    yaml += fmt::format(R"(---
kind: Pod
metadata: {{name: p{0}, namespace: shop}}
spec: {{containers: [{{name: app}}]}}
status:
  phase: Running
  containerStatuses: [{{name: app, restartCount: 2, state: {{waiting: {{reason: CrashLoopBackOff}}}}, lastState: {{terminated: {{exitCode: 1}}}}}}]
)",
                        i);
  }
  const FixtureView view(yaml);
  FixtureLogs logs;
  FixtureUsage usage;
  std::vector<engine::TriageItem> items;
  for (int i = 0; i < 5; ++i) {
    const std::string pod = fmt::format("p{}", i);
    logs.Set("shop", pod, "app", true, "fatal: giving up\n");
    usage.Set("shop", pod, "app", TrustedPeak(1e8));
    // As OOM items every member spends both network probes: usage (1) and logs (2).
    items.push_back(Item("oom", "Pod", "shop", pod, "app"));
  }
  base::ManualClock clock(FixtureNow());
  const engine::Report r = DiagnoseIncidentWithUsage(view, logs.Tailer(), usage.For(), items, clock);
  EXPECT_EQ(logs.asked.size(), 8u);
  const engine::Finding& skipped = FindingTitled(r, "Some containers' logs were not read");
  EXPECT_EQ(skipped.Evidence, std::vector<std::string>{"not read: the log tail for p4"});
}

}  // namespace
}  // namespace torvane::runbook
