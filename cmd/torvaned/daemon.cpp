#include "cmd/torvaned/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "cmd/torvaned/cluster_start.h"
#include "cmd/torvaned/sessions.h"
#include "cmd/torvaned/token.h"
#include "lib/base/goformat.h"
#include "lib/base/heap.h"
#include "lib/base/log.h"
#include "lib/base/pool.h"
#include "lib/base/threads.h"
#include "src/engine/userfiles.h"
#include "src/httpsrv/httpsrv.h"
#include "src/httpsrv/mcp/mcp.h"
#include "src/rpc/adapters.h"

namespace torvane::torvaned {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStoppingTag = "torvaned.stopping";
constexpr std::int64_t kMiB = 1 << 20;
// The port the login item always starts the daemon on.
constexpr int kDefaultPort = 5171;
// The I/O threads of the HTTP front.
constexpr int kIOThreads = 2;
// The bounds of the orderly end on the RPC Shutdown path.
constexpr auto kShutdownRetentionLimit = std::chrono::seconds(5);
// While the daemon serves, how often the main thread starts again the retention loop whose thread
// was refused. Well within base::ThreadStartLog::kQuiet, so that a limit that keeps refusing it stays
// one episode of the refusals' log rather than one per try.
constexpr auto kRetryPace = std::chrono::seconds(10);

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void PrintStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The names of the --watch flag: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> SplitWatch(std::string_view watch) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = watch.find(',');
    const std::string_view piece = engine::TrimSpace(watch.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    watch.remove_prefix(comma + 1);
  }
  return out;
}

// The running executable's absolute path; empty when it cannot be told.
std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

}  // namespace

base::Error ErrStopping() { return base::Error("stopping").WithTag(std::string(kStoppingTag)); }

bool IsStopping(const base::Error& e) { return e.Is(kStoppingTag); }

