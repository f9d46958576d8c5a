// The AI runner: the one object through which the daemon reaches an AI model. It holds the chosen
// provider configuration (settings key "ai.config", the API key sealed as keybox.h says), answers
// the status question of the settings screen, connects or disconnects a provider after proving that
// it answers, admits runs (explanations and chat turns: one per object or conversation, at most 4
// at once), explains triage items and holds chats, and knows the daemon's own HTTP port and token so
// that agent runs can call back into the MCP endpoint.
//
// The runner starts no thread of its own: every call runs on the caller's thread and blocks, bounded
// by the caller's context. Errors are status-coded (apierr): 400, 412, 429, 499, 500, 502, 504.
//
// Thread safety: every method may be called from any number of threads at once. One mutex guards
// the running set, the configuration and the local API address; it is never held across a store
// call, a provider call, a self-check or a run. Run callbacks are called on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "src/ai/agent.h"
#include "src/ai/cluster.h"
#include "src/ai/provider.h"
#include "src/ai/types.h"
#include "src/engine/vocabulary.h"
#include "src/store/store.h"

namespace torvane::ai {

// The settings the runner reads and writes (the store implements it).
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The value of key; empty when absent.
  virtual base::Result<std::string> GetSetting(const store::Context& ctx, std::string_view key) = 0;
  // Inserts the key or replaces its value.
  virtual base::Status SetSetting(const store::Context& ctx, std::string_view key, std::string_view value) = 0;
};

// The stored conversations the chat flow reads and writes (the store implements it). Every method
// takes the cluster (context name) and, except ListChats, the conversation id.
class ChatStore {
 public:
  virtual ~ChatStore() = default;
  virtual base::Status AppendChatMessage(const store::Context& ctx, std::string_view cluster, std::string_view chat_id,
                                         const store::ChatMessage& m) = 0;
  virtual base::Result<std::vector<store::ChatMessage>> ChatMessages(const store::Context& ctx, std::string_view cluster,
                                                                     std::string_view chat_id) = 0;
  virtual base::Result<std::string> ChatSession(const store::Context& ctx, std::string_view cluster,
                                                std::string_view chat_id) = 0;
  virtual base::Status DeleteChat(const store::Context& ctx, std::string_view cluster, std::string_view chat_id) = 0;
  virtual base::Result<std::vector<store::ChatInfo>> ListChats(const store::Context& ctx, std::string_view cluster) = 0;
  virtual base::Status SetChatSession(const store::Context& ctx, std::string_view cluster, std::string_view chat_id,
                                      std::string_view session_id) = 0;
  virtual base::Status UpsertChat(const store::Context& ctx, std::string_view cluster, std::string_view chat_id,
                                  std::string_view title, std::int64_t at) = 0;
};

// The store seen through the two interfaces above (nullptr in, nullptr out).
std::shared_ptr<SettingsStore> SettingsOf(std::shared_ptr<store::Store> s);
std::shared_ptr<ChatStore> ChatsOf(std::shared_ptr<store::Store> s);

// The settings key of the provider configuration.
inline constexpr std::string_view kConfigKey = "ai.config";
// At most this many runs go at once.
inline constexpr std::size_t kMaxRuns = 4;

struct RunnerOptions {
  // The daemon's own directory, where the key that seals the API key lives ("ai.key"). Empty: the
  // directory ".torvane" in $HOME (no sealing is possible without one).
  std::filesystem::path dir;
  // The clock of the times stored with chat turns.
  base::Clock* clock = &base::SystemClock();
  // The agent run; empty means runAgent (tests hand in scripted runs).
  AgentRunFn agent_run;
};

// The directory RunnerOptions::dir stands for when empty: $HOME/.torvane ("" without HOME).
std::filesystem::path DefaultDaemonDir();

class AIRunner {
 public:
  // Restores the configuration saved under "ai.config" (a 3 s read of its own); a failed read, an
  // empty or unreadable value leaves the runner without a provider. Either store may be null.
  AIRunner(std::shared_ptr<SettingsStore> settings, std::shared_ptr<ChatStore> chats, RunnerOptions opts = {});

  // The state of AI assist. Runs the agent self-check when nothing is cached for the current script
  // (up to 20 s; concurrent callers wait for the same check). Never contains the API key.
  AIStatus Status(const CtxPtr& ctx);
  // Connects the provider of cfg after its Verify succeeded (60 s), or disconnects with an empty
  // provider name; saves the configuration (3 s). Returns the provider's verification sentence or
  // "AI assist disconnected". A failed Verify changes nothing.
  base::Result<std::string> Configure(const CtxPtr& ctx, Config cfg);
  // The daemon's HTTP port and token, once the listener is up.
  void SetLocalAPI(int port, std::string token);
  // The MCP URL for a cluster and the headers an agent must send there; empty before SetLocalAPI.
  std::pair<std::string, std::map<std::string, std::string>> MCPEndpoint(std::string_view cluster) const;

  // Explains one triage item, passing the answer on piece by piece (and, for an agent run with
  // tools, its tool calls) to cb on the calling thread. 240 s at most.
  base::Result<ExplainResponse> ExplainStream(const CtxPtr& ctx, ClusterReader& cluster, const ExplainRequest& req,
                                              const EventFn& cb);
  base::Result<ExplainResponse> Explain(const CtxPtr& ctx, ClusterReader& cluster, const ExplainRequest& req) {
    return ExplainStream(ctx, cluster, req, nullptr);
  }

