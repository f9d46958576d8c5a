// The explain flow: one prompt about one triage item, built from what the daemon already knows
// (the runbooks' conclusions, the object's YAML, its events, log tails and journal entries), run
// through the configured provider, with the answer passed on while it arrives.
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/ai/runner.h"
#include "src/ai/text.h"
#include "src/engine/pods.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::ai {

using namespace std::chrono_literals;

namespace {

constexpr auto kRunLimit = 240s;
constexpr int kExplainTurns = 15;
constexpr std::int64_t kPromptLogLines = 80;
constexpr std::size_t kPromptEvents = 15;
constexpr std::size_t kPromptJournal = 20;

constexpr std::string_view kRole =
    "You are Torvane's incident investigator, making one focused root-cause analysis of the issue below. Keep the "
    "final answer under 300 words and start without preamble. Torvane's deterministic runbook engine has already "
    "analysed this issue: its findings below are input to cross-examine, not conclusions to repeat — confirm, refine "
    "or refute them against the raw evidence, and call out anything it missed.\n";

constexpr std::string_view kContract =
    "Answer in this order:\n"
    "**Verdict** — one sentence, plus your confidence (high/medium/low) and why it is at that level.\n"
    "**Evidence** — bullets, each citing the tool it came from.\n"
    "**Fix** — exact commands, safest first; flag anything irreversible (StatefulSet force-deletes, finalizer "
    "removal, PVC recreates that lose data).\n"
    "**Verify** — the command that proves the fix worked.\n"
    "**Blast radius** — who else is affected; contained or spreading.\n";

constexpr std::string_view kLadder =
    "You have read-only MCP tools (a server named torvane) over this cluster's live watch cache, with secrets "
    "redacted. Follow the investigation ladder, cheap before expensive:\n"
    "1. ORIENT with triage_now (everything wrong, ranked) and timeline_recent (what changed — most incidents follow "
    "a change, so check the change record first).\n"
    "2. HYPOTHESIZE from that snapshot before spending more tools. Verify; do not browse.\n"
    "3. VERIFY with targeted reads: k8s_get (spec truth), k8s_events (controller narration), pod_logs (application "
    "truth; previous=true for crashes, since the current container has not failed yet).\n"
    "4. QUANTIFY with pod_metrics only for resource questions (OOM, throttling); mind that one scrape can land in a "
    "sleep window and read near zero.\n"
    "5. SCOPE the blast radius with related_graph or pods_for. list_pods is the breadth-first version while the "
    "workload is still unidentified (empty ns means the whole cluster); prefer pods_for once it is identified. Use "
    "search_objects only when a name is missing.\n"
    "6. AUDIT with run_checks for posture questions, not for a live incident: it reports what is always true and "
    "buries what changed.\n"
    "Rules of evidence: never assert anything you did not read in this run; cite the tool on each evidence line, in "
    "the form \"(k8s_get: limits.memory 64Mi)\"; separate symptoms from causes — stuck rollouts, degraded workloads "
    "and services without endpoints are usually downstream of one pod-level cause, so say which alerts are the same "
    "incident; do not fetch again what is already at hand; missing data is a finding — say what it would have "
    "settled; when two causes stay plausible, rank both and give the test that tells them apart.\n"
    "Budget: a single incident should land in ≤8 tool calls. Stop when confident.\n"
    "The snapshot that follows is your orientation step; verify the parts that matter with tools before "
    "concluding.\n";

void CodeBlock(std::string& b, std::string_view heading, std::string_view label, const std::string& text) {
  b += fmt::format("## {}\n```{}\n{}", heading, label, text);
  if (text.empty() || text.back() != '\n') b += '\n';
  b += "```\n\n";
}

}  // namespace

std::vector<std::string> DeterministicLines(const engine::Report& report) {
  std::vector<std::string> lines;
  if (!report.Headline.empty()) lines.push_back("Headline: " + report.Headline);
  for (const auto& f : report.Findings) lines.push_back(fmt::format("- [{}] {}: {}", f.Sev, f.Title, f.Detail));
  return lines;
}

ExplainRequest ExplainInput(std::string ctx, const engine::TriageItem* item, const engine::Report& report) {
  ExplainRequest r;
  r.Ctx = std::move(ctx);
  if (item != nullptr) {
    r.Kind = item->Kind;
    r.NS = item->NS;
    r.Name = item->Name;
    r.Category = item->Cat;
    r.Title = item->Title;
    r.Container = item->Container;
  }
  r.Deterministic = DeterministicLines(report);
  return r;
}

std::string_view ToolLadder() { return kLadder; }
std::string_view AnswerContract() { return kContract; }

std::string ExplainRunKey(std::string_view cluster, const ExplainRequest& req) {
  return fmt::format("explain:{}|{}/{}/{}/{}", cluster, req.Kind, req.NS, req.Name, req.Container);
}

bool relatedToIncident(std::string_view kind, std::string_view ns, std::string_view name,
                       const timeline::TimelineEntry& e) {
  if (e.NS != ns) return false;
  if (e.Name == name) return true;
  if (kind == "Pod" && !e.Name.empty()) return engine::OwnsPodName(e.Name, name);
  return false;
}

