// The "claude-cli" provider: one agent run of at most one turn, without tools.
#include <chrono>

#include <fmt/format.h>

#include "src/ai/agent.h"
#include "src/ai/provider.h"

namespace torvane::ai {

namespace {

class claudeCLI final : public provider, public streamingProvider {
 public:
  explicit claudeCLI(agentTools tools) : tools_(std::move(tools)) {}

  base::Result<StreamAnswer> CompleteStream(const CtxPtr& ctx, const std::string& prompt,
                                            const DeltaFn& on_delta) override {
    EventFn cb;
    if (on_delta) {
      cb = [&on_delta](const Event& e) {
        if (!e.Delta.empty()) on_delta(e.Delta);
      };
    }
    return tools_.run(ctx, prompt, RunOptions{.MaxTurns = 1}, cb);
  }

  base::Result<std::string> Complete(const CtxPtr& ctx, const std::string& prompt) override {
    auto r = CompleteStream(ctx, prompt, nullptr);
    if (!r) return base::Fail(r.error());
    return r->Text;
  }

  base::Result<std::string> Verify(const CtxPtr& ctx) override {
    auto version = tools_.verify(ctx, true);
    if (!version) return base::Fail(version.error());
    // Presence only: the command is never run from here.
    if (LookPath("claude")) return "Claude " + *version;
    return *version +
           " — no Claude Code login detected; if the first run fails to authenticate, run `claude` once in a terminal "
           "and sign in";
  }

 private:
  agentTools tools_;
};

}  // namespace

base::Result<std::string> TimedProbe(std::string_view model, const std::function<base::Result<std::string>()>& probe) {
  auto start = std::chrono::steady_clock::now();
  auto r = probe();
  if (!r) return base::Fail(r.error());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return fmt::format("{} responded in {}ms", model, ms);
}

std::unique_ptr<provider> NewClaudeCLI(agentTools tools) { return std::make_unique<claudeCLI>(std::move(tools)); }

}  // namespace torvane::ai
