// Interactive shells: the table, one exec stream per shell, the output fan-out and the reaper.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/base/threads.h"
#include "lib/net/sse.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/session/session.h"

namespace torvane::session {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// Runs interactive shells in pods and streams their output to clients as server-sent events. Start
// takes a place under the shell limit, enters a session in the table and gives it a thread that
// runs the exec stream. Input reaches that thread through a blocking pipe and sizes through a
// small queue, while output comes back through a fan-out that ServeStream reads. Closing a shell
// only records a reason, requests a stop and closes its input; the stream thread then publishes
// the end text and closes done last. The reaper closes idle shells and later drops ended ones from
// the table.
const std::vector<std::string> kShellCommand = {"/bin/sh", "-c",
                                                "command -v bash >/dev/null 2>&1 && exec bash || exec sh"};

namespace {

// An ended shell stays in the table this long, so a client that connects late can still fetch its
// last output and end text.
constexpr auto kEndedKeep = std::chrono::seconds(30);
constexpr auto kIdleLimit = std::chrono::minutes(2);
constexpr auto kFrameDeadline = std::chrono::seconds(45);
constexpr auto kStopAllWait = std::chrono::seconds(2);
// Must not be smaller than kPendingChunks: addReader moves the whole backlog into a new queue of
// this size and does not look at whether a push failed.
constexpr std::size_t kReaderQueue = 256;
constexpr std::size_t kPendingBytes = 256 * 1024;
constexpr std::size_t kPendingChunks = 256;
constexpr std::size_t kSizeQueue = 4;

const std::string kStopped = "this shell was stopped";
const std::string kReadOnly =
    "this shell was closed because its cluster was marked read-only — a command already running is a write "
    "nothing else can stop";
const std::string kShuttingDown = "this shell was closed because the daemon is shutting down";
const std::string kClosedByDaemon = "this shell was closed by the daemon";

base::Error notFound() { return apierr::New(404, "exec session not found"); }

// One taken place of a count, given back when this is destroyed.
struct countedPlace {
  // Takes no place itself: the caller must already have got one from takePlace, or the count drops
  // below the shells that really run.
  explicit countedPlace(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) {}
  ~countedPlace() { n_->fetch_sub(1); }
  countedPlace(const countedPlace&) = delete;
  countedPlace& operator=(const countedPlace&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_;
};

// Takes one of `max` places counted by `n`; false when all are taken.
bool takePlace(std::atomic<std::size_t>& n, std::size_t max) {
  // A failed exchange reloads cur, so the limit is tested again against the new count. With max 2
  // and a count of 1, two racing callers both read 1; one moves it to 2, the other then sees 2 and
  // gets false.
  std::size_t cur = n.load();
  do {
    if (cur >= max) return false;
  } while (!n.compare_exchange_weak(cur, cur + 1));
  return true;
}
base::Error ended() { return apierr::New(410, "this shell has ended"); }

using Chunk = std::shared_ptr<const std::string>;
using ChunkQueue = base::BoundedQueue<Chunk>;

// The shell's standard input: a synchronous pipe. A write returns once the stream has read every
// byte of it (or the pipe closed, or its deadline passed); the stream's read sees the end once the
// pipe is closed.
class execPipe final : public k8s::Reader {
 public:
  // The bytes are not copied: data_ is a view of the caller's buffer, so this may return only once
  // that view is empty. For a 3-byte write and a reader that asks for 2 bytes at a time, the first
  // Read leaves 1 byte, the second empties the view and wakes this call.
  base::Status Write(std::string_view bytes, Steady::time_point deadline, std::chrono::nanoseconds wait) {
    // Taken before mu_ and with the same deadline, so time spent queuing behind another writer
    // counts against this write's wait.
    std::unique_lock writer(wmu_, std::defer_lock);
    if (!writer.try_lock_until(deadline)) return stalled(wait);
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail("io: read/write on closed pipe");
    // An empty write has nothing to hand over, and Read takes an empty data_ to mean that no write
    // is in progress. On a closed pipe it has already failed above.
    if (bytes.empty()) return base::Ok();
    data_ = bytes;
    // Reader and writer wait on the same condition variable, hence notify_all here and in Read.
    cv_.notify_all();
    cv_.wait_until(lock, deadline, [&] { return data_.empty() || closed_; });
    // Tested before closed_: if the last byte was read just as the pipe closed or the deadline
    // passed, the write still succeeded.
    if (data_.empty()) return base::Ok();
    // Withdraws the unread rest before returning, because a later Read would otherwise copy from a
    // buffer the caller may have freed.
    data_ = {};
    if (closed_) return base::Fail("io: read/write on closed pipe");
    return stalled(wait);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || closed_; });
    // Reached with no data only when the pipe is closed; 0 is the end of input.
    if (data_.empty()) return 0;
    const size_t k = std::min(n, data_.size());
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    // The writer is woken only when its last byte is taken; after a partial read it has nothing to
    // do yet.
    if (data_.empty()) cv_.notify_all();
    return k;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // Used both when the turn to write never came and when the stream stopped reading partway, which
  // is why the text leaves open how much was sent.
  static base::Status stalled(std::chrono::nanoseconds wait) {
    return base::Fail(apierr::New(
        504, fmt::format("this shell did not take its input within {} — its stream is stalled, so the input was "
                         "not sent (or not all of it)",
                         base::FormatDuration(wait))));
  }

