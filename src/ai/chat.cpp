// The chat flow: conversations with the agent about one cluster, each turn stored (user and
// assistant) through the chat store, the agent session carried between turns.
#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/ai/json.h"
#include "src/ai/runner.h"
#include "src/ai/text.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::ai {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunLimit = 240s;
constexpr auto kStoreWriteLimit = 5s;
constexpr int kChatTurns = 25;
constexpr std::size_t kPromptBoardItems = 12;

void noteChatWrite(std::string_view what, const base::Error& err) {
  base::Logf("ai: {} failed: {} — that turn is not in the conversation history and will not be retried", what,
             err.Message());
}

struct ToolCall {
  std::string Name;
  std::string Args;
};

// The tool calls of a turn as stored: a JSON array of {"name", "args"?}, or null for none.
std::string EncodeTools(const std::vector<ToolCall>& calls) {
  if (calls.empty()) return "null";
  json::array a;
  for (const auto& c : calls) {
    json::object o;
    o["name"] = c.Name;
    if (!c.Args.empty()) o["args"] = c.Args;
    a.push_back(std::move(o));
  }
  return MarshalJSON(a);
}

// assistantMeta: every member left out when empty or zero.
std::string EncodeMeta(const std::string& model, std::int64_t took_ms, double cost, const std::string& error) {
  json::object o;
  if (!model.empty()) o["model"] = model;
  if (took_ms != 0) o["tookMs"] = took_ms;
  if (cost != 0) o["costUsd"] = cost;
  if (!error.empty()) o["error"] = error;
  return MarshalJSON(o);
}

store::ChatMessage Turn(std::string role, std::string text, std::string tools, std::string meta, std::int64_t at) {
  store::ChatMessage m;
  m.Role = std::move(role);
  m.Text = std::move(text);
  m.Tools = std::move(tools);
  m.Meta = std::move(meta);
  m.At = at;
  return m;
}

}  // namespace