std::string buildPrompt(const CtxPtr& ctx, ClusterReader& cluster, bool tools, const ExplainRequest& req) {
  std::string b;
  b += kRole;
  b += '\n';
  b += kContract;
  if (tools) {
    b += '\n';
    b += kLadder;
  }
  b += fmt::format("\n## Issue\n{} {} in namespace {} — flagged: {} (category: {})\n\n", req.Kind, req.Name,
                   base::Quote(req.NS), req.Title, req.Category);
  if (!req.Deterministic.empty()) {
    b += fmt::format("## Deterministic analysis (rule engine)\n{}\n\n", fmt::join(req.Deterministic, "\n"));
  }
  std::string kind_id = cluster.KindIDFor(req.Kind);
  auto yaml = cluster.YAML(ctx, kind_id, req.NS, req.Name);
  if (yaml) {
    CodeBlock(b, "Object YAML (secrets redacted)", "yaml", truncate(*yaml, kPromptYAMLLimit));
  } else {
    base::Logf("ai: no YAML for {} {}/{} (kind id {}): {}", req.Kind, req.NS, req.Name, base::Quote(kind_id),
               yaml.error().Message());
  }
  std::vector<EventLine> events = cluster.EventsFor(req.Kind, req.NS, req.Name);
  if (!events.empty()) {
    b += "## Recent events (newest first)\n";
    for (std::size_t i = 0; i < events.size() && i < kPromptEvents; ++i) {
      const EventLine& e = events[i];
      b += fmt::format("- [{}] {} ×{}: {}\n", e.Type, e.Reason, e.Count, e.Message);
    }
    b += '\n';
  }
  if (req.Kind == "Pod") {
    std::string current = cluster.LogTail(req.NS, req.Name, req.Container, false, kPromptLogLines);
    if (!current.empty()) CodeBlock(b, "Current container logs (tail)", "", truncate(current, kPromptLogLimit));
    std::string previous = cluster.LogTail(req.NS, req.Name, req.Container, true, kPromptLogLines);
    if (!previous.empty()) {
      CodeBlock(b, "Previous (crashed) container logs (tail)", "", truncate(previous, kPromptLogLimit));
    }
  }
  std::vector<const timeline::TimelineEntry*> related;
  std::vector<timeline::TimelineEntry> journal = cluster.Journal();
  for (const auto& e : journal) {
    if (relatedToIncident(req.Kind, req.NS, req.Name, e)) related.push_back(&e);
  }
  if (!related.empty()) {
    b += "## What changed recently (Torvane timeline)\n";
    std::size_t from = related.size() > kPromptJournal ? related.size() - kPromptJournal : 0;
    for (std::size_t i = from; i < related.size(); ++i) {
      const auto& e = *related[i];
      b += fmt::format("- {} [{}] {} {}/{}: {} {}\n", ClockUTC(e.T), e.Severity, e.Kind, e.NS, e.Name, e.Title,
                       fmt::join(e.Detail, "; "));
    }
  }
  return b;
}

base::Result<ExplainResponse> AIRunner::ExplainStream(const CtxPtr& ctx, ClusterReader& cluster,
                                                      const ExplainRequest& req, const EventFn& cb) {
  Config cfg = config();
  auto p = providerFor(cfg);
  if (!p) return base::Fail(p.error());
  auto release = beginRun(ExplainRunKey(cluster.Name(), req));
  if (!release) return base::Fail(release.error());
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } releaser{std::move(*release)};

  std::string url;
  std::map<std::string, std::string> headers;
  if (cfg.Provider == "claude-cli") std::tie(url, headers) = MCPEndpoint(cluster.Name());
  bool tools = !url.empty();
  std::string prompt = buildPrompt(ctx, cluster, tools, req);

  auto run_ctx = base::Context::WithTimeout(ctx, kRunLimit);
  auto start = std::chrono::steady_clock::now();
  std::string answer;
  std::optional<StreamMeta> meta;
  base::Status failed = base::Ok();
  if (tools) {
    auto r = tools_.run(run_ctx, prompt, RunOptions{.MaxTurns = kExplainTurns, .MCPURL = url, .MCPHeaders = headers},
                        cb);
    if (r) {
      answer = std::move(r->Text);
      meta = std::move(r->Meta);
    } else {
      failed = base::Fail(r.error());
    }
  } else if (auto* sp = dynamic_cast<streamingProvider*>(p->get())) {
    DeltaFn on_delta;
    if (cb) on_delta = [&cb](const std::string& d) { cb(Event{.Delta = d}); };
    auto r = sp->CompleteStream(run_ctx, prompt, on_delta);
    if (r) {
      answer = std::move(r->Text);
      meta = std::move(r->Meta);
    } else {
      failed = base::Fail(r.error());
    }
  } else {
    auto r = (*p)->Complete(run_ctx, prompt);
    if (r) {
      answer = std::move(*r);
      if (cb) cb(Event{.Delta = answer});
    } else {
      failed = base::Fail(r.error());
    }
  }
  run_ctx->Cancel();
  if (!failed) return base::Fail(failed.error());
  if (answer.empty()) return base::Fail(apierr::New(502, "provider returned no output"));
  ExplainResponse resp;
  resp.Text = std::move(answer);
  resp.TookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (meta) {
    resp.Model = meta->Model;
    resp.CostUSD = meta->CostUSD;
    if (meta->DurationMS > 0) resp.TookMs = meta->DurationMS;
  }
  return resp;
}

}  // namespace torvane::ai