  std::timed_mutex wmu_;  // one write at a time
  std::mutex mu_;         // guards data_ and closed_
  std::condition_variable cv_;
  std::string_view data_;  // the bytes of the write in progress not yet read
  bool closed_ = false;
};

}  // namespace

// The shell's output, fanned out to the attached streams and kept while none is attached.
class execOut final : public k8s::Writer {
 public:
  // Reports success even when a reader's queue is full, so one slow client loses chunks instead of
  // failing the shell's output for the others. The readers share one copy of the bytes.
  base::Status Write(std::string_view bytes) override {
    auto chunk = std::make_shared<const std::string>(bytes);
    std::lock_guard lock(mu_);
    ++writes_;
    if (!readers_.empty()) {
      for (auto& [n, q] : readers_) {
        // The loss is counted per reader, and sendChunk tells that reader about it before its next
        // chunk.
        if (!q.TryPush(chunk)) ++dropped_[n];
      }
    } else {
      // The size must be added before the chunk is moved into the backlog on the next line.
      pendingBytes_ += chunk->size();
      pending_.push_back(std::move(chunk));
      trimPendingLocked();
    }
    return base::Ok();
  }

  // Handing over the backlog and registering the reader happen under one lock, so no chunk can
  // fall between them or arrive out of order. The backlog goes to the first reader alone; one that
  // joins later sees only new output.
  std::pair<int, ChunkQueue> addReader() {
    ChunkQueue q(kReaderQueue);
    std::lock_guard lock(mu_);
    for (auto& c : pending_) q.TryPush(std::move(c));
    pending_.clear();
    pendingBytes_ = 0;
    readers_.emplace(++seq_, q);
    return {seq_, q};
  }
  // Chunks still waiting in this reader's queue are not put back in the backlog. When the last
  // reader leaves, Write starts keeping output again.
  void removeReader(int n) {
    std::lock_guard lock(mu_);
    readers_.erase(n);
    dropped_.erase(n);
  }
  // Reading the count also resets it, so each loss is announced once.
  std::int64_t takeDropped(int n) {
    std::lock_guard lock(mu_);
    auto it = dropped_.find(n);
    if (it == dropped_.end() || it->second == 0) return 0;
    return std::exchange(it->second, 0);
  }
  std::int64_t writeCount() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  void trimPendingLocked() {
    // Drops the oldest chunks first but keeps the newest one whatever its size. A lone 300 KiB
    // chunk stays although the limit is 256 KiB; when a 1 KiB chunk follows, the total of 301 KiB
    // pushes the big one out.
    while (pending_.size() > 1 && (pendingBytes_ > kPendingBytes || pending_.size() > kPendingChunks)) {
      pendingBytes_ -= pending_.front()->size();
      pending_.pop_front();
    }
  }

