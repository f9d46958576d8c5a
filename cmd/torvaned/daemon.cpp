#include "cmd/torvaned/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "cmd/torvaned/token.h"
#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/engine/userfiles.h"
#include "src/httpsrv/httpsrv.h"

namespace torvane::torvaned {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStoppingTag = "torvaned.stopping";
constexpr std::int64_t kMiB = 1 << 20;
// The port the login item always starts the daemon on.
constexpr int kDefaultPort = 5171;
// The I/O threads of the HTTP front.
constexpr int kIOThreads = 2;

// What this build cannot do yet, for the flags whose subsystems it lacks.
constexpr std::string_view kNoRegistry = "this build of torvaned does not connect clusters yet";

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
  p->retention_ = store::StartRetention(p->store_, retention_days, p->retention_stop_);
  return p;
}

void Persistence::Close(std::chrono::nanoseconds retention_limit, std::chrono::nanoseconds journal_limit) {
  std::call_once(closed_, [&] {
    retention_stop_->Close();
    retention_->Close(retention_limit);
    auto journal = journal_;
    base::Task drain = base::SpawnThread("journal drain", base::Context::Background(),
                                         [journal](const std::shared_ptr<base::Context>&) { journal->Close(); });
    if (!drain.WaitFor(journal_limit)) {
      base::Logf(
          "store: the journal writer did not drain its queue within {}; exiting without the entries still queued — "
          "the store stays open for the writer until the process ends",
          base::FormatDuration(journal_limit));
      return;
    }
    (void)store_->Close();
  });
}

// ---------------------------------------------------------------------------------------------
// Daemon

Daemon::Daemon(Options opts)
    : opts_(std::move(opts)), root_(base::Context::WithCancel(base::Context::Background())) {}

Daemon::~Daemon() { Teardown(); }

base::Status Daemon::Run() {
  if (auto st = StartLog(); !st) return st;
  if (auto st = ResolveToken(); !st) return st;
  if (auto st = WatchSignals(); !st) return st;
  if (auto st = OpenStore(); !st) return st;
  StartRuntime();
  // [not wired yet] The streaming hub (NewHub) is created here.
  // [not wired yet] The cluster registry is created here: NewRegistry with the process stop signal
  //   (root_->DoneSignal()), then SetWatchScope(opts_.watch_scope) when ValidWatchScope.
  if (auto st = LoadPacks(); !st) return st;
  if (auto st = ParsePrometheus(); !st) return st;
  // [not wired yet] The alert notifier (NewNotifier, 30-minute repeat window) is created here.
  started_ = std::chrono::steady_clock::now();
  // [not wired yet] The hooks are installed here: the registry's OnStart becomes onClusterStart
  //   (SetPacks, SetPrometheus, replayJournal of 2000 rows, the timeline's sink to
  //   persistence_->Journal(), StartTriageLoop every 15 s into onTriage and the webhook), the
  //   registry's change sink becomes the hub (SetDirtier) and the hub gets the registry
  //   (SetRegistry). Then the hub's flush loop (Run) starts with the process stop signal.
  if (auto st = StartInCluster(); !st) return st;
  ConnectWatched();
  // [not wired yet] The port-forward and exec managers (NewForwardManager, NewExecManager).
  if (auto st = LoadRules(); !st) return st;
  // [not wired yet] The AI runner (NewAIRunner over the store), then the RPC service with the hub,
  //   registry, AI runner, store, managers, custom rules, daemonStats, the login item and the
  //   update-channel directory; the hub's Muted lookup becomes the service's LiveMutedAlerts. Then
  //   SetWatched(watch_names_) and ResumeWatched(root_).
  PrepareLoginItem();
  PrepareUpdateChannel();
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

void Daemon::StartRuntime() {
  work_.emplace(io_.get_executor());
  for (int i = 0; i < kIOThreads; ++i) io_threads_.emplace_back([this] { io_.run(); });
}

base::Status Daemon::LoadPacks() {
  if (opts_.packs.empty()) return base::Ok();
  auto reg = pack::Load(opts_.packs);
  if (!reg) return base::Fail(base::Wrapf(reg.error(), "--packs {}: {}", opts_.packs, reg.error().Message()));
  packs_ = std::move(*reg);
  base::Logf("loaded resource packs from {} ({} kinds)", opts_.packs, packs_->Kinds().size());
  return base::Ok();
}

base::Status Daemon::ParsePrometheus() {
  // The reference is parsed by the cluster layer (ParsePrometheusRef) and handed to every cluster;
  // without clusters there is nothing to read it for.
  if (opts_.prometheus.empty()) return base::Ok();
  return base::Fail(base::Errorf("--prometheus {}: {}, so there is no Prometheus to read through",
                                 base::Quote(opts_.prometheus), kNoRegistry));
}

base::Status Daemon::StartInCluster() {
  if (!opts_.in_cluster) return base::Ok();
  opts_.ui = true;
  if (opts_.host == "127.0.0.1") opts_.host = "0.0.0.0";
  // [not wired yet] SetInClusterMode, then Get("in-cluster") of the registry.
  return base::Fail(base::Wrap("in-cluster", base::Error(std::string(kNoRegistry))));
}

void Daemon::ConnectWatched() {
  watch_names_ = SplitWatch(opts_.watch);
  // [not wired yet] Each name is connected with Get of the registry.
  for (const std::string& name : watch_names_) base::Logf("watch {}: {}", name, kNoRegistry);
}

base::Status Daemon::LoadRules() {
  if (opts_.rules.empty()) return base::Ok();
  // [not wired yet] LoadCustomRules of the checks engine.
  return base::Fail(base::Errorf("--rules {}: this build of torvaned has no check engine to run custom rules yet",
                                 opts_.rules));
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
    login_item_ = std::make_unique<loginitem::Manager>(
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

base::Status Daemon::Serve() {
  httpsrv::Options o;
  o.Host = opts_.host;
  o.Port = static_cast<int>(std::clamp<std::int64_t>(opts_.port, -1, 1 << 20));
  o.Token = token_;
  o.UI = ui_;
  o.AllowNullOrigin = Getenv("TORVANE_DESKTOP") == "1";
  o.InCluster = opts_.in_cluster;
  // The check owns what it reads: a probe still running at exit must not reach into a torn-down daemon.
  if (persistence_) {
    o.Ready = [st = persistence_->Store()](const std::shared_ptr<base::Context>& ctx) { return Readiness(st, ctx); };
  }
  // [not wired yet] API and Guard (the RPC service), Reg, Fwd, Exec, MCP, and OnReady (the AI
  //   runner's SetLocalAPI with the port and the token).
  auto port = httpsrv::Serve(io_.get_executor(), root_, std::move(o));
  if (!port) return base::Fail(port.error());
  return base::Ok();
}

base::Status Readiness(const std::shared_ptr<store::Store>& st, const std::shared_ptr<base::Context>& ctx) {
  auto v = st->GetSetting(store::Context::From(ctx), "readyz.probe");
  if (!v) return base::Fail(base::Wrapf(v.error(), "journal store is not answering: {}", v.error().Message()));
  // [not wired yet] The first running cluster whose core caches have not synced:
  //   "cluster %s has not finished its initial LIST".
  return base::Ok();
}

void Daemon::Teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  root_->Cancel();
  work_.reset();
  io_.stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
  if (persistence_) persistence_->Close();
  if (log_to_file_) base::LogToStderr();
  signals_.reset();
}

}  // namespace torvane::torvaned
