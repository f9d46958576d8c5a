#include "src/engine/runbook/helpers.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/base/goformat.h"
#include "src/engine/pods.h"
#include "src/engine/runbook/patterns.h"
#include "src/engine/settle.h"
#include "src/engine/userfiles.h"

namespace torvane::runbook {

// ---------------------------------------------------------------------------------------------
// Known-ness.

namespace {

template <typename Knower, typename Ask>
bool KnownBy(const engine::View& view, Ask ask) {
  const auto* knower = dynamic_cast<const Knower*>(&view);
  return knower == nullptr || ask(*knower);
}

bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

base::SysTime TimeOf(k8s::Value v) {
  const std::string_view text = v.String();
  if (text.empty()) return base::SysTime{};
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::SysTime{};
}

}  // namespace

bool podsKnown(const engine::View& view) {
  return KnownBy<engine::PodKnower>(view, [](const auto& k) { return k.PodsKnown(); });
}
bool nodesKnown(const engine::View& view) {
  return KnownBy<engine::NodeKnower>(view, [](const auto& k) { return k.NodesKnown(); });
}
bool eventsKnown(const engine::View& view) {
  return KnownBy<engine::EventKnower>(view, [](const auto& k) { return k.EventsKnown(); });
}
bool configMapsKnown(const engine::View& view) {
  return KnownBy<engine::ConfigMapKnower>(view, [](const auto& k) { return k.ConfigMapsKnown(); });
}
bool secretsKnown(const engine::View& view) {
  return KnownBy<engine::SecretKnower>(view, [](const auto& k) { return k.SecretsKnown(); });
}
bool storageClassesKnown(const engine::View& view) {
  return KnownBy<engine::StorageClassKnower>(view,
                                             [](const auto& k) { return k.StorageClassesKnown(); });
}

std::string unreadableKinds(const engine::View& view) {
  std::vector<std::string> kinds;
  if (!configMapsKnown(view)) kinds.emplace_back("ConfigMaps");
  if (!secretsKnown(view)) kinds.emplace_back("Secrets");
  return join(kinds, " and ");
}

// ---------------------------------------------------------------------------------------------
// Events.

std::vector<k8s::Event> eventsFor(const engine::View& view, std::string_view kind,
                                  std::string_view ns, std::string_view name) {
  std::vector<k8s::Event> out;
  for (k8s::Event& e : view.EventList()) {
    if (engine::EventIsAbout(e, kind, ns, name)) out.push_back(std::move(e));
  }
  return out;
}

base::SysTime eventTime(const k8s::Event& event) {
  const k8s::Value root = event.Root();
  base::SysTime t = TimeOf(root["lastTimestamp"]);
  t = std::max(t, TimeOf(root[k8s::keys::series]["lastObservedTime"]));
  t = std::max(t, TimeOf(root["eventTime"]));
  t = std::max(t, TimeOf(root["firstTimestamp"]));
  return t;
}

bool newerEvent(const k8s::Event& a, const k8s::Event& b) {
  const base::SysTime ta = eventTime(a), tb = eventTime(b);
  if (ta != tb) return ta > tb;
  if (a.Count() != b.Count()) return a.Count() > b.Count();
  return a.Message() > b.Message();
}

std::optional<k8s::Event> newestEventAbout(const engine::View& view, std::string_view kind,
                                           std::string_view ns, std::string_view name,
                                           const EventPredicate& pred) {
  std::optional<k8s::Event> best;
  for (k8s::Event& e : eventsFor(view, kind, ns, name)) {
    if (!pred(e)) continue;
    if (!best || newerEvent(e, *best)) best = std::move(e);
  }
  return best;
}

EventPredicate reasonIs(std::string reason) {
  return [reason = std::move(reason)](const k8s::Event& e) { return e.Reason() == reason; };
}

std::string eventSource(const k8s::Event& event) {
  const std::string_view component = event.Root()["source"]["component"].String();
  if (!component.empty()) return std::string(component);
  return std::string(event.Root()["reportingComponent"].String());
}

std::string leadReason(const std::vector<std::string>& reasons, std::string_view title,
                       const std::function<const group&(const std::string&)>& lookup) {
  const std::string* longest = nullptr;
  for (const std::string& r : reasons) {
    if (r.empty() || title.find(r) == std::string_view::npos) continue;
    if (longest == nullptr || r.size() > longest->size()) longest = &r;
  }
  if (longest != nullptr) return *longest;
  const std::string* best = &reasons.front();
  for (const std::string& r : reasons) {
    const group& g = lookup(r);
    const group& b = lookup(*best);
    if (g.repeats > b.repeats || (g.repeats == b.repeats && newerEvent(g.newest, b.newest))) {
      best = &r;
    }
  }
  return *best;
}

std::string probeKind(std::string_view reason, std::string_view message) {
  if (reason != "Unhealthy") return "";
  const std::string m = lower(message);
  if (m.find("liveness probe") != std::string::npos) return "liveness";
  if (m.find("readiness probe") != std::string::npos) return "readiness";
  if (m.find("startup probe") != std::string::npos) return "startup";
  return "";
}

// ---------------------------------------------------------------------------------------------
// Pods and containers.

namespace {

bool IsWaiting(const k8s::ContainerStatus& s) {
  const k8s::Value w = s.Waiting();
  return w && !w.IsNull();
}

bool IsRunning(const k8s::ContainerStatus& s) {
  const k8s::Value r = s.Running();
  return r && !r.IsNull();
}

}  // namespace

std::optional<k8s::ContainerStatus> pickContainerStatus(const k8s::Pod& pod,
                                                        std::string_view container) {
  std::vector<k8s::ContainerStatus> candidates = pod.ContainerStatuses();
  const std::vector<k8s::ContainerStatus> init_statuses = pod.InitContainerStatuses();
  for (const k8s::Container& c : pod.Spec().InitContainers()) {
    if (!engine::IsNativeSidecar(c)) continue;
    for (const k8s::ContainerStatus& s : init_statuses) {
      if (s.Name() == c.Name()) candidates.push_back(s);
    }
  }
  if (!container.empty()) {
    for (const k8s::ContainerStatus& s : candidates) {
      if (s.Name() == container) return s;
    }
    return std::nullopt;
  }
  for (const k8s::ContainerStatus& s : candidates) {
    if (!s.Ready() || s.RestartCount() > 0 || IsWaiting(s)) return s;
  }
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::optional<k8s::Container> specContainer(const k8s::Pod& pod, std::string_view container) {
  const std::vector<k8s::Container> apps = pod.Spec().Containers();
  const std::vector<k8s::Container> inits = pod.Spec().InitContainers();
  if (container.empty()) {
    if (!apps.empty()) return apps.front();
    if (!inits.empty()) return inits.front();
    return std::nullopt;
  }
  for (const auto* list : {&apps, &inits}) {
    for (const k8s::Container& c : *list) {
      if (c.Name() == container) return c;
    }
  }
  return std::nullopt;
}

std::vector<k8s::Container> allContainers(const k8s::Pod& pod) {
  std::vector<k8s::Container> out = pod.Spec().InitContainers();
  for (k8s::Container& c : pod.Spec().Containers()) out.push_back(c);
  return out;
}

std::vector<std::string> containerNames(const k8s::Pod& pod) {
  std::vector<std::string> out;
  for (const k8s::Container& c : pod.Spec().Containers()) out.emplace_back(c.Name());
  for (const k8s::Container& c : pod.Spec().InitContainers()) out.emplace_back(c.Name());
  return out;
}

std::string podWaitState(const k8s::Pod& pod) {
  const std::vector<k8s::ContainerStatus> statuses = engine::RunningContainerStatuses(pod);
  for (const k8s::ContainerStatus& s : statuses) {
    if (IsWaiting(s)) return std::string(s.WaitingReason());
  }
  for (const k8s::ContainerStatus& s : statuses) {
    if (!IsRunning(s) || s.RestartCount() <= 0) continue;
    const k8s::Value last = s.LastState()[k8s::keys::terminated];
    if (last && !last.IsNull()) {
      return fmt::format("restarting — {} restarts, last exit {}", s.RestartCount(),
                         last["exitCode"].Int());
    }
    return fmt::format("restarting — {} restarts", s.RestartCount());
  }
  if (pod.Phase() == "Running") return "running but not Ready";
  return std::string(pod.Phase());
}

std::optional<engine::Ref> podOwnerRef(const engine::View& view, const k8s::Pod& pod) {
  const std::string ns(pod.Namespace());
  std::optional<std::vector<k8s::ReplicaSet>> replica_sets;  // read once, when needed
  for (const k8s::OwnerReferenceView& o : pod.OwnerReferences()) {
    const std::string_view kind = o.Kind();
    if (kind == "Job") return engine::Ref{"jobs", "Job", ns, std::string(o.Name()), ""};
    if (kind == "DaemonSet") {
      return engine::Ref{"daemonsets", "DaemonSet", ns, std::string(o.Name()), ""};
    }
    if (kind == "StatefulSet") {
      return engine::Ref{"statefulsets", "StatefulSet", ns, std::string(o.Name()), ""};
    }
    if (kind != "ReplicaSet") continue;
    if (!replica_sets) replica_sets = view.ReplicaSets();
    for (const k8s::ReplicaSet& rs : *replica_sets) {
      if (rs.Namespace() != ns || rs.Name() != o.Name()) continue;
      for (const k8s::OwnerReferenceView& ro : rs.OwnerReferences()) {
        if (ro.Kind() == "Deployment") {
          return engine::Ref{"deployments", "Deployment", ns, std::string(ro.Name()), ""};
        }
      }
      break;
    }
  }
  return std::nullopt;
}

bool optional(k8s::Value ref) { return ref["optional"].Bool(); }

std::vector<std::string> referencedConfig(const k8s::Pod& pod) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view prefix, k8s::Value ref, std::string_view name_key) {
    if (!ref || ref.IsNull() || optional(ref)) return;
    const std::string_view name = ref[name_key].String();
    if (name.empty()) return;
    out.push_back(std::string(prefix) + std::string(name));
  };
  for (k8s::Value v : pod.Spec().Raw()["volumes"].Items()) {
    add("configmap/", v["configMap"], "name");
    add("secret/", v["secret"], "secretName");
  }
  for (const k8s::Container& c : allContainers(pod)) {
    for (k8s::Value e : c.Raw()["envFrom"].Items()) {
      add("configmap/", e["configMapRef"], "name");
      add("secret/", e["secretRef"], "name");
    }
    for (k8s::Value e : c.Raw()["env"].Items()) {
      add("configmap/", e["valueFrom"]["configMapKeyRef"], "name");
      add("secret/", e["valueFrom"]["secretKeyRef"], "name");
    }
  }
  return out;
}

