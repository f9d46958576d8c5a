// The image-pull runbook (which kind of registry failure, in the failure's own words) and the
// config-error runbook (which ConfigMap, Secret or key does not resolve).
#include <set>

#include <fmt/format.h>

#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {

void pullRead(Case& c) {
  if (!c.Bool("pod.exists")) {
    c.Headline("Pod no longer exists — it may already have been replaced");
    c.Cmd({fmt::format("kubectl -n {} get pods", c.Item.NS)});
    c.Done();
    return;
  }
  c.Ref("pods", "Pod", c.Item.NS, c.Item.Name, "the pod that cannot pull");
  if (const std::string image = c.Str("spec.image"); !image.empty()) {
    c.Find("info", "Image", image);
  }
  c.Cmd({describeCmd("pod", c.Item.NS, c.Item.Name)});
  c.Learn("pull.opened", true);
}

void pullAuth(Case& c) {
  c.Headline("Registry authentication failure — the node can't authorize the pull");
  c.Find("crit", "Missing or wrong image pull secret",
         "Create a docker-registry secret and reference it in the pod's imagePullSecrets (or the "
         "service account's).",
         {c.Str("pull.message")});
  const std::string& ns = c.Item.NS;
  c.Cmd({"kubectl -n " + ns +
             " create secret docker-registry regcred --docker-server=… --docker-username=… "
             "--docker-password=…",
         "kubectl -n " + ns +
             R"( patch serviceaccount default -p '{"imagePullSecrets":[{"name":"regcred"}]}')"});
  c.Fix({"Create a registry credential: `kubectl -n " + ns +
             " create secret docker-registry regcred --docker-server=… --docker-username=… "
             "--docker-password=…`",
         "Reference it from the pod's `imagePullSecrets` (or the service account) and let the "
         "workload roll out."});
}

void pullNotFound(Case& c) {
  c.Headline("Image or tag does not exist in the registry");
  c.Find("crit", "Check the image reference for typos",
         "The registry answered but has no such image/tag. Wrong tag, wrong repo path, or the push "
         "never happened.",
         {c.Str("pull.message")});
  c.Fix({"Open the workload's YAML (link below) and fix the `image:` tag to one that exists in the "
         "registry.",
         "Apply — the rollout replaces the failing pods automatically."});
}

void pullRateLimit(Case& c) {
  c.Headline(
      "Registry rate limit — the node is being throttled (Docker Hub's anonymous limit is the "
      "classic)");
  c.Find("crit", "Authenticate pulls or mirror the image",
         "Add an imagePullSecret with registry credentials (authenticated pulls get much higher "
         "limits), or mirror the image into your own registry.",
         {c.Str("pull.message")});
}

void pullNetwork(Case& c) {
  c.Headline("The node can't reach the registry — network problem, not an image problem");
  c.Find("crit", "Registry unreachable from the node",
         "DNS or egress from the node fails. Check NAT/proxy/firewall rules and, for private "
         "registries, the registry's availability.",
         {c.Str("pull.message")});
}

void pullUnclassified(Case& c) {
  c.Headline("Image pull is failing");
  if (const std::string message = c.Str("pull.message"); !message.empty()) {
    c.Find("warn", "Registry response",
           "The kubelet reported this and none of the known failure shapes match it — not an "
           "authorization refusal, a missing tag, a rate limit or a transport error. The registry's "
           "own words are below, and they are the evidence: read them before assuming which of the "
           "four it is.",
           {message});
  }
  c.Fix({"Check the exact failure: `kubectl describe pod` shows the registry's answer under "
         "Events."});
}

void pullOwner(Case& c) { refOwner(c, "owns the pod — fix the image here"); }

void configOpen(Case& c) {
  if (!c.Bool("pod.exists")) {
    c.Headline("Pod no longer exists");
    c.Done();
    return;
  }
  c.Headline(
      "The kubelet can't construct the container — a referenced config object or key is missing");
  c.Ref("pods", "Pod", c.Item.NS, c.Item.Name, "the blocked pod");
  c.Cmd({describeCmd("pod", c.Item.NS, c.Item.Name)});
  c.Learn("config.opened", true);
}

void configMissing(Case& c) {
  const std::vector<std::string> lines = splitList(c.Str("configrefs.problems"));
  std::set<std::pair<std::string, std::string>> linked;
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const std::size_t bar = line.find('|', start);
      fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    c.Find("crit", fields[0], fields.size() > 1 ? fields[1] : "");
    if (fields.size() < 4 || fields[2].empty() || fields[3].empty()) continue;
    if (!linked.insert({fields[2], fields[3]}).second) continue;
    std::string label = fields[2];
    if (fields[2] == "secrets") {
      label = "Secret";
    } else if (fields[2] == "configmaps") {
      label = "ConfigMap";
    }
    c.Ref(fields[2], label, c.Item.NS, fields[3], "the object the pod cannot resolve");
  }
  findRemainder(c, c.Int("configrefs.problemsTotal"), static_cast<std::int64_t>(lines.size()),
                "{} more reference(s) do not resolve either",
                "Only the first few are listed, in pod-spec order. They are usually the same object "
                "read several times — fix it once and the rest follow.",
                "unresolved references");
  c.Fix({fmt::format("Create the missing object, or drop the reference from the pod spec: `kubectl "
                     "-n {} get configmap,secret`",
                     c.Item.NS),
         "A missing KEY inside an existing object fails the same way — check the key names, not "
         "just the object names.",
         "The kubelet retries by itself, so the pod recovers as soon as the reference resolves."});
}

void configUnreadable(Case& c) {
  const std::string kinds = c.Str("configrefs.unreadable");
  c.Find("info", kinds + " could not be listed",
         "The kubelet says a referenced object or key does not resolve, and the daemon cannot read " +
             kinds +
             " in this namespace to say which one. An empty list from an unsynced cache or a "
             "missing RBAC rule looks exactly like a namespace with nothing in it, so naming the "
             "reference as deleted on that evidence would be a guess — and so would reporting that "
             "everything resolves. This is a limit of what we can see, not a finding about the pod.",
         {"unreadable: " + kinds});
  c.Fix({fmt::format("Check by hand: `kubectl -n {} get configmap,secret` — with your own "
                     "credentials, which are probably not the daemon's.",
                     c.Item.NS),
         "If the daemon runs in-cluster, its ServiceAccount needs `list`/`watch` on the kinds "
         "above; without them this pod cannot be diagnosed properly."});
}

void configClean(Case& c) {
  c.Find("info", "Every referenced ConfigMap and Secret now exists",
         "Whatever the kubelet could not resolve has since been created. If the pod is still stuck, "
         "the message under `kubectl describe` will name what it is now waiting for.");
}

void configOwner(Case& c) { refOwner(c, "owns the pod — fix the reference here"); }

}  // namespace torvane::runbook