base::Status CheckDB(std::string_view db) {
  if (db == ":memory:" || db == "sqlite::memory:" || db == "sqlite:") {
    return base::Fail(base::Errorf(
        "--db {} names an in-memory SQLite database, which would give each of the store's connections a database "
        "of its own, so most calls would fail with \"no such table\" — leave --db empty for the in-memory store",
        base::Quote(db)));
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------
// Persistence

base::Result<std::unique_ptr<Persistence>> Persistence::Open(std::string_view db, int retention_days,
                                                              const std::shared_ptr<base::StopSignal>& stop) {
  if (auto st = CheckDB(db); !st) return base::Fail(st.error());
  auto opened = store::Open(db);
  if (!opened) {
    // The SQL back ends name themselves already ("store: migrate: ..."); one prefix is enough.
    const base::Error& err = opened.error();
    return base::Fail(err.Message().starts_with("store: ") ? err : base::Wrap("store", err));
  }
  return Start(std::move(*opened), retention_days, stop);
}

std::unique_ptr<Persistence> Persistence::Start(std::shared_ptr<store::Store> st, int retention_days,
                                                const std::shared_ptr<base::StopSignal>& stop) {
  std::unique_ptr<Persistence> p(new Persistence());
  p->store_ = std::move(st);
  p->journal_ = store::NewTimelineWriter(p->store_);
  p->retention_stop_ = stop ? base::StopSignal::Child(stop) : base::StopSignal::New();
  if (stop) {
    p->stop_ = stop;
    p->stop_note_ = stop->OnClose([at = p->stopped_at_] {
      at->store(std::chrono::steady_clock::now().time_since_epoch().count());
    });
  }
  p->retention_ = store::StartRetention(p->store_, retention_days, p->retention_stop_);
  return p;
}

Persistence::~Persistence() {
  Close();
  if (stop_) stop_->RemoveCallback(stop_note_);
}

void Persistence::RetryRetention() { (void)retention_->Start(); }

void Persistence::Close(std::chrono::nanoseconds retention_limit, std::chrono::nanoseconds journal_limit) {
  std::call_once(closed_, [&] {
    using Steady = std::chrono::steady_clock;
    const std::int64_t stopped = stopped_at_->load();
    const auto start = stopped != 0 ? Steady::time_point(Steady::duration(stopped)) : Steady::now();
    // Cuts a retention pass under way: its statement ends within sql::kCancelLimit, and with it a
    // SQLite prune's hold on the write lock that the journal's batches need.
    retention_stop_->Close();
    // The journal drains while a retention pass under way ends: shut-down takes the longer of the
    // two, not their sum. The writer gives up what it has not written by the end of its time, on
    // its own, and says why; the wait below bounds only a store that outlasts its calls' limits.
    const bool bounded = journal_limit > std::chrono::nanoseconds::zero();
    const auto left = journal_limit - (Steady::now() - start);
    const auto drain_limit = std::max<std::chrono::nanoseconds>(left - kDrainGrace, kDrainFloor);
    const auto drain_end = Steady::now() + drain_limit + kDrainGrace;
    auto journal = journal_;
    auto close_journal = [journal, bounded, drain_limit] {
      if (bounded) {
        journal->Close(drain_limit);
      } else {
        journal->Close();
      }
    };
    auto drain = base::TrySpawnThread("journal drain", base::Context::Background(),
                                      [close_journal](const std::shared_ptr<base::Context>&) { close_journal(); });
    // No thread for it: the journal drains here, within the same limit, before the wait for the
    // pass, which gets what is left of its own limit: still the longer of the two, not their sum.
    if (!drain) close_journal();
    retention_->Close(std::max<std::chrono::nanoseconds>(retention_limit - (Steady::now() - start), {}));
    if (drain) {
      if (!bounded) {
        drain->Wait();
      } else if (!drain->WaitFor(std::max<std::chrono::nanoseconds>(drain_end - Steady::now(), {}))) {
        base::Logf(
            "store: the journal writer did not drain its queue within {}, as a call to the store outlasted its "
            "limit; exiting without the entries still queued — the store stays open for the writer until the "
            "process ends",
            base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(drain_limit + kDrainGrace)));
        return;
      }
    }
    (void)store_->Close();
  });
}

// ---------------------------------------------------------------------------------------------
// RetriedStart

RetriedStart::RetriedStart(std::string what, Starter start, std::chrono::nanoseconds limit, const base::Clock& clock)
    : what_(std::move(what)), start_(std::move(start)), limit_(limit), clock_(clock) {}

base::Status RetriedStart::Try() {
  const base::SteadyTime now = clock_.SteadyNow();
  base::SteadyTime first;
  {
    std::lock_guard lock(mu_);
    if (started_) return base::Ok();
    if (!first_) first_ = now;
    first = *first_;
  }
  // Without the lock: a refusal is logged on the way (base::ThreadStarts).
  base::Result<base::Task> task = start_();
  std::string line;
  base::Status out = base::Ok();
  {
    std::lock_guard lock(mu_);
    if (task) {
      if (refused_) {
        line = fmt::format("{} started, {} after its first start was refused", what_,
                           base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(now - first)));
      }
      task_ = std::move(*task);
      started_ = true;
      refused_.reset();
    } else {
      if (!refused_) {
        line = fmt::format(
            "{} not started ({}); trying again every {} for up to {}, and /readyz answers 503 until it runs", what_,
            task.error().Message(), base::FormatDuration(kPace), base::FormatDuration(limit_));
      }
      refused_ = base::Wrap(what_, task.error());
      if (now - first >= limit_) out = base::Fail(*refused_);
    }
  }
  if (!line.empty()) base::LogLine(line);
  return out;
}

bool RetriedStart::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

base::Status RetriedStart::Pending() const {
  std::lock_guard lock(mu_);
  if (refused_) return base::Fail(*refused_);
  return base::Ok();
}

bool RetriedStart::WaitUntil(base::SteadyTime deadline) const {
  base::Task task;
  {
    std::lock_guard lock(mu_);
    task = task_;
  }
  return task.Done() || (task.DoneSignal() && task.DoneSignal()->WaitUntil(deadline));
}

