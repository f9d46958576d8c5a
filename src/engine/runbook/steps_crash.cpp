// The crash-loop runbook: why one container of a pod keeps dying and restarting (an init container,
// a scripted exit, an out-of-memory kill, telling exit codes, missing config, what the logs say),
// and the table of log patterns its log step searches.
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/engine/pods.h"
#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {

namespace {

constexpr std::string_view kLogsHoldReason = "The previous container's logs hold the reason";
constexpr std::string_view kLogsHoldReasonDetail =
    "A repeating identical exit is a deterministic app failure: bad config, missing dependency, or "
    "an intentional exit.";

}  // namespace

const std::vector<LogPattern>& logPatterns() {
  static const std::vector<LogPattern> patterns = {
      {"invalid configuration", "Log pattern: the app rejected its own config",
       "The process validated its configuration at startup and refused to run. This is fully "
       "deterministic — every restart fails identically, and the restart count only measures how "
       "long it has been wrong. Fix the config; nothing else will change the outcome."},
      {"unsupported driver", "Log pattern: a driver or plugin the build doesn't have",
       "The config asks for a driver, receiver or exporter this binary was not compiled with. "
       "Common with collectors and agents shipped in slim and contrib variants — the contrib image "
       "usually has it, the base image does not."},
      {"unknown type:", "Log pattern: unknown component type",
       "The config names a component the binary doesn't know. Same shape as an unsupported driver: "
       "usually the wrong image variant, or a config written for a newer version than the image."},
      {"address already in use", "Log pattern: port already in use",
       "Two containers in the pod bind the same port, or a hostPort conflicts."},
      {"exec format error", "Log pattern: CPU architecture mismatch",
       "The image was built for a different architecture (amd64 vs arm64) than this node. Build a "
       "multi-arch image or pin nodeSelector."},
      {"certificate has expired", "Log pattern: expired certificate",
       "A certificate in the trust path is past its date. Check cert-manager's Certificate "
       "resources and their renewal status — an expired intermediate fails everything downstream "
       "at once."},
      {"x509", "Log pattern: TLS certificate problem",
       "Certificate validation fails — expired cert, wrong hostname, or a missing CA bundle in the "
       "image/trust store."},
      {"no space left on device", "Log pattern: disk full",
       "The writable layer or a mounted volume is full. Check ephemeral-storage and PVC usage."},
      {"read-only file system", "Log pattern: read-only filesystem",
       "The app writes to a path that's read-only — securityContext.readOnlyRootFilesystem or a RO "
       "volume mount. Point writes at an emptyDir."},
      {"too many open files", "Log pattern: file descriptor exhaustion",
       "The process hits the fd ulimit — raise it via securityContext or fix the leak."},
      {"out of memory", "Log pattern: application-level OOM",
       "The runtime itself reports memory exhaustion (heap limits) — distinct from the kernel OOM "
       "kill; tune the runtime's memory flags."},
      {"connection refused", "Log pattern: connection refused",
       "The process exits because a dependency isn't accepting connections. Check that the target "
       "service exists, has endpoints, and its port matches."},
      {"connection reset by peer", "Log pattern: connection reset",
       "A dependency accepted the connection and then dropped it. Distinct from 'connection "
       "refused' (nothing listening): something is there but closing early — often TLS mismatch, a "
       "proxy, or a server killing slow clients."},
      {"no such host", "Log pattern: DNS resolution failure",
       "A hostname in config doesn't resolve. Check the service name/namespace spelling and cluster "
       "DNS."},
      {"no route to host", "Log pattern: no route to host",
       "The packet had nowhere to go: a NetworkPolicy blocking egress, a security group, or a "
       "Service pointed at an address that no longer exists."},
      {"context deadline exceeded", "Log pattern: a dependency timed out",
       "The process gave up waiting on something. If it happens at startup, the dependency is "
       "unreachable rather than slow — check NetworkPolicies and whether the target Service has "
       "endpoints."},
      {"permission denied", "Log pattern: permission denied",
       "Filesystem or API permission problem — check securityContext (runAsUser/fsGroup) and "
       "mounted volume permissions."},
      {"panic:", "Log pattern: application panic",
       "The app itself crashes. The stack trace in the previous logs is the lead."},
      {"fatal", "Log pattern: fatal application error",
       "The app reports an unrecoverable error at startup — usually configuration."},
  };
  return patterns;
}

void crashOpen(Case& c) {
  if (c.Bool("pod.exists")) {
    c.Ref("pods", "Pod", c.Item.NS, c.Item.Name, "the crashing pod");
    c.Learn("opened", true);
    return;
  }
  c.Headline("Pod no longer exists — it may already have been replaced");
  c.Cmd({fmt::format("kubectl -n {} get pods", c.Item.NS)});
  c.Done();
}