std::vector<k8s::Pod> pvcConsumers(const engine::View& view, std::string_view ns,
                                   std::string_view claim) {
  std::vector<k8s::Pod> out;
  for (k8s::Pod& p : view.Pods()) {
    if (p.Namespace() != ns) continue;
    for (k8s::Value v : p.Spec().Raw()["volumes"].Items()) {
      if (v["persistentVolumeClaim"]["claimName"].String() == claim) {
        out.push_back(std::move(p));
        break;
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const k8s::Pod& a, const k8s::Pod& b) { return a.Name() < b.Name(); });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Images and pulls.

std::string registryOf(std::string_view image) {
  if (image.empty()) return "";
  const std::size_t at = image.find('@');
  if (at != std::string_view::npos && at != 0) image = image.substr(0, at);
  const std::size_t slash = image.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view first = image.substr(0, slash);
    if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
        first == "localhost") {
      return std::string(first);
    }
  }
  return std::string(kDefaultRegistry);
}

std::string pullCause(std::string_view m) {
  struct Class {
    std::string_view cause;
    std::vector<std::string_view> needles;
  };
  static const std::vector<Class> classes = {
      {"auth", {"unauthorized", "authentication", "forbidden"}},
      {"notfound", {"not found", "manifest unknown"}},
      {"ratelimit", {"toomanyrequests", "too many requests"}},
      {"network", {"i/o timeout", "dial tcp", "no such host"}},
      {"transport",
       {"error reading from server", "eof", "unexpected eof", "connection reset",
        "code = unavailable", "tls handshake"}},
  };
  for (const Class& c : classes) {
    for (std::string_view n : c.needles) {
      if (m.find(n) != std::string_view::npos) return std::string(c.cause);
    }
  }
  std::string blanked(m);
  RE2::GlobalReplace(&blanked, quotedTextRe(), " ");
  if (RE2::PartialMatch(blanked, bare429Re())) return "ratelimit";
  return "";
}