  mutable std::mutex mu_;  // guards every field below
  int seq_ = 0;
  std::map<int, ChunkQueue> readers_;
  std::map<int, std::int64_t> dropped_;
  std::deque<Chunk> pending_;
  std::size_t pendingBytes_ = 0;
  std::int64_t writes_ = 0;
};

// State of one shell, shared by the table, the stream thread and the ServeStream calls, so it
// outlives its removal from the table while one of them still uses it. The naming fields are set
// in Start before the thread begins and are not written again, so they are read without a lock.
struct ExecManager::execSession final : public k8s::TerminalSizeQueue {
  std::string ID, Context, Namespace, Pod, Container;
  std::stop_source cancel;
  execPipe stdin_;
  base::BoundedQueue<k8s::TerminalSize> sizeCh{kSizeQueue};
  execOut out;
  std::shared_ptr<base::StopSignal> done = base::StopSignal::New();

  std::mutex errMu;  // guards err and cancelReason
  std::string err;
  std::string cancelReason;

  std::mutex actMu;  // guards the idle clock, finishedAt and cancelled
  int attached = 0;
  std::optional<base::SysTime> idleSince;
  std::optional<base::SysTime> finishedAt;
  bool cancelled = false;

  base::Clock* clock = nullptr;

  // The sizes, pulled by the exec stream until the shell ends.
  std::optional<k8s::TerminalSize> Next() override {
    if (done->Closed()) return std::nullopt;
    auto size = sizeCh.Pop();  // nullopt once the queue is closed at the end
    // A size that was popped while the shell was ending is discarded.
    if (!size || done->Closed()) return std::nullopt;
    return size;
  }

  void finish(base::SysTime t) {
    std::lock_guard lock(actMu);
    finishedAt = t;
  }
  // Zero while the shell runs, which keeps the reaper's test against kEndedKeep false.
  std::chrono::nanoseconds finishedFor(base::SysTime now) {
    std::lock_guard lock(actMu);
    return finishedAt ? now - *finishedAt : std::chrono::nanoseconds(0);
  }
  bool finishedAtIsZero() {
    std::lock_guard lock(actMu);
    return !finishedAt;
  }
  void touch() {
    std::lock_guard lock(actMu);
    idleSince.reset();
  }
  void attach() {
    std::lock_guard lock(actMu);
    ++attached;
    idleSince.reset();
  }
  void detach() {
    std::lock_guard lock(actMu);
    // The idle clock starts when the last stream leaves, and the count never goes below zero.
    if (--attached <= 0) {
      attached = 0;
      idleSince = clock->Now();
    }
  }
  // Zero when no idle clock is running, so such a shell never looks idle to the reaper.
  std::chrono::nanoseconds idleFor(base::SysTime now) {
    std::lock_guard lock(actMu);
    return idleSince ? now - *idleSince : std::chrono::nanoseconds(0);
  }
  // True for the first caller only; reapOnce uses it to log a closing once although several passes
  // may select the same shell.
  bool markCancelled() {
    std::lock_guard lock(actMu);
    return !std::exchange(cancelled, true);
  }
  void setCancelReason(const std::string& reason) {
    std::lock_guard lock(errMu);
    // The first reason wins: a shell closed for idleness and then hit by StopAll still reports
    // idleness.
    if (cancelReason.empty()) cancelReason = reason;
  }
  std::string endText() {
    std::lock_guard lock(errMu);
    return err;
  }
  // Closes the shell from the daemon's side.
  void close(const std::string& reason) {
    // The reason must be stored before the stop is requested, because the stream thread may return
    // at once and read it in executorReturned.
    setCancelReason(reason);
    cancel.request_stop();
    // Releases an Input call blocked in the pipe, which would otherwise wait out its deadline.
    stdin_.Close();
  }

  // Returns after the first poll interval without a new write, or once max has passed. If the
  // write count reads 5, then 7, then 7 again, it returns after the second poll.
  void waitForOutputToSettle(std::chrono::nanoseconds poll, std::chrono::nanoseconds max) {
    const auto deadline = Steady::now() + max;
    std::int64_t last = out.writeCount();
    while (Steady::now() < deadline) {
      std::this_thread::sleep_for(poll);
      const std::int64_t now = out.writeCount();
      if (now == last) return;
      last = now;
    }
  }