// ---------------------------------------------------------------------------------------------
// Daemon

Daemon::Daemon(Options opts, const base::Clock& clock)
    : opts_(std::move(opts)),
      clock_(clock),
      root_(base::Context::WithCancel(base::Context::Background())),
      wake_(base::StopSignal::Child(root_->DoneSignal())) {}

Daemon::~Daemon() {
  Teardown();
  // I/O threads that a call still held when the teardown gave up on them run on io_, which goes
  // with this object.
  for (auto& t : io_threads_) t.join();
}

base::Status Daemon::Run() {
  if (auto st = StartLog(); !st) return st;
  if (auto st = ResolveToken(); !st) return st;
  if (auto st = WatchSignals(); !st) return st;
  if (auto st = OpenStore(); !st) return st;
  if (auto st = StartRuntime(); !st) return st;
  CreateHub();
  CreateRegistry();
  if (auto st = LoadPacks(); !st) return st;
  if (auto st = ParsePrometheus(); !st) return st;
  notifier_ = notify::NewNotifier(notify::kDefaultWindow);
  started_ = std::chrono::steady_clock::now();
  InstallHooks();
  if (auto st = StartHub(); !st) return st;
  if (auto st = StartInCluster(); !st) return st;
  ConnectWatched();
  CreateSessions();
  if (auto st = LoadRules(); !st) return st;
  CreateAI();
  PrepareLoginItem();
  PrepareUpdateChannel();
  CreateService();
  RestoreWatched();
  ChooseUI();
  return Serve();
}

base::Status Daemon::StartLog() {
  if (opts_.log.empty()) return base::Ok();
  std::int64_t cap = 0;
  if (__builtin_mul_overflow(opts_.log_max_mb, kMiB, &cap)) cap = std::numeric_limits<std::int64_t>::max();
  if (auto st = base::LogToFile(opts_.log, cap); !st) return base::Fail(base::Wrap("--log", st.error()));
  log_to_file_ = true;
  base::Logf("torvaned {} — logging to {}, capped at {} MiB per generation (2 kept)", kDaemonVersion, opts_.log,
             opts_.log_max_mb);
  return base::Ok();
}

base::Status Daemon::ResolveToken() {
  token_ = torvaned::ResolveToken(opts_.token);
  if (token_.empty() && !opts_.token_file.empty()) {
    auto t = TokenFromFile(opts_.token_file);
    if (!t) return base::Fail(base::Wrap("--token-file", t.error()));
    token_ = std::move(*t);
  }
  if (token_ == kPlaceholderToken) {
    const std::string advice = PlaceholderAdvice(token_);
    std::fwrite(advice.data(), 1, advice.size(), stderr);
    return base::Fail(ErrStopping());
  }
  if (token_.empty()) {
    auto t = NewToken();
    if (!t) return base::Fail(t.error());
    token_ = std::move(*t);
    PrintStdout(fmt::format("TORVANED_TOKEN {}\n", token_));
  }
  return base::Ok();
}

base::Status Daemon::WatchSignals() {
  auto w = SignalWatcher::Start(root_);
  if (!w) return base::Fail(w.error());
  signals_ = std::move(*w);
  return base::Ok();
}

base::Status Daemon::OpenStore() {
  const int days = static_cast<int>(std::clamp<std::int64_t>(opts_.retention_days, -1, 1'000'000));
  auto p = Persistence::Open(opts_.db, days, root_->DoneSignal());
  if (!p) return base::Fail(p.error());
  persistence_ = std::move(*p);
  return base::Ok();
}

base::Status Daemon::StartRuntime() {
  work_.emplace(io_.get_executor());
  // Threads that cannot be started (a pids limit) are left out: the front runs on those that can.
  std::optional<base::Error> refused;
  for (int i = 0; i < kIOThreads; ++i) {
    ++*io_running_;
    auto t = base::StartThread("I/O", [this, running = io_running_, ended = io_ended_] {
      io_.run();
      if (--*running == 0) ended->Close();
    });
    if (!t) {
      --*io_running_;
      refused = t.error();
      continue;
    }
    io_threads_.push_back(std::move(*t));
  }
  if (io_threads_.empty()) return base::Fail(base::Wrap("the HTTP front's I/O threads", *refused));
  return base::Ok();
}

