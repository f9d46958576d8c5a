// The model providers: three completion back ends behind one small interface, so that the runner
// and the explain flow send a prompt without knowing where it goes.
//
//   "claude-cli"         claudeCLI: the agent runner (agent.h), which drives the user's Claude Code
//                        login; streams.
//   "anthropic"          anthropicAPI: Anthropic's Messages API over HTTPS; streams (server-sent
//                        events).
//   "openai-compatible"  openAICompat: any chat-completions endpoint; answers whole.
//
// Every failure is a status-coded error of apierr whose text is safe to show: the API key is
// redacted and endpoint paths never appear. No provider keeps state between calls; each call
// builds its request from the provider's fields. Calls block the calling thread and are bounded by
// the caller's context (the HTTP client sets no time limit of its own).
//
// Thread safety: a provider value may be used from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "src/ai/agent.h"
#include "src/ai/types.h"

namespace torvane::ai {

// The probe prompt of Verify; its answer is not read, only its arrival counts.
inline constexpr std::string_view kProbePrompt = "Reply with the single word: ok";
// The model of "anthropic" when none is configured.
inline constexpr std::string_view kDefaultAnthropicModel = "claude-opus-5";
// The Messages API's base URL when the configuration names none.
inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";
// The API version every Messages API request names (header "anthropic-version").
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// The chat-completions base URL when the configuration names none.
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
// Answer token limits.
inline constexpr int kAnswerTokens = 2048;
inline constexpr int kVerifyTokens = 8;

class provider {
 public:
  virtual ~provider() = default;
  // The whole answer to one prompt.
  virtual base::Result<std::string> Complete(const CtxPtr& ctx, const std::string& prompt) = 0;
  // Proves that the provider answers; the message says so for the settings screen.
  virtual base::Result<std::string> Verify(const CtxPtr& ctx) = 0;
};

// A provider that can also pass its answer on piece by piece (found by dynamic_cast).
class streamingProvider {
 public:
  virtual ~streamingProvider() = default;
  // Streams one answer: every non-empty piece goes to on_delta (when set) as it arrives, on the
  // calling thread. On failure the pieces already passed stay passed.
  virtual base::Result<StreamAnswer> CompleteStream(const CtxPtr& ctx, const std::string& prompt,
                                                    const DeltaFn& on_delta) = 0;
};

// Verify's sentence: runs the probe and, when it succeeds, answers "<model> responded in <n>ms"
// with the time it took.
base::Result<std::string> TimedProbe(std::string_view model, const std::function<base::Result<std::string>()>& probe);

// The Messages API provider: key (sent as "x-api-key"), model (kDefaultAnthropicModel when empty)
// and base URL (kAnthropicBaseURL when empty; "/v1/messages" is appended).
std::unique_ptr<provider> NewAnthropicAPI(std::string key, std::string model, std::string base_url);

// The chat-completions provider: key (a Bearer token, none when empty), base URL (kOpenAIBaseURL
// when empty or only slashes; trailing slashes removed, "/chat/completions" appended) and model
// (required by every call).
std::unique_ptr<provider> NewOpenAICompat(std::string key, std::string base_url, std::string model);

// The URL the chat-completions provider posts to for a configured base URL.
std::string ChatCompletionsEndpoint(std::string_view base_url);

// The agent-runner provider over the runner's agent tools.
std::unique_ptr<provider> NewClaudeCLI(agentTools tools);

}  // namespace torvane::ai