void crashInit(Case& c) {
  const std::string init = c.Str("init.failing");
  c.Headline(
      fmt::format("The pod never starts: init container {} is failing", base::Quote(init)));
  std::vector<std::string> evidence = {
      fmt::format("init container exit code: {}", c.Int("init.exit")),
      fmt::format("restarts: {}", c.Int("init.restarts")),
  };
  if (const std::string tail = c.Str("logs.tail"); !tail.empty()) {
    evidence.push_back(fmt::format("{}, last output: {}", orDefault(c.Str("logs.from"), "log tail"),
                                   evidenceLine(lastLine(tail))));
  }
  c.Find("crit", "Init containers run before everything else",
         fmt::format("Until {} exits 0 the app containers are never created, so their logs are "
                     "empty and their status tells you nothing.",
                     base::Quote(init)),
         std::move(evidence));
  c.Fix({fmt::format("Read the INIT container's logs — the plain logs command shows the app "
                     "container, which never ran: `kubectl -n {} logs {} -c {}`",
                     c.Item.NS, c.Item.Name, init),
         "Typical causes: waiting on a dependency that never comes up, a migration that fails, or "
         "wrong credentials for a setup step."});
  c.Cmd({fmt::format("kubectl -n {} logs {} -c {} --previous", c.Item.NS, c.Item.Name, init)});
  c.Done();
}

void crashScripted(Case& c) {
  const std::int64_t code = c.Int("spec.scriptedExit");
  if (code == 0) return;
  c.Headline(fmt::format(
      "The container's own command is scripted to `exit {}` — the spec is the bug, not the app",
      code));
  c.Find("crit", "Hardcoded failing command",
         "The container command ends in a literal non-zero exit, so every restart fails by "
         "construction. Any error text in the logs is printed by the script itself, not by a real "
         "dependency. Fix the spec, not the environment.",
         {"command: " + evidenceLine(c.Str("spec.command"))});
  c.Fix({"Open the pod's YAML (link below) and look at `spec.containers[].command` — the failure "
         "is written there.",
         "Replace the command with the real workload and re-apply via the owning controller (bare "
         "pods must be deleted and recreated)."});
  c.Learn("cause.found", true);
}

void crashOom(Case& c) {
  c.Headline("OOMKilled: the container exceeded its memory limit");
  const std::string first =
      c.Str("exit.reason") == "OOMKilled"
          ? fmt::format("lastState.terminated: OOMKilled, exit {}", c.Int("exit.code"))
          : std::string("detected as an OOM kill at triage; the pod's status no longer carries "
                        "that terminated state");
  const std::string limit_text = orDefault(c.Str("spec.memLimit"), "not set");
  if (c.Bool("usage.trustworthy")) {
    const std::int64_t peak = c.Int("usage.peakMem");
    const std::int64_t suggested = engine::HeadroomBytes(peak);
    const std::int64_t limit = c.Int("spec.memLimitBytes");
    if (limit < 1 || limit < suggested) {
      c.Find("crit", "Raise the memory limit or fix the leak",
             fmt::format("Current memory limit: {}. It reached {} before the kernel killed it, so "
                         "a limit around {} would have held.",
                         limit_text, engine::Mem(peak), engine::Mem(suggested)),
             {first, "observed peak: " + engine::Mem(peak)});
    } else {
      c.Find("crit", "Killed while the sampled peak was still inside the limit",
             fmt::format("Current memory limit: {}, and the highest usage sampled was {} — already "
                         "within it. A bigger limit is not obviously the fix: the process most "
                         "likely spiked between two samples, or a DIFFERENT container in this pod "
                         "is the one being killed. Check the per-container usage before raising "
                         "anything.",
                         limit_text, engine::Mem(peak)),
             {first, "observed peak: " + engine::Mem(peak), "spec limit: " + limit_text});
    }
  } else {
    c.Find("crit", "Raise the memory limit or fix the leak",
           fmt::format("Current memory limit: {}. The kernel killed the process (exit 137). If "
                       "usage is legitimate, raise the limit ~50% and watch the usage graph; if it "
                       "climbs forever, it's a leak.",
                       limit_text),
           {first});
  }
  std::string target = "pod/" + c.Item.Name;
  if (const std::string label = c.Str("owner.label"); !label.empty()) {
    target = lower(label) + "/" + c.Str("owner.name");
  }
  c.Fix({"Check the pod's memory graph (open the pod → Metrics): a steady climb is a leak, an "
         "instant spike means the workload genuinely needs more.",
         fmt::format("If the usage is legitimate, raise the limit on the owner: `kubectl -n {} set "
                     "resources {} --limits=memory=<2× current>` (set requests too if scheduling "
                     "matters).",
                     c.Item.NS, target),
         "If it's a leak or a runaway command, fix the app/command instead — a bigger limit only "
         "delays the next kill."});
  c.Learn("cause.found", true);
}