std::optional<std::vector<StoredToolCall>> DecodeToolCalls(std::string_view tools) {
  if (tools.empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(tools, ec);
  if (ec) return std::nullopt;
  std::vector<StoredToolCall> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::nullopt;
  for (const json::value& item : v.get_array()) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    const json::object* o = item.if_object();
    if (o == nullptr) return std::nullopt;
    StoredToolCall c;
    if (!ReadJSONString(o->if_contains("name"), c.Name) || !ReadJSONString(o->if_contains("args"), c.Args)) {
      return std::nullopt;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<StoredMeta> DecodeAssistantMeta(std::string_view meta) {
  if (meta.empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(meta, ec);
  if (ec) return std::nullopt;
  StoredMeta out;
  if (v.is_null()) return out;
  const json::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  if (!ReadJSONString(o->if_contains("model"), out.Model) || !ReadJSONString(o->if_contains("error"), out.Error) ||
      !ReadJSONInt(o->if_contains("tookMs"), out.TookMs) || !ReadJSONFloat(o->if_contains("costUsd"), out.CostUSD)) {
    return std::nullopt;
  }
  return out;
}

std::string chatTitle(std::string_view message) {
  std::string collapsed;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < message.size()) {
    while (i < message.size() && is_space(message[i])) ++i;
    std::size_t start = i;
    while (i < message.size() && !is_space(message[i])) ++i;
    if (i > start) {
      if (!collapsed.empty()) collapsed += ' ';
      collapsed.append(message.substr(start, i - start));
    }
  }
  if (collapsed.size() <= kChatTitleLimit) return collapsed;
  return cutBytes(collapsed, kChatTitleLimit) + "…";
}

std::string buildChatPrompt(ClusterReader& cluster, const std::string& message) {
  std::string b = fmt::format(
      "You are Torvane's AI SRE for the Kubernetes cluster {} — an ongoing copilot conversation with its operator.\n\n",
      base::Quote(cluster.Name()));
  b += ToolLadder();
  b += "\nWhen the operator's message asks for an investigation, follow the ladder and end in the output contract "
       "below; answer quick questions directly, but keep the rules of evidence.\n\n";
  b += AnswerContract();
  b += "\nRegister: conversational, Markdown, concise. End with the single next thing worth doing, when there is "
       "one. You cannot change the cluster: propose exact commands, and never pretend to have applied them.\n\n";
  Board board = cluster.TriageWithRecovering();
  b += fmt::format("## Cluster state right now ({} critical, {} warnings)\n", board.Crit, board.Warn);
  for (std::size_t i = 0; i < board.Items.size() && i < kPromptBoardItems; ++i) {
    const BoardItem& it = board.Items[i];
    b += fmt::format("- [{}]{} {} {} {}/{} — {}\n", it.Severity, it.Recovering ? " (recovering)" : "", it.Category,
                     it.Kind, it.NS, it.Name, it.Title);
  }
  if (board.Items.size() > kPromptBoardItems) {
    b += fmt::format("…and {} more\n", board.Items.size() - kPromptBoardItems);
  }
  b += "\n## Operator's message\n" + message;
  return b;
}

base::Result<ExplainResponse> AIRunner::Chat(const CtxPtr& ctx, ClusterReader& cluster, const std::string& chat_id,
                                             const std::string& message, const EventFn& cb) {
  return chatTurn(ctx, cluster, chat_id, message, cb);
}

base::Result<ExplainResponse> AIRunner::chatTurn(const CtxPtr& ctx, ClusterReader& cluster, const std::string& chat_id,
                                                 const std::string& message, const EventFn& cb) {
  if (config().Provider != "claude-cli") {
    return base::Fail(apierr::New(412,
                                  "AI SRE conversations need the Claude Code provider (Settings → AI assist) — it is "
                                  "the agent harness that can use Torvane's investigation tools"));
  }
  if (!chatStore_) return base::Fail(apierr::New(500, "no conversation store available"));
  const std::string name = cluster.Name();
  auto release = beginRun(fmt::format("chat:{}/{}", name, chat_id));
  if (!release) return base::Fail(release.error());
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } releaser{std::move(*release)};

  store::Context sctx = store::Context::From(ctx);
  std::string session;
  if (auto s = chatStore_->ChatSession(sctx, name, chat_id); s) {
    session = std::move(*s);
  } else {
    base::Logf("ai: reading chat session {}/{}: {} — this turn starts a new agent session", name, chat_id,
               s.error().Message());
  }
  std::int64_t now = base::UnixSeconds(opts_.clock->Now());
  if (auto st = chatStore_->UpsertChat(sctx, name, chat_id, chatTitle(message), now); !st) {
    noteChatWrite(fmt::format("creating the conversation {}/{}", name, chat_id), st.error());
  }
  store::ChatMessage user = Turn("user", message, "", "", now);
  if (auto st = chatStore_->AppendChatMessage(sctx, name, chat_id, user); !st) {
    noteChatWrite(fmt::format("recording the user turn in {}/{}", name, chat_id), st.error());
  }
  std::string prompt = session.empty() ? buildChatPrompt(cluster, message) : message;

  std::vector<ToolCall> calls;
  std::string partial;
  EventFn wrapped = [&](const Event& e) {
    if (!e.Tool.empty()) {
      calls.push_back(ToolCall{e.Tool, e.ToolArgs});
    } else {
      partial += e.Delta;
    }
    if (cb) cb(e);
  };
  auto run_ctx = base::Context::WithTimeout(ctx, kRunLimit);
  auto start = std::chrono::steady_clock::now();
  auto [url, headers] = MCPEndpoint(name);
  auto r = tools_.run(run_ctx, prompt,
                      RunOptions{.MaxTurns = kChatTurns, .MCPURL = url, .MCPHeaders = headers, .Resume = session},
                      wrapped);
  run_ctx->Cancel();
  if (!r) {
    if (!session.empty() && r.error().Message().find("session") != std::string::npos) {
      // The agent lost that session: the next turn starts over with the full prompt.
      (void)chatStore_->SetChatSession(store::Context::WithTimeout(kStoreWriteLimit), name, chat_id, "");
    }
    RecordAssistant(name, chat_id,
                    Turn("assistant", std::string(TrimSpace(partial)), EncodeTools(calls),
                         EncodeMeta("", 0, 0, r.error().Message()), base::UnixSeconds(opts_.clock->Now())));
    return base::Fail(r.error());
  }
  if (r->Meta && !r->Meta->SessionID.empty()) {
    (void)chatStore_->SetChatSession(store::Context::WithTimeout(kStoreWriteLimit), name, chat_id,
                                     r->Meta->SessionID);
  }
  ExplainResponse resp;
  resp.Text = r->Text;
  resp.TookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (r->Meta) {
    resp.Model = r->Meta->Model;
    resp.CostUSD = r->Meta->CostUSD;
    if (r->Meta->DurationMS > 0) resp.TookMs = r->Meta->DurationMS;
  }
  RecordAssistant(name, chat_id,
                  Turn("assistant", resp.Text, EncodeTools(calls), EncodeMeta(resp.Model, resp.TookMs, resp.CostUSD, ""),
                       base::UnixSeconds(opts_.clock->Now())));
  return resp;
}

void AIRunner::RecordAssistant(const std::string& cluster, const std::string& chat_id, store::ChatMessage m) {
  // A fresh limit of its own: the turn is recorded even when the caller has gone away.
  if (auto st = chatStore_->AppendChatMessage(store::Context::WithTimeout(kStoreWriteLimit), cluster, chat_id, m);
      !st) {
    noteChatWrite(fmt::format("recording the assistant turn in {}/{}", cluster, chat_id), st.error());
  }
}

void AIRunner::ChatReset(std::string_view cluster, std::string_view chat_id) {
  if (!chatStore_) return;
  (void)chatStore_->SetChatSession(store::Context::WithTimeout(kStoreWriteLimit), cluster, chat_id, "");
}

base::Result<std::vector<store::ChatInfo>> AIRunner::ChatList(const CtxPtr& ctx, std::string_view cluster) {
  if (!chatStore_) return std::vector<store::ChatInfo>{};
  return chatStore_->ListChats(store::Context::From(ctx), cluster);
}

base::Result<std::vector<store::ChatMessage>> AIRunner::ChatHistory(const CtxPtr& ctx, std::string_view cluster,
                                                                    std::string_view chat_id) {
  if (!chatStore_) return std::vector<store::ChatMessage>{};
  return chatStore_->ChatMessages(store::Context::From(ctx), cluster, chat_id);
}

base::Status AIRunner::ChatDelete(const CtxPtr& ctx, std::string_view cluster, std::string_view chat_id) {
  if (!chatStore_) return base::Ok();
  return chatStore_->DeleteChat(store::Context::From(ctx), cluster, chat_id);
}

}  // namespace torvane::ai
