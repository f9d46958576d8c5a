// The AI and chat methods over the AI runner. An explanation starts from the deterministic
// diagnosis of its item, whose headline and findings reach the runner as lines of text; the streamed
// methods turn each event of the run into an ExplainChunk and end with one final chunk.
#include <atomic>
#include <chrono>
#include <condition_variable>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/k8s/client/base_context.h"
#include "src/engine/runbook/runbook.h"
#include "src/rpc/adapters.h"
#include "src/rpc/service_internal.h"

namespace torvane::rpc {

namespace {

// A streamed answer waits here for its client: the run is held back (never dropped from) while more
// than kHeldBytes of it are unsent, each chunk counted with kChunkOverhead on top of its size, so
// that many tiny chunks are bounded too. A client that takes nothing for the hold time fails the
// call and stops the run.
constexpr std::size_t kHeldBytes = 256 * 1024;
constexpr std::size_t kChunkOverhead = 64;
constexpr auto kAnswerHold = std::chrono::seconds(60);

// What an explanation needs before its run: the cluster's reader, the runner and its input.
struct explainPrep {
  std::shared_ptr<ai::ClusterReader> reader;
  std::shared_ptr<ai::AIRunner> runner;
  ai::ExplainRequest input;
};

v1::ExplainChunk chunkOf(const ai::Event& e) {
  v1::ExplainChunk c;
  c.set_delta(e.Delta);
  c.set_tool(e.Tool);
  c.set_tool_args(e.ToolArgs);
  return c;
}

}  // namespace

v1::ChatMessage chatMessageToProto(const store::ChatMessage& m) {
  v1::ChatMessage out;
  out.set_role(m.Role);
  out.set_text(m.Text);
  out.set_at(m.At);
  if (!m.Tools.empty()) {
    if (auto tools = ai::DecodeToolCalls(m.Tools)) {
      for (const ai::StoredToolCall& t : *tools) {
        v1::ChatToolCall* p = out.add_tools();
        p->set_name(t.Name);
        p->set_args(t.Args);
      }
    }
  }
  if (!m.Meta.empty()) {
    if (auto meta = ai::DecodeAssistantMeta(m.Meta)) {
      out.set_model(meta->Model);
      out.set_took_ms(meta->TookMs);
      out.set_cost_usd(meta->CostUSD);
      out.set_error(meta->Error);
    }
  }
  return out;
}

base::Result<std::shared_ptr<ai::AIRunner>> Service::aiRunner() const {
  if (!opts_.ai) {
    return base::Fail(Refusal(connect::Code::kFailedPrecondition, 412,
                             "this daemon was built without an AI runner, so nothing can answer this request"));
  }
  return opts_.ai;
}

boost::asio::awaitable<base::Status> Service::streamChunks(
    connect::CallContext& call, const char* label,
    std::function<base::Result<ai::ExplainResponse>(const Scope&, const ai::EventFn&)> run,
    connect::ServerStream<v1::ExplainChunk>& stream) {
  // The chunk queue's entries are bounded by kHeldBytes / kChunkOverhead; the capacity only backs
  // that up.
  struct shared {
    base::BoundedQueue<v1::ExplainChunk> chunks{kHeldBytes / kChunkOverhead + 1};
    std::mutex mu;  // guards every field below
    std::condition_variable room;  // the client took a chunk, left, or the call ended
    std::size_t queued_bytes = 0;
    std::uint64_t taken = 0;   // chunks the client has taken so far
    bool reader_gone = false;  // a send failed: later chunks are dropped
    bool stalled = false;      // the client took nothing for the hold time: the run was stopped
    std::optional<base::Result<ai::ExplainResponse>> result;
  };
  auto sh = std::make_shared<shared>();
  Scope scope = detail::callScope(call);
  struct cancelOnExit {
    Scope s;
    ~cancelOnExit() { s->Cancel(); }
  } guard{scope};
  const auto hold = opts_.answer_hold.count() > 0 ? opts_.answer_hold : std::chrono::nanoseconds(kAnswerHold);
  auto wake = scope->DoneSignal()->OnClose([sh] {
    std::lock_guard lock(sh->mu);
    sh->room.notify_all();
  });
  struct forgetWake {
    Scope s;
    base::StopSignal::CallbackId id;
    ~forgetWake() { s->DoneSignal()->RemoveCallback(id); }
  } forget{scope, wake};

  // The run blocks (provider calls, agent processes, the client's pace), so it never runs on this I/O
  // thread: without a thread of its own the call is refused, before any chunk.
  auto runner = base::TrySpawnThread(
      label, base::Context::Background(),
      [self = shared_from_this(), sh, scope, hold, run = std::move(run)](const std::shared_ptr<base::Context>&) {
        // Closed on every way out, so the stream never waits for a run that threw.
        struct closeOnExit {
          shared& sh;
          ~closeOnExit() { sh.chunks.Close(); }
        } closer{*sh};
        // Waits (holding the run back) while the chunk would not fit; a chunk goes
        // alone into an empty queue whatever its size.
        ai::EventFn cb = [sh, scope, hold](const ai::Event& e) {
          v1::ExplainChunk c = chunkOf(e);
          const std::size_t size = c.ByteSizeLong() + kChunkOverhead;
          bool stop_run = false;
          {
            std::unique_lock lock(sh->mu);
            auto deadline = std::chrono::steady_clock::now() + hold;
            std::uint64_t taken = sh->taken;
            while (!sh->reader_gone && !sh->stalled && !scope->Done() && sh->queued_bytes > 0 &&
                   sh->queued_bytes + size > kHeldBytes) {
              if (sh->taken != taken) {
                taken = sh->taken;
                deadline = std::chrono::steady_clock::now() + hold;
              }
              if (sh->room.wait_until(lock, deadline) == std::cv_status::timeout &&
                  sh->taken == taken) {
                sh->stalled = true;
                stop_run = true;
              }
            }
            if (sh->reader_gone || sh->stalled || scope->Done()) {
              lock.unlock();
              if (stop_run) scope->Cancel();
              return;
            }
            sh->queued_bytes += size;
          }
          (void)sh->chunks.TryPush(std::move(c));
        };
        auto r = run(scope, cb);
        std::lock_guard lock(sh->mu);
        sh->result = std::move(r);
      });
  if (!runner) co_return base::Fail(connErr(runner.error()));

  std::optional<base::Error> send_err;
  for (;;) {
    std::optional<v1::ExplainChunk> chunk = co_await sh->chunks.AsyncPop(boost::asio::use_awaitable);
    if (!chunk) break;
    const std::size_t size = chunk->ByteSizeLong() + kChunkOverhead;
    if (!send_err) {
      // After a failed send the run goes on to its end; its later events are dropped.
      if (auto st = co_await stream.Send(*chunk); !st) send_err = st.error();
    }
    std::lock_guard lock(sh->mu);
    sh->queued_bytes -= size;
    ++sh->taken;
    if (send_err) sh->reader_gone = true;
    sh->room.notify_all();
  }
  std::optional<base::Result<ai::ExplainResponse>> result;
  bool stalled = false;
  {
    std::lock_guard lock(sh->mu);
    result = std::move(sh->result);
    stalled = sh->stalled;
  }
  if (stalled) {
    co_return base::Fail(connect::NewError(
        connect::Code::kResourceExhausted,
        fmt::format("the client read nothing of the answer for {}, so the run was stopped", base::FormatDuration(hold))));
  }
  if (!result) co_return base::Fail(connect::NewError(connect::Code::kInternal, "internal error"));
  if (!*result) co_return base::Fail(connErr(result->error()));
  if (send_err) co_return base::Fail(*send_err);
  v1::ExplainChunk done;
  done.set_done(true);
  done.set_model((*result)->Model);
  done.set_took_ms((*result)->TookMs);
  done.set_cost_usd((*result)->CostUSD);
  co_return co_await stream.Send(done);
}

// ---- methods

Service::Reply<v1::AIStatusResponse> Service::AIStatus(connect::CallContext& call, const v1::AIStatusRequest&) {
  std::function<base::Result<v1::AIStatusResponse>(const Scope&)> fn =
      [this](const Scope& ctx) -> base::Result<v1::AIStatusResponse> {
    auto runner = aiRunner();
    if (!runner) return base::Fail(runner.error());
    const ai::AIStatus s = (*runner)->Status(ctx);
    v1::AIStatusResponse out;
    out.set_available(s.Available);
    out.set_version(s.Version);
    out.set_hint(s.Hint);
    out.set_configured(s.Configured);
    out.set_provider(s.Provider);
    out.set_model(s.Model);
    out.set_cli_detected(s.CLIDetected);
    out.set_cli_version(s.CLIVersion);
    return out;
  };
  co_return co_await blocking(call, "AIStatus", std::move(fn));
}

Service::Reply<v1::AIConfigureResponse> Service::AIConfigure(connect::CallContext& call,
                                                             const v1::AIConfigureRequest& r) {
  std::function<base::Result<v1::AIConfigureResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::AIConfigureResponse> {
    auto runner = aiRunner();
    if (!runner) return base::Fail(runner.error());
    auto msg = (*runner)->Configure(ctx, ai::Config{r.provider(), r.api_key(), r.base_url(), r.model()});
    if (!msg) return base::Fail(connErr(msg.error()));
    v1::AIConfigureResponse out;
    out.set_ok(true);
    out.set_message(*msg);
    return out;
  };
  co_return co_await blocking(call, "AIConfigure", std::move(fn));
}

namespace {

// Resolves what an explanation needs, in the order of the method's checks: the context, the runner,
// the diagnosis.
std::function<base::Result<explainPrep>(const Service::Scope&)> explainPrepFn(
    std::function<base::Result<kube::ClusterPtr>()> lookup, std::function<base::Result<std::shared_ptr<ai::AIRunner>>()> runner,
    const v1::ExplainRequest& r, base::Clock& clock) {
  return [lookup = std::move(lookup), runner = std::move(runner), r, &clock](const Service::Scope& ctx)
             -> base::Result<explainPrep> {
    auto c = lookup();
    if (!c) return base::Fail(c.error());
    auto run = runner();
    if (!run) return base::Fail(run.error());
    const v1::TriageItem* item = r.has_item() ? &r.item() : nullptr;
    engine::TriageItem diag_item = triageFromProto(item);
    k8s::BoundContext bound(ctx ? ctx : base::Context::Background());
    engine::Report report =
        runbook::DiagnoseWithUsage(**c, (*c)->LogTailer(bound.get()), checkUsage(*c), diag_item, clock);
    explainPrep out;
    out.reader = ClusterReaderOf(*c);
    out.runner = std::move(*run);
    out.input = ai::ExplainInput(r.ctx(), item != nullptr ? &diag_item : nullptr, report);
    return out;
  };
}

}  // namespace

Service::Reply<v1::ExplainResponse> Service::Explain(connect::CallContext& call, const v1::ExplainRequest& r) {
  auto prepare = explainPrepFn([this, ctx = r.ctx()] { return lookup(ctx); }, [this] { return aiRunner(); }, r, clock_);
  auto prep = co_await blocking(call, "Explain: diagnose", std::move(prepare));
  if (!prep) co_return base::Fail(prep.error());
  std::function<base::Result<v1::ExplainResponse>(const Scope&)> fn =
      [p = std::move(*prep)](const Scope& ctx) -> base::Result<v1::ExplainResponse> {
    auto res = p.runner->Explain(ctx, *p.reader, p.input);
    if (!res) return base::Fail(connErr(res.error()));
    v1::ExplainResponse out;
    out.set_text(res->Text);
    out.set_took_ms(res->TookMs);
    out.set_model(res->Model);
    out.set_cost_usd(res->CostUSD);
    return out;
  };
  co_return co_await blocking(call, "Explain", std::move(fn));
}

boost::asio::awaitable<base::Status> Service::ExplainStream(connect::CallContext& call, const v1::ExplainRequest& r,
                                                            connect::ServerStream<v1::ExplainChunk>& stream) {
  auto prepare = explainPrepFn([this, ctx = r.ctx()] { return lookup(ctx); }, [this] { return aiRunner(); }, r, clock_);
  auto prep = co_await blocking(call, "ExplainStream: diagnose", std::move(prepare));
  if (!prep) co_return base::Fail(prep.error());
  std::function<base::Result<ai::ExplainResponse>(const Scope&, const ai::EventFn&)> run =
      [p = std::move(*prep)](const Scope& ctx, const ai::EventFn& cb) {
        return p.runner->ExplainStream(ctx, *p.reader, p.input, cb);
      };
  co_return co_await streamChunks(call, "ExplainStream", std::move(run), stream);
}

boost::asio::awaitable<base::Status> Service::Chat(connect::CallContext& call, const v1::ChatRequest& r,
                                                   connect::ServerStream<v1::ExplainChunk>& stream) {
  struct chatPrep {
    std::shared_ptr<ai::ClusterReader> reader;
    std::shared_ptr<ai::AIRunner> runner;
  };
  std::function<base::Result<chatPrep>(const Scope&)> prepare = [this, r](const Scope&) -> base::Result<chatPrep> {
    auto c = lookup(r.ctx());
    if (!c) return base::Fail(c.error());
    if (r.chat_id().empty() || r.message().empty()) {
      return base::Fail(Refusal(connect::Code::kInvalidArgument, 400, "chat_id and message required"));
    }
    auto runner = aiRunner();
    if (!runner) return base::Fail(runner.error());
    return chatPrep{ClusterReaderOf(*c), std::move(*runner)};
  };
  auto prep = co_await blocking(call, "Chat: prepare", std::move(prepare));
  if (!prep) co_return base::Fail(prep.error());
  std::function<base::Result<ai::ExplainResponse>(const Scope&, const ai::EventFn&)> run =
      [p = std::move(*prep), chat_id = r.chat_id(), message = r.message()](const Scope& ctx, const ai::EventFn& cb) {
        return p.runner->Chat(ctx, *p.reader, chat_id, message, cb);
      };
  co_return co_await streamChunks(call, "Chat", std::move(run), stream);
}

Service::Reply<v1::ChatResetResponse> Service::ChatReset(connect::CallContext& call, const v1::ChatResetRequest& r) {
  std::function<base::Result<v1::ChatResetResponse>(const Scope&)> fn =
      [this, r](const Scope&) -> base::Result<v1::ChatResetResponse> {
    auto runner = aiRunner();
    if (!runner) return base::Fail(runner.error());
    (*runner)->ChatReset(r.ctx(), r.chat_id());
    return v1::ChatResetResponse();
  };
  co_return co_await blocking(call, "ChatReset", std::move(fn));
}

Service::Reply<v1::ChatListResponse> Service::ChatList(connect::CallContext& call, const v1::ChatListRequest& r) {
  std::function<base::Result<v1::ChatListResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::ChatListResponse> {
    auto runner = aiRunner();
    if (!runner) return base::Fail(runner.error());
    auto list = (*runner)->ChatList(ctx, r.ctx());
    if (!list) return base::Fail(connErr(list.error()));
    v1::ChatListResponse out;
    for (const store::ChatInfo& c : *list) {
      v1::ChatInfo* p = out.add_chats();
      p->set_chat_id(c.ChatID);
      p->set_title(c.Title);
      p->set_updated(c.Updated);
      p->set_messages(c.Messages);
    }
    return out;
  };
  co_return co_await blocking(call, "ChatList", std::move(fn));
}

Service::Reply<v1::ChatHistoryResponse> Service::ChatHistory(connect::CallContext& call,
                                                             const v1::ChatHistoryRequest& r) {
  std::function<base::Result<v1::ChatHistoryResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::ChatHistoryResponse> {
    auto runner = aiRunner();
    if (!runner) return base::Fail(runner.error());
    auto msgs = (*runner)->ChatHistory(ctx, r.ctx(), r.chat_id());
    if (!msgs) return base::Fail(connErr(msgs.error()));
    v1::ChatHistoryResponse out;
    for (const store::ChatMessage& m : *msgs) *out.add_messages() = chatMessageToProto(m);
    return out;
  };
  co_return co_await blocking(call, "ChatHistory", std::move(fn));
}

Service::Reply<v1::ChatDeleteResponse> Service::ChatDelete(connect::CallContext& call, const v1::ChatDeleteRequest& r) {
  std::function<base::Result<v1::ChatDeleteResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::ChatDeleteResponse> {
    auto runner = aiRunner();
    if (!runner) return base::Fail(runner.error());
    if (auto st = (*runner)->ChatDelete(ctx, r.ctx(), r.chat_id()); !st) return base::Fail(connErr(st.error()));
    return v1::ChatDeleteResponse();
  };
  co_return co_await blocking(call, "ChatDelete", std::move(fn));
}

}  // namespace torvane::rpc