// ---------------------------------------------------------------------------------------------
// Workloads.

std::optional<std::int64_t> ordinalOf(std::string_view pod_name) {
  const std::size_t dash = pod_name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = pod_name.substr(dash + 1);
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

std::string stalledOrdinal(const engine::View& view, std::string_view ns,
                           std::string_view statefulset) {
  std::string best;
  std::int64_t best_ordinal = -1;
  for (const k8s::Pod& p : view.Pods()) {
    if (p.Namespace() != ns || engine::IsPodReady(p)) continue;
    bool owned = false;
    for (const k8s::OwnerReferenceView& o : p.OwnerReferences()) {
      if (o.Kind() == "StatefulSet" && o.Name() == statefulset) owned = true;
    }
    if (!owned) continue;
    const auto ordinal = ordinalOf(p.Name());
    if (!ordinal || *ordinal <= best_ordinal) continue;
    best_ordinal = *ordinal;
    best = std::string(p.Name());
  }
  return best;
}

std::optional<std::int64_t> revisionOf(const k8s::ReplicaSet& rs) {
  const auto text = rs.Annotation("deployment.kubernetes.io/revision");
  if (!text || text->empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

bool newerRevision(const k8s::ReplicaSet& a, const k8s::ReplicaSet& b) {
  const auto ra = revisionOf(a), rb = revisionOf(b);
  if (ra && rb && *ra != *rb) return *ra > *rb;
  if (ra.has_value() != rb.has_value()) return ra.has_value();
  return TimeOf(a.Metadata()[k8s::keys::creationTimestamp]) >
         TimeOf(b.Metadata()[k8s::keys::creationTimestamp]);
}

// ---------------------------------------------------------------------------------------------
// Texts.

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return joinFirst(parts, parts.size(), sep);
}

std::string joinFirst(const std::vector<std::string>& parts, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < n; ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string evidenceLine(std::string_view text) {
  constexpr std::size_t kMax = 240;
  std::string t = trim(text);
  if (base::RuneCount(t) <= kMax) return t;
  std::size_t pos = 0;
  for (std::size_t runes = 0; runes < kMax; ++runes) {
    pos += base::DecodeRune(std::string_view(t).substr(pos)).width;
  }
  t.resize(pos);
  return t + "…";
}

std::string collapseSpace(std::string_view text) { return engine::CollapseSpace(text); }

std::string agoRound(std::chrono::seconds d) {
  using namespace std::chrono;
  if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d < hours(48)) return fmt::format("{}h", duration_cast<hours>(d).count());
  return fmt::format("{}d", duration_cast<hours>(d).count() / 24);
}

std::string hoursText(std::int64_t hours) {
  if (hours < 48) return fmt::format("{}h", hours);
  return fmt::format("{}d", hours / 24);
}

std::string secondsText(std::int64_t seconds) {
  return base::FormatDuration(std::chrono::seconds(seconds));
}

std::optional<std::int64_t> scriptedExitCode(std::string_view command) {
  std::string last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= command.size(); ++i) {
    if (i < command.size() && command[i] != ';' && command[i] != '\n') continue;
    std::string piece = trim(command.substr(start, i - start));
    if (!piece.empty()) last = std::move(piece);
    start = i + 1;
  }
  if (last.empty() || RE2::PartialMatch(last, shellControlRe())) return std::nullopt;
  std::string digits;
  if (!RE2::PartialMatch(last, exitCodeRe(), &digits)) return std::nullopt;
  std::int64_t code = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return code;
}

namespace {

// The lines of a text cut at line feeds.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string lastLine(std::string_view log) {
  while (!log.empty() && log.back() == '\n') log.remove_suffix(1);
  const std::vector<std::string_view> lines = Lines(log);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!trim(*it).empty()) return std::string(*it);
  }
  return "";
}