  // One turn of a conversation about a cluster (only the "claude-cli" provider holds them); both
  // turns are stored. 240 s at most.
  base::Result<ExplainResponse> Chat(const CtxPtr& ctx, ClusterReader& cluster, const std::string& chat_id,
                                     const std::string& message, const EventFn& cb);
  // Forgets the conversation's agent session (its next turn starts afresh); the history stays.
  void ChatReset(std::string_view cluster, std::string_view chat_id);
  base::Result<std::vector<store::ChatInfo>> ChatList(const CtxPtr& ctx, std::string_view cluster);
  base::Result<std::vector<store::ChatMessage>> ChatHistory(const CtxPtr& ctx, std::string_view cluster,
                                                            std::string_view chat_id);
  base::Status ChatDelete(const CtxPtr& ctx, std::string_view cluster, std::string_view chat_id);

  // ---- used by the flows; public for tests ----

  // A copy of the active configuration.
  Config config() const;
  // The provider of a configuration: 412 without a provider, 400 for "anthropic" without a key or
  // an unknown name.
  base::Result<std::unique_ptr<provider>> providerFor(const Config& cfg) const;
  // Admits a run: 429 when the key is running or kMaxRuns runs go. The release function must be
  // called exactly once.
  base::Result<std::function<void()>> beginRun(const std::string& key);

 private:
  base::Result<ExplainResponse> chatTurn(const CtxPtr& ctx, ClusterReader& cluster, const std::string& chat_id,
                                         const std::string& message, const EventFn& cb);
  base::Status SaveConfig(const Config& cfg);
  void RecordAssistant(const std::string& cluster, const std::string& chat_id, store::ChatMessage m);

  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<ChatStore> chatStore_;
  RunnerOptions opts_;
  agentTools tools_;

  mutable std::mutex mu_;  // guards the four fields below
  std::set<std::string> running_;
  Config cfg_;
  int mcpPort_ = 0;
  std::string mcpToken_;
};

// The runner over the daemon's store (which implements both interfaces).
std::shared_ptr<AIRunner> NewAIRunner(std::shared_ptr<store::Store> s, RunnerOptions opts = {});

// The provider configuration's JSON form as stored: the key sealed under `dir` as "apiKeySealed"
// (never in the clear). Fails when the key cannot be sealed.
base::Result<std::string> EncodeStoredConfig(const Config& cfg, const std::filesystem::path& dir);
// Reads a stored configuration: a sealed key is opened under `dir`, a clear "apiKey" stored earlier
// is taken as it is. A sealed key that does not open leaves the key empty (and says so in the log).
base::Result<Config> DecodeStoredConfig(std::string_view text, const std::filesystem::path& dir);

// ---- prompts (explain.cpp, chat.cpp) ----

// The rule engine's conclusions about an item as lines of the explanation prompt: "Headline: " and
// the report's headline when it has one, then "- [sev] title: detail" per finding, in report order.
std::vector<std::string> DeterministicLines(const engine::Report& report);
// The explain request for a triage item of the cluster `ctx` and its diagnosis; the item's fields
// are empty when there is no item.
ExplainRequest ExplainInput(std::string ctx, const engine::TriageItem* item, const engine::Report& report);

// One tool call of a stored assistant turn.
struct StoredToolCall {
  std::string Name{};
  std::string Args{};
  bool operator==(const StoredToolCall&) const = default;
};
// The figures of a stored assistant turn.
struct StoredMeta {
  std::string Model{};
  std::int64_t TookMs = 0;
  double CostUSD = 0;
  std::string Error{};
  bool operator==(const StoredMeta&) const = default;
};
// The tool calls a stored turn's Tools text holds (none for "null"); nullopt when the text is empty
// or does not read as a JSON array of {"name", "args"}.
std::optional<std::vector<StoredToolCall>> DecodeToolCalls(std::string_view tools);
// The figures a stored turn's Meta text holds; nullopt when the text is empty or does not read as
// a JSON object with "model", "tookMs", "costUsd" and "error" of their types.
std::optional<StoredMeta> DecodeAssistantMeta(std::string_view meta);

// The run key of an explanation.
std::string ExplainRunKey(std::string_view cluster, const ExplainRequest& req);
// The explanation prompt: role, answer contract, the tool ladder (with tools), the issue, the rule
// engine's lines, the object's YAML, events, log tails and related journal entries.
std::string buildPrompt(const CtxPtr& ctx, ClusterReader& cluster, bool tools, const ExplainRequest& req);
// Whether a journal entry is about the explained object (same namespace; same name, or for a pod
// a workload name that owns it).
bool relatedToIncident(std::string_view kind, std::string_view ns, std::string_view name,
                       const timeline::TimelineEntry& e);
// The investigation ladder the agent follows when it has the MCP tools.
std::string_view ToolLadder();
// The answer contract of explanations (and of investigations in chats).
std::string_view AnswerContract();
// The first-turn prompt of a conversation.
std::string buildChatPrompt(ClusterReader& cluster, const std::string& message);
// The title of a conversation from its first message: white space runs collapsed, cut at 72 bytes
// with "…" appended.
std::string chatTitle(std::string_view message);

}  // namespace torvane::ai
