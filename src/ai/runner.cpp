#include "src/ai/runner.h"

#include <stdlib.h>

#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/ai/json.h"
#include "src/ai/keybox.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::ai {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kStoreLimit = 3s;
constexpr auto kVerifyLimit = 60s;

class StoreSettings final : public SettingsStore {
 public:
  explicit StoreSettings(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  base::Result<std::string> GetSetting(const store::Context& ctx, std::string_view key) override {
    return s_->GetSetting(ctx, key);
  }
  base::Status SetSetting(const store::Context& ctx, std::string_view key, std::string_view value) override {
    return s_->SetSetting(ctx, key, value);
  }

 private:
  std::shared_ptr<store::Store> s_;
};

class StoreChats final : public ChatStore {
 public:
  explicit StoreChats(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  base::Status AppendChatMessage(const store::Context& ctx, std::string_view cluster, std::string_view chat_id,
                                 const store::ChatMessage& m) override {
    return s_->AppendChatMessage(ctx, cluster, chat_id, m);
  }
  base::Result<std::vector<store::ChatMessage>> ChatMessages(const store::Context& ctx, std::string_view cluster,
                                                             std::string_view chat_id) override {
    return s_->ChatMessages(ctx, cluster, chat_id);
  }
  base::Result<std::string> ChatSession(const store::Context& ctx, std::string_view cluster,
                                        std::string_view chat_id) override {
    return s_->ChatSession(ctx, cluster, chat_id);
  }
  base::Status DeleteChat(const store::Context& ctx, std::string_view cluster, std::string_view chat_id) override {
    return s_->DeleteChat(ctx, cluster, chat_id);
  }
  base::Result<std::vector<store::ChatInfo>> ListChats(const store::Context& ctx, std::string_view cluster) override {
    return s_->ListChats(ctx, cluster);
  }
  base::Status SetChatSession(const store::Context& ctx, std::string_view cluster, std::string_view chat_id,
                              std::string_view session_id) override {
    return s_->SetChatSession(ctx, cluster, chat_id, session_id);
  }
  base::Status UpsertChat(const store::Context& ctx, std::string_view cluster, std::string_view chat_id,
                          std::string_view title, std::int64_t at) override {
    return s_->UpsertChat(ctx, cluster, chat_id, title, at);
  }

 private:
  std::shared_ptr<store::Store> s_;
};

// Go's url.QueryEscape: unreserved bytes stay, a space becomes "+", everything else %XX.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

constexpr std::string_view kNoProviderHint =
    "AI assist is off until you connect a provider in Settings — your Claude Code subscription (Agent SDK), an "
    "Anthropic API key, or any OpenAI-compatible endpoint.";

}  // namespace

std::shared_ptr<SettingsStore> SettingsOf(std::shared_ptr<store::Store> s) {
  if (!s) return nullptr;
  return std::make_shared<StoreSettings>(std::move(s));
}

std::shared_ptr<ChatStore> ChatsOf(std::shared_ptr<store::Store> s) {
  if (!s) return nullptr;
  return std::make_shared<StoreChats>(std::move(s));
}

std::filesystem::path DefaultDaemonDir() {
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / ".torvane";
}

base::Result<std::string> EncodeStoredConfig(const Config& cfg, const std::filesystem::path& dir) {
  json::object o;
  o["provider"] = cfg.Provider;
  if (!cfg.APIKey.empty()) {
    if (dir.empty()) return base::Fail("no directory for the key that protects the API key (HOME is not set)");
    auto sealed = SealSecret(dir, cfg.APIKey);
    if (!sealed) return base::Fail(sealed.error());
    o["apiKeySealed"] = *sealed;
  }
  if (!cfg.BaseURL.empty()) o["baseUrl"] = cfg.BaseURL;
  if (!cfg.Model.empty()) o["model"] = cfg.Model;
  return MarshalJSON(o);
}

base::Result<Config> DecodeStoredConfig(std::string_view text, const std::filesystem::path& dir) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail("ai.config: " + ec.message());
  if (v.is_null()) return Config{};
  if (!v.is_object()) return base::Fail("ai.config: not a JSON object");
  const json::object& o = v.get_object();
  Config cfg;
  std::string sealed;
  auto str = [&](const char* key, std::string& out) { return ReadJSONString(o.if_contains(key), out); };
  if (!str("provider", cfg.Provider) || !str("apiKey", cfg.APIKey) || !str("baseUrl", cfg.BaseURL) ||
      !str("model", cfg.Model) || !str("apiKeySealed", sealed)) {
    return base::Fail("ai.config: a member has the wrong type");
  }
  if (!sealed.empty()) {
    auto key = dir.empty() ? base::Result<std::string>(base::Fail("HOME is not set")) : OpenSecret(dir, sealed);
    if (key) {
      cfg.APIKey = std::move(*key);
    } else {
      cfg.APIKey.clear();
      base::Logf("ai: the saved API key could not be read ({}) — connect the provider again in Settings",
                 key.error().Message());
    }
  }
  return cfg;
}

