// The records the AI code passes between its parts and to its callers: a piece of a running answer
// (Event), what a provider or agent run reports about itself (StreamMeta), the provider
// configuration (Config), the answer of the status question (AIStatus), and the request and answer
// of an explanation (ExplainRequest, ExplainResponse; a chat turn answers with an ExplainResponse
// too).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/runtime.h"

namespace torvane::ai {

// The cancellation and deadline every call of the AI code runs under.
using CtxPtr = std::shared_ptr<base::Context>;

// One piece of a running answer: either a Delta of answer text, or a Tool call (its name) with its
// ToolArgs (the arguments as one JSON text, passed on unparsed).
struct Event {
  std::string Delta{};
  std::string Tool{};
  std::string ToolArgs{};

  bool operator==(const Event&) const = default;
};

// Receives the events of a run, in order, on the thread that runs it. May be empty (no receiver).
using EventFn = std::function<void(const Event&)>;

// Receives the answer text of a streamed provider call piece by piece. May be empty.
using DeltaFn = std::function<void(const std::string&)>;

// What one provider call or agent run reports about itself.
struct StreamMeta {
  std::string Model{};
  double CostUSD = 0;          // US dollars
  std::int64_t DurationMS = 0; // milliseconds
  int NumTurns = 0;
  std::string SessionID{};

  bool operator==(const StreamMeta&) const = default;
};

// The answer of a streamed call or agent run: the whole text and what it reported about itself.
struct StreamAnswer {
  std::string Text{};
  std::optional<StreamMeta> Meta{};
};

// One provider configuration, persisted as JSON under the settings key "ai.config" with the keys
// "provider" (always written), "apiKey", "baseUrl" and "model" (each left out when empty). APIKey
// is secret: it is never returned by a status call, never logged, never in an error text and never
// stored in the clear (see keybox.h).
struct Config {
  std::string Provider{};  // "claude-cli", "anthropic", "openai-compatible", or empty for none
  std::string APIKey{};
  std::string BaseURL{};   // the endpoint's base URL ("openai-compatible"; "anthropic" when set)
  std::string Model{};

  bool operator==(const Config&) const = default;
};

// The state of AI assist as the settings screen shows it.
struct AIStatus {
  bool Configured = false;   // a provider is set
  std::string Provider{};      // the configured provider name
  std::string Model{};         // the configured model
  bool Available = false;    // the provider can be used now
  std::string Version{};       // agent runner version ("claude-cli"), else the configured model
  std::string Hint{};          // advice when AI assist is off or broken
  bool CLIDetected = false;  // the agent runner passed its self-check
  std::string CLIVersion{};    // the agent runner's version text

  bool operator==(const AIStatus&) const = default;
};

// What to explain: one triage item of one cluster, with the rule engine's conclusions about it.
struct ExplainRequest {
  std::string Ctx{};        // context name of the cluster
  std::string Kind{};       // the object's Kind as the triage item gives it ("Pod", "Deployment", ...)
  std::string NS{};
  std::string Name{};
  std::string Category{};   // the triage category
  std::string Title{};      // the problem's title
  std::string Container{};  // the container concerned; may be empty
  std::vector<std::string> Deterministic{};  // the runbooks' conclusions as lines of text
};

// The answer of an explanation or of a chat turn.
struct ExplainResponse {
  std::string Text{};
  std::int64_t TookMs = 0;
  std::string Model{};     // when the provider reports it
  double CostUSD = 0;    // when the provider reports it

  bool operator==(const ExplainResponse&) const = default;
};

}  // namespace torvane::ai