std::string lastMatchingLine(std::string_view log, std::string_view lower_needle) {
  const std::vector<std::string_view> lines = Lines(log);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (lower(*it).find(lower_needle) != std::string::npos) return trim(*it);
  }
  return "";
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view line : Lines(text)) out.emplace_back(line);
  return out;
}

std::pair<std::string, std::string> cutPair(std::string_view line) {
  const std::size_t bar = line.find('|');
  if (bar == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, bar)), std::string(line.substr(bar + 1))};
}

std::int64_t countParts(std::string_view list, std::string_view sep) {
  if (list.empty()) return 0;
  std::int64_t n = 1;
  for (std::size_t at = list.find(sep); at != std::string_view::npos;
       at = list.find(sep, at + sep.size())) {
    ++n;
  }
  return n;
}

std::string moreNotShown(std::string text, std::int64_t more) {
  if (more <= 0) return text;
  return fmt::format("{} · {} more not shown", text, more);
}

int sevRank(std::string_view sev) {
  if (sev == "crit") return 0;
  if (sev == "warn") return 1;
  return 2;
}

std::string orDefault(std::string_view text, std::string_view fallback) {
  return std::string(text.empty() ? fallback : text);
}

// ---------------------------------------------------------------------------------------------
// Commands.

std::string describeCmd(std::string_view kind, std::string_view ns, std::string_view name) {
  if (ns.empty()) return fmt::format("kubectl describe {} {}", lower(kind), name);
  return fmt::format("kubectl -n {} describe {} {}", ns, lower(kind), name);
}

