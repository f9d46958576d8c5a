// The warning-event, readiness, certificate, quota and disruption-budget runbooks.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "src/engine/runbook/runbook.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

// ---------------------------------------------------------------------------------------------
// Warning events.

std::string Warning(std::string_view kind, std::string_view ns, std::string_view name,
                    std::string_view reason, std::string_view message, int count = 1,
                    std::string_view at = "2026-03-01T11:00:00Z",
                    std::string_view source = "replicaset-controller") {
  return fmt::format(R"(---
kind: Event
metadata: {{namespace: "{1}"}}
involvedObject: {{kind: {0}, name: {2}, namespace: "{1}"}}
type: Warning
reason: {3}
message: "{4}"
count: {5}
lastTimestamp: "{6}"
source: {{component: "{7}"}}
)",
                     kind, ns, name, reason, message, count, at, source);
}

TEST(WarningEventsTest, ARepeatedReasonWithNoRunbookOfItsOwn) {
  const FixtureView view(Warning("ReplicaSet", "shop", "web-5d8f", "FailedCreate",
                                 "Error creating: pods is forbidden:\\n  admission denied", 12) +
                         Warning("ReplicaSet", "shop", "web-5d8f", "Normal", "not a warning"));
  const engine::Report r =
      Diagnose(view, Item("warning-events", "ReplicaSet", "shop", "web-5d8f", "", "FailedCreate"));
  EXPECT_EQ(Summary(r),
            "headline: FailedCreate ×12 on ReplicaSet web-5d8f — repeated warnings with no "
            "dedicated runbook\n"
            "finding warn: FailedCreate, reported 12 time(s) by replicaset-controller [Error "
            "creating: pods is forbidden: admission denied]\n"
            "finding info: 1 other warning reason(s) on the same object [Normal]\n"
            "cmd: kubectl -n shop describe replicaset web-5d8f\n"
            "cmd: kubectl -n shop get events --field-selector "
            "involvedObject.name=web-5d8f,involvedObject.kind=ReplicaSet --sort-by=.lastTimestamp\n"
            "fix: Re-run triage from the current board — this incident may have resolved or "
            "moved.\n"
            "fix: If it recurs, watch it live: `kubectl -n shop get replicaset web-5d8f -w`\n"
            "ref: replicasets ReplicaSet shop/web-5d8f (the object the warnings are about)\n"
            "trace probe objevents: read the warning events about this object\n"
            "trace step events.open: Read the warning events about this object\n"
            "trace step events.others: Note the other warnings on the same object\n");
}

TEST(WarningEventsTest, KindsOutsideTheLinkTableAndClusterScopedObjects) {
  engine::Report r = Diagnose(FixtureView(Warning("ConfigMap", "shop", "cfg", "Odd", "odd")),
                              Item("warning-events", "ConfigMap", "shop", "cfg"));
  EXPECT_THAT(r.Refs, ::testing::IsEmpty());
  EXPECT_EQ(r.Headline, "Odd ×1 on ConfigMap cfg — repeated warnings with no dedicated runbook");

  r = Diagnose(FixtureView(Warning("Node", "", "n1", "Rebooted", "rebooted", 1, "2026-03-01T11:00:00Z", "")),
               Item("warning-events", "Node", "", "n1"));
  EXPECT_THAT(r.Commands,
              ElementsAre("kubectl describe node n1",
                          "kubectl get events -A --field-selector "
                          "involvedObject.name=n1,involvedObject.kind=Node --sort-by=.lastTimestamp"));
  EXPECT_EQ(FindingTitled(r, "Rebooted, reported 1 time(s) by the cluster").Sev, "warn");
}

TEST(WarningEventsTest, NoWarningsLeft) {
  const engine::TriageItem item = Item("warning-events", "Deployment", "shop", "web");
  engine::Report r = Diagnose(FixtureView(), item);
  EXPECT_EQ(r.Headline, "The warnings have expired — nothing is being reported about this object now");
  EXPECT_EQ(FindingTitled(r, "No warning events remain").Evidence,
            std::vector<std::string>{"warning events now: 0"});
  EXPECT_THAT(r.Commands, ElementsAre("kubectl -n shop get events --field-selector "
                                      "involvedObject.name=web,involvedObject.kind=Deployment "
                                      "--sort-by=.lastTimestamp"));

  FixtureView unsynced;
  unsynced.events_known = false;
  r = Diagnose(unsynced, item);
  EXPECT_EQ(r.Headline,
            "The warning events could not be read — this is not the same as their being gone");
  EXPECT_EQ(FindingTitled(r, "Events could not be listed").Evidence,
            std::vector<std::string>{"events could not be listed"});
}

