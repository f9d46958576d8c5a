#include "src/httpsrv/mcp/tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/goformat.h"
#include "src/ai/json.h"
#include "src/ai/text.h"
#include "src/engine/pods.h"

namespace torvane::mcp {

namespace json = boost::json;

namespace {

constexpr std::size_t kEventLines = 25;
constexpr std::size_t kEventsCap = 100;  // EventsFor answers at most this many
constexpr std::size_t kPodLines = 200;
constexpr int kSearchHits = 20;
constexpr std::int64_t kMaxIntArg = 400;

// ---- schemas ----

struct Prop {
  std::string name;
  std::string type;
  std::string desc;
};

// {"properties": {...}, "required"?: [...], "type": "object"}, keys in the order Go's encoder
// writes a map's (sorted), "required" left out when empty.
json::value objSchema(std::vector<Prop> props, std::vector<std::string> required = {}) {
  std::sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) { return a.name < b.name; });
  json::object properties;
  for (const Prop& p : props) {
    json::object prop;
    prop["description"] = p.desc;
    prop["type"] = p.type;
    properties[p.name] = std::move(prop);
  }
  json::object o;
  o["properties"] = std::move(properties);
  if (!required.empty()) {
    json::array r;
    for (auto& n : required) r.emplace_back(n);
    o["required"] = std::move(r);
  }
  o["type"] = "object";
  return o;
}

Prop strProp(std::string name, std::string desc) { return Prop{std::move(name), "string", std::move(desc)}; }

// ---- arguments ----