base::Status Daemon::LoadPacks() {
  if (opts_.packs.empty()) return base::Ok();
  auto reg = pack::Load(opts_.packs);
  if (!reg) return base::Fail(base::Wrapf(reg.error(), "--packs {}: {}", opts_.packs, reg.error().Message()));
  packs_ = std::move(*reg);
  base::Logf("loaded resource packs from {} ({} kinds)", opts_.packs, packs_->Kinds().size());
  return base::Ok();
}

void Daemon::CreateHub() { hub_ = rpc::NewHub(); }

void Daemon::CreateRegistry() {
  reg_ = std::make_shared<kube::Registry>(root_->DoneSignal());
  reg_->SetWatchScope(opts_.watch_scope);
}

base::Status Daemon::ParsePrometheus() {
  auto ref = promql::ParsePrometheusRef(opts_.prometheus);
  if (!ref) return base::Fail(ref.error());
  prometheus_ = std::move(*ref);
  if (prometheus_.IsSet()) {
    base::Logf("prometheus source: {}/{}:{}", prometheus_.Namespace, prometheus_.Service, prometheus_.Port);
  }
  return base::Ok();
}

void Daemon::InstallHooks() {
  ClusterStartDeps deps{packs_, persistence_->Store(), &persistence_->Journal()};
  deps.notifier = notifier_;
  deps.prometheus = prometheus_;
  if (!opts_.webhook.empty()) {
    // Posting threads the queue could not start are tried again on the front's I/O threads, which
    // run however many starts are refused, whether or not another alert comes.
    notify::WebhookQueueOptions wo;
    wo.retry = io_.get_executor();
    webhook_ = notify::NewWebhookQueue(opts_.webhook, wo);
  }
  deps.on_alerts = alertSink([hub = std::weak_ptr<rpc::Hub>(hub_)](const v1::Alert& a) {
    if (auto h = hub.lock()) h->PushAlert(a);
  }, webhook_);
  reg_->OnStart = onClusterStart(std::move(deps));
  reg_->SetDirtier(hub_);
  // The hub reads the registry weakly: the registry holds the hub as its change sink.
  hub_->SetRegistry(rpc::NewRegistrySource(reg_));
}

base::Status Daemon::StartHub() {
  // Every Events stream ends as soon as the stop signal closes, not when the loop next looks: a flush
  // under way (a list of 20,000 rows after a metrics cycle takes most of a second) would otherwise
  // hold the front's drain, and with it the end of the process.
  root_->DoneSignal()->OnClose([hub = std::weak_ptr<rpc::Hub>(hub_)] {
    if (auto h = hub.lock()) h->Close();
  });
  // Without its thread (a pids limit) start-up goes on, and Serve tries again; the tries hold the
  // hub weakly, so that the teardown still frees it first.
  hub_loop_ = std::make_shared<RetriedStart>(
      "the hub's flush loop",
      [hub = std::weak_ptr<rpc::Hub>(hub_), stop = root_->DoneSignal()]() -> base::Result<base::Task> {
        auto h = hub.lock();
        if (!h) return base::Task();  // torn down: nothing left to run
        return base::TrySpawnThread("hub flush loop", base::Context::Background(),
                                    [h, stop](const std::shared_ptr<base::Context>&) { h->Run(stop); });
      },
      RetriedStart::kLimit, clock_);
  if (auto st = hub_loop_->Try(); !st) return st;
  // Churn in a cluster (objects created and deleted, lists rebuilt) frees as much as it allocates,
  // but the allocator keeps the freed pages: every 30 s, once more than 32 MiB lie free, they go back
  // (less often while the work that recurs, such as the metrics cycles, takes them back each time),
  // and within seconds of a large release that the hub, the front or a metrics store notes. Without
  // a thread for it the daemon runs on, keeping what it frees.
  auto trimmer = base::TrySpawnThread("heap trimmer", base::Context::Background(),
                                      [stop = root_->DoneSignal()](const std::shared_ptr<base::Context>&) {
                                        base::RunHeapTrimmer(stop, std::chrono::seconds(30), std::size_t{32} << 20);
                                      });
  if (trimmer) heap_trimmer_ = std::move(*trimmer);
  return base::Ok();
}

