#include "src/ai/agent.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "src/ai/agent_process.h"
#include "src/ai/json.h"
#include "src/ai/text.h"
#include "src/kube/apierr/apierr.h"

extern char** environ;

namespace torvane::ai {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kMaxLine = 4u << 20;  // longest output line read
constexpr auto kSelfCheckLimit = std::chrono::seconds(20);

bool IsFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The path the daemon was started with, made absolute against the working directory (links are not
// resolved); "" when it cannot be told.
std::string ExecutablePath() {
  std::string p = program_invocation_name != nullptr ? program_invocation_name : "";
  if (p.find('/') == std::string::npos) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? "" : self.string();
  }
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? "" : abs.lexically_normal().string();
}

struct AgentEvent {
  std::string type, sessionId, model, text, name, args, error, message;
  double costUsd = 0;
  std::int64_t durationMs = 0, numTurns = 0;
};

std::optional<AgentEvent> ParseEvent(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  AgentEvent e;
  auto str = [&](const char* key, std::string& out) { return ReadJSONString(o.if_contains(key), out); };
  auto num = [&](const char* key, std::int64_t& out) { return ReadJSONInt(o.if_contains(key), out); };
  bool ok = str("type", e.type) && str("sessionId", e.sessionId) && str("model", e.model) && str("text", e.text) &&
            str("name", e.name) && str("args", e.args) && ReadJSONFloat(o.if_contains("costUsd"), e.costUsd) &&
            num("durationMs", e.durationMs) && num("numTurns", e.numTurns) && str("error", e.error) &&
            str("message", e.message);
  if (!ok) return std::nullopt;
  return e;
}

// Splits standard output into lines as a line scanner does: "\n" ends a line, a "\r" before it is
// dropped, a last line without "\n" still counts, and a line longer than kMaxLine is a read failure.
class LineSplitter {
 public:
  // Feeds bytes; false once a line was too long (nothing more is read).
  bool Feed(std::string_view bytes, const std::function<void(std::string_view)>& line) {
    pending_.append(bytes);
    std::size_t start = 0;
    while (true) {
      std::size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxLine) return Fail();
      std::string_view l(pending_.data() + start, nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line(l);
      start = nl + 1;
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxLine) return Fail();
    return true;
  }
  void Finish(const std::function<void(std::string_view)>& line) {
    if (!failed_ && !pending_.empty()) {
      std::string_view l(pending_);
      if (l.back() == '\r') l.remove_suffix(1);
      line(l);
    }
    pending_.clear();
  }
  const std::string& error() const { return error_; }