  // Runs on the stream thread once the stream has returned or thrown. The order matters: the end
  // text and the finish time are set before done closes, because ServeStream reads the text as
  // soon as it sees done closed.
  void executorReturned(const base::Status& st, bool canceled, base::SysTime at, const ExecManagerOptions& opts) {
    {
      std::lock_guard lock(errMu);
      if (canceled) {
        // When the daemon closed the shell, its reason replaces the stream's own error, which
        // would only describe the cancellation.
        if (err.empty()) err = cancelReason.empty() ? kClosedByDaemon : cancelReason;
      } else if (!st) {
        err = apierr::FromK8s(st.error()).Message();
      }
    }
    // After a cancel, output may still be arriving; waiting before done closes lets attached
    // streams send it ahead of the end event.
    if (canceled) waitForOutputToSettle(opts.settle_poll, opts.settle_max);
    finish(at);
    stdin_.Close();
    // Comes after the outcome was decided: canceled was passed in by value, so this request does
    // not turn a normal end into a closed one.
    cancel.request_stop();
    sizeCh.Close();
    done->Close();
  }
};

std::shared_ptr<ExecManager> NewExecManager(ExecManagerOptions opts) {
  // startReaper calls weak_from_this, which works only once a shared_ptr owns the manager, so the
  // reaper is started here and not in the constructor. A failure is not fatal, since Start tries
  // again.
  std::shared_ptr<ExecManager> m(new ExecManager(std::move(opts)));
  (void)m->startReaper();
  return m;
}

// False only when the thread could not be created. A reap_every of zero or less turns periodic
// reaping off and counts as success.
bool ExecManager::startReaper() {
  if (opts_.reap_every.count() <= 0) return true;
  std::unique_lock lock(reaper_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return true;  // another caller starts it
  if (reaper_started_) return true;
  std::weak_ptr<ExecManager> weak = weak_from_this();
  auto reaper = base::TrySpawnThread(
      "exec reaper", base::Context::Background(),
      [weak, stop = reaper_stop_, every = opts_.reap_every](const std::shared_ptr<base::Context>&) {
        // WaitFor gives true once the stop signal is closed, which ends the loop, and false when
        // the interval passed, which starts a pass.
        while (!stop->WaitFor(every)) {
          // Only a weak pointer is held between passes, so the reaper does not keep the manager
          // alive.
          auto self = weak.lock();
          if (!self) return;
          self->reapOnce(self->clock_.Now());
        }
      });
  if (!reaper) return false;
  reaper_ = std::move(*reaper);
  reaper_started_ = true;
  return true;
}

ExecManager::ExecManager(ExecManagerOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()),
      reaper_stop_(base::StopSignal::New()) {}

ExecManager::~ExecManager() {
  // The signal is closed before waiting, so a sleeping reaper wakes at once and does not use up
  // the one second below.
  reaper_stop_->Close();
  std::lock_guard lock(reaper_mu_);
  if (!reaper_.Done() && !reaper_.WaitFor(std::chrono::seconds(1))) {
    base::LogLine("exec: the reaper did not end within 1s of the manager's end");
  }
}

// The returned pointer keeps the session usable after mu_ is released, even if the reaper erases
// the entry meanwhile. Null means the id is unknown.
std::shared_ptr<ExecManager::execSession> ExecManager::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Also answers for an ended shell, as long as the reaper has not yet dropped it.
std::optional<std::string> ExecManager::ClusterOf(std::string_view id) const {
  auto s = get(id);
  if (!s) return std::nullopt;
  return s->Context;
}

base::Result<std::string> ExecManager::Start(std::shared_ptr<Target> target, std::string_view ns, std::string_view pod,
                                             std::string_view container) {
  // A manager whose reaper could not be started (a pids limit) tries again, and reaps here
  // meanwhile, so that shells left behind give their places back.
  if (!startReaper()) (void)reapOnce(clock_.Now());
  if (!takePlace(*running_, opts_.max_shells)) {
    return base::Fail(apierr::New(
        429, fmt::format("too many shells: {} are running, the most this daemon keeps open at once — close one and "
                         "try again",
                         opts_.max_shells)));
  }
  // Given back once its last holder is gone: at once when no stream thread starts, else with the
  // thread's end.
  auto place = std::make_shared<countedPlace>(running_);
  k8s::ExecOptions eo;
  eo.container = std::string(container);
  // With no container named, the pod's first one is used. If the pod is not found the name stays
  // empty, and the executor is asked all the same.
  if (eo.container.empty()) {
    if (auto p = target->PodByName(ns, pod)) {
      auto cs = p->Spec().Containers();
      if (!cs.empty()) eo.container = std::string(cs.front().Name());
    }
  }
  eo.command = kShellCommand;
  eo.stdin = true;
  eo.stdout = true;
  // A terminal has a single output stream that carries both stdout and stderr, so stderr is not
  // requested separately.
  eo.stderr = false;
  eo.tty = true;
  base::Result<std::unique_ptr<k8s::Executor>> exec =
      opts_.executor ? opts_.executor(*target, std::string(ns), std::string(pod), eo)
                     : k8s::NewExecutor(target->Clientset(), std::string(ns), std::string(pod), eo);
  if (!exec) {  // a pod or namespace the client refused to put in a path is the caller's mistake
    const int code = exec.error().Is(k8s::kInvalidRequestTag) ? 400 : 500;
    return base::Fail(apierr::New(code, "exec transport: " + exec.error().Message()));
  }

  auto s = std::make_shared<execSession>();
  s->Context = target->ClusterName();
  s->Namespace = std::string(ns);
  s->Pod = std::string(pod);
  s->Container = eo.container;
  s->clock = &clock_;
  s->idleSince = clock_.Now();  // a shell nobody ever attaches to is reaped like an abandoned one
  {
    // Numbering and entering happen under one lock, and numbers are not reused, so an old id can
    // never reach a newer shell. The entry goes in before the thread starts and is removed again
    // if that fails.
    std::lock_guard lock(mu_);
    s->ID = fmt::format("exec-{}", ++seq_);
    sessions_.emplace(s->ID, s);
  }
  std::shared_ptr<k8s::Executor> executor = std::move(*exec);
  auto stream =
      base::TrySpawnThread("exec stream", base::Context::Background(),
                           [s, executor, clock = &clock_, opts = opts_, place](const std::shared_ptr<base::Context>&) {
                             k8s::StreamOptions so;
                             // Shares ownership of the whole session while pointing at its pipe,
                             // so the pipe cannot disappear while the stream holds it. The plain
                             // pointer to out is valid because the thread's function holds s.
                             so.stdin = std::shared_ptr<k8s::Reader>(s, &s->stdin_);
                             so.stdout = &s->out;
                             so.tty = true;
                             so.sizes = s;
                             // This is the error reported if Stream throws instead of returning.
                             base::Status st = base::Fail("the exec stream did not return");
                             try {
                               st = executor->Stream(k8s::Context{s->cancel.get_token()}, so);
                             } catch (...) {
                               // The session must be finished here too; otherwise attached streams
                               // would wait for done for ever and the reaper would never see an
                               // end time.
                               s->executorReturned(st, s->cancel.stop_requested(), clock->Now(), opts);
                               throw;
                             }
                             s->executorReturned(st, s->cancel.stop_requested(), clock->Now(), opts);
                           });
  if (!stream) {
    // No thread for its stream (a pids limit): the shell is not kept, and its place was given back
    // with the function.
    std::lock_guard lock(mu_);
    sessions_.erase(s->ID);
    return base::Fail(apierr::New(stream.error().Code(), "exec: " + stream.error().Message()));
  }
  return s->ID;
}

base::Status ExecManager::Input(std::string_view id, std::string_view bytes) {
  auto s = get(id);
  if (!s) return base::Fail(notFound());
  if (s->done->Closed()) return base::Fail(ended());
  s->touch();
  // One deadline covers both waiting for an earlier write and having these bytes read. If the
  // shell ends during the wait, the pipe is closed and the write fails.
  return s->stdin_.Write(bytes, Steady::now() + std::chrono::duration_cast<Steady::duration>(opts_.input_wait),
                         opts_.input_wait);
}

base::Status ExecManager::Resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  auto s = get(id);
  if (!s) return base::Fail(notFound());
  if (s->done->Closed()) return base::Fail(ended());
  const k8s::TerminalSize size{cols, rows};
  // Only the latest size matters, so a full queue gives up its oldest entry for it. With 4 sizes
  // queued, the first push fails, one size is popped and the second push succeeds; further tries
  // cover other callers refilling the queue.
  for (std::size_t i = 0; i < kSizeQueue + 1; ++i) {
    if (s->sizeCh.TryPush(size)) return base::Ok();
    (void)s->sizeCh.TryPop();
  }
  return base::Fail(
      apierr::New(503, "the terminal size queue is not draining — the shell's size was not changed"));
}

void ExecManager::Stop(std::string_view id) {
  // Only asks the shell to end and does not wait. An unknown id is ignored, and the entry stays
  // until the reaper drops it.
  if (auto s = get(id)) s->close(kStopped);
}

std::vector<ExecInfo> ExecManager::StopCluster(std::string_view context) {
  std::vector<std::shared_ptr<execSession>> hit;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      // Shells that have already finished are left out, so the result names only those this call
      // closed.
      if (s->Context == context && s->finishedAtIsZero()) hit.push_back(s);
    }
  }
  std::vector<ExecInfo> out;
  for (const auto& s : hit) {
    // Closing happens after mu_ is released, so the table is not held while stop callbacks run.
    s->close(kReadOnly);
    out.push_back({s->ID, s->Context, s->Namespace, s->Pod, s->Container});
  }
  std::sort(out.begin(), out.end(), [](const ExecInfo& a, const ExecInfo& b) {
    return std::tie(a.Namespace, a.Pod, a.ID) < std::tie(b.Namespace, b.Pod, b.ID);
  });
  return out;
}