base::Status Daemon::StartInCluster() {
  if (!opts_.in_cluster) return base::Ok();
  kube::SetInClusterMode();
  opts_.ui = true;
  if (opts_.host == "127.0.0.1") opts_.host = "0.0.0.0";
  if (auto c = reg_->Get("in-cluster"); !c) return base::Fail(base::Wrap("in-cluster", c.error()));
  return base::Ok();
}

void Daemon::CreateSessions() {
  fwd_ = session::NewForwardManager();
  exec_ = session::NewExecManager();
}

void Daemon::ConnectWatched() {
  watch_names_ = SplitWatch(opts_.watch);
  for (const std::string& name : watch_names_) {
    if (auto c = reg_->Get(name); !c) base::Logf("watch {}: {}", name, c.error().Message());
  }
}

base::Status Daemon::LoadRules() {
  if (opts_.rules.empty()) return base::Ok();
  auto rules = checks::LoadCustomRules(opts_.rules);
  if (!rules) return base::Fail(base::Wrapf(rules.error(), "--rules {}: {}", opts_.rules, rules.error().Message()));
  rules_ = std::move(*rules);
  base::Logf("loaded {} custom check rule(s) from {}", rules_.size(), opts_.rules);
  return base::Ok();
}

void Daemon::CreateAI() {
  // The key that seals a stored API key lives in ~/.torvane (from HOME).
  ai_ = ai::NewAIRunner(persistence_->Store());
}

void Daemon::PrepareLoginItem() {
  const std::string exe = ExecutablePath();
  const std::string home = Getenv("HOME");
  std::string tmp = Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  if (opts_.in_cluster) {
    login_item_unsupported_ = "this daemon runs in-cluster";
  } else if (opts_.db.empty()) {
    login_item_unsupported_ = "start at login needs a persistent store (--db)";
  } else if (exe.empty() || home.empty()) {
    login_item_unsupported_ = "could not resolve the daemon's own paths";
  } else if (exe.starts_with(tmp)) {
    login_item_unsupported_ =
        "this daemon is running from a temporary build, so a login item would point at an executable that is "
        "already gone — install torvaned and start it from there";
  } else {
    // The running system decides the login item's kind and default log file: a Linux machine gets
    // the systemd user unit, not a launch agent.
    const std::string os = loginitem::RunningOS();
    login_item_ = std::make_shared<loginitem::Manager>(
        loginitem::Config{exe, opts_.db, loginitem::DefaultTokenFile(home), loginitem::DefaultLogPath(home, os),
                          kDefaultPort},
        home, os);
  }
}

void Daemon::PrepareUpdateChannel() {
  const std::string home = Getenv("HOME");
  if (!opts_.in_cluster && !home.empty()) update_channel_dir_ = (std::filesystem::path(home) / ".torvane").string();
}

void Daemon::ChooseUI() {
  if (!opts_.ui) return;
  auto bundle = httpsrv::EmbeddedUI();
  if (bundle->contains(".placeholder")) {
    base::LogLine(
        "web UI requested, but this torvaned embeds no UI bundle (webdist/ holds only its placeholder) — put the "
        "built UI into webdist/ and rebuild torvaned to serve it");
    return;
  }
  ui_ = std::move(bundle);
}