std::string strArg(const Args& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool boolArg(const Args& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// ---- the metrics series, read through its JSON form ----

struct SeriesContainer {
  std::string name;
  double reqCpu = 0, limCpu = 0, reqMem = 0, limMem = 0;
  std::vector<std::vector<double>> points;
};

struct Series {
  std::vector<SeriesContainer> containers;
  std::vector<std::int64_t> crashes;
  std::int64_t scrapedAt = 0;
  std::string error;
};

base::Status ReadNumber(const json::value* v, std::string_view what, double& out) {
  if (!ai::ReadJSONFloat(v, out)) return base::Fail(fmt::format("{} is not a number", what));
  return base::Ok();
}

base::Status ReadInteger(const json::value* v, std::string_view what, std::int64_t& out) {
  if (!ai::ReadJSONInt(v, out)) return base::Fail(fmt::format("{} is not an integer", what));
  return base::Ok();
}

base::Result<Series> DecodeSeries(const json::value& v) {
  Series s;
  if (v.is_null()) return s;
  const json::object* o = v.if_object();
  if (o == nullptr) return base::Fail("the series is not an object");
  if (const json::value* cs = o->if_contains("containers"); cs != nullptr && !cs->is_null()) {
    if (!cs->is_array()) return base::Fail("containers is not a list");
    for (const json::value& cv : cs->get_array()) {
      const json::object* co = cv.if_object();
      if (co == nullptr) return base::Fail("a container is not an object");
      SeriesContainer c;
      if (!ai::ReadJSONString(co->if_contains("name"), c.name)) return base::Fail("a container name is not a string");
      for (auto [key, field] : {std::pair<const char*, double*>{"reqCpu", &c.reqCpu}, {"limCpu", &c.limCpu},
                                {"reqMem", &c.reqMem}, {"limMem", &c.limMem}}) {
        if (auto st = ReadNumber(co->if_contains(key), key, *field); !st) return base::Fail(st.error());
      }
      if (const json::value* ps = co->if_contains("points"); ps != nullptr && !ps->is_null()) {
        if (!ps->is_array()) return base::Fail("points is not a list");
        for (const json::value& pv : ps->get_array()) {
          std::vector<double> point;
          if (!pv.is_null()) {
            if (!pv.is_array()) return base::Fail("a point is not a list");
            for (const json::value& x : pv.get_array()) {
              double d = 0;
              if (auto st = ReadNumber(&x, "a point element", d); !st) return base::Fail(st.error());
              point.push_back(d);
            }
          }
          c.points.push_back(std::move(point));
        }
      }
      s.containers.push_back(std::move(c));
    }
  }
  if (const json::value* cr = o->if_contains("crashes"); cr != nullptr && !cr->is_null()) {
    if (!cr->is_array()) return base::Fail("crashes is not a list");
    for (const json::value& x : cr->get_array()) {
      std::int64_t t = 0;
      if (auto st = ReadInteger(&x, "a crash time", t); !st) return base::Fail(st.error());
      s.crashes.push_back(t);
    }
  }
  if (auto st = ReadInteger(o->if_contains("scrapedAt"), "scrapedAt", s.scrapedAt); !st) return base::Fail(st.error());
  if (!ai::ReadJSONString(o->if_contains("error"), s.error)) return base::Fail("error is not a string");
  return s;
}

double at(const std::vector<double>& point, std::size_t i) { return i < point.size() ? point[i] : 0; }

bool measured(const std::vector<double>& point, std::size_t flag) { return !(point.size() > flag && point[flag] == 0); }

// ---- the tools ----

base::Result<std::string> K8sGet(const ai::CtxPtr& ctx, ai::ClusterReader& c, const Args& a) {
  return c.YAML(ctx, strArg(a, "kind"), strArg(a, "ns"), strArg(a, "name"));
}

base::Result<std::string> PodLogs(const ai::CtxPtr& ctx, ai::ClusterReader& c, const Args& a) {
  auto text = c.LogTailErr(ctx, strArg(a, "ns"), strArg(a, "pod"), strArg(a, "container"), boolArg(a, "previous"),
                           intArg(a, "tail", 80));
  if (!text) return base::Fail(text.error());
  if (text->empty()) return std::string("(no log output — container may not have started, or the previous instance is gone)");
  return text;
}

base::Result<std::string> K8sEvents(const ai::CtxPtr&, ai::ClusterReader& c, const Args& a) {
  std::vector<ai::EventLine> events = c.EventsFor(strArg(a, "kind"), strArg(a, "ns"), strArg(a, "name"));
  if (events.empty()) return std::string("(no recent events — Kubernetes prunes them after ~1h)");
  std::string out;
  for (std::size_t i = 0; i < events.size() && i < kEventLines; ++i) {
    const auto& e = events[i];
    out += fmt::format("[{}] {} ×{}: {}\n", e.Type, e.Reason, e.Count, e.Message);
  }
  if (events.size() > kEventLines) {
    std::string total =
        events.size() >= kEventsCap ? fmt::format("at least {}", kEventsCap) : std::to_string(events.size());
    out += fmt::format("… (truncated at {} newest of {} events for this object)\n", kEventLines, total);
  }
  return out;
}

base::Result<std::string> PodsFor(const ai::CtxPtr&, ai::ClusterReader& c, const Args& a) {
  std::vector<k8s::Pod> pods = c.WorkloadPods(strArg(a, "kind"), strArg(a, "ns"), strArg(a, "name"));
  if (pods.empty()) return std::string("(selector matches no pods)");
  std::string out;
  for (const auto& p : pods) out += podStateLine(p) + "\n";
  return out;
}

base::Result<std::string> ListPods(const ai::CtxPtr&, ai::ClusterReader& c, const Args& a) {
  std::string ns = strArg(a, "ns");
  std::string out;
  std::size_t n = 0;
  for (const auto& p : c.Pods()) {
    if (!ns.empty() && p.Namespace() != ns) continue;
    if (n == kPodLines) {
      out += fmt::format("… (truncated at {} pods)\n", kPodLines);
      return out;
    }
    out += podStateLine(p) + "\n";
    ++n;
  }
  if (n == 0) return std::string("(no pods)");
  return out;
}

base::Result<std::string> TriageNow(const ai::CtxPtr&, ai::ClusterReader& c, const Args&) {
  ai::Board board = c.TriageWithRecovering();
  std::string out = fmt::format("{} critical, {} warnings\n", board.Crit, board.Warn);
  for (const auto& it : board.Items) {
    out += fmt::format("[{}]{} {} {} {}/{} — {} {}\n", it.Severity, it.Recovering ? " (recovering)" : "", it.Category,
                       it.Kind, it.NS, it.Name, it.Title, it.Detail);
  }
  return out;
}

base::Result<std::string> TimelineRecent(const ai::CtxPtr&, ai::ClusterReader& c, const Args& a) {
  std::string name = strArg(a, "name");
  std::string ns = strArg(a, "ns");
  std::int64_t limit = intArg(a, "limit", 40);
  std::vector<timeline::TimelineEntry> journal = c.Journal();
  std::vector<std::string> lines;
  for (auto it = journal.rbegin(); it != journal.rend() && static_cast<std::int64_t>(lines.size()) < limit; ++it) {
    const auto& e = *it;
    if (!timelineMatches(ns, name, e)) continue;
    lines.push_back(fmt::format("{} [{}/{}] {} {}/{}: {} {}", ai::ClockUTC(e.T), e.Severity, e.Category, e.Kind, e.NS,
                                e.Name, e.Title, fmt::join(e.Detail, " | ")));
  }
  if (lines.empty()) return std::string("(no matching journal entries)");
  return fmt::format("{}", fmt::join(lines, "\n"));
}

base::Result<std::string> RelatedGraph(const ai::CtxPtr&, ai::ClusterReader& c, const Args& a) {
  std::vector<ai::GraphEdge> edges = c.Related(strArg(a, "kind"), strArg(a, "ns"), strArg(a, "name"));
  if (edges.empty()) return std::string("(no related objects found)");
  std::string out;
  for (const auto& e : edges) out += fmt::format("{} -[{}]-> {}\n", e.From, e.Relation, e.To);
  return out;
}

base::Result<std::string> RunChecks(const ai::CtxPtr&, ai::ClusterReader& c, const Args& a) {
  std::vector<ai::CheckFinding> findings = c.RunChecks(strArg(a, "ns"));
  if (findings.empty()) return std::string("(no findings)");
  std::string out;
  for (const auto& f : findings) {
    out += fmt::format("[{}] {} {} {}/{}: {}\n", f.Sev, f.Rule, f.Kind, f.NS, f.Name, f.Message);
  }
  return out;
}

base::Result<std::string> SearchObjects(const ai::CtxPtr&, ai::ClusterReader& c, const Args& a) {
  std::vector<ai::SearchHit> hits = c.Search(strArg(a, "query"), kSearchHits + 1);
  if (hits.empty()) return std::string("(no matches)");
  std::string out;
  for (std::size_t i = 0; i < hits.size() && i < static_cast<std::size_t>(kSearchHits); ++i) {
    const auto& h = hits[i];
    out += fmt::format("{} {}/{} ({})\n", h.KindLabel, h.NS, h.Name, h.Kind);
  }
  if (hits.size() > static_cast<std::size_t>(kSearchHits)) {
    out += fmt::format(
        "… (truncated at the {} best matches — narrow the query, or scope it with ns/name, before concluding anything "
        "about what exists)\n",
        kSearchHits);
  }
  return out;
}

}  // namespace

std::int64_t intArg(const Args& args, std::string_view key, std::int64_t def) {
  const json::value* v = args.if_contains(key);
  if (v == nullptr || !v->is_number()) return def;
  double d = v->to_number<double>();
  if (!(d > 0)) return def;
  if (d >= static_cast<double>(kMaxIntArg)) return kMaxIntArg;
  return std::max<std::int64_t>(static_cast<std::int64_t>(d), 1);
}

std::string podStateLine(const k8s::Pod& pod) {
  std::vector<k8s::Container> containers = engine::RunningContainers(pod.Spec());
  std::string state(pod.Phase());
  int ready = 0;
  std::int64_t restarts = 0;
  for (const auto& cs : engine::RunningContainerStatuses(pod)) {
    std::string_view reason = cs.WaitingReason();
    if (!reason.empty()) state = std::string(reason);
    if (cs.Ready()) ++ready;
    restarts += cs.RestartCount();
  }
  return fmt::format("{}/{}  {}/{} ready  {}  restarts={}  node={}", pod.Namespace(), pod.Name(), ready,
                     containers.size(), state, restarts, pod.NodeName());
}

bool timelineMatches(std::string_view ns, std::string_view name, const timeline::TimelineEntry& e) {
  if (!ns.empty() && e.NS != ns) return false;
  if (name.empty()) return true;
  if (e.Name == name) return true;
  return engine::OwnsPodName(e.Name, name) || engine::OwnsPodName(name, e.Name);
}

std::string freshnessLine(std::int64_t last, base::SysTime now) {
  if (last <= 0) {
    return "NEVER SCRAPED: this pod's node has not answered a metrics scrape since the daemon started. Anything "
           "below is history, not current state.\n";
  }
  auto age = now - base::FromUnixSeconds(last);
  if (age < std::chrono::seconds(30)) return "";
  auto rounded = std::chrono::round<std::chrono::seconds>(age);
  return fmt::format("STALE: this pod's node was last scraped {} ago — read every number below as that old.\n",
                     base::FormatDuration(rounded));
}

std::string reading(const std::vector<double>& point, std::size_t index, bool is_measured, std::string_view unit,
                    double divisor) {
  if (!is_measured) return "NOT MEASURED (kubelet gathered no value — do not read as zero)";
  return fmt::format("{:.0f}{}", at(point, index) / divisor, unit);
}

base::Result<std::string> summarizeSeries(const json::value& series, base::SysTime now) {
  auto decoded = DecodeSeries(series);
  if (!decoded) return base::Fail(base::Wrap("metrics series could not be decoded", decoded.error()));
  const Series& s = *decoded;
  if (!s.error.empty() && s.containers.empty()) return "metrics unavailable: " + s.error;
  std::string head;
  if (!s.error.empty()) {
    head += fmt::format(
        "SCRAPE FAILING for this pod's node: {} — the numbers below are the last values collected before that "
        "started, not current ones.\n",
        s.error);
  }
  head += freshnessLine(s.scrapedAt, now);
  constexpr double kMi = 1048576;
  std::string body;
  for (const auto& c : s.containers) {
    if (c.points.empty()) continue;
    const std::vector<double>& p = c.points.back();
    std::string throttle = p.size() > 5 && p[5] == 0
                               ? "throttling NOT MEASURED this scrape (cadvisor unavailable, or first sample) — do not "
                                 "read as zero"
                               : fmt::format("throttled {:.0f}%", at(p, 4));
    body += fmt::format("{}: cpu {} (req {:.0f}m lim {:.0f}m) · mem ws {} rss {} (req {:.0f}Mi lim {:.0f}Mi) · {}\n",
                        c.name, reading(p, 1, measured(p, 6), "m", 1), c.reqCpu, c.limCpu,
                        reading(p, 2, measured(p, 7), "Mi", kMi), reading(p, 3, measured(p, 8), "Mi", kMi),
                        c.reqMem / kMi, c.limMem / kMi, throttle);
  }
  if (!s.crashes.empty()) {
    body += fmt::format("crashes in the last 4h: {} (last at {})\n", s.crashes.size(), ai::ClockUTC(s.crashes.back()));
  }
  if (body.empty()) return head + "(no samples yet — metrics scrape every 15s)";
  return head + body;
}

std::vector<mcpTool> mcpTools(base::Clock& clock) {
  base::Clock* clk = &clock;
  auto pod_metrics = [clk](const ai::CtxPtr&, ai::ClusterReader& c, const Args& a) -> base::Result<std::string> {
    std::string key = strArg(a, "ns") + "/" + strArg(a, "pod");
    c.EnsureFresh(key);
    auto series = c.SeriesFor(key);
    if (!series) return base::Fail(base::Wrap("metrics series could not be encoded", series.error()));
    return summarizeSeries(*series, clk->Now());
  };
  std::vector<mcpTool> t;
  t.push_back({"k8s_get",
               "Spec truth: one object's full YAML (secrets redacted). Use to VERIFY a hypothesis (limits, probes, "
               "selectors, commands), not to browse. kind is a plural core kind (pods, deployments, services, "
               "configmaps, pvcs, nodes, …) or group/version/resource for CRDs.",
               objSchema({strProp("kind", "plural kind id or gvr"), strProp("ns", "namespace, empty for cluster-scoped"),
                          strProp("name", "object name")},
                         {"kind", "name"}),
               K8sGet});
  t.push_back({"pod_logs",
               "App-level truth: tail a pod container's logs. For CRASH investigations set previous=true — the "
               "current container hasn't failed yet and its log is usually empty or misleading. Moderately "
               "expensive; read once per container.",
               objSchema({strProp("ns", "namespace"), strProp("pod", "pod name"),
                          strProp("container", "container (default: first)"),
                          Prop{"previous", "boolean", "previous container instance"},
                          Prop{"tail", "integer", "lines (default 80, max 400)"}},
                         {"ns", "pod"}),
               PodLogs});
  t.push_back({"k8s_events",
               "The controllers' narration for one object (scheduling, pulls, probes, kills, quota rejections), "
               "newest first — the best signal for pod lifecycle failures. Cheap.",
               objSchema({strProp("ns", "namespace (empty for a cluster-scoped object such as a Node)"),
                          strProp("name", "involved object name"),
                          strProp("kind", "involved object kind, e.g. Pod or Deployment — optional, but names collide "
                                          "across kinds")},
                         {"ns", "name"}),
               K8sEvents});
  t.push_back({"pods_for",
               "Cheap fan-out check: the pods behind one workload/service (selector-resolved) with state one-liners. "
               "Use to see how widespread a workload's problem is before reading any single pod deeply.",
               objSchema({strProp("kind", "deployments | statefulsets | daemonsets | services | jobs"),
                          strProp("ns", "namespace"), strProp("name", "workload/service name")},
                         {"kind", "ns", "name"}),
               PodsFor});
  t.push_back({"list_pods",
               "Namespace-wide pod census (empty ns = whole cluster). Breadth, not depth — prefer pods_for when you "
               "know the workload.",
               objSchema({strProp("ns", "namespace filter, empty for all")}), ListPods});
  t.push_back({"triage_now",
               "START HERE for any what's-broken question: everything wrong right now, ranked, incl. recovering "
               "flaps. Cheap — orientation step of every investigation.",
               objSchema({}), TriageNow});
  t.push_back({"timeline_recent",
               "CHECK EARLY: the what-changed journal (deploys, image bumps, scaling, config edits, crashes, node "
               "transitions) — most incidents follow a change. Filter by object name to date one workload's "
               "history. Cheap.",
               objSchema({strProp("name", "filter: only entries touching this object name (prefix match for pods)"),
                          strProp("ns", "filter: restrict to this namespace — pass it whenever you pass a name, or "
                                        "entries for a same-named object elsewhere will match"),
                          Prop{"limit", "integer", "max entries (default 40, max 400)"}}),
               TimelineRecent});
  t.push_back({"related_graph",
               "Blast-radius step: ownership + reference graph around one object (owners, pods, selecting services, "
               "mounted configs/claims, its node). Use to answer who-else-is-affected, not to explore.",
               objSchema({strProp("kind", "plural kind id, e.g. pods, deployments, services"),
                          strProp("ns", "namespace"), strProp("name", "object name")},
                         {"kind", "name"}),
               RelatedGraph});
  t.push_back({"pod_metrics",
               "Resource questions only (OOM, throttling, saturation): live CPU/memory vs requests+limits, throttle "
               "%, recent crash timestamps. SAMPLING CAVEAT: one scrape can land in a sleep window and read "
               "near-zero on spiky workloads — corroborate with limits and crash evidence.",
               objSchema({strProp("ns", "namespace"), strProp("pod", "pod name")}, {"ns", "pod"}), pod_metrics});
  t.push_back({"run_checks",
               "Posture audit (missing probes/limits/PDBs, latest tags, privileged, no spread…). For "
               "is-this-cluster-healthy questions — not for diagnosing an active incident.",
               objSchema({strProp("ns", "namespace filter, empty for all")}), RunChecks});
  t.push_back({"search_objects",
               "Locator of last resort: fuzzy name search across every cached kind (CRDs included), ns/name to "
               "scope. Use only when you don't know where something lives.",
               objSchema({strProp("query", "name fragment")}, {"query"}), SearchObjects});
  return t;
}

}  // namespace torvane::mcp