void ExecManager::StopAll() {
  std::vector<std::shared_ptr<execSession>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  for (const auto& s : all) s->close(kShuttingDown);
  if (all.empty()) return;
  // One deadline for the whole list: ten stuck shells cost 2 seconds together, not 20. They were
  // all told to stop above, so they end side by side.
  const auto deadline = Steady::now() + kStopAllWait;
  int late = 0;
  for (const auto& s : all) {
    if (!s->done->WaitUntil(deadline)) ++late;
  }
  if (late > 0) {
    base::Logf(
        "exec: {} of {} shell(s) had not ended {} after being told to stop — whatever they were still printing is "
        "lost, and the daemon is going down anyway",
        late, all.size(), base::FormatDuration(kStopAllWait));
  }
}

// Returns the ids of the shells closed for idleness, not of the ended ones it drops from the
// table.
std::vector<std::string> ExecManager::reapOnce(base::SysTime now) {
  std::vector<std::shared_ptr<execSession>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto& s = it->second;
      // Strictly more than the limit: a shell that finished at second 100 is still kept at 130 and
      // dropped by a pass at 131.
      if (s->finishedFor(now) > kEndedKeep) {
        it = sessions_.erase(it);
        continue;
      }
      // An idle shell is only closed here. Its entry stays until the stream thread has set the
      // finish time and kEndedKeep has passed, so it may be selected again in between.
      if (s->finishedAtIsZero() && s->idleFor(now) > kIdleLimit) closing.push_back(s);
      ++it;
    }
  }
  const std::string idle = base::FormatDuration(kIdleLimit);
  std::vector<std::string> ids;
  for (const auto& s : closing) {
    if (s->markCancelled()) {
      base::Logf("[{}] exec {}: no reader for {} — closing the shell in {}/{}", s->Context, s->ID, idle, s->Namespace,
                 s->Pod);
    }
    s->close("this shell was closed after " + idle + " with nobody watching it — start a new one");
    ids.push_back(s->ID);
  }
  return ids;
}