void Daemon::CreateService() {
  rpc::ServiceOptions so;
  so.hub = hub_;
  so.reg = reg_;
  so.ai = ai_;
  so.store = persistence_->Store();
  so.stats = [reg = std::weak_ptr<kube::Registry>(reg_), hub = std::weak_ptr<rpc::Hub>(hub_), started = started_,
              persistent = !opts_.db.empty(), days = opts_.retention_days,
              stores = std::weak_ptr<Persistence>(persistence_)] {
    const auto p = stores.lock();
    return daemonStats(reg.lock(), hub.lock(), started, persistent, days, p ? &p->Journal() : nullptr);
  };
  // Shutdown ends the process with status 1 (so that the login item starts the daemon again), but
  // only after the journal's queue is written and the store closed, each within a bound. The hook
  // runs on Shutdown's timer thread, or on an I/O thread when that thread was refused: it only hands
  // the exit to the main thread (see Serve) and returns.
  so.exit = [asked = exit_asked_, wake = wake_](int status) {
    int none = kNoExit;
    asked->compare_exchange_strong(none, status);
    wake->Close();
  };
  so.fwd = ServiceTunnels(fwd_);
  so.shells = ServiceShells(exec_);
  so.custom_rules = rules_;
  so.login_item = login_item_;
  so.login_item_unsupported = login_item_unsupported_;
  so.update_channel_dir = update_channel_dir_;
  service_ = rpc::NewService(std::move(so));
  hub_->SetMuted([svc = std::weak_ptr<rpc::Service>(service_)](std::string_view ctx) {
    auto s = svc.lock();
    return s ? s->LiveMutedAlerts(ctx) : rpc::MutedMap();
  });
}

void Daemon::RestoreWatched() {
  service_->SetWatched(watch_names_);
  service_->ResumeWatched(root_);
}

namespace {

// The service's read-only guard as the HTTP front sees it.
class serviceGuard final : public httpsrv::WriteGuard {
 public:
  explicit serviceGuard(std::shared_ptr<rpc::Service> s) : s_(std::move(s)) {}
  base::Status GuardWrite(const std::shared_ptr<base::Context>& ctx, std::string_view context_name) override {
    return s_->GuardWrite(ctx, context_name);
  }

 private:
  std::shared_ptr<rpc::Service> s_;
};

// The clusters the MCP tools read: connected on first use.
mcp::ClusterSource mcpClusters(std::weak_ptr<kube::Registry> weak) {
  return [weak](std::string_view ctx) -> base::Result<std::shared_ptr<ai::ClusterReader>> {
    auto reg = weak.lock();
    if (!reg) return base::Fail(base::Error("the cluster registry has shut down"));
    auto c = reg->Get(std::string(ctx));
    if (!c) return base::Fail(c.error());
    return rpc::ClusterReaderOf(std::move(*c));
  };
}

// The threads of the process.
std::int64_t threadCount() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::int64_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return std::max<std::int64_t>(n, 1);
}

}  // namespace