void crashExit0(Case& c) {
  c.Headline("Exits cleanly (code 0) — restartPolicy Always restarts a finished task forever");
  c.Find("crit", "This is a run-to-completion command under a keep-alive policy",
         "The process does its work, exits 0, and the kubelet dutifully restarts it — Kubernetes "
         "reads any exit as a crash under restartPolicy Always. The container must run a "
         "long-lived process, or the workload type is wrong.");
  c.Fix({"One-shot work belongs in a Job (or CronJob for schedules) — move it there.",
         "If it must stay a Deployment, the command has to block forever (serve, poll, or watch — "
         "not run-and-exit).",
         "Bare pods can instead set `restartPolicy: OnFailure` so a clean exit stays exited."});
  c.Learn("cause.found", true);
}

void crashExit127(Case& c) {
  c.Headline("Exit 127: command not found — the image doesn't contain the entrypoint being run");
  std::vector<std::string> evidence;
  if (const std::string cmd = c.Str("spec.command"); !cmd.empty()) {
    evidence.push_back("command: " + evidenceLine(cmd));
  }
  if (const std::string image = c.Str("spec.image"); !image.empty()) {
    evidence.push_back("image: " + image);
  }
  c.Find("crit", "Check command/args vs the image",
         "The configured command doesn't exist in the image. Typo in `command:`, or wrong image "
         "variant (distroless vs full).",
         std::move(evidence));
  c.Learn("cause.found", true);
}

void crashExit137(Case& c) {
  c.Headline("Exit 137 (SIGKILL): killed by the kernel or the kubelet");
  std::vector<std::string> evidence = {
      fmt::format("lastState.terminated: exit {}, reason {}", c.Int("exit.code"),
                  orDefault(c.Str("exit.reason"), "not reported")),
      "the kubelet did not report OOMKilled — an out-of-memory kill would have been named here",
  };
  if (const std::string ran = c.Str("exit.ranFor"); !ran.empty()) {
    evidence.push_back("ran for " + ran + " before the kill");
  }
  c.Find("crit", "Killed by SIGKILL, most likely a failing liveness probe",
         "137 is SIGKILL. The kubelet did not report OOMKilled for this container, which leaves a "
         "liveness probe that kept failing as the usual cause — check its timeout, period and "
         "failureThreshold. A kill from outside the cluster (a node-level OOM the kubelet did not "
         "attribute, or an operator) produces the same code and no Kubernetes evidence at all.",
         std::move(evidence));
  if (const std::string unhealthy = c.Str("event.unhealthy");
      unhealthy.find("Liveness") != std::string::npos) {
    c.Find("crit", "Liveness probe is failing",
           "The kubelet's probe output below is the reason the container gets killed. Fix the "
           "endpoint or relax initialDelay/timeout/failureThreshold.",
           {evidenceLine(unhealthy)});
  }
  if (const std::string liveness = c.Str("spec.liveness"); !liveness.empty()) {
    c.Find("info", "Liveness probe configuration",
           liveness + " — a slow-starting app needs a longer initialDelay or a startupProbe.");
  }
  c.Learn("cause.found", true);
}

void crashConfig(Case& c) {
  if (const std::string kinds = c.Str("config.unreadable"); !kinds.empty()) {
    c.Find("info", kinds + " could not be listed",
           "The daemon cannot read " + kinds +
               " in this namespace, so it cannot say whether the objects this pod references "
               "exist. An empty list from an unsynced cache or a missing RBAC rule looks exactly "
               "like a namespace with nothing in it. Check by hand with `kubectl -n " +
               c.Item.NS + " get configmap,secret`.",
           {"unreadable: " + kinds});
  }
  const std::string missing = c.Str("config.missing");
  if (missing.empty()) return;
  c.Find("crit", "Referenced " + missing + " does not exist",
         "The kubelet cannot start the container until every non-optional reference resolves. This "
         "will not recover on its own.",
         {missing});
  if (const std::int64_t total = c.Int("config.missingTotal"); total > 3) {
    c.Find("crit", fmt::format("{} more referenced object(s) are also missing", total - 3),
           "Only the first few are named above, in the order the pod spec references them. They "
           "usually went the same way — one deleted release, one namespace that was recreated — but "
           "every one of them has to exist before the kubelet will start the container.",
           {fmt::format("missing objects: {} · named above: {}", total, 3)});
  }
  c.Fix({fmt::format("Create the missing object, or fix the reference in the pod spec: `kubectl -n "
                     "{} get configmap,secret`",
                     c.Item.NS),
         "If it was deleted by mistake, recreating it is enough — the kubelet retries by itself."});
}