namespace {

// One chunk of a stream, preceded by the notice of the chunks this stream lost.
asio::awaitable<bool> sendChunk(net::SseWriter& sse, execOut& out, int reader, const Chunk& c) {
  if (const std::int64_t lost = out.takeDropped(reader); lost > 0) {
    const std::string notice =
        fmt::format("\r\n[torvane: {} chunk(s) of output dropped — this terminal could not keep up]\r\n", lost);
    // Base64 keeps the terminal's raw bytes and line breaks inside one data line; a bare line
    // break would end the field.
    const std::string frame = net::FormatSseEvent("data", base::Base64Encode(notice));
    auto st = co_await sse.SendRaw(frame);
    if (!st) co_return false;
  }
  const std::string frame = net::FormatSseEvent("data", base::Base64Encode(*c));
  auto st = co_await sse.SendRaw(frame);
  co_return st.has_value();
}

}  // namespace

// Serves one client until the shell ends, the client goes or a send fails. The id is taken by
// value because the coroutine may use it after its caller's string is gone.
asio::awaitable<void> ExecManager::ServeStream(net::Request& req, net::ResponseWriter& w, std::string id) {
  using namespace asio::experimental::awaitable_operators;
  // Cancellation is then seen as a state, tested at the end of the loop, instead of as an
  // exception thrown from a co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto s = get(id);
  if (!s) {
    co_await net::Reply(w, 404, "text/plain; charset=utf-8", "exec session not found\n");
    co_return;
  }
  net::SseWriter sse(w, kFrameDeadline);
  if (auto st = co_await sse.Start(); !st) co_return;
  // A line that starts with a colon is a comment in an event stream. Sending it before addReader
  // means a client that is already gone does not take the backlog with it.
  if (auto st = co_await sse.SendRaw(": connected\n\n"); !st) co_return;

  auto [reader, queue] = s->out.addReader();
  s->attach();
  // Undoes addReader and attach on each way out, including the destruction of a suspended
  // coroutine. It is declared after s, so it runs while the session is still held.
  struct Detach {
    execSession& s;
    int reader;
    ~Detach() {
      s.out.removeReader(reader);
      s.detach();
    }
  } detach{*s, reader};

  auto logStalled = [&s] {
    base::Logf("[{}] exec {}: the client stopped reading its output stream (no progress in {}) — dropping the "
               "reader in {}/{}",
               s->Context, s->ID, base::FormatDuration(kFrameDeadline), s->Namespace, s->Pod);
  };

  asio::steady_timer ticker(co_await asio::this_coro::executor);
  const auto period = std::chrono::duration_cast<Steady::duration>(opts_.ping_every);
  auto next_ping = Steady::now() + period;
  while (true) {
    // Must be read before the queue is emptied. Output queued before done closed is then sent
    // ahead of the end event; read afterwards, a chunk arriving between the two steps would be
    // lost.
    const bool finished = s->done->Closed();
    while (auto c = queue.TryPop()) {
      const bool ok = co_await sendChunk(sse, s->out, reader, *c);
      if (!ok) {
        if (!req.ClientGone()) logStalled();
        co_return;
      }
    }
    if (finished) {
      // A shell that ended without an error sends an empty message. The text is coerced because
      // JSON must be valid UTF-8.
      std::string message = "{\"message\":";
      k8s::AppendJsonString(message, base::CoerceUTF8(s->endText()));
      message += "}";
      const std::string frame = net::FormatSseEvent("end", message);
      (void)co_await sse.SendRaw(frame);
      co_return;
    }
    if (Steady::now() >= next_ping) {
      auto st = co_await sse.SendRaw(": ping\n\n");
      if (!st) {
        if (!req.ClientGone()) logStalled();
        co_return;
      }
      next_ping = Steady::now() + period;
      // Sending may have taken a while, so the end and the queue are looked at again before
      // sleeping.
      continue;
    }
    // An absolute time, so frequent output does not keep pushing the next ping back.
    ticker.expires_at(next_ping);
    // The first of the three to complete cancels the others. as_tuple returns their errors as
    // values, so a cancelled wait does not throw.
    co_await (queue.AsyncWaitReady(asio::as_tuple(asio::use_awaitable)) ||
              ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              s->done->AsyncWait(asio::as_tuple(asio::use_awaitable)));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none || req.ClientGone()) co_return;
  }
}

}  // namespace torvane::session
