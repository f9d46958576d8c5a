// The daemon process: start-up in its fixed order, serving, and the teardown in the reverse order.
//
// `Daemon` has one method per start-up step; `Run` calls them in order and stops at the first that
// fails, after which the teardown of whatever was set up runs (`Teardown`, also run by the
// destructor).
//
// Thread safety: a Daemon is driven from one thread (the process's main thread); `Port` and
// `Persistence::Close` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "cmd/torvaned/daemon_flags.h"
#include "cmd/torvaned/signals.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/base/threads.h"
#include "lib/net/static_files.h"
#include "src/ai/runner.h"
#include "src/engine/checks/checks.h"
#include "src/engine/notify/notify.h"
#include "src/engine/pack/pack.h"
#include "src/httpsrv/httpsrv.h"
#include "src/kube/promql/promql.h"
#include "src/kube/registry.h"
#include "src/kube/session/session.h"
#include "src/loginitem/loginitem.h"
#include "src/rpc/hub.h"
#include "src/rpc/service.h"
#include "src/store/store.h"
#include "src/store/writer.h"

namespace torvane::torvaned {

// The version in the log's start line and the statistics.
inline constexpr std::string_view kDaemonVersion = "1.0.0";

// A stop without failure (the placeholder token was refused): the process exits with status 0.
base::Error ErrStopping();
bool IsStopping(const base::Error& e);

// Refuses a `db` value that names an in-memory SQLite database (":memory:", "sqlite::memory:",
// "sqlite:"): every pooled connection would get a database of its own, so most calls would fail with
// "no such table". The in-memory store is the empty value.
base::Status CheckDB(std::string_view db);

// The store with the two tasks that sit on it: the journal writer and the retention loop.
class Persistence {
 public:
  static constexpr auto kRetentionLimit = std::chrono::seconds(70);
  // The signal path's bound, counted from the process stop (the signal): the retention pass and the
  // journal's drain end within it, or within kDrainFloor plus kDrainGrace of Close when the teardown
  // before Close took longer. A pass ends with the stop signal anyway (its calls end with it, within
  // sql::kCancelLimit), so for the pass this bounds only a store that does not end its calls with
  // their context. A pass cut short is repaired by the next one.
  static constexpr auto kSignalLimit = std::chrono::seconds(30);
  // The bound of the journal's drain on the RPC Shutdown path.
  static constexpr auto kJournalLimit = std::chrono::seconds(10);
  static constexpr auto kNoLimit = std::chrono::nanoseconds(0);
  // The least time the journal writer gets to write its queue, however little of the bound the
  // teardown left: a working store writes a full queue in well under it.
  static constexpr auto kDrainFloor = std::chrono::seconds(2);
  // What the writer may take past its time to end the store call it cut then (sql::kCancelLimit)
  // and to say what it gave up.
  static constexpr auto kDrainGrace = sql::kCancelLimit + std::chrono::seconds(1);

  // Opens the store the `db` value names (after CheckDB), then the journal writer, then the retention
  // loop, which ends when `stop` closes or at Close. Errors read "store: ...".
  static base::Result<std::unique_ptr<Persistence>> Open(std::string_view db, int retention_days,
                                                         const std::shared_ptr<base::StopSignal>& stop);
  // The same over a store already open.
  static std::unique_ptr<Persistence> Start(std::shared_ptr<store::Store> st, int retention_days,
                                            const std::shared_ptr<base::StopSignal>& stop);

  ~Persistence();
  Persistence(const Persistence&) = delete;
  Persistence& operator=(const Persistence&) = delete;

  const std::shared_ptr<store::Store>& Store() const { return store_; }
  store::TimelineWriter& Journal() const { return *journal_; }

  // Starts the retention loop when its thread was refused before (store::RetentionLoop::Start);
  // nothing once it runs, or once Close has begun. Safe from any thread.
  void RetryRetention();