std::string eventCmd(std::string_view kind, std::string_view ns, std::string_view name) {
  const std::string selector = fmt::format(
      "--field-selector involvedObject.name={},involvedObject.kind={} --sort-by=.lastTimestamp",
      name, kind);
  if (ns.empty()) return "kubectl get events -A " + selector;
  return fmt::format("kubectl -n {} get events {}", ns, selector);
}

std::string genericEventsCmd(std::string_view ns, std::string_view name) {
  const std::string scope = ns.empty() ? std::string("-A") : "-n " + std::string(ns);
  return fmt::format(
      "kubectl {} get events --field-selector involvedObject.name={} --sort-by=.lastTimestamp",
      scope, name);
}

// ---------------------------------------------------------------------------------------------
// Step helpers.

void findRemainder(Case& c, std::int64_t total, std::int64_t shown,
                   fmt::format_string<std::int64_t> title, std::string detail,
                   std::string_view counted) {
  if (total <= shown) return;
  c.Find("info", fmt::format(title, total - shown), std::move(detail),
         {fmt::format("{}: {} · shown: {}", counted, total, shown)});
}

void refOwner(Case& c, std::string note) {
  const std::string kind = c.Str("owner.kind");
  if (kind.empty()) return;
  c.Ref(kind, c.Str("owner.label"), c.Item.NS, c.Str("owner.name"), std::move(note));
}

void recoveredPod(Case& c, std::string_view what) {
  if (!c.Bool("pod.exists")) return;
  const std::string& ns = c.Item.NS;
  const std::string& name = c.Item.Name;
  if (const std::string absent = c.Str("container.absent"); !absent.empty()) {
    c.Headline("The container this alert names is not in this pod any more");
    c.Find("warn", fmt::format("Container {} is not in the pod's status", base::Quote(absent)),
           "The pod under this name today does not run that container, so nothing in its state is "
           "evidence about the incident that was raised. The usual cause is an edit between triage "
           "and now — a container renamed in the template, or the pod recreated from a newer spec — "
           "and the incident may well still exist under the new name.",
           {"containers now: " + orDefault(c.Str("pod.containers"), "(none)")});
    c.Fix({"Re-run triage and diagnose from the current row: the incident, if it is still there, "
           "will name the container this pod actually has."});
    c.Ref("pods", "Pod", ns, name, "the pod as it is now");
    c.Done();
    return;
  }
  if (!c.Bool("container.ready") || !c.Str("container.waiting").empty()) return;
  const std::int64_t restarts = c.Int("container.restarts");
  const std::chrono::seconds up(c.Int("container.upFor"));
  if (restarts > 0 && !engine::RunSettled(restarts, up)) return;
  c.Headline(fmt::format("This pod has recovered — {}", what));
  std::vector<std::string> evidence = {"phase: " + c.Str("pod.phase")};
  if (restarts > 0) evidence.push_back(fmt::format("restarts: {}", restarts));
  c.Find("ok", "Recovered: the container is running and Ready", std::string(what) + ".",
         std::move(evidence));
  if (restarts > 10) {
    c.Find("warn", fmt::format("It took {} restarts to get here", restarts),
           "That many attempts means it was failing for a long time, or is flapping and happens to "
           "be up right now. Worth checking whether the underlying cause was fixed or simply moved.");
  }
  c.Ref("pods", "Pod", ns, name, "the pod, now Ready");
  c.Done();
}

std::string certDeadline(const Case& c) {
  const std::int64_t hours = c.Int("cert.hoursLeft");
  if (hours < 0) return fmt::format("expired {} ago", hoursText(-hours));
  if (hours == 0) return "expires within the hour";
  return fmt::format("expires in {}", hoursText(hours));
}

void certServedBy(Case& c) {
  const std::string ingresses = c.Str("cert.ingresses");
  if (ingresses.empty()) return;
  c.Find("warn", "Live traffic terminates on this cert",
         fmt::format("Ingress {} serves TLS from this Secret, so expiry is user-facing there.",
                     ingresses),
         {fmt::format("ingresses referencing it: {}", c.Int("cert.ingressTotal"))});
}

}  // namespace torvane::runbook