AIRunner::AIRunner(std::shared_ptr<SettingsStore> settings, std::shared_ptr<ChatStore> chats, RunnerOptions opts)
    : store_(std::move(settings)), chatStore_(std::move(chats)), opts_(std::move(opts)) {
  if (opts_.dir.empty()) opts_.dir = DefaultDaemonDir();
  if (opts_.clock == nullptr) opts_.clock = &base::SystemClock();
  tools_ = agentTools{opts_.agent_run ? opts_.agent_run : AgentRunFn(runAgent), std::make_shared<agentCheckCache>()};
  if (!store_) return;
  auto raw = store_->GetSetting(store::Context::WithTimeout(kStoreLimit), kConfigKey);
  if (!raw || raw->empty()) return;
  auto cfg = DecodeStoredConfig(*raw, opts_.dir);
  if (cfg) cfg_ = std::move(*cfg);
}

std::shared_ptr<AIRunner> NewAIRunner(std::shared_ptr<store::Store> s, RunnerOptions opts) {
  return std::make_shared<AIRunner>(SettingsOf(s), ChatsOf(s), std::move(opts));
}

Config AIRunner::config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

base::Result<std::unique_ptr<provider>> AIRunner::providerFor(const Config& cfg) const {
  if (cfg.Provider.empty()) {
    return base::Fail(apierr::New(412, "no AI provider connected — connect one in Settings"));
  }
  if (cfg.Provider == "anthropic") {
    if (cfg.APIKey.empty()) return base::Fail(apierr::New(400, "Anthropic provider needs an API key"));
    return NewAnthropicAPI(cfg.APIKey, cfg.Model, cfg.BaseURL);
  }
  if (cfg.Provider == "claude-cli") return NewClaudeCLI(tools_);
  if (cfg.Provider == "openai-compatible") return NewOpenAICompat(cfg.APIKey, cfg.BaseURL, cfg.Model);
  return base::Fail(apierr::New(400, fmt::format("unknown provider {}", base::Quote(cfg.Provider))));
}

base::Result<std::function<void()>> AIRunner::beginRun(const std::string& key) {
  std::lock_guard lock(mu_);
  if (running_.contains(key)) {
    return base::Fail(apierr::New(429, "this one is already running — wait for the current run"));
  }
  if (running_.size() >= kMaxRuns) {
    return base::Fail(apierr::New(
        429, fmt::format("the AI SRE is already working on {} investigations, which is all this daemon starts at once "
                         "— each one is a separate agent process. Try again shortly",
                         running_.size())));
  }
  running_.insert(key);
  return std::function<void()>([this, key] {
    std::lock_guard lock(mu_);
    running_.erase(key);
  });
}

AIStatus AIRunner::Status(const CtxPtr& ctx) {
  Config cfg = config();
  auto check = tools_.verify(ctx, false);
  AIStatus st;
  st.CLIDetected = check.has_value();
  if (check) st.CLIVersion = *check;
  st.Configured = !cfg.Provider.empty();
  st.Provider = cfg.Provider;
  st.Model = cfg.Model;
  if (cfg.Provider.empty()) {
    st.Hint = kNoProviderHint;
  } else if (cfg.Provider == "claude-cli") {
    st.Available = check.has_value();
    if (check) {
      st.Version = *check;
    } else {
      st.Hint = "The Claude Code provider is connected but its agent runner failed: " + check.error().Message();
    }
  } else {
    st.Available = true;
    st.Version = cfg.Model;
  }
  return st;
}

base::Result<std::string> AIRunner::Configure(const CtxPtr& ctx, Config cfg) {
  std::string message;
  if (!cfg.Provider.empty()) {
    if (cfg.Provider == "anthropic" && cfg.Model.empty()) cfg.Model = kDefaultAnthropicModel;
    auto p = providerFor(cfg);
    if (!p) return base::Fail(p.error());
    auto limit = base::Context::WithTimeout(ctx, kVerifyLimit);
    auto verified = (*p)->Verify(limit);
    limit->Cancel();
    if (!verified) return base::Fail(verified.error());
    message = std::move(*verified);
  } else {
    cfg = Config{};
    message = "AI assist disconnected";
  }
  {
    std::lock_guard lock(mu_);
    cfg_ = cfg;
  }
  if (store_) {
    if (auto st = SaveConfig(cfg); !st) {
      return base::Fail(apierr::New(500, fmt::format("saving provider config: {}", st.error().Message())));
    }
  }
  return message;
}

base::Status AIRunner::SaveConfig(const Config& cfg) {
  auto text = EncodeStoredConfig(cfg, opts_.dir);
  if (!text) return base::Fail(text.error());
  return store_->SetSetting(store::Context::WithTimeout(kStoreLimit), kConfigKey, *text);
}

void AIRunner::SetLocalAPI(int port, std::string token) {
  std::lock_guard lock(mu_);
  mcpPort_ = port;
  mcpToken_ = std::move(token);
}

std::pair<std::string, std::map<std::string, std::string>> AIRunner::MCPEndpoint(std::string_view cluster) const {
  int port;
  std::string token;
  {
    std::lock_guard lock(mu_);
    port = mcpPort_;
    token = mcpToken_;
  }
  if (port == 0) return {};
  return {fmt::format("http://127.0.0.1:{}/mcp?ctx={}", port, QueryEscape(cluster)), {{"x-torvane-token", token}}};
}

}  // namespace torvane::ai