 private:
  bool Fail() {
    failed_ = true;
    error_ = fmt::format("an output line is longer than {} bytes", kMaxLine);
    pending_.clear();
    return false;
  }
  std::string pending_;
  bool failed_ = false;
  std::string error_;
};

// A fresh directory "torvane-ai-XXXXXX" in the system's temporary directory, removed with this
// object.
class ScratchDir {
 public:
  base::Status Make() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string tmpl = (tmp / "torvane-ai-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(std::string(std::strerror(errno)));
    path_ = tmpl;
    return base::Ok();
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Error AgentError(int code, std::string message) { return apierr::New(code, std::move(message)); }

std::vector<std::string> SecretsOf(const RunOptions& opts) {
  std::vector<std::string> out;
  for (const auto& [k, v] : opts.MCPHeaders) out.push_back(v);
  return out;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return IsExecutableFile(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string locateAgent() {
  const char* env = ::getenv("TORVANE_AGENT");
  if (env != nullptr && *env != '\0') {
    if (!IsFile(env)) return "";
    std::error_code ec;
    fs::path abs = fs::absolute(env, ec);
    return ec ? std::string(env) : abs.string();
  }
  std::vector<fs::path> places;
  std::string exe = ExecutablePath();
  if (!exe.empty()) {
    fs::path dir = fs::path(exe).parent_path();
    places.push_back(dir / "agent" / "main.mjs");
    places.push_back(dir.parent_path() / "agent" / "main.mjs");
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) places.push_back(cwd / "agent" / "main.mjs");
  for (const auto& p : places) {
    if (IsFile(p.string())) return p.string();
  }
  return "";
}

base::Result<NodeLocation> locateNode() {
  const char* env = ::getenv("TORVANE_NODE");
  if (env != nullptr && *env != '\0' && IsFile(env)) return NodeLocation{env, true};
  auto p = LookPath("node");
  if (!p) return base::Fail("exec: \"node\": executable file not found in $PATH");
  return NodeLocation{*p, false};
}

std::vector<std::string> agentEnv(bool electron) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = entry.substr(0, eq);
      bool strip = false;
      for (const auto& s : agentEnvStrip) strip = strip || s == name;
      if (strip) continue;
    }
    out.emplace_back(entry);
  }
  if (electron) out.emplace_back("ELECTRON_RUN_AS_NODE=1");
  return out;
}

std::string encodeAgentRequest(const std::string& prompt, const RunOptions& opts, const std::string& cwd) {
  json::object o;
  o["prompt"] = prompt;
  o["maxTurns"] = std::max(opts.MaxTurns, 1);
  if (!opts.MCPURL.empty()) o["mcpUrl"] = opts.MCPURL;
  if (!opts.MCPHeaders.empty()) {
    json::object h;
    for (const auto& [k, v] : opts.MCPHeaders) h[k] = v;
    o["mcpHeaders"] = std::move(h);
  }
  if (!opts.Resume.empty()) o["resume"] = opts.Resume;
  if (!cwd.empty()) o["cwd"] = cwd;
  return MarshalJSON(o);
}

void agentDecoder::feed(std::string_view raw, const EventFn& cb) {
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() != '{') return;
  auto ev = ParseEvent(line);
  if (!ev) return;
  const AgentEvent& e = *ev;
  if (e.type == "init") {
    if (!e.model.empty()) meta.Model = e.model;
    if (!e.sessionId.empty()) meta.SessionID = e.sessionId;
  } else if (e.type == "delta") {
    if (!e.text.empty() && !tooLong) {
      if (text.size() + e.text.size() > kAnswerTextLimit) {
        tooLong = true;
        return;
      }
      text += e.text;
      if (cb) cb(Event{.Delta = e.text});
    }
  } else if (e.type == "tool") {
    if (!e.name.empty() && cb) cb(Event{.Tool = e.name, .ToolArgs = e.args});
  } else if (e.type == "error") {
    if (errMsg.empty()) errMsg = e.message;
  } else if (e.type == "done") {
    done = true;
    if (!e.sessionId.empty()) meta.SessionID = e.sessionId;
    if (!e.model.empty()) meta.Model = e.model;
    meta.CostUSD = e.costUsd;
    meta.DurationMS = e.durationMs;
    meta.NumTurns = static_cast<int>(e.numTurns);
    if (!e.error.empty()) {
      errMsg = e.error;
    } else if (!e.text.empty() && text.empty() && !tooLong) {
      if (e.text.size() > kAnswerTextLimit) {
        tooLong = true;
        return;
      }
      text = e.text;
      if (cb) cb(Event{.Delta = e.text});
    }
  }
}

std::string agentDecoder::finalText() const { return std::string(TrimSpace(text)); }

void capWriter::Write(std::string_view bytes) {
  std::size_t room = buf_.size() < kKeep ? kKeep - buf_.size() : 0;
  std::size_t keep = std::min(room, bytes.size());
  buf_.append(bytes.substr(0, keep));
  dropped_ += bytes.size() - keep;
}

std::string capWriter::Text() const {
  if (dropped_ == 0) return buf_;
  return buf_ + fmt::format("\n…(+{} more bytes of stderr dropped)", dropped_);
}

agentTools NewAgentTools() { return agentTools{runAgent, std::make_shared<agentCheckCache>()}; }

base::Result<std::string> agentTools::verify(const CtxPtr& ctx, bool force) const {
  agentCheckCache& c = *check;
  std::lock_guard lock(c.mu);
  std::string script = locateAgent();
  if (c.checked && !force && c.script == script) {
    if (c.err) return base::Fail(*c.err);
    return c.version;
  }
  c.script = script;
  c.checked = true;
  c.version.clear();
  c.err.reset();
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    c.err = e;
    return base::Fail(std::move(e));
  };
  if (script.empty()) return fail(AgentError(412, std::string(kAgentNotFoundCheck)));
  auto node = locateNode();
  if (!node) return fail(AgentError(412, std::string(kNoNode)));

  auto limit = base::Context::WithTimeout(ctx, kSelfCheckLimit);
  std::string output;
  ChildSpec spec{.path = node->path, .args = {script, "--check"}, .env = agentEnv(node->electron)};
  ChildOutcome run = RunChild(
      limit, spec,
      [&](std::string_view b) {
        if (output.size() < kMaxLine) output.append(b.substr(0, kMaxLine - output.size()));
        return true;
      },
      [](std::string_view) {});
  limit->Cancel();