  // The orderly end, bounded in time: stops the retention loop, which cuts a pass under way (so that
  // a prune holds SQLite's one write lock no longer once the drain begins), and, while it waits for
  // the pass to end (at most `retention_limit`), drains the journal writer's queue into the store,
  // then closes the store. Both limits count from the process stop when it has closed, else from the
  // start of Close. The writer writes for what is left of `journal_limit` less kDrainGrace, but at
  // least kDrainFloor, then gives up the rest and logs how many entries that was and why (kNoLimit:
  // for the writer's own close limit). A store that does not end its calls with their context can
  // hold the writer beyond that: after kDrainGrace more, the rest of the queue is given up and the
  // store is left open for the writer, which goes on until the process exits. Only the first call
  // does anything; later ones wait for it to finish. Both the signal path and the RPC Shutdown end
  // the store here.
  void Close(std::chrono::nanoseconds retention_limit = kRetentionLimit,
             std::chrono::nanoseconds journal_limit = kJournalLimit);

 private:
  Persistence() = default;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::TimelineWriter> journal_;
  std::shared_ptr<base::StopSignal> retention_stop_;  // closes with the process stop signal or at Close
  std::unique_ptr<store::RetentionLoop> retention_;
  // When the process stop closed (steady clock, ns since its epoch; 0: not yet), and the callback
  // that notes it.
  std::shared_ptr<std::atomic<std::int64_t>> stopped_at_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<base::StopSignal> stop_;
  base::StopSignal::CallbackId stop_note_{};
  std::once_flag closed_;
};

// A thread the daemon cannot serve without (the hub's flush loop), whose start a pids limit may
// refuse. Start-up goes on without it, and the daemon's main thread tries the start again every
// kPace until a thread is had, or gives up once `limit` has passed since the first try. Meanwhile
// Pending says why, for "/readyz". The first refusal and a later start are logged once each; the
// tries between are counted by the log of refusals (base::ThreadStarts).
//
// Thread safety: Try and Wait from one thread at a time (the daemon's main thread); Started and
// Pending from any thread.
class RetriedStart {
 public:
  static constexpr auto kPace = std::chrono::milliseconds(100);
  // How long start-up waits for such a thread: a limit that refuses every start for that long is a
  // lasting one (the log of refusals counts it as one episode only up to a gap of kQuiet). The
  // daemon then ends with the refusal, so that whoever started it hears of it rather than talking
  // to a daemon whose streams never move (the login item starts it again 30 s later).
  static constexpr std::chrono::nanoseconds kLimit = base::ThreadStartLog::kQuiet;

  using Starter = std::function<base::Result<base::Task>()>;

  // `what` names the thread in the texts ("the hub's flush loop"); `start` starts it (once it has
  // succeeded it is never called again). The limit counts from the first Try on `clock`'s steady
  // reading.
  RetriedStart(std::string what, Starter start, std::chrono::nanoseconds limit = kLimit,
               const base::Clock& clock = base::SystemClock());

  // Starts the thread unless it runs already. Ok once it runs, and while its start is refused
  // within the limit; after the limit the refusal as "<what>: cannot start a thread: ...".
  base::Status Try();
  bool Started() const;
  // The last refusal as "<what>: cannot start a thread: ..." while the thread does not run; Ok
  // once it runs (and before the first Try).
  base::Status Pending() const;
  // Waits for the thread to end, at most until `deadline`; true when it has ended (or never
  // started).
  bool WaitUntil(base::SteadyTime deadline) const;