TEST(WarningEventsTest, WhichProbeIsFailing) {
  std::string yaml;
  yaml += Warning("Pod", "shop", "web-1", "Unhealthy", "Liveness probe failed: old", 10,
                  "2026-03-01T10:00:00Z", "kubelet");
  yaml += Warning("Pod", "shop", "web-1", "Unhealthy", "Liveness probe failed:\\n  HTTP 500", 4,
                  "2026-03-01T11:00:00Z", "kubelet");
  yaml += Warning("Pod", "shop", "web-1", "Unhealthy", "Readiness probe failed: timeout", 6,
                  "2026-03-01T11:30:00Z", "kubelet");
  for (const char* reason : {"BackOff", "FailedMount", "Evicted", "Killing", "Preempted"}) {
    yaml += Warning("Pod", "shop", "web-1", reason, "x", 1);
  }
  const engine::Report r = Diagnose(
      FixtureView(yaml), Item("warning-events", "Pod", "shop", "web-1", "", "Unhealthy"));
  EXPECT_EQ(r.Headline, "A liveness probe is failing — the kubelet is restarting this container");
  EXPECT_EQ(FindingTitled(r, "Liveness probe failures restart the container").Evidence,
            std::vector<std::string>{"Liveness probe failed: HTTP 500 (14 of the 20 Unhealthy events)"});
  EXPECT_EQ(FindingTitled(r, "More than one probe kind is failing on this object").Evidence,
            std::vector<std::string>{"also failing: readiness ×6"});
  EXPECT_EQ(FindingTitled(r, "5 other warning reason(s) on the same object").Evidence,
            std::vector<std::string>{"BackOff, Evicted, FailedMount · 2 more not shown"});
  EXPECT_EQ(r.Steps.size(), 3u);
}

TEST(WarningEventsTest, TheLeadIsTheReasonTheTitleNames) {
  const std::string yaml = Warning("Pod", "shop", "web-1", "Unhealthy", "Startup probe failed", 2) +
                           Warning("Pod", "shop", "web-1", "BackOff", "Back-off restarting", 50);
  EXPECT_EQ(Diagnose(FixtureView(yaml),
                     Item("warning-events", "Pod", "shop", "web-1", "", "Unhealthy ×2"))
                .Headline,
            "A startup probe is failing — the container is being killed before it finishes starting");
  EXPECT_EQ(Diagnose(FixtureView(yaml), Item("warning-events", "Pod", "shop", "web-1")).Headline,
            "BackOff ×50 on Pod web-1 — repeated warnings with no dedicated runbook");
  // Readiness failures alone.
  EXPECT_EQ(Diagnose(FixtureView(Warning("Pod", "shop", "web-1", "Unhealthy", "Readiness probe failed")),
                     Item("warning-events", "Pod", "shop", "web-1"))
                .Headline,
            "A readiness probe is failing — this pod is out of its Service's endpoints");
}

// ---------------------------------------------------------------------------------------------
// Readiness.

std::string NotReadyPod(bool ready, std::int64_t up) {
  return fmt::format(R"(
kind: Pod
metadata: {{name: web-1, namespace: shop}}
status:
  phase: Running
  containerStatuses: [{{name: app, ready: {}, state: {{running: {{startedAt: "{}"}}}}}}]
)",
                     ready ? "true" : "false", Ago(up));
}