  std::string process_failure = !run.pipe_error.empty()    ? "exec pipe: " + run.pipe_error
                                : !run.start_error.empty() ? run.start_error
                                : run.ctx_ended && !run.failure.empty() && limit->Err()
                                    ? limit->Err()->Message()
                                    : run.failure;
  // Scan for the self-check line.
  std::optional<std::string> bad_json;
  bool found = false;
  bool ok = false;
  std::string sdk, node_version, line_error;
  std::string_view rest = output;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() != '{') continue;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) {
      if (!bad_json) bad_json = ec ? ec.message() : "not a JSON object";
      continue;
    }
    const json::object& o = v.get_object();
    if (!o.contains("ok")) continue;
    const json::value& okv = o.at("ok");
    bool okb = false;
    bool typed = (okv.is_bool() || okv.is_null()) && ReadJSONString(o.if_contains("sdk"), sdk) &&
                 ReadJSONString(o.if_contains("node"), node_version) &&
                 ReadJSONString(o.if_contains("error"), line_error);
    if (!typed) {
      if (!bad_json) bad_json = "the self-check line has a member of the wrong type";
      continue;
    }
    okb = okv.is_bool() && okv.get_bool();
    found = true;
    ok = okb;
    break;
  }
  if (process_failure.empty() && found && ok) {
    c.version = fmt::format("agent-sdk {} · node {}", sdk, node_version);
    return c.version;
  }
  std::string cause;
  if (found && !line_error.empty()) {
    cause = line_error;
  } else if (!process_failure.empty()) {
    cause = process_failure;
  } else if (bad_json) {
    cause = "the runner printed JSON that could not be read: " + *bad_json;
  } else if (found) {
    cause = "the runner reported a failure without saying why";
  } else {
    cause = "the runner exited without reporting a self-check result";
  }
  return fail(AgentError(412, fmt::format("agent runner failed its self-check: {} — run `npm install` in the agent/ directory",
                                          truncate(cause, kSelfCheckCauseLimit))));
}

base::Result<StreamAnswer> runAgent(const CtxPtr& ctx, const std::string& prompt, const RunOptions& opts,
                                    const EventFn& cb) {
  std::string script = locateAgent();
  if (script.empty()) return base::Fail(AgentError(412, std::string(kAgentNotFoundRun)));
  auto node = locateNode();
  if (!node) return base::Fail(AgentError(412, std::string(kNoNode)));
  ScratchDir scratch;
  if (auto st = scratch.Make(); !st) {
    return base::Fail(AgentError(500, fmt::format("creating the agent's scratch directory: {}", st.error().Message())));
  }
  std::string request = encodeAgentRequest(prompt, opts, scratch.path());

  agentDecoder dec;
  capWriter stderr_buf;
  LineSplitter lines;
  auto feed = [&](std::string_view l) { dec.feed(l, cb); };
  ChildSpec spec{.path = node->path,
                 .args = {script},
                 .env = agentEnv(node->electron),
                 .dir = fs::path(script).parent_path().string(),
                 .input = request};
  // Ended (killing the process group) as soon as the answer grows too long.
  auto child_ctx = base::Context::WithCancel(ctx);
  ChildOutcome run = RunChild(
      child_ctx, spec,
      [&](std::string_view b) {
        const bool more = lines.Feed(b, feed);
        if (dec.tooLong) child_ctx->Cancel();
        return more && !dec.tooLong;
      },
      [&](std::string_view b) { stderr_buf.Write(b); });
  child_ctx->Cancel();
  if (!run.pipe_error.empty()) return base::Fail(AgentError(500, "exec pipe: " + run.pipe_error));
  if (!run.start_error.empty()) return base::Fail(AgentError(502, "agent runner failed to start: " + run.start_error));
  if (!dec.tooLong) lines.Finish(feed);
  if (dec.tooLong && !ctx->Done()) return base::Fail(AgentError(502, std::string(kAgentAnswerTooLong)));

  if (ctx->Done()) {
    auto err = ctx->Err();
    if (err && err->Is(base::kDeadlineTag)) return base::Fail(AgentError(504, "the agent timed out"));
    return base::Fail(AgentError(499, "the run was cancelled"));
  }
  std::vector<std::string> secrets = SecretsOf(opts);
  auto clean = [&](std::string_view s) { return truncate(redactSecrets(s, secrets), kAgentErrorLimit); };
  if (!dec.errMsg.empty()) return base::Fail(AgentError(502, "agent: " + clean(dec.errMsg)));
  std::string answer = dec.finalText();
  if (!lines.error().empty() && answer.empty()) {
    return base::Fail(AgentError(502, "agent output could not be read: " + lines.error()));
  }
  if (!run.failure.empty()) {
    std::string captured(TrimSpace(stderr_buf.Text()));
    return base::Fail(AgentError(502, "agent runner failed: " + clean(captured.empty() ? run.failure : captured)));
  }
  if (!answer.empty()) {
    if (dec.done) return StreamAnswer{answer, dec.meta};
    return base::Fail(AgentError(502, "the agent stopped before finishing its answer"));
  }
  return base::Fail(AgentError(502, "the agent returned no output"));
}

}  // namespace torvane::ai