 private:
  const std::string what_;
  const Starter start_;
  const std::chrono::nanoseconds limit_;
  const base::Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below
  std::optional<base::SteadyTime> first_;  // the first Try
  std::optional<base::Error> refused_;     // the last refusal; none once started
  base::Task task_;                        // set once started
  bool started_ = false;
};

// The exit of the RPC Shutdown: closes the listener first, so that no caller is taken in while the
// process ends, then closes the persistence within the two bounds, then calls `exit` with the
// status. It must not run on an I/O thread of the front: the listener's close waits for them.
std::function<void(int)> ShutdownExit(std::shared_ptr<httpsrv::Listener> listener,
                                      std::shared_ptr<Persistence> persistence, std::chrono::nanoseconds retention_limit,
                                      std::chrono::nanoseconds journal_limit, std::function<void(int)> exit);

// The readiness check of "/readyz": the store answers a read of "readyz.probe" (its value unused)
// within `ctx`, otherwise "journal store is not answering: ..." (tagged kStoreNotAnsweringTag: one
// kind of cause for the front's log, whatever the store's own text); and every running cluster of
// `reg` (may be null) has synced its core caches, otherwise "cluster %s has not finished its initial
// LIST" (a kind of its own per cluster, by its text).
inline constexpr std::string_view kStoreNotAnsweringTag = "readyz.store";
base::Status Readiness(const std::shared_ptr<store::Store>& st, const std::shared_ptr<kube::Registry>& reg,
                       const std::shared_ptr<base::Context>& ctx);

// The statistics of Stats: "version", "goroutines" (the process's threads), "heapMB", "uptimeSec",
// "clusters" (per running cluster {"coreKinds", "genericKinds", "synced"}), "store", "retention",
// with a hub "hub": what its lists keep beyond their current rows ("keptBytes") and what its streams
// that read hold beside that ("readerBytes"), and with a journal writer "journal": the entries it
// dropped since start, whatever the cause ("dropped").
boost::json::object daemonStats(const std::shared_ptr<kube::Registry>& reg, const std::shared_ptr<rpc::Hub>& hub,
                                std::chrono::steady_clock::time_point started, bool persistent,
                                std::int64_t retention_days, const store::TimelineWriter* journal);

class Daemon {
 public:
  // `clock` times the start of the threads the daemon cannot do without (RetriedStart).
  explicit Daemon(Options opts, const base::Clock& clock = base::SystemClock());
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's whole life: start-up, serving until the first signal, teardown. No error after an
  // orderly end; ErrStopping after refusing the placeholder token; otherwise the step's error.
  base::Status Run();

  // Start-up steps, in the order Run calls them.
  base::Status StartLog();          // --log: the size-capped rotating log
  base::Status ResolveToken();      // flag, environment, token file, or a new one printed on stdout
  base::Status WatchSignals();      // SIGINT and SIGTERM cancel the root context
  base::Status OpenStore();         // store, journal writer, retention loop
  base::Status StartRuntime();      // the I/O threads the HTTP front runs on
  void CreateHub();                 // the streaming hub
  void CreateRegistry();            // the cluster registry with --watch-scope
  base::Status LoadPacks();         // --packs
  base::Status ParsePrometheus();   // --prometheus
  void InstallHooks();              // OnStart, the hub as change sink, the registry to the hub
  base::Status StartHub();          // the hub's flush loop (or its first refusal, see Serve) and the heap trimmer
  base::Status StartInCluster();    // --in-cluster
  void ConnectWatched();            // --watch
  void CreateSessions();            // the port-forward and exec managers
  base::Status LoadRules();         // --rules
  void CreateAI();                  // the AI runner over the store
  void PrepareLoginItem();          // the login-item manager, or the reason there is none
  void PrepareUpdateChannel();      // the update-channel directory
  void CreateService();             // the RPC service; the hub's mute lookup
  void RestoreWatched();            // --watch and the saved watched list
  void ChooseUI();                  // --ui: the embedded bundle, unless it is the placeholder
  // The HTTP front, until the root context ends or Shutdown exits; meanwhile tries again the starts
  // that were refused (the hub's flush loop and the shared timer thread every RetriedStart::kPace,
  // the retention loop every 10 s), and ends with the refusal when the hub's loop still cannot start
  // after its limit.
  base::Status Serve();

  // What the teardown does with the large structures (the clusters' caches and metrics histories,
  // the hub's lists, the registry) once their work has stopped.
  enum class Release {
    kFree,  // freed in order: the daemon object may live on (tests, an embedding process)
    kKeep,  // kept until the daemon is destroyed: for a process that ends right after, which hands
            // the memory back whole instead of freeing hundreds of megabytes one block at a time
  };

  // How long the teardown waits for the daemon's own threads to end (the hub's loop, the heap
  // trimmer, the front's I/O threads), and, after them, for the clusters' tasks (the signal watcher
  // has a limit of its own, SignalWatcher::kStopLimit).
  // A thread that a call holds (waiting on a lock another call holds for long) is left to run: the
  // end goes on without it, so that the journal is written and the process exits within the signal
  // path's bound (Persistence::kSignalLimit) whatever waits.
  static constexpr auto kThreadsStopLimit = std::chrono::seconds(3);
  static constexpr auto kClusterStopLimit = std::chrono::seconds(3);