base::Status Daemon::Serve() {
  httpsrv::Options o;
  o.Host = opts_.host;
  o.Port = static_cast<int>(std::clamp<std::int64_t>(opts_.port, -1, 1 << 20));
  o.Token = token_;
  o.UI = ui_;
  o.AllowNullOrigin = Getenv("TORVANE_DESKTOP") == "1";
  o.InCluster = opts_.in_cluster;
  o.API = service_;
  o.Guard = std::make_shared<serviceGuard>(service_);
  o.MCP = mcp::handleMCP(mcpClusters(reg_));
  o.Reg = LogSource(reg_);
  o.Fwd = FrontForwards(fwd_, reg_);
  o.Exec = FrontShells(exec_, reg_);
  o.OnReady = [ai = ai_, token = token_, port = port_](int p) {
    port->store(p);
    ai->SetLocalAPI(p, token);
  };
  // The check owns what it reads: a probe still running at exit must not reach into a torn-down daemon.
  // Without the hub's flush loop no stream moves, so the daemon is not ready while its start is refused.
  o.Ready = [st = persistence_->Store(), reg = reg_, hub_loop = hub_loop_](const std::shared_ptr<base::Context>& ctx) {
    if (auto pending = hub_loop->Pending(); !pending) return pending;
    return Readiness(st, reg, ctx);
  };
  o.Listen = listener_;
  auto front = httpsrv::Start(io_.get_executor(), std::move(o));
  if (!front) return base::Fail(front.error());
  // The main thread is there however many threads are refused, and it is no I/O thread: while the
  // front serves it starts again the hub's flush loop, the shared timer thread and the retention loop
  // when their threads were refused, and it runs the exit that Shutdown hands it, whose close of the
  // listener waits for the I/O threads (and would wait out its limit on the only one). The timer
  // thread is the one the others' tries wait on (the clusters' loops, the pools' and the API
  // client's threads): nothing else would ask for it once the clusters' loops are waiting on it.
  using Steady = std::chrono::steady_clock;
  auto retention_due = Steady::now() + kRetryPace;
  // The wait ends early when the daemon ends, or when a use of the timer thread found it missing.
  auto nudge = std::make_shared<base::Semaphore>(0);
  struct Nudged {
    std::shared_ptr<base::StopSignal> wake;
    base::StopSignal::CallbackId id;
    ~Nudged() {
      base::OnTimerThreadMissing(nullptr);
      wake->RemoveCallback(id);
    }
  } nudged{wake_, wake_->OnClose([nudge] { nudge->Release(); })};
  base::OnTimerThreadMissing([nudge] { nudge->Release(); });
  for (;;) {
    const bool timers = base::TryTimerThreadAgain();
    const auto wait = hub_loop_->Started() && timers
                          ? std::max<Steady::duration>(retention_due - Steady::now(), {})
                          : Steady::duration(RetriedStart::kPace);
    (void)nudge->AcquireFor(wait);
    if (wake_->Closed()) break;
    if (auto st = hub_loop_->Try(); !st) {
      // Gives up: the Events streams end with the root context, so the drain does not wait for them.
      root_->Cancel();
      (*front)->Drain();
      return st;
    }
    if (Steady::now() >= retention_due) {
      persistence_->RetryRetention();
      retention_due = Steady::now() + kRetryPace;
    }
  }
  if (const int status = exit_asked_->load(); status != kNoExit) {
    ShutdownExit(listener_, persistence_, kShutdownRetentionLimit, Persistence::kJournalLimit, [](int status) {
      std::fflush(nullptr);
      std::_Exit(status);
    })(status);
  }
  (*front)->Drain();
  return base::Ok();
}

std::function<void(int)> ShutdownExit(std::shared_ptr<httpsrv::Listener> listener,
                                      std::shared_ptr<Persistence> persistence, std::chrono::nanoseconds retention_limit,
                                      std::chrono::nanoseconds journal_limit, std::function<void(int)> exit) {
  return [=](int status) {
    listener->Close();
    persistence->Close(retention_limit, journal_limit);
    exit(status);
  };
}

base::Status Readiness(const std::shared_ptr<store::Store>& st, const std::shared_ptr<kube::Registry>& reg,
                       const std::shared_ptr<base::Context>& ctx) {
  // The store's call ends sql::kCancelLimit before the check does: a store that does not answer
  // then fails the check with its own error, in time, instead of as a check that did not answer.
  store::Context sctx = store::Context::From(ctx);
  if (sctx.HasDeadline()) sctx = sctx.WithDeadline(sctx.Deadline() - sql::kCancelLimit);
  auto v = st->GetSetting(sctx, "readyz.probe");
  if (!v) {
    return base::Fail(base::Wrapf(v.error(), "journal store is not answering: {}", v.error().Message())
                          .WithTag(std::string(kStoreNotAnsweringTag)));
  }
  if (!reg) return base::Ok();
  for (const kube::ClusterPtr& c : reg->Running()) {
    if (!c->WatchStats().Synced) return base::Fail(base::Errorf("cluster {} has not finished its initial LIST", c->Name));
  }
  return base::Ok();
}