TEST(ReadinessTest, ReadinessHasNeverPassed) {
  const engine::TriageItem item = Item("probe-failing", "Pod", "shop", "web-1", "app");
  engine::Report r = Diagnose(FixtureView(NotReadyPod(false, 200)), item);
  EXPECT_EQ(Summary(r),
            "headline: Readiness has never passed — this pod serves no traffic\n"
            "finding warn: Every Service that selects this pod is routing around it [container app "
            "running 3m20s, ready: false]\n"
            "cmd: kubectl -n shop describe pod web-1\n"
            "fix: Read the probe's own error first: `kubectl -n shop describe pod web-1` — the "
            "Unhealthy events quote the failing check.\n"
            "fix: Check the readiness endpoint against the probe's port and path; a probe pointed "
            "at the wrong containerPort fails forever with a healthy app behind it.\n"
            "fix: If it passes eventually but slowly, the probe is racing start-up — raise "
            "initialDelaySeconds or add a startupProbe.\n"
            "trace probe pod: read the pod's spec and status\n"
            "trace step recovered.probe: Check readiness is still failing — nothing found\n"
            "trace probe objevents: read the warning events about this object\n"
            "trace step probe.notready: Say why readiness matters here\n");

  r = Diagnose(FixtureView(NotReadyPod(false, 5) +
                           Warning("Pod", "shop", "web-1", "Unhealthy",
                                   "Readiness probe failed: connection refused")),
               item);
  EXPECT_EQ(FindingTitled(r, "Every Service that selects this pod is routing around it").Evidence,
            (std::vector<std::string>{"container app running 5s, ready: false",
                                      "Readiness probe failed: connection refused"}));

  r = Diagnose(FixtureView(NotReadyPod(true, 5)), item);
  EXPECT_EQ(r.Headline,
            "This pod has recovered — Readiness passed — Services are sending it traffic again");
}

// ---------------------------------------------------------------------------------------------
// Certificates.

std::string TlsSecret(std::string_view cert_pem, std::string_view annotations = "{}") {
  return fmt::format(R"(---
kind: Secret
metadata: {{name: web-tls, namespace: shop, annotations: {}}}
type: kubernetes.io/tls
data: {{tls.crt: "{}", tls.key: "torvane:redacted"}}
)",
                     annotations, base::Base64Encode(cert_pem));
}

