// The daemon's side of the agent runner: the script agent/main.mjs, run by Node (or by an Electron
// executable acting as Node), that drives the user's Claude Code login. The script is not part of
// this system; this module finds it and Node, runs its self-check ("--check"), launches one run per
// request in a process group of its own with a fresh scratch directory, writes the request to its
// standard input, folds the event lines of its standard output into an answer, and maps every
// failure to a status-coded error (apierr).
//
// The exchange:
//   standard input   one JSON object, then end of input: {"prompt", "maxTurns", "mcpUrl"?,
//                    "mcpHeaders"?, "resume"?, "cwd"}
//   standard output  one JSON object per line: {"type": "init"|"delta"|"tool"|"error"|"done", ...};
//                    other lines are ignored
//   "--check"        prints one line {"ok": bool, "sdk", "node", "error"}
//
// The daemon token reaches the agent only inside the request (as an MCP header): TORVANE_TOKEN is
// stripped from its environment, and every text taken from the agent into an error passes through
// redactSecrets with the header values.
//
// Thread safety: runs share nothing but the self-check cache, which has its own mutex held for the
// whole check (concurrent callers wait and share its result).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "src/ai/types.h"

namespace torvane::ai {

// The options of one agent run.
struct RunOptions {
  int MaxTurns = 0;                                // raised to 1 when lower
  std::string MCPURL{};                              // the daemon's MCP endpoint; empty: no tools
  std::map<std::string, std::string> MCPHeaders{};   // headers for that endpoint (the daemon token)
  std::string Resume{};                              // an agent session id to continue
};

// One agent run: (context, prompt, options, event receiver or none) -> answer and metadata.
using AgentRunFn =
    std::function<base::Result<StreamAnswer>(const CtxPtr&, const std::string&, const RunOptions&, const EventFn&)>;

// The cached self-check result, for one script path.
struct agentCheckCache {
  std::mutex mu;  // held for a whole self-check; guards the fields below
  std::string script;
  std::string version;
  std::optional<base::Error> err;
  bool checked = false;
};

// The agent tools of the runner: the run function and the shared self-check cache.
struct agentTools {
  AgentRunFn run;
  std::shared_ptr<agentCheckCache> check;

  // The self-check: the cached result for the current script path unless `force`; otherwise (or
  // when nothing is cached for that path) runs "node <script> --check" under 20 s and caches the
  // version text ("agent-sdk <sdk> · node <node>") or the 412 error.
  base::Result<std::string> verify(const CtxPtr& ctx, bool force) const;
};

// Tools with runAgent and an empty cache.
agentTools NewAgentTools();

// Where Node was found; `electron` when it is the executable of TORVANE_NODE.
struct NodeLocation {
  std::string path{};
  bool electron = false;
};

// The script: TORVANE_AGENT when set and not empty (that path, absolute, when it exists, else
// nothing), otherwise the first existing "agent/main.mjs" in the executable's directory, its parent,
// or the working directory; empty when none.
std::string locateAgent();
// TORVANE_NODE when set, not empty and existing (electron); else "node" on the search path; else
// an error.
base::Result<NodeLocation> locateNode();
// The daemon's environment without the names of agentEnvStrip; with `electron`,
// "ELECTRON_RUN_AS_NODE=1" is appended.
std::vector<std::string> agentEnv(bool electron);
// The names of environment variables never passed to the agent.
inline const std::vector<std::string> agentEnvStrip = {"TORVANE_TOKEN"};
// The first executable file named `name` in the directories of PATH; nullopt when none.
std::optional<std::string> LookPath(std::string_view name);

// The request text written to the script's standard input.
std::string encodeAgentRequest(const std::string& prompt, const RunOptions& opts, const std::string& cwd);

// Folds the event lines of one run into its answer and metadata.
class agentDecoder {
 public:
  // Reads one output line; lines that are not an event object are ignored. Events go to `cb`
  // (when set) in order.
  void feed(std::string_view line, const EventFn& cb);

  // The answer so far, with surrounding white space trimmed.
  std::string finalText() const;

  std::string text;
  StreamMeta meta;
  std::string errMsg;
  bool done = false;
  // A piece of answer would have taken the text past kAnswerTextLimit: it and every later piece
  // are dropped (neither kept nor passed on).
  bool tooLong = false;
};

// Keeps the first 8192 bytes written and counts the rest; never fails.
class capWriter {
 public:
  static constexpr std::size_t kKeep = 8192;
  void Write(std::string_view bytes);
  // The kept bytes, then "\n…(+N more bytes of stderr dropped)" when bytes were dropped.
  std::string Text() const;

 private:
  std::string buf_;
  std::uint64_t dropped_ = 0;
};

// One run of the agent (see the header comment). The context bounds it (callers give 240 s): when
// it ends, the whole process group is killed and the run fails with 504 "the agent timed out"
// (deadline) or 499 "the run was cancelled". An answer that grows past kAnswerTextLimit kills the
// group too and fails with 502 kAgentAnswerTooLong.
base::Result<StreamAnswer> runAgent(const CtxPtr& ctx, const std::string& prompt, const RunOptions& opts,
                                    const EventFn& cb);

// The message texts of the agent's failures.
inline constexpr std::string_view kAgentNotFoundCheck =
    "Torvane's agent runner not found — expected agent/main.mjs next to the daemon (set TORVANE_AGENT to override)";
inline constexpr std::string_view kAgentNotFoundRun = "agent runner not found — reconnect the Claude Code provider in Settings";
inline constexpr std::string_view kAgentAnswerTooLong =
    "the agent's answer grew past 1 MiB, so the run was stopped — ask a narrower question";
inline constexpr std::string_view kNoNode =
    "no Node runtime for the agent — install Node ≥18, or run the desktop app (which brings its own)";

}  // namespace torvane::ai