boost::json::object daemonStats(const std::shared_ptr<kube::Registry>& reg, const std::shared_ptr<rpc::Hub>& hub,
                                std::chrono::steady_clock::time_point started, bool persistent,
                                std::int64_t retention_days, const store::TimelineWriter* journal) {
  boost::json::object clusters;
  if (reg) {
    for (const kube::ClusterPtr& c : reg->Running()) {
      const kube::WatchStatsInfo w = c->WatchStats();
      clusters[c->Name] = {{"coreKinds", w.CoreInformers}, {"genericKinds", w.GenericWatches}, {"synced", w.Synced}};
    }
  }
  boost::json::object out{
      {"version", kDaemonVersion},
      {"goroutines", threadCount()},
      {"heapMB", static_cast<double>(base::ReadHeap().in_use) / static_cast<double>(kMiB)},
      {"uptimeSec", std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()},
      {"clusters", std::move(clusters)},
      {"store", persistent},
      {"retention", retention_days},
  };
  if (hub) {
    const rpc::Hub::Memory held = hub->Held();
    out["hub"] = {{"keptBytes", held.kept}, {"readerBytes", held.readers}};
  }
  if (journal != nullptr) out["journal"] = {{"dropped", journal->Dropped()}};
  return out;
}

void Daemon::Teardown(Release release) {
  if (torn_down_) return;
  torn_down_ = true;
  const bool keep = release == Release::kKeep;
  // Closes the process stop signal: the hub's loop, whose end also ends every Events stream (a call
  // still waiting once the I/O threads stop would hold the hub and the service for good), the
  // retention loop, every cluster.
  root_->Cancel();
  using Steady = std::chrono::steady_clock;
  auto left = [](Steady::time_point end) { return std::max<Steady::duration>(end - Steady::now(), {}); };
  // What the end goes on without: threads that calls still hold past their limit.
  std::vector<std::string> held;
  const auto threads_end = Steady::now() + kThreadsStopLimit;
  if (hub_loop_ && !hub_loop_->WaitUntil(threads_end)) held.emplace_back("the hub's flush loop");
  if (!heap_trimmer_.WaitFor(left(threads_end))) held.emplace_back("the heap trimmer");
  work_.reset();
  io_.stop();
  if (io_threads_.empty() || io_ended_->WaitUntil(threads_end)) {
    for (auto& t : io_threads_) t.join();
    io_threads_.clear();
  } else {
    held.push_back(fmt::format("{} of the front's I/O threads", io_running_->load()));
  }
  // The service and the hub go before the registry, whose end disconnects every cluster (the hub's
  // mute lookup holds the service weakly). Kept, they stay as they are: every task of theirs has
  // ended with the root context, and the clusters' stop signals closed with it.
  std::vector<kube::ClusterPtr> clusters;
  if (reg_) clusters = reg_->Running();
  if (!keep) {
    service_.reset();
    fwd_.reset();
    exec_.reset();
    reg_.reset();
    hub_.reset();
  }
  // Their watches end within moments.
  const auto clusters_end = Steady::now() + kClusterStopLimit;
  int stopping = 0;
  for (const kube::ClusterPtr& c : clusters) stopping += c->WaitStopped(left(clusters_end)) ? 0 : 1;
  if (stopping > 0) held.push_back(fmt::format("the tasks of {} cluster{}", stopping, stopping == 1 ? "" : "s"));
  if (!held.empty()) {
    std::string what;
    for (std::size_t i = 0; i < held.size(); ++i) {
      what += i == 0 ? "" : i + 1 == held.size() ? " and " : ", ";
      what += held[i];
    }
    base::Logf("shutdown: going on without {}, which did not end in time (calls that have not ended hold them); the "
               "journal is written and the process ends without them",
               what);
  }
  if (keep) kept_clusters_ = std::move(clusters);
  clusters.clear();
  // No triage loop runs any more: the posts under way end within their 10 s limit.
  if (webhook_) webhook_->Close();
  // The signal path drains the journal within the same bound from the signal as the retention pass,
  // and, when the teardown above has used that up, still for kDrainFloor.
  if (persistence_) persistence_->Close(Persistence::kSignalLimit, Persistence::kSignalLimit);
  if (log_to_file_) base::LogToStderr();
  signals_.reset();
}

}  // namespace torvane::torvaned