std::string Ingress(std::string_view name, std::string_view secrets) {
  std::string tls;
  for (std::size_t start = 0; start < secrets.size();) {
    const std::size_t comma = secrets.find(',', start);
    const std::string_view s = secrets.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    tls += fmt::format("{}{{secretName: {}}}", tls.empty() ? "" : ", ", s);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fmt::format("---\nkind: Ingress\nmetadata: {{name: {}, namespace: shop}}\nspec: {{tls: [{}]}}\n",
                     name, tls);
}

const engine::TriageItem kCertItem = Item("cert-expiring", "Secret", "shop", "web-tls");

TEST(CertificateTest, AHandProvisionedCertificateServedByIngresses) {
  const base::SysTime not_after = FixtureNow() + std::chrono::hours(100);
  const FixtureView view(TlsSecret(CertPem("cn.example.com", {"shop.example.com"}, not_after,
                                           "Example CA")) +
                         Ingress("a", "web-tls") + Ingress("b", "web-tls,other,web-tls") +
                         Ingress("c", "web-tls"));
  const engine::Report r = Diagnose(view, kCertItem);
  const std::string until = base::FormatRFC3339(not_after);
  EXPECT_EQ(Summary(r),
            "headline: \"shop.example.com\" expires in 4d and nothing automates its renewal\n"
            "finding warn: Hand-provisioned certificate near its date [notAfter: " + until +
                " ; issuer: Example CA]\n" +
                "finding warn: Live traffic terminates on this cert [ingresses referencing it: 4]\n"
                "cmd: kubectl -n shop get secret web-tls -o jsonpath='{.data.tls\\.crt}' | base64 "
                "-d | openssl x509 -noout -enddate\n"
                "fix: Renew with your issuer, then replace in place: `kubectl -n shop create secret "
                "tls web-tls --cert=tls.crt --key=tls.key --dry-run=client -o yaml | kubectl apply "
                "-f -`.\n"
                "fix: Or stop doing this by hand: cert-manager with an ACME or CA issuer renews it "
                "for you.\n"
                "ref: secrets Secret shop/web-tls (the expiring secret)\n"
                "trace probe cert: read the served leaf: deadline, issuer, owner, who serves it\n"
                "trace step cert.open: Read the certificate\n"
                "trace step cert.manual: Nobody automates this cert\n");
  EXPECT_EQ(FindingTitled(r, "Live traffic terminates on this cert").Detail,
            "Ingress a, b, b serves TLS from this Secret, so expiry is user-facing there.");
}

TEST(CertificateTest, RenewedManagedOrSelfSigned) {
  // 400 hours left: renewed since triage.
  engine::Report r = Diagnose(
      FixtureView(TlsSecret(CertPem("", {"shop.example.com"}, FixtureNow() + std::chrono::hours(400)))),
      kCertItem);
  const std::string until400 = base::FormatRFC3339(FixtureNow() + std::chrono::hours(400));
  EXPECT_EQ(r.Headline, "This certificate was renewed — it is valid until " + until400 + " now");
  const engine::Finding& renewed = FindingTitled(r, "Recovered: a fresh certificate is in place");
  EXPECT_EQ(renewed.Sev, "ok");
  EXPECT_THAT(renewed.Detail, ::testing::StartsWith("\"shop.example.com\" expires in 16d. "));
  EXPECT_EQ(r.Refs[0].Note, "the renewed secret");

  // Exactly 14 days left and owned by cert-manager.
  r = Diagnose(FixtureView(TlsSecret(CertPem("", {"shop.example.com"}, FixtureNow() + std::chrono::hours(336)),
                                     "{cert-manager.io/certificate-name: web}")),
               kCertItem);
  EXPECT_EQ(r.Headline,
            "cert-manager owns this certificate and has not renewed it — \"shop.example.com\" "
            "expires in 14d");
  EXPECT_EQ(FindingTitled(r, "Automatic renewal is not happening").Evidence,
            (std::vector<std::string>{
                "cert-manager.io/certificate-name: web",
                "notAfter: " + base::FormatRFC3339(FixtureNow() + std::chrono::hours(336))}));
  EXPECT_EQ(r.Steps[0], "`kubectl -n shop describe certificate web` — the Ready condition says why "
                        "the last attempt failed.");

  // An empty annotation is no owner; a self-signed certificate without names, expired 5 h ago.
  r = Diagnose(FixtureView(TlsSecret(CertPem("", {}, FixtureNow() - std::chrono::hours(5)),
                                     "{cert-manager.io/certificate-name: \"\"}")),
               kCertItem);
  EXPECT_EQ(r.Headline, "\"\" expired 5h ago and nothing automates its renewal");
  EXPECT_EQ(FindingTitled(r, "Hand-provisioned certificate near its date").Evidence,
            (std::vector<std::string>{
                "notAfter: " + base::FormatRFC3339(FixtureNow() - std::chrono::hours(5)),
                "issuer: (none)", "self-signed"}));

  // Expired 30 minutes ago counts as within the hour.
  EXPECT_THAT(ProbeFacts(FixtureView(TlsSecret(CertPem("x", {}, FixtureNow() - std::chrono::minutes(30)))),
                         kCertItem, "cert"),
              ::testing::HasSubstr("cert.hoursLeft=0\n"));
}

TEST(CertificateTest, UnreadableOrGone) {
  const std::string inspect =
      "kubectl -n shop get secret web-tls -o jsonpath='{.data.tls\\.crt}' | base64 -d | openssl "
      "x509 -noout -text";
  for (const std::string& yaml :
       {std::string("kind: Secret\nmetadata: {name: web-tls, namespace: shop}\ndata: {tls.key: x}\n"),
        std::string("kind: Secret\nmetadata: {name: web-tls, namespace: shop}\ndata: {tls.crt: "
                    "\"bm90IGEgY2VydA==\"}\n")}) {
    const engine::Report r = Diagnose(FixtureView(yaml), kCertItem);
    EXPECT_EQ(r.Headline, "tls.crt in this Secret does not parse as a certificate");
    EXPECT_EQ(FindingTitled(r, "Unreadable certificate").Evidence, std::vector<std::string>{inspect});
    EXPECT_THAT(r.Commands, ::testing::IsEmpty());
  }
  const engine::Report gone = Diagnose(FixtureView(), kCertItem);
  EXPECT_EQ(gone.Headline, "The Secret this alert names no longer exists");
  EXPECT_EQ(FindingTitled(gone, "Secret is gone").Sev, "info");
  EXPECT_THAT(gone.Commands, ::testing::IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Quota.

std::string QuotaEvent(std::string_view kind, std::string_view message) {
  return fmt::format(R"(---
kind: Event
metadata: {{namespace: shop}}
involvedObject: {{kind: {}, name: web-5d8f, namespace: shop}}
reason: FailedCreate
message: '{}'
)",
                     kind, message);
}

std::string Rs(int desired, int ready) {
  return fmt::format("---\nkind: ReplicaSet\nmetadata: {{name: web-5d8f, namespace: shop}}\nspec: "
                     "{{replicas: {}}}\nstatus: {{readyReplicas: {}}}\n",
                     desired, ready);
}

const engine::TriageItem kQuotaItem = Item("quota-denied", "ReplicaSet", "shop", "web-5d8f");

TEST(QuotaTest, TheExhaustedQuotaByName) {
  const FixtureView view(Rs(3, 1) + QuotaEvent("ReplicaSet",
                                                "Error creating: pods \"web-5d8f-x\" is forbidden: "
                                                "exceeded quota: compute, requested: cpu=500m, "
                                                "used: cpu=1900m, limited: cpu=2"));
  const engine::Report r = Diagnose(view, kQuotaItem);
  EXPECT_EQ(Summary(r),
            "headline: ResourceQuota \"compute\" is exhausted — new pods in shop are refused\n"
            "finding crit: The namespace is at its limit [requested: cpu=500m ; used: cpu=1900m ; "
            "limited: cpu=2]\n"
            "fix: `kubectl -n shop describe quota compute` — see what is consuming the budget; "
            "deleting finished or abandoned workloads frees it immediately.\n"
            "fix: Or raise the quota if the usage is legitimate — it is a namespace policy object, "
            "usually owned by whoever owns the cluster.\n"
            "ref: replicasets ReplicaSet shop/web-5d8f (the controller being refused)\n"
            "trace probe quota: read the denial and whether the controller caught up anyway\n"
            "trace step quota.open: Check the denial is still standing\n"
            "trace step quota.exceeded: Name the exhausted quota\n");
  EXPECT_EQ(r.Findings[0].Detail,
            "Each attempt asks for cpu=500m on top of cpu=1900m already used, against a limit of "
            "cpu=2. The controller keeps retrying and will succeed the moment there is headroom.");
}

TEST(QuotaTest, OtherWordingsAndStaleDenials) {
  // A denial without the labels is quoted; a Deployment gets no ReplicaSet link.
  engine::Report r = Diagnose(
      FixtureView(QuotaEvent("Deployment", "pods exceeded quota   somewhere\n else")),
      Item("quota-denied", "Deployment", "shop", "web-5d8f"));
  EXPECT_EQ(r.Headline, "A ResourceQuota in shop is refusing pod creation");
  EXPECT_EQ(FindingTitled(r, "Creation denied by quota").Detail, "pods exceeded quota somewhere else");
  EXPECT_THAT(r.Refs, ::testing::IsEmpty());

  // Text after the limited amount belongs to it.
  EXPECT_THAT(ProbeFacts(FixtureView(QuotaEvent("ReplicaSet", "exceeded quota: q, requested: a, "
                                                              "used: b, limited: c (and more)")),
                         kQuotaItem, "quota"),
              ::testing::HasSubstr("quota.limited=\"c (and more)\"\n"));

  // No denial left: caught up, or just expired.
  r = Diagnose(FixtureView(Rs(3, 3)), kQuotaItem);
  EXPECT_EQ(r.Headline, "Resolved — the controller has all 3 replicas now");
  EXPECT_EQ(FindingTitled(r, "Recovered: pods were created after the denial").Evidence,
            std::vector<std::string>{"ready: 3 of 3"});
  r = Diagnose(FixtureView(Rs(3, 2)), kQuotaItem);
  EXPECT_EQ(r.Headline, "No quota denial in the current event window");
  EXPECT_EQ(FindingTitled(r, "The FailedCreate events have expired").Evidence,
            std::vector<std::string>{"kubectl -n shop describe quota"});
}

// ---------------------------------------------------------------------------------------------
// Disruption budgets.

std::string Pdb(std::string_view spec, int allowed, int healthy, int desired, int expected) {
  return fmt::format("---\nkind: PodDisruptionBudget\nmetadata: {{name: web, namespace: shop}}\n"
                     "spec: {{{}}}\nstatus: {{disruptionsAllowed: {}, currentHealthy: {}, "
                     "desiredHealthy: {}, expectedPods: {}}}\n",
                     spec, allowed, healthy, desired, expected);
}

const engine::TriageItem kPdbItem = Item("pdb-blocked", "PodDisruptionBudget", "shop", "web");

TEST(PdbTest, TheBudgetArithmetic) {
  const engine::Report below = Diagnose(FixtureView(Pdb("minAvailable: 3", 0, 2, 3, 3)), kPdbItem);
  EXPECT_EQ(Summary(below),
            "headline: Only 2 of the 3 healthy pods this budget demands — evictions are refused "
            "until the workload heals\n"
            "finding crit: Below the disruption budget [minAvailable: 3 ; healthy: 2 · needed: 3 · "
            "expected: 3]\n"
            "cmd: kubectl -n shop get pdb web -o wide\n"
            "fix: Fix the unhealthy pods first; the budget unblocks itself the moment enough are "
            "Ready.\n"
            "fix: If a drain is stuck RIGHT NOW and losing a pod is acceptable, `kubectl drain "
            "--disable-eviction` bypasses the budget — it deletes instead of evicting, so use it "
            "knowingly.\n"
            "ref: pdbs PodDisruptionBudget shop/web (the refusing budget)\n"
            "trace probe pdb: read the budget arithmetic\n"
            "trace step pdb.open: Read the budget\n"
            "trace step pdb.belowbudget: The workload cannot satisfy its own budget\n");

  struct Case {
    std::string spec;
    int allowed, healthy, desired, expected;
    std::string headline, title;
    std::vector<std::string> evidence;
  };
  const std::vector<Case> cases = {
      {"maxUnavailable: \"0%\"", 0, 3, 3, 3,
       "This budget requires all 3 pods healthy, so it can never allow an eviction",
       "Zero disruption headroom by construction",
       {"maxUnavailable: 0%", "healthy: 3 · needed: 3 · expected: 3"}},
      {"", 0, 3, 3, 3, "This budget requires all 3 pods healthy, so it can never allow an eviction",
       "Zero disruption headroom by construction", {"healthy: 3 · needed: 3 · expected: 3"}},
      {"minAvailable: 2", 1, 3, 2, 3, "This budget allows 1 disruption(s) now — evictions proceed",
       "Recovered: the budget has headroom", {"disruptionsAllowed: 1"}},
      {"minAvailable: 3", 2, 2, 3, 3,
       "Only 2 of the 3 healthy pods this budget demands — evictions are refused until the "
       "workload heals",
       "Below the disruption budget", {"minAvailable: 3", "healthy: 2 · needed: 3 · expected: 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    const engine::Report r = Diagnose(
        FixtureView(Pdb(c.spec, c.allowed, c.healthy, c.desired, c.expected)), kPdbItem);
    EXPECT_EQ(r.Headline, c.headline);
    EXPECT_EQ(FindingTitled(r, c.title).Evidence, c.evidence);
  }

  // Disruptions below zero with enough healthy pods: no verdict, only the defaults.
  const engine::Report odd = Diagnose(FixtureView(Pdb("", -1, 3, 3, 3)), kPdbItem);
  EXPECT_EQ(odd.Headline, "Nothing to diagnose here");
  EXPECT_THAT(odd.Commands, ElementsAre("kubectl -n shop get pdb web -o wide"));

  const engine::Report gone = Diagnose(FixtureView(), kPdbItem);
  EXPECT_EQ(gone.Headline, "The PodDisruptionBudget no longer exists — nothing is blocking evictions");
  EXPECT_EQ(FindingTitled(gone, "Recovered: the budget was deleted").Sev, "ok");
}

}  // namespace
}  // namespace torvane::runbook