void crashLogs(Case& c) {
  const std::string tail = c.Str("logs.tail");
  if (!tail.empty()) {
    const std::string low = lower(tail);
    for (const LogPattern& p : logPatterns()) {
      if (low.find(p.needle) == std::string::npos) continue;
      c.Find("warn", std::string(p.title), std::string(p.detail),
             {evidenceLine(lastMatchingLine(tail, p.needle))});
      if (!c.Bool("cause.found") && c.report().Headline.empty()) {
        std::string_view short_title = p.title;
        short_title.remove_prefix(std::string_view("Log pattern: ").size());
        const std::int64_t code = c.Int("exit.code");
        c.Headline(code < 1 ? std::string(short_title)
                            : fmt::format("{} — the container exits with code {}", short_title,
                                          code));
      }
      c.Learn("cause.found", true);
    }
    if (c.Bool("logs.identical")) {
      c.Find("info", "Logs are byte-identical across runs",
             "The failure is deterministic — config, spec or code — not a flaky dependency or a "
             "timing race. Reproducing it locally should be reliable.");
    }
    if (c.Int("exit.code") >= 1 && !c.Bool("cause.found")) {
      c.Find("warn", std::string(kLogsHoldReason), std::string(kLogsHoldReasonDetail),
             {"last output: " + evidenceLine(lastLine(tail))});
    }
    return;
  }
  if (c.Has("logs.skipped")) {
    c.Find("info", "Some containers' logs were not read",
           "This diagnosis reached its allowance of cluster requests before it got to every member, "
           "so those containers' output was never fetched. Nothing here says they were silent — we "
           "did not look. Diagnose one of these pods on its own and it gets the whole allowance to "
           "itself.",
           {"not read: the log tail for " + c.Item.Name});
    return;
  }
  c.Find("info", "The container produced no output at all",
         "Nothing was logged before it exited. That usually means the process never really started "
         "— a wrong command or entrypoint, a missing binary, or a permission error on exec.");
}

void crashHeadline(Case& c) {
  const std::int64_t code = c.Int("exit.code");
  if (code < 1) {
    c.Headline("Container is crash-looping");
    return;
  }
  c.Headline(fmt::format(
      "Application exits with code {} ({}) — startup failure, not infrastructure", code,
      orDefault(c.Str("exit.reason"), "Error")));
  if (const std::string ran = c.Str("exit.ranFor"); !ran.empty()) {
    c.Find("warn", std::string(kLogsHoldReason), std::string(kLogsHoldReasonDetail),
           {"ran " + ran + " before exiting"});
  }
}

void crashOwner(Case& c) {
  c.Cmd({fmt::format("kubectl -n {} logs {} --previous", c.Item.NS, c.Item.Name),
         describeCmd("pod", c.Item.NS, c.Item.Name)});
  if (c.Bool("owner.bare")) {
    c.Find("warn", "Bare Pod — no controller behind it",
           "Nothing owns this pod, so it will never be replaced or rolled out; fixing it means "
           "delete + re-apply. Run real workloads under a Deployment so restarts self-heal.");
    return;
  }
  if (std::string owners = c.Str("owner.unresolved"); !owners.empty()) {
    if (const std::int64_t more = c.Int("owner.unresolvedTotal") - countParts(owners, ", "); more > 0) {
      owners = fmt::format("{} and {} more", owners, more);
    }
    c.Find("info", "Owned by " + owners + ", which this view cannot resolve further",
           "Something recreates this pod, so deleting it changes nothing — but the object whose "
           "spec needs editing is not visible from here. That usually means the controller above "
           "it lives outside the namespaces being watched, or a GitOps tool manages the ReplicaSet "
           "directly.",
           {"metadata.ownerReferences: " + owners});
    return;
  }
  refOwner(c, "owning workload — spec fixes go here");
  if (const std::int64_t restarts = c.Int("container.restarts"); restarts >= 21) {
    c.Find("info", fmt::format("{} restarts so far", restarts),
           "The backoff is now capped at five minutes between attempts, so this will look frozen "
           "rather than flapping.");
  }
}

}  // namespace torvane::runbook