  // The teardown: cancel the root context, stop the hub's loop and the I/O threads, disconnect the
  // clusters and wait for their tasks, close the persistence (retention, journal drained within the
  // signal path's bound, store), then point the log back at standard error. Each wait is bounded
  // (above): what has not ended by then is logged and left running. Runs once; the destructor runs
  // it with kFree when it has not run, and then waits for every I/O thread, however long.
  void Teardown(Release release = Release::kFree);

  const Options& Flags() const { return opts_; }
  const std::shared_ptr<base::Context>& Root() const { return root_; }
  Persistence* Stores() const { return persistence_.get(); }
  const std::shared_ptr<kube::Registry>& Registry() const { return reg_; }
  const std::shared_ptr<rpc::Service>& Service() const { return service_; }
  const std::string& Token() const { return token_; }
  const std::vector<std::string>& WatchNames() const { return watch_names_; }
  loginitem::LoginItemManager* LoginItem() const { return login_item_.get(); }
  const std::string& LoginItemUnsupported() const { return login_item_unsupported_; }
  const std::string& UpdateChannelDir() const { return update_channel_dir_; }
  const std::shared_ptr<const net::Bundle>& UI() const { return ui_; }
  // The port the front listens on; 0 before it does.
  int Port() const { return port_->load(); }
  // The executor of the front's I/O threads.
  boost::asio::io_context::executor_type IOExecutor() { return io_.get_executor(); }

 private:
  Options opts_;
  const base::Clock& clock_;
  std::shared_ptr<base::Context> root_;  // its done signal is the process stop signal
  bool log_to_file_ = false;
  std::string token_;
  std::unique_ptr<SignalWatcher> signals_;
  std::shared_ptr<Persistence> persistence_;
  std::shared_ptr<rpc::Hub> hub_;
  std::shared_ptr<kube::Registry> reg_;
  std::shared_ptr<notify::Notifier> notifier_;
  std::shared_ptr<notify::WebhookQueue> webhook_;  // null without --webhook
  std::shared_ptr<RetriedStart> hub_loop_;  // null before StartHub
  base::Task heap_trimmer_;  // gives free heap back to the system (see lib/base/heap.h)
  std::shared_ptr<const pack::Registry> packs_;
  promql::PrometheusRef prometheus_;
  std::chrono::steady_clock::time_point started_;  // the start of "uptimeSec"
  std::vector<std::string> watch_names_;
  std::vector<checks::CustomRule> rules_;
  std::shared_ptr<ai::AIRunner> ai_;
  std::shared_ptr<rpc::Service> service_;
  // The shells and port-forwards of the whole daemon; the front stops them all when it drains.
  std::shared_ptr<session::ForwardManager> fwd_;
  std::shared_ptr<session::ExecManager> exec_;
  std::shared_ptr<loginitem::Manager> login_item_;
  std::string login_item_unsupported_;
  std::string update_channel_dir_;
  std::shared_ptr<const net::Bundle> ui_;
  // The front's listener, which the RPC Shutdown closes before anything else.
  std::shared_ptr<httpsrv::Listener> listener_ = std::make_shared<httpsrv::Listener>();
  std::shared_ptr<std::atomic<int>> port_ = std::make_shared<std::atomic<int>>(0);

  // The main thread waits in Serve until this closes: at the root context's end, or when the RPC
  // Shutdown hands it the exit with its status (kNoExit: none asked for).
  static constexpr int kNoExit = -1;
  std::shared_ptr<base::StopSignal> wake_;
  std::shared_ptr<std::atomic<int>> exit_asked_ = std::make_shared<std::atomic<int>>(kNoExit);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;  // joined by the teardown once they ended, else by the destructor
  // Closes once every I/O thread has returned from io_.run().
  std::shared_ptr<base::StopSignal> io_ended_ = base::StopSignal::New();
  std::shared_ptr<std::atomic<int>> io_running_ = std::make_shared<std::atomic<int>>(0);
  bool torn_down_ = false;
  // What a kKeep teardown left alive (stopped): freed with the daemon, if it ever is.
  std::vector<kube::ClusterPtr> kept_clusters_;
};

}  // namespace torvane::torvaned
