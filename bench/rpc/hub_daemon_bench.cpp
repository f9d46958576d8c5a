// rpc_hub_daemon_bench: what clients of the streaming hub cost the whole daemon, seen from outside, and
// whether the readers among them get their lists in time.
//
// A Release torvaned runs as a child process pinned to --daemon-cpus (2 cores, through taskset)
// against the fake API server (another child) serving a generated cluster, watched from boot. This
// program and everything else it starts run on the other cores. Every client is a process of its own
// (this program with --client, hub_daemon_client.h) on loopback, which reports each envelope with the
// time it came in. Each mode runs on a fresh daemon, after its caches synced and it sat idle past its
// heap trimmer's first look (--settle seconds from its start). Modes large to cpu run a fake API
// server of their own over plain HTTP, so that this program can change its pods: a "bench-seq" label,
// which the rows carry, numbers each change (a pod created by mode bursty carries its create's); a
// reader's lists are compared with the server's by a digest of row ids and labels, and row by row
// (from a dump of its client's) when they differ.
//
// Modes, with their goals (printed beside each figure):
//   spellings  8 Events sessions that never read and one that reads, each naming --spellings
//              distinct percent-encoded spellings of the pod list (--pods pods, over TLS);
//   sessions   --sessions sessions that never read, each naming the pod list once;
//   update     one session that never reads, naming the pod list, then --updates UpdateTopics calls
//              in a row, each adding the pod list --repeat times;
//              these three: at most 300 MB of RSS above idle, Ping and /readyz under 1 s, and
//              within 30 s of the close an "extra" (below) of at most 100 MB;
//   large      --large-pods pods; A reads the pod list of one namespace while --changes pods change a
//              second (one in ten there); B opens the pod list of all namespaces --b-after seconds
//              later with the JSON codec and decodes every message. A's delay to each change of its
//              namespace (from the patch sent to the first envelope that carries it): p99 <= 1 s and
//              max <= 2 s while B is open; B's whole lists: 1, then deltas only (>= 1 a second);
//   stalled    --stalled-pods pods, the same changes; --stalled-sessions sessions that never read
//              (each count a run of its own: 16 and 32), each naming --spellings spellings of the pod
//              list, then one that reads the pod lists of one namespace and of all pods. Its
//              snapshots: the namespace's <= 2 s, all pods' <= 10 s; its change delays p99 <= 1 s
//              from the API server's answer; RSS peak <= 160 + 150 MiB above idle;
//   two        --stalled-pods pods seen as two contexts ("fake" and "fake2", one API server), the same
//              changes: 4 sessions that never read, each naming spellings of the pod lists of both,
//              then one that reads both lists of all pods: each snapshot <= 15 s; once the changes
//              stop, its rows equal the server's within 5 s;
//   refused    --stalled-pods pods. Z reads the list of all pods throughout. Three sessions that never
//              read, each naming the list of all pods as Z does, write it; 1 s later reader X
//              (topics "alerts", the pod list of one namespace and the list of all pods) opens, waits
//              --refused-wait s for the list of all pods and removes it (got or not), and the
//              three leave. Reader Y then opens the list of all pods, removes it and opens it again,
//              twice. Then a pod's label changes. Y's time to its list each of the three times: <= 2 s
//              each (each waited for up to 15 s); Z's delay to the label change, as a delta: <= 1 s;
//   toggle     --stalled-pods pods. T holds the list of all pods alone; --toggle-tries tries: pod A's
//              label changes, 0-300 ms later (at random) T removes the list, pod B's label changes, T names
//              the list again. After each, T's view and a fresh session's list (a process of its own) must
//              equal the server's within 10 s: how many did (goal: all);
//   handoff    --stalled-pods pods. X holds the list of all pods alone, spelled "fake|cr|v1%2Fpods|";
//              --handoff-tries tries: a pod's label changes, 0-250 ms later (at random) Y names the list
//              as "fake|list|pods|" and X removes its spelling, one call right after the other; the next
//              try hands it back (X names it, Y removes it), and so on. Then the same with the plain
//              spelling and a percent-encoded one. After each, the taker's view and a fresh session's
//              list (a process of its own) must equal the server's: each within 1 s (checked up to 10 s);
//              printed per try;
//   anew       --stalled-pods pods. S holds "fake|timeline" and the list of all pods; --anew-scalings
//              Deployment scalings (each a journal entry) take the journal past 2,000 entries; then
//              ForgetCluster and WatchCluster of "fake" and, once it synced again, 3 Deployments
//              created. Their entries in S's stream, against the cluster's own journal (the MCP tool
//              timeline_recent): within 2 s of the creates; a fresh session's journal then holds the
//              3 (the new cluster's); S's pod list never empty: the fewest rows at any envelope. A
//              second run (--anew-slow-list ms, 0: none) holds up the new cluster's first list of pods
//              at the fake API server that long (its --delay-on-usr2, armed before WatchCluster);
//   starve     --stalled-pods pods. R takes 3 envelopes every 300 ms (the flush period; 4 KiB receive
//              buffer, TCP segments of --starve-mss bytes, 0: loopback's 64 KiB) of 6 small lists (the
//              pods of ns-00 .. ns-05, in each of which a pod changes every 300 ms) and the list of all
//              pods; --starve-tries times, a pod of another namespace changes: its delay until R's list
//              of all pods carries it, <= 2 s each. Beside each, the delays of the small lists' changes
//              sent within 300 ms of it: a stream that takes less than its topics bring waits behind
//              what the daemon's socket holds unsent, whatever the hub's order, and Linux lets that
//              grow past a megabyte (about a minute at this reader's pace; small segments or not);
//   many       --stalled-pods pods as two contexts; 10 large lists (the lists of all pods and of 4
//              namespaces, on both); --many-idle sessions that never read, then --many-readers
//              readers that pause up to --pause-ms (random) after each read (all the socket holds)
//              and reconnect when ended, each naming the 10 lists; --changes a second for
//              --many-secs. Readers ended: none; each reader's rows equal the server's within 5 s
//              after the last change; delays of the changes on the lists of all pods, p99 <= 5 s;
//   refresh    --stalled-pods pods, the daemon with a pack of the benchmark's (a page that lists the
//              running pods, 500 rows). Run 1: 16 sessions that never read (with 4 KiB receive
//              buffers, so that the hub sees them stalled within seconds) beside one reader; run 2: 16
//              readers beside it; each session names "fake|triage", the pack page "fake|ppage|
//              bench/pods" and 4 pods' scrapes ("fake|scrape|ns/pod"). Over --refresh-secs, after 10 s
//              of warm-up: the requests the fake API server served (pod proxy GETs: the scrapes; node
//              proxy GETs: the metrics cycle; all others) and the daemon's CPU time (/proc/PID/stat):
//              run 1 within 10% of run 2;
//   slow       --large-pods pods, --changes a second; one reader that takes at most --slow-rate
//              bytes a second and reconnects when ended opens the list of all pods, for --slow-secs:
//              it gets it whole on its first connection, then deltas. Printed: connections, whole
//              lists, deltas, ends with their texts (the client's and the daemon's log);
//   bursty     --stalled-pods pods as two contexts; three lists of all pods as a session sees them (fake's,
//              fake2's and a second spelling of fake's); --bursty-idle sessions that never read, then
//              --bursty-readers readers that take 2 MiB, rest 2.5-3.5 s (random) and reconnect when
//              ended; --bursty-changes a second for --bursty-secs, of every three a label, a create and
//              a delete of a pod created before. Lists delivered: every list of every reader; each
//              reader's rows equal the server's <= 5 s after the last change, with no deleted pod kept,
//              and then a fresh session's within 30 s of the last change;
//              RSS peak <= that of the same run with one reader and none that never read (run first)
//              + 150 MiB;
//   honest     --stalled-pods pods as two contexts; --honest-readers readers that take 2 MiB, rest
//              2.5-3.5 s (random) and reconnect when ended, each naming the lists of all pods of fake and
//              fake2 (even ones also a second spelling of fake's) and fake's pods of one namespace;
//              --honest-changes label changes a second for --honest-secs. Readers ended: none (each
//              takes about 0.7 MB/s, so no write deadline may end it, whatever it is sent); the topics
//              that differ from the server's 30 s after the last change, and the envelopes the readers
//              took (whole lists, deltas, others, errors). Run it with --clients-cpus equal to
//              --daemon-cpus and other load on those cores, so that readers and daemon share them;
//   fresh      --stalled-pods pods, --changes a second, all on the list of all pods: 4 sessions that
//              never read, 2 readers that take at most --slow-rate bytes a second, 4 that take 300 KB
//              every 2 s (these six reconnect when ended); every 10 s over --fresh-secs a fresh session
//              (a process of its own, one at a time) opens the list and leaves once it has it, or
//              after 30 s (the next then opens at once). Each fresh session's list <= 2 s after its
//              open; the six slow readers ended: none;
//   busy       --busy-pods pods; 16 readers of the list of all pods that read for 1 s, then rest 2-5 s
//              (random) and reconnect when ended; --busy-changes a second for --busy-secs. Readers
//              ended: none; each reader's rows equal the server's <= 5 s after the last change. Then
//              --large-pods pods, --changes a second: one such reader opens the list of all pods, for
//              --busy-secs: it gets it whole on its first connection (connections and whole lists);
//   memslow    --large-pods pods, --changes a second, for --memslow-secs: one reader of the list of all
//              pods that takes what comes (the baseline, run first); then, a run per count of
//              --memslow-sessions, that many sessions that never read, each naming the list, and one
//              reader of it that takes at most --slow-rate bytes a second. RSS peak above idle within
//              150 MiB of the baseline's;
//   readers    --large-pods pods, --changes a second, for --memslow-secs: --readers-count readers of
//              the list of all pods, the first taking --slow-rate bytes a second and the last twice
//              that (the others between). Every second: the RSS and what Stats says the hub holds
//              (hub.keptBytes, hub.readerBytes). Printed: the RSS peak above idle against what the
//              hub counted then, and the largest counts;
//   cpu        --stalled-pods pods, --changes a second: 1 reader, then --cpu-readers readers, of the
//              list of all pods that take what comes; once every reader holds the list, and 10 s more,
//              the daemon's CPU time over --cpu-secs (/proc/PID/stat): the run with many within 2x
//              the run with one (per second of the window);
//   cold       --stalled-pods pods seen as two contexts, the daemon watching --cold-watch, just synced
//              (--cold-ready=yes: just ready, not synced; --cold-settle=yes: settled): --cold-idle
//              sessions that never read name the pod and event lists of both (--cold-spellings
//              spellings each); --cold-after s later a reader opens the lists of all pods and of
//              ns-00. Printed: when each came, and the daemon's lines about the sessions;
//   exit       --stalled-pods pods, the daemon watching --watch; a reader of all pods, then for
//              --refuse-secs s no thread starts (--refuse-plan, below) while --exit-sessions sessions
//              open, each naming the list of all pods and of a namespace of its own (--exit-changes
//              a second meanwhile); then SIGTERM (--exit-lift=yes: once the refusal went;
//              --exit-term=no: no SIGTERM, the refusal goes and the sessions get 60 s more). Printed:
//              each session's lists, how long the exit took (bound 30 s);
//   refchurn   --stalled-pods pods, the daemon watching --watch: a long-lived reader L of the list of
//              all pods (and, watching fake2, of fake2's and of a second spelling of fake's), with
//              --refchurn-readers readers beside it that take 300 KB every 2-3 s; --changes a second
//              (--refchurn-creates=yes: a label, a create and a delete of every three) for
//              --refuse-secs s under --refuse-plan; --fresh-after s after the last change a fresh
//              session F opens the same lists. Printed: L's and F's rows against the server's and
//              against each other, row by row.
// Modes exit and refchurn refuse thread starts with the LD_PRELOAD stand-in (--preload; its plan as
// tests/support/threadfail/preload.cpp reads it, "cap=now" the daemon's threads when armed), or
// with --refuse-plan=cgroup through a pids cgroup of cgroup v1 (--pids-cgroup, a directory that
// exists): the daemon joins it, and its pids.max is set to its pids.current while armed.
// --stacks-dir: gdb's stacks of every daemon thread go there (mode cold every --stacks-every s while
// the reader waits, mode exit while the daemon exits); --daemon-log: the daemon's whole log goes
// there; --fakeapi-args: more arguments of the fake API server, their words joined by ",".
// While the sessions of modes spellings to two are open (--hold seconds), one thread times an
// authenticated Ping of the cluster (Connect JSON) and another GET /readyz, one request after
// another, each on a fresh connection; then the sessions close and, every --step seconds for --after
// seconds, the RSS, the heap in use (Stats' heapMB), the huge pages in the RSS, the RSS beyond the heap
// in use less that at idle ("extra": what the heap holds free and resident beyond the daemon's own
// pages of code, stacks and idle slack), and how long that Stats call took (reading the heap in use
// walks the allocator's free blocks with its lock held, so a heap left in pieces shows there).
//
// A mode takes about 2 minutes (refresh and slow about 4; stalled 2 a count; cold under 1; handoff, anew
// and starve 1-2 at 500 pods); bursty about 10, honest 4, fresh 4, busy 6, memslow 12, readers 3, cpu 5;
// --mode=all about 60.
// Timing figures need the daemon's cores free: run on an idle machine, or say its load (uptime).
//
// The fake API server's kubelets report usage that grows with each scrape, so that every pod's usage
// cells change at each of the daemon's metrics cycles (every 15-17 s): the whole list is new then, as
// in a busy cluster. --steady-usage=yes makes them report the same usage each time (modes large to
// cpu), so that only the benchmark's own changes move the lists.
//
// --max-rss (MB) ends the sessions early when the daemon grows past it, so that a daemon without
// bounds does not take the machine's memory from everything else running on it.
//
// Usage: rpc_hub_daemon_bench [--mode=all|spellings|sessions|update|large|stalled|two|cold|exit|refchurn|
//                                    refused|toggle|handoff|anew|starve|many|refresh|slow|bursty|honest|fresh|busy|
//                                    memslow|readers|cpu]
//                             [--daemon-cpus=0,1] [--clients-cpus=the others]
//                             [--pods=2000] [--spellings=512] [--sessions=512] [--updates=200] [--repeat=512]
//                             [--hold=30] [--after=45] [--step=5] [--settle=35] [--max-rss=8000]
//                             [--large-pods=42000] [--stalled-pods=20000] [--stalled-sessions=16,32]
//                             [--changes=20] [--b-after=10] [--refused-wait=1] [--toggle-tries=40]
//                             [--handoff-tries=20] [--anew-scalings=2400] [--anew-slow-list=5000]
//                             [--starve-tries=10] [--starve-mss=0] [--many-readers=7]
//                             [--many-idle=4] [--many-secs=90] [--pause-ms=1500] [--refresh-secs=60]
//                             [--slow-rate=500000] [--slow-secs=180] [--bursty-readers=30] [--bursty-idle=8]
//                             [--bursty-changes=30] [--bursty-secs=180] [--honest-readers=30] [--honest-changes=25]
//                             [--honest-secs=120] [--fresh-secs=180] [--busy-pods=5000]
//                             [--busy-changes=200] [--busy-secs=120] [--memslow-sessions=8,16,32]
//                             [--memslow-secs=120] [--readers-count=6] [--cpu-readers=30] [--cpu-secs=60] [--steady-usage=yes]
//                             [--cold-idle=8] [--cold-after=8] [--cold-spellings=1] [--cold-watch=fake,fake2]
//                             [--cold-ready=no] [--cold-settle=no] [--watch=fake] [--refuse-secs=90]
//                             [--refuse-plan=refuse=all] [--pids-cgroup=DIR] [--exit-sessions=5]
//                             [--exit-changes=0] [--exit-term=yes] [--exit-lift=no] [--fresh-after=30]
//                             [--refchurn-readers=0] [--refchurn-creates=no] [--stacks-dir=DIR]
//                             [--stacks-every=3] [--daemon-log=PATH] [--fakeapi-args=WORDS]
//                             [--torvaned=PATH] [--fakeapi=PATH] [--preload=PATH]
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench/rpc/hub_daemon_client.h"
#include "bench/rpc/hub_daemon_cluster.h"
#include "bench/rpc/hub_daemon_net.h"
#include "bench/support/fake_server.h"
#include "tests/cmd/torvaned/daemon_process.h"

namespace torvane::bench::hubd {
namespace {

using torvane::torvaned::testing::DaemonProcess;

constexpr double kMiB = 1024.0 * 1024.0;
// The namespace whose pod list the readers of modes large, stalled and refused watch.
constexpr std::string_view kWatchedNs = "ns-07";
// Sessions that never read in mode two.
constexpr long kTwoStalled = 4;
// How long a mode waits for what it measures to arrive (a snapshot, rows equal to the server's)
// before it counts as missing.
constexpr auto kArrivalLimit = std::chrono::seconds(60);
// Mode bursty: what a reader takes before each rest.
constexpr long kBurstBytes = 2L << 20;
// Mode honest: how long after the last change the readers' topics are compared with the server's.
constexpr auto kHonestSettle = std::chrono::seconds(30);
// Mode fresh: what the periodic readers take every 2 s; how often a fresh session opens, and how long
// it waits for its list.
constexpr long kPeriodicBytes = 300'000;
constexpr auto kFreshEvery = std::chrono::seconds(10);
constexpr auto kFreshWait = std::chrono::seconds(30);
// Mode busy: its readers.
constexpr long kBusyReaders = 16;

std::string FlagText(int argc, char** argv, std::string_view name, std::string def) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::string(a.substr(prefix.size()));
  }
  return def;
}

long FlagNum(int argc, char** argv, std::string_view name, long def) {
  const std::string text = FlagText(argc, argv, name, "");
  return text.empty() ? def : std::atol(text.c_str());
}

// A comma-separated list of numbers ("16,32").
std::vector<long> FlagNums(int argc, char** argv, std::string_view name, const std::string& def) {
  std::vector<long> out;
  for (std::string_view rest = FlagText(argc, argv, name, def); !rest.empty();) {
    const std::string_view n = rest.substr(0, rest.find(','));
    out.push_back(std::atol(std::string(n).c_str()));
    rest.remove_prefix(std::min(rest.size(), n.size() + 1));
  }
  return out;
}

struct Options {
  std::string torvaned, fakeapi, daemon_cpus, clients_cpus;
  long pods, spellings, sessions, updates, repeat, hold, after, step, settle, max_rss;
  long large_pods, stalled_pods, changes, b_after;
  std::vector<long> stalled_sessions;
  long refused_wait, toggle_tries, many_readers, many_idle, many_secs, pause_ms, refresh_secs, slow_rate, slow_secs;
  long bursty_readers, bursty_idle, bursty_changes, bursty_secs, fresh_secs, busy_pods, busy_changes, busy_secs;
  long honest_readers, honest_changes, honest_secs;
  std::vector<long> memslow_sessions;
  long memslow_secs, readers_count, cpu_readers, cpu_secs;
  bool steady_usage;
  // Modes cold, exit and refchurn.
  long cold_idle, cold_after, cold_spellings, stacks_every, refuse_secs, exit_sessions, exit_changes, fresh_after,
      refchurn_readers;
  std::string cold_watch, stacks_dir, preload, refuse_plan, fakeapi_args, pids_cgroup, watch;
  bool cold_settle, cold_ready, exit_term, exit_lift, refchurn_creates;
  // Modes handoff, anew and starve.
  long handoff_tries, anew_scalings, anew_slow_list, starve_tries, starve_mss;
};

// ---- the daemon's figures, from /proc

// A field of /proc/PID/<file> given in kB ("VmRSS", "AnonHugePages"), in MiB; -1 when absent.
double ProcMiB(pid_t pid, const char* file, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return -1;
}

double RssMiB(pid_t pid) { return ProcMiB(pid, "status", "VmRSS"); }
double HugeMiB(pid_t pid) { return ProcMiB(pid, "smaps_rollup", "AnonHugePages"); }

// The CPU time (user and system) the process used so far, in seconds.
double ProcCpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The number under `key` in an answer of Stats (JSON); nullopt when it has none.
std::optional<double> StatsNumber(const std::string& body, std::string_view key) {
  const std::string quoted = fmt::format("\"{}\":", key);
  const auto at = body.find(quoted);
  if (at == std::string::npos) return std::nullopt;
  return std::atof(body.c_str() + at + quoted.size());
}

// The heap in use as the daemon's Stats give it, in MiB; -1 without an answer.
double HeapMiB(std::uint16_t port, const std::string& token) {
  std::string body;
  if (Unary(port, token, "Stats", "{}", &body) != 200) return -1;
  return StatsNumber(body, "heapMB").value_or(-1);
}

// What the daemon's Stats say its hub holds: the rows its lists keep (hub.keptBytes) and what its
// reading streams hold beyond the current rows (hub.readerBytes); nullopt without them.
struct HubHeld {
  double kept = 0, readers = 0;  // MiB
};
std::optional<HubHeld> HubHeldOf(std::uint16_t port, const std::string& token) {
  std::string body;
  if (Unary(port, token, "Stats", "{}", &body) != 200) return std::nullopt;
  const auto kept = StatsNumber(body, "keptBytes"), readers = StatsNumber(body, "readerBytes");
  if (!kept || !readers) return std::nullopt;
  return HubHeld{*kept / kMiB, *readers / kMiB};
}

// ---- the daemon

// --daemon-log: where PrintLogLines and mode honest write the daemon's whole log.
std::string g_daemon_log;

// A Release torvaned on the daemon's CPUs over `api`, watching `contexts` ("fake" or "fake,fake2");
// stopped (SIGTERM, then waited for) when it goes.
class Daemon {
 public:
  Daemon(const Options& o, const FakeApi& api, const std::string& contexts, const std::vector<std::string>& extra = {},
         const std::map<std::string, std::string>& env = {}, bool wait_sync = true)
      : proc_(Args(o, contexts, extra), Env(api, env), "/usr/bin/taskset"), started_(Clock::now()) {
    ok_ = proc_.WaitReady();
    for (std::string_view rest = wait_sync ? std::string_view(contexts) : std::string_view(); ok_ && !rest.empty();) {
      const std::string_view ctx = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), ctx.size() + 1));
      ok_ = proc_.WaitStderr(fmt::format("[{}] core caches synced", ctx), std::chrono::minutes(5));
    }
    if (!ok_) std::fprintf(stderr, "the daemon did not start and sync\n%s", proc_.Stderr().c_str());
  }
  ~Daemon() {
    std::fflush(stdout);
    if (!ended_) {
      proc_.Signal(SIGTERM);
      proc_.Wait();
    }
  }

  // Sends SIGTERM; its exit comes later (Ended).
  void Terminate() { proc_.Signal(SIGTERM); }
  // Waits for the process to end (killed after `limit`).
  torvane::torvaned::testing::ExitStatus Ended(std::chrono::milliseconds limit) {
    ended_ = true;
    return proc_.Wait(limit);
  }
  // Whether the process has ended (it is reaped then).
  bool Gone() {
    int st = 0;
    if (ended_) return true;
    if (::waitpid(pid(), &st, WNOHANG) != pid()) return false;
    ended_ = true;
    status_ = WIFEXITED(st) ? fmt::format("exit status {}", WEXITSTATUS(st))
                            : fmt::format("signal {}", WIFSIGNALED(st) ? WTERMSIG(st) : -1);
    return true;
  }
  // How it ended, once Gone said so.
  const std::string& Status() const { return status_; }
  std::string Log() const { return proc_.Stderr(); }

  bool ok() const { return ok_; }
  pid_t pid() const { return proc_.Pid(); }
  std::uint16_t port() const { return proc_.Port(); }
  const std::string& token() const { return proc_.Token(); }
  // Sleeps until --settle seconds after the start: the idle figures are taken then.
  void Settle(const Options& o) const { std::this_thread::sleep_until(started_ + std::chrono::seconds(o.settle)); }
  // The lines of its log that the hub wrote about session `id`, each with its time of day.
  std::vector<std::string> LogOf(const std::string& id) const {
    std::vector<std::string> lines;
    std::istringstream log(proc_.Stderr());
    const std::string needle = "rpc: session " + id + " ";
    for (std::string line; std::getline(log, line);) {
      // Without the date: "HH:MM:SS rpc: session ...".
      if (line.find(needle) != std::string::npos) lines.push_back(line.substr(std::min<std::size_t>(11, line.size())));
    }
    return lines;
  }

 private:
  static std::map<std::string, std::string> Env(const FakeApi& api, std::map<std::string, std::string> env) {
    env["KUBECONFIG"] = api.kubeconfig;
    return env;
  }
  static std::vector<std::string> Args(const Options& o, const std::string& contexts,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-c", o.daemon_cpus, o.torvaned, "--port", "0", "--watch", contexts};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  DaemonProcess proc_;
  const Clock::time_point started_;
  bool ok_ = false;
  bool ended_ = false;  // reaped
  std::string status_;
};

// Times one kind of request, one after another with a short pause, until stopped.
class Probe {
 public:
  Probe(std::uint16_t port, std::string request) {
    thread_ = std::thread([this, port, request = std::move(request)] {
      while (!stop_.load()) {
        const auto t0 = Clock::now();
        Conn c(port);
        c.Send(request);
        const int code = c.ReadResponse(t0 + kCallLimit);
        secs_.push_back(Seconds(Clock::now() - t0));
        if (code != 200) ++failed_;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // Stops and returns "median X s, max Y s (N requests, F failed)".
  std::string Finish() {
    stop_ = true;
    thread_.join();
    if (secs_.empty()) return "no request finished";
    std::sort(secs_.begin(), secs_.end());
    return fmt::format("median {:6.3f} s, max {:7.3f} s ({} requests{})", secs_[secs_.size() / 2], secs_.back(),
                       secs_.size(), failed_ ? fmt::format(", {} not answered 200", failed_) : "");
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> secs_;  // the probe thread's until Finish joins it
  int failed_ = 0;
  std::thread thread_;
};

// The daemon's RSS every 100 ms until stopped: its peak, and whether it passed --max-rss.
class RssSampler {
 public:
  RssSampler(pid_t pid, long max_rss) : peak_(RssMiB(pid)) {
    thread_ = std::thread([this, pid, max_rss] {
      while (!stop_.load()) {
        const double rss = RssMiB(pid);
        peak_ = std::max(peak_.load(), rss);
        if (rss > static_cast<double>(max_rss)) over_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~RssSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double peak() const { return peak_.load(); }
  bool over() const { return over_.load(); }

 private:
  std::atomic<bool> stop_{false}, over_{false};
  std::atomic<double> peak_;
  std::thread thread_;
};

// ---- what the clients saw

// Delays of changes until a list carried them, in seconds, and the changes it never carried.
struct Delays {
  std::vector<double> secs;
  long missing = 0;

  void Add(const Delays& more) {
    secs.insert(secs.end(), more.secs.begin(), more.secs.end());
    missing += more.missing;
  }
  double Quantile(double f) const {
    if (secs.empty()) return -1;
    std::vector<double> d = secs;
    std::sort(d.begin(), d.end());
    return d[std::min(d.size() - 1, static_cast<std::size_t>(f * static_cast<double>(d.size())))];
  }
  // "p50 .. p90 .. p99 .. max .. (N changes, M not seen by the end)".
  std::string Text() const {
    if (secs.empty()) return fmt::format("none seen ({} not seen)", missing);
    return fmt::format("p50 {:.3f} s, p90 {:.3f} s, p99 {:.3f} s, max {:.3f} s ({} changes{})", Quantile(0.5),
                       Quantile(0.9), Quantile(0.99), Quantile(1.0), secs.size(),
                       missing ? fmt::format(", {} not seen by the end", missing) : "");
  }
};

// The delays of the changes made (labels and creates) and sent in [from, to) to pods that the pod
// list `topic` holds, until `seen` first carried each: timed from its send, or from its answer.
Delays DelaysOf(const std::map<long, Changes::Change>& changes, const std::string& topic,
                const Observed::TopicSeen& seen, Clock::time_point from, Clock::time_point to,
                bool from_answer = false) {
  const std::string ns = ListNamespace(topic);
  Delays out;
  for (const auto& [seq, c] : changes) {
    if ((c.code != 200 && c.code != 201) || c.kind == Changes::Kind::kDelete || c.sent < from || c.sent >= to ||
        (!ns.empty() && c.ns != ns)) {
      continue;
    }
    const auto it = seen.seen.find(seq);
    if (it == seen.seen.end()) {
      ++out.missing;
      continue;
    }
    out.secs.push_back(std::max(0.0, Seconds(it->second.at - (from_answer ? c.answered : c.sent))));
  }
  return out;
}

// Seconds from `opened` to the n-th whole list of the topic (0: the first); -1 when none came.
double WholeAfter(const Observed::SessionSeen& s, const std::string& topic, Clock::time_point opened,
                  std::size_t n = 0) {
  const auto it = s.topics.find(topic);
  if (it == s.topics.end() || it->second.snapshots.size() <= n) return -1;
  return Seconds(it->second.snapshots[n] - opened);
}

std::string SecondsOr(double secs, std::string_view otherwise) {
  return secs < 0 ? std::string(otherwise) : fmt::format("{:.3f} s", secs);
}

// Whether every session of `ids` holds in each of `topics` the rows in `want`.
bool ListsEqual(const Observed::Sessions& all, const std::vector<std::string>& ids,
                const std::vector<std::string>& topics, const std::map<std::string, ListState>& want) {
  for (const std::string& id : ids) {
    const auto s = all.find(id);
    if (s == all.end()) return false;
    for (const std::string& topic : topics) {
      const auto t = s->second.topics.find(topic);
      if (t == s->second.topics.end() || !(t->second.rows == want.at(topic))) return false;
    }
  }
  return true;
}

// The rows the server holds on each of `topics` (pod lists), with the changes made.
std::map<std::string, ListState> Expected(long pods, const std::vector<std::string>& topics, const Changes& changes) {
  const auto last = changes.Last();
  std::map<std::string, ListState> want;
  for (const std::string& topic : topics) want[topic] = ExpectedList(pods, ListNamespace(topic), last);
  return want;
}

// When the last change was answered.
Clock::time_point LastAnswer(const Changes& changes) {
  Clock::time_point last{};
  for (const auto& [seq, c] : changes.All()) last = std::max(last, c.answered);
  return last;
}

// Seconds from `after` until session `id` held in each of `topics` what it holds now (when that is
// the server's rows); -1 when it does not hold them.
double EqualAfter(const Observed::SessionSeen& s, const std::vector<std::string>& topics,
                  const std::map<std::string, ListState>& want, Clock::time_point after) {
  double secs = 0;
  for (const std::string& topic : topics) {
    const auto t = s.topics.find(topic);
    if (t == s.topics.end() || !(t->second.rows == want.at(topic))) return -1;
    secs = std::max(secs, Seconds(t->second.rows_since - after));
  }
  return secs;
}

// The ends of a session's streams, each with its text, and the daemon's lines about it.
std::string EndsText(const Observed::SessionSeen& s, const Daemon& d, const std::string& id) {
  std::string out;
  for (const Observed::End& e : s.ends) {
    if (e.how != "left") out += fmt::format("\n                      ended ({}): {}", e.how, e.text);
  }
  for (const std::string& line : d.LogOf(id)) out += "\n                      daemon: " + line;
  return out;
}

long EndedCount(const Observed::SessionSeen& s) {
  return std::count_if(s.ends.begin(), s.ends.end(), [](const Observed::End& e) { return e.how != "left"; });
}

std::unique_ptr<Client> Start(ClientSpec spec, const Daemon& d, Observed& seen) {
  return std::make_unique<Client>(spec, d.port(), d.token(), seen);
}

// ---- modes spellings, sessions, update, large, stalled and two

// One of these modes on a fresh daemon over `api`, which serves `pods` pods; `stalled`: the sessions
// that never read in mode stalled. False when the daemon did not start.
bool RunClassic(const Options& o, const std::string& mode, const FakeApi& api, long pods, long stalled = 0) {
  if (mode == "two") AddSecondContext(api.kubeconfig);
  Daemon d(o, api, mode == "two" ? "fake,fake2" : "fake");
  if (!d.ok()) return false;
  const pid_t pid = d.pid();
  const std::uint16_t port = d.port();
  const std::string& token = d.token();
  d.Settle(o);
  const double idle_rss = RssMiB(pid), idle_heap = HeapMiB(port, token);
  const double idle_slack = idle_rss - idle_heap;

  // The sessions that never read (and in mode spellings the one that drains), opened at once.
  std::vector<ClientSpec> first;
  std::string what;
  auto spellings = [&](long n, bool both) {
    std::vector<std::string> topics;
    for (long i = 1; i <= n; ++i) {
      topics.push_back(Spelling("fake", "pods", i));
      if (both) topics.push_back(Spelling("fake2", "pods", i));
    }
    return topics;
  };
  if (mode == "spellings") {
    first.push_back({.id = "spell", .sessions = 8, .topics = spellings(o.spellings, false), .reads = Reads::kNever});
    first.push_back({.id = "spell-8", .topics = spellings(o.spellings, false), .reads = Reads::kDrain});
    what = fmt::format("8 sessions that never read + 1 that reads, each naming {} spellings of the pod list",
                       o.spellings);
  } else if (mode == "sessions") {
    first.push_back({.id = "many", .sessions = o.sessions, .topics = {"fake|list|pods|"}, .reads = Reads::kNever});
    what = fmt::format("{} sessions that never read, each naming the pod list once", o.sessions);
  } else if (mode == "large") {
    what = fmt::format("A reads the pod list of {} ({} changes/s over the cluster, 1 in 10 there); B opens the "
                       "pod list of all {} pods {} s later (JSON codec, decoding every message)",
                       kWatchedNs, o.changes, pods, o.b_after);
  } else if (mode == "stalled") {
    first.push_back({.id = "stalled", .sessions = stalled, .topics = spellings(o.spellings, false), .reads = Reads::kNever});
    what = fmt::format("{} sessions that never read, each naming {} spellings of the pod list of {} pods; then 1 "
                       "that reads the pod lists of {} and of all namespaces ({} changes/s, 1 in 10 in {})",
                       stalled, o.spellings, pods, kWatchedNs, o.changes, kWatchedNs);
  } else if (mode == "two") {
    first.push_back(
        {.id = "stalled", .sessions = kTwoStalled, .topics = spellings(o.spellings / 2, true), .reads = Reads::kNever});
    what = fmt::format("contexts fake and fake2 over one cluster of {} pods: {} sessions that never read, each "
                       "naming {} spellings of the pod lists of both; then 1 that reads both lists of all pods ({} "
                       "changes/s)",
                       pods, kTwoStalled, first.back().topics.size(), o.changes);
  } else {
    first.push_back({.id = "update-0", .topics = {"fake|list|pods|"}, .reads = Reads::kNever});
    what = fmt::format("1 session that never reads; {} UpdateTopics adding the pod list {} times each", o.updates,
                       o.repeat);
  }

  Probe ping(port, "POST /torvane.v1.TorvaneService/Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nx-torvane-token: " + token +
                       "\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"ctx\":\"fake\"}");
  Probe ready(port, "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  RssSampler rss(pid, o.max_rss);
  Observed seen;
  std::vector<std::unique_ptr<Client>> clients;
  long sessions = 0;
  const auto t0 = Clock::now();
  for (const ClientSpec& spec : first) {
    clients.push_back(Start(spec, d, seen));
    sessions += spec.sessions;
  }
  int refused = 0;
  for (auto& c : clients) refused += c->WaitStarted(t0 + kCallLimit);

  // Modes large and stalled: A reads one namespace's pods (and in mode stalled all pods, after the
  // others), while pods change; in mode large B reads all pods, opened later. Mode two: A reads both
  // contexts' lists of all pods.
  const std::string ns_list = fmt::format("fake|list|pods|{}", kWatchedNs);
  std::vector<std::string> a_topics = {ns_list};
  if (mode == "stalled") a_topics.push_back("fake|list|pods|");
  if (mode == "two") a_topics = {"fake|list|pods|", "fake2|list|pods|"};
  Changes changes;
  std::unique_ptr<Churn> churn;
  Clock::time_point a_opened{}, b_opened = Clock::time_point::max();
  const bool lists = mode == "large" || mode == "stalled" || mode == "two";
  if (lists) {
    if (mode != "large") std::this_thread::sleep_for(std::chrono::seconds(2));  // their buffers fill
    a_opened = Clock::now();
    clients.push_back(Start({.id = "reader-a", .topics = a_topics}, d, seen));
    ++sessions;
    refused += clients.back()->WaitStarted(a_opened + kCallLimit);
    churn = std::make_unique<Churn>(api, pods, o.changes, std::vector<std::string>{std::string(kWatchedNs)}, changes);
  }
  int update_failed = 0;
  long updates_done = 0;
  if (mode == "update") {
    const std::string add = JsonList(std::vector<std::string>(static_cast<std::size_t>(o.repeat), "fake|list|pods|"));
    const std::string req = fmt::format("{{\"sessionId\":\"update-0\",\"add\":{}}}", add);
    for (; updates_done < o.updates && !rss.over() && Clock::now() < t0 + std::chrono::seconds(o.hold);
         ++updates_done) {
      if (Unary(port, token, "UpdateTopics", req) != 200) ++update_failed;
    }
  }
  while (Clock::now() < t0 + std::chrono::seconds(o.hold) && !rss.over()) {
    if (mode == "large" && b_opened == Clock::time_point::max() &&
        Clock::now() >= a_opened + std::chrono::seconds(o.b_after)) {
      b_opened = Clock::now();
      clients.push_back(Start({.id = "reader-b", .topics = {"fake|list|pods|"}, .json = true}, d, seen));
      ++sessions;
      refused += clients.back()->WaitStarted(b_opened + kCallLimit);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto held_until = Clock::now();
  const double held = Seconds(held_until - t0);
  double equal_after = -1;  // mode two: from the last change until A's rows equal the server's
  if (churn) {
    churn->Stop();
    const auto stopped = Clock::now();
    if (mode == "two") {
      const auto want = Expected(pods, a_topics, changes);
      seen.WaitFor([&](const Observed::Sessions& all) { return ListsEqual(all, {"reader-a"}, a_topics, want); },
                   stopped + kArrivalLimit);
      equal_after = EqualAfter(seen.Session("reader-a"), a_topics, want, LastAnswer(changes));
    }
    // The last changes get time to arrive before the delays are read.
    std::this_thread::sleep_until(stopped + std::chrono::seconds(3));
  }
  const double rss_end = RssMiB(pid);
  const std::string ping_line = ping.Finish(), ready_line = ready.Finish();
  rss.Stop();

  fmt::print("\n== {}: {}\n", mode, what);
  fmt::print("idle                RSS {:7.0f} MiB, heap in use {:6.0f} MiB, RSS beyond the heap {:5.0f} MiB\n", idle_rss,
             idle_heap, idle_slack);
  // Modes stalled and two: 160 + 150 MiB; mode large sets none.
  const std::string rss_goal = mode == "large"                      ? std::string()
                               : mode == "stalled" || mode == "two" ? std::string("; goal <= 160 + 150")
                                                                    : std::string("; goal <= 300");
  fmt::print("sessions open {:4.0f} s  RSS peak {:7.0f} MiB ({:+.0f} MiB above idle{}), at the end {:.0f} MiB{}\n", held,
             rss.peak(), rss.peak() - idle_rss, rss_goal, rss_end,
             rss.over() ? fmt::format(" (ended early past --max-rss={})", o.max_rss) : "");
  if (refused > 0) fmt::print("                    {} of {} sessions not started\n", refused, sessions);
  if (mode == "update") {
    fmt::print("                    {} UpdateTopics done, {} not answered 200\n", updates_done, update_failed);
  }
  if (churn) {
    const auto all = changes.All();
    Observed::SessionSeen a = seen.Session("reader-a");
    fmt::print("changes             {} made ({:.1f} a second), {} not answered 200; the slowest answer {:.3f} s\n",
               churn->made(), static_cast<double>(churn->made()) / Seconds(held_until - a_opened), churn->failed(),
               churn->slowest());
    if (mode == "two") {
      fmt::print("A's snapshots       fake: {}, fake2: {} after its open   (goal <= 15 s each)\n",
                 SecondsOr(WholeAfter(a, a_topics[0], a_opened), "none"),
                 SecondsOr(WholeAfter(a, a_topics[1], a_opened), "none"));
      fmt::print("A's rows            {}   (goal <= 5 s)\n",
                 equal_after < 0 ? "not equal to the server's 60 s after the last change"
                                 : fmt::format("equal to the server's {:.3f} s after the last change", equal_after));
    } else {
      fmt::print("A's snapshot        {} after its open{}\n", SecondsOr(WholeAfter(a, ns_list, a_opened), "none"),
                 mode == "stalled" ? "   (goal <= 2 s)" : "");
      const Observed::TopicSeen& ns_seen = a.topics[ns_list];
      if (mode == "stalled") {
        const Observed::TopicSeen& all_seen = a.topics["fake|list|pods|"];
        fmt::print("A's list of all     {} after its open   (goal <= 10 s); {} whole, {} deltas\n",
                   SecondsOr(WholeAfter(a, "fake|list|pods|", a_opened), "none"), all_seen.snapshots.size(),
                   all_seen.deltas);
        fmt::print("A's change delays   {}\n", DelaysOf(all, ns_list, ns_seen, a_opened, held_until).Text());
        fmt::print("  from the answer   {}   (goal p99 <= 1 s)\n",
                   DelaysOf(all, ns_list, ns_seen, a_opened, held_until, true).Text());
      } else {
        fmt::print("A's change delays   before B: {}\n", DelaysOf(all, ns_list, ns_seen, a_opened, b_opened).Text());
        fmt::print("                    while B is open: {}   (goal p99 <= 1 s, max <= 2 s)\n",
                   DelaysOf(all, ns_list, ns_seen, b_opened, held_until).Text());
        fmt::print("  from the answer   while B is open: {}\n",
                   DelaysOf(all, ns_list, ns_seen, b_opened, held_until, true).Text());
        Observed::SessionSeen b = seen.Session("reader-b");
        const Observed::TopicSeen& b_seen = b.topics["fake|list|pods|"];
        const double b_first = WholeAfter(b, "fake|list|pods|", b_opened);
        const double b_listed = b_first < 0 ? 0 : Seconds(held_until - b_opened) - b_first;  // from its snapshot on
        if (b_first >= 0) {
          // Whether A's delays come from B's first snapshot only, or last as long as B reads.
          const auto calm = b_opened + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(b_first + 5));
          fmt::print("                    from 5 s after B's snapshot: {}\n",
                     DelaysOf(all, ns_list, ns_seen, calm, held_until).Text());
        }
        fmt::print("B's snapshot        {} after its open; then over {:.0f} s {:.2f} deltas/s (goal >= 1), "
                   "{:.2f} whole resends a minute (goal <= 1)\n",
                   SecondsOr(b_first, "none"), b_listed,
                   b_listed > 0 ? static_cast<double>(b_seen.deltas) / b_listed : 0.0,
                   b_listed > 0 ? static_cast<double>(std::max<std::size_t>(1, b_seen.snapshots.size()) - 1) * 60 / b_listed
                                : 0.0);
        fmt::print("B's whole lists     {}   (goal 1, then deltas only){}\n", b_seen.snapshots.size(),
                   EndsText(b, d, "reader-b"));
      }
    }
  }
  fmt::print("Ping (JSON, token)  {}   (goal < 1 s)\n", ping_line);
  fmt::print("GET /readyz         {}   (goal < 1 s)\n", ready_line);

  // The sessions leave; the daemon should hand the memory back.
  const auto left = Clock::now();
  clients.clear();
  fmt::print("after the close     {:>5} {:>9} {:>12} {:>9} {:>9} {:>12} {:>10}\n", "s", "RSS MiB", "above idle", "heap MiB",
             "huge MiB", "extra MiB", "Stats s");
  double back_at = -1;  // from then on the extra stayed within 100 MiB
  for (long t = 0; t <= o.after; t += o.step) {
    std::this_thread::sleep_until(left + std::chrono::seconds(t));
    const auto asked = Clock::now();
    const double heap = HeapMiB(port, token);
    const double stats_s = Seconds(Clock::now() - asked);
    const double rss_now = RssMiB(pid);
    const double extra = rss_now - heap - idle_slack;
    if (extra <= 100 && back_at < 0) back_at = static_cast<double>(t);
    if (extra > 100) back_at = -1;
    fmt::print("                    {:5} {:9.0f} {:+12.0f} {:9.0f} {:9.0f} {:+12.0f} {:10.3f}\n", t, rss_now,
               rss_now - idle_rss, heap, HugeMiB(pid), extra, stats_s);
  }
  if (back_at >= 0) {
    fmt::print("memory handed back  within {:.0f} s of the close, and it stayed so   (goal <= 30 s)\n", back_at);
  } else {
    fmt::print("memory handed back  not by {} s after the close   (goal <= 30 s)\n", o.after);
  }
  return true;
}

// ---- mode refused

bool RunRefused(const Options& o, const FakeApi& api, long pods) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|", ns_list = fmt::format("fake|list|pods|{}", kWatchedNs);
  const auto wait = std::chrono::seconds(15);  // for each of Y's lists and for the label change
  Observed seen;
  auto whole = [&](const std::string& id, const std::string& topic, std::size_t n, Clock::time_point deadline) {
    seen.WaitFor(
        [&](const Observed::Sessions& s) {
          const auto it = s.find(id);
          if (it == s.end()) return false;
          const auto t = it->second.topics.find(topic);
          return t != it->second.topics.end() && t->second.snapshots.size() > n;
        },
        deadline);
  };
  fmt::print("\n== refused: {} pods; Z reads the list of all pods; 3 sessions that never read write it; X waits "
             "briefly for the list of all pods and removes it; the 3 leave; Y opens the list of all pods 3 times; a "
             "pod's label changes\n",
             pods);
  RssSampler rss(d.pid(), o.max_rss);
  const auto z_opened = Clock::now();
  auto z = Start({.id = "z", .topics = {all}}, d, seen);
  whole("z", all, 0, z_opened + kArrivalLimit);
  fmt::print("Z's list            {} after its open\n", SecondsOr(WholeAfter(seen.Session("z"), all, z_opened), "none"));

  auto holders = Start({.id = "hold", .sessions = 3, .topics = {all}, .reads = Reads::kNever}, d, seen);
  holders->WaitStarted(Clock::now() + kCallLimit);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto x_opened = Clock::now();
  auto x = Start({.id = "x", .topics = {"alerts", ns_list, all}}, d, seen);
  whole("x", all, 0, x_opened + std::chrono::seconds(o.refused_wait));
  const Observed::SessionSeen xs = seen.Session("x");
  fmt::print("X's lists           {}: {}; all pods: {}   (within --refused-wait={} s)\n", kWatchedNs,
             SecondsOr(WholeAfter(xs, ns_list, x_opened), "none"),
             SecondsOr(WholeAfter(xs, all, x_opened), "not given"), o.refused_wait);
  const Client::Update removed = x->Change(false, {all});
  fmt::print("X removes it        answered {} after {:.3f} s\n", removed.code, Seconds(removed.answered - removed.sent));
  holders.reset();

  const auto y_opened = Clock::now();
  auto y = Start({.id = "y", .topics = {all}}, d, seen);
  whole("y", all, 0, y_opened + wait);
  std::vector<double> y_secs = {WholeAfter(seen.Session("y"), all, y_opened)};
  for (std::size_t again = 1; again <= 2; ++again) {
    y->Change(false, {all});
    const Client::Update added = y->Change(true, {all});
    whole("y", all, again, added.sent + wait);
    y_secs.push_back(WholeAfter(seen.Session("y"), all, added.sent, again));
  }
  for (std::size_t i = 0; i < y_secs.size(); ++i) {
    fmt::print("Y's list, open {}    {}   (goal <= 2 s)\n", i + 1,
               SecondsOr(y_secs[i], fmt::format("not within {} s", wait.count())));
  }

  // The label change, after every list above has been asked for.
  Changes changes;
  constexpr long kSeq = 1;
  const PodRef pod = GeneratedPod(7 * 10);  // the first pod of deployment 7, in ns-07
  changes.Sent(kSeq, pod, Clock::now());
  changes.Answered(kSeq, PatchSeq(api, pod, kSeq), Clock::now());
  const auto change = changes.All().at(kSeq);
  // Each of the three readers that names the pod's lists, each on its own clock.
  const std::vector<std::pair<std::string, std::string>> readers = {{"z", all}, {"y", all}, {"x", ns_list}};
  seen.WaitFor(
      [&](const Observed::Sessions& s) {
        return std::ranges::all_of(readers, [&](const auto& reader) {
          const auto it = s.find(reader.first);
          return it != s.end() && it->second.topics.contains(reader.second) &&
                 it->second.topics.at(reader.second).seen.contains(kSeq);
        });
      },
      change.sent + wait);
  auto seen_text = [&](const std::string& id, const std::string& topic) {
    const Observed::SessionSeen s = seen.Session(id);
    const auto t = s.topics.find(topic);
    if (t == s.topics.end() || !t->second.seen.contains(kSeq)) return fmt::format("not within {} s", wait.count());
    const Observed::Seq& at = t->second.seen.at(kSeq);
    return fmt::format("{:.3f} s after the patch was sent, in a {}", Seconds(at.at - change.sent),
                       at.in_delta ? "delta" : "whole list");
  };
  fmt::print("the label change    answered {} after {:.3f} s\n", change.code, Seconds(change.answered - change.sent));
  fmt::print("Z's delay to it     {}   (goal <= 1 s, as a delta)\n", seen_text("z", all));
  fmt::print("Y's delay to it     {}\n", seen_text("y", all));
  fmt::print("X's delay to it     {} (the list of {})\n", seen_text("x", ns_list), kWatchedNs);
  for (const char* id : {"z", "hold-0", "hold-1", "hold-2", "x", "y"}) {
    const Observed::SessionSeen s = seen.Session(id);
    const std::string ends = EndsText(s, d, id);
    if (!ends.empty()) fmt::print("{}:{}\n", id, ends);
  }
  rss.Stop();
  fmt::print("RSS peak            {:.0f} MiB\n", rss.peak());
  return true;
}

// ---- mode toggle

bool RunToggle(const Options& o, const FakeApi& api, long pods) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  const auto within = std::chrono::seconds(10);
  Observed seen;
  fmt::print("\n== toggle: {} pods; T holds the list of all pods alone; {} tries: pod A changes, 0-300 ms later T "
             "removes the list, pod B changes, T names the list again; T's view and a fresh session's list must hold "
             "both changes within {} s\n",
             pods, o.toggle_tries, within.count());
  auto t = Start({.id = "t", .topics = {all}}, d, seen);
  const auto t_opened = Clock::now();
  seen.WaitFor(
      [&](const Observed::Sessions& s) {
        const auto it = s.find("t");
        return it != s.end() && it->second.topics.contains(all) && !it->second.topics.at(all).snapshots.empty();
      },
      t_opened + kArrivalLimit);
  fmt::print("T's list            {} after its open\n",
             SecondsOr(WholeAfter(seen.Session("t"), all, t_opened), "none"));
  std::mt19937 rng(1);
  Changes changes;
  long seq = 0, view_ok = 0, fresh_ok = 0;
  double view_max = 0, fresh_max = 0;
  std::vector<std::string> missed;
  for (long i = 0; i < o.toggle_tries; ++i) {
    // Two pods of different deployments, new ones each try.
    const PodRef a = GeneratedPod((i * 2 * 97) % pods), b = GeneratedPod((i * 2 * 97 + 53) % pods);
    changes.Sent(++seq, a, Clock::now());
    changes.Answered(seq, PatchSeq(api, a, seq), Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
    t->Change(false, {all});
    changes.Sent(++seq, b, Clock::now());
    changes.Answered(seq, PatchSeq(api, b, seq), Clock::now());
    const Client::Update named = t->Change(true, {all});
    const std::map<std::string, ListState> want = Expected(pods, {all}, changes);
    const bool view = seen.WaitFor([&](const Observed::Sessions& s) { return ListsEqual(s, {"t"}, {all}, want); },
                                   named.sent + within);
    if (view) {
      ++view_ok;
      view_max = std::max(view_max, EqualAfter(seen.Session("t"), {all}, want, named.sent));
    }
    const std::string f = fmt::format("f{}", i);
    const auto f_opened = Clock::now();
    auto fresh = Start({.id = f, .topics = {all}}, d, seen);
    const bool got = seen.WaitFor([&](const Observed::Sessions& s) { return ListsEqual(s, {f}, {all}, want); },
                                  f_opened + within);
    if (got) {
      ++fresh_ok;
      fresh_max = std::max(fresh_max, EqualAfter(seen.Session(f), {all}, want, f_opened));
    }
    if (!view || !got) missed.push_back(fmt::format("{}{}{}", i + 1, view ? "" : " (view)", got ? "" : " (fresh)"));
  }
  fmt::print("T's view equal      {} of {} tries within {} s of the list named again (slowest {:.3f} s)\n", view_ok,
             o.toggle_tries, within.count(), view_max);
  fmt::print("fresh lists equal   {} of {} within {} s of their open (slowest {:.3f} s)   (goal: all)\n", fresh_ok,
             o.toggle_tries, within.count(), fresh_max);
  if (!missed.empty()) fmt::print("missed in tries     {}\n", fmt::join(missed, ", "));
  const std::string ends = EndsText(seen.Session("t"), d, "t");
  if (!ends.empty()) fmt::print("t:{}\n", ends);
  return true;
}

// ---- mode handoff

// One direction of mode handoff's tries: a list handed from the session that holds it under `from` to
// the other, which names it as `to`.
struct Handoff {
  double view = -1, fresh = -1;  // seconds until its rows equalled the server's; -1: not within the check
};

// Tries of mode handoff over one pair of spellings of the list of all pods: the first try hands it
// from X (`first`) to Y (`second`), the next back, and so on.
std::vector<Handoff> HandoffTries(const Options& o, const FakeApi& api, long pods, const Daemon& d, Observed& seen,
                                  const std::string& first, const std::string& second, const std::string& tag,
                                  long& seq, Changes& changes) {
  constexpr auto kGoal = std::chrono::seconds(1), kCheck = std::chrono::seconds(10);
  const std::string xid = "x" + tag, yid = "y" + tag;
  auto x = Start({.id = xid, .topics = {"alerts", first}}, d, seen);
  auto y = Start({.id = yid, .topics = {"alerts"}}, d, seen);
  const auto opened = Clock::now();
  y->WaitStarted(opened + kCallLimit);
  seen.WaitFor(
      [&](const Observed::Sessions& s) {
        const auto it = s.find(xid);
        return it != s.end() && it->second.topics.contains(first) && !it->second.topics.at(first).snapshots.empty();
      },
      opened + kArrivalLimit);
  fmt::print("X's list            {} after its open ({})\n", SecondsOr(WholeAfter(seen.Session(xid), first, opened), "none"),
             first);
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(tag)));
  std::vector<Handoff> out;
  for (long i = 0; i < o.handoff_tries; ++i) {
    // Even tries hand the list from X to Y, odd ones back.
    const bool to_y = i % 2 == 0;
    Client& holder = to_y ? *x : *y;
    Client& taker = to_y ? *y : *x;
    const std::string& from = to_y ? first : second;
    const std::string& to = to_y ? second : first;
    const std::string& taker_id = to_y ? yid : xid;
    const PodRef pod = GeneratedPod((i * 97 + 31) % pods);
    changes.Sent(++seq, pod, Clock::now());
    changes.Answered(seq, PatchSeq(api, pod, seq), Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng)));
    const Client::Update named = taker.Change(true, {to});
    holder.Change(false, {from});
    const std::map<std::string, ListState> want = Expected(pods, {to}, changes);
    Handoff h;
    if (seen.WaitFor([&](const Observed::Sessions& s) { return ListsEqual(s, {taker_id}, {to}, want); },
                     named.sent + kCheck)) {
      h.view = EqualAfter(seen.Session(taker_id), {to}, want, named.sent);
    }
    const std::string f = fmt::format("f{}-{}", tag, i);
    const auto f_opened = Clock::now();
    {
      auto fresh = Start({.id = f, .topics = {to}}, d, seen);
      if (seen.WaitFor([&](const Observed::Sessions& s) { return ListsEqual(s, {f}, {to}, want); }, f_opened + kCheck)) {
        h.fresh = EqualAfter(seen.Session(f), {to}, want, f_opened);
      }
    }
    auto text = [&](double secs) {
      return secs < 0 ? fmt::format("not current within {} s", kCheck.count())
                      : fmt::format("current in {:.3f} s{}", secs, secs <= Seconds(kGoal) ? "" : " (late)");
    };
    fmt::print("  try {:>2} {} -> {}: {}'s view {}; a fresh session's list {}   (goal <= 1 s each)\n", i + 1,
               to_y ? "X" : "Y", to_y ? "Y" : "X", to_y ? "Y" : "X", text(h.view), text(h.fresh));
    out.push_back(h);
  }
  for (const std::string& id : {xid, yid}) {
    const std::string ends = EndsText(seen.Session(id), d, id);
    if (!ends.empty()) fmt::print("{}:{}\n", id, ends);
  }
  return out;
}

// "N of M current within 1 s (slowest S s), K not within 10 s".
std::string HandoffText(const std::vector<Handoff>& tries, bool fresh) {
  long on_time = 0, never = 0;
  double slowest = 0;
  for (const Handoff& h : tries) {
    const double secs = fresh ? h.fresh : h.view;
    if (secs < 0) {
      ++never;
      continue;
    }
    on_time += secs <= 1.0 ? 1 : 0;
    slowest = std::max(slowest, secs);
  }
  return fmt::format("{} of {} current within 1 s (the slowest of those current {:.3f} s), {} not within 10 s", on_time,
                     tries.size(), slowest, never);
}

bool RunHandoff(const Options& o, const FakeApi& api, long pods) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  Observed seen;
  Changes changes;
  long seq = 0;
  // The pairs of spellings handed between two sessions: a resource key's and the plain one, then the
  // plain one and a percent-encoded one.
  const std::vector<std::tuple<std::string, std::string, std::string>> pairs = {
      {"cr", "fake|cr|v1%2Fpods|", "fake|list|pods|"},
      {"enc", "fake|list|pods|", Spelling("fake", "pods", 1)},
  };
  for (const auto& [tag, first, second] : pairs) {
    fmt::print("\n== handoff ({}): {} pods; X holds the list of all pods alone as {}; {} tries: a pod's label "
               "changes, 0-250 ms later the other session names the list (Y as {}, X as {}) and the holder "
               "removes its spelling; the taker's view and a fresh session's list must equal the server's\n",
               tag, pods, first, o.handoff_tries, second, first);
    const std::vector<Handoff> tries = HandoffTries(o, api, pods, d, seen, first, second, tag, seq, changes);
    fmt::print("taker's view ({:<3}) {}\n", tag, HandoffText(tries, false));
    fmt::print("fresh lists  ({:<3}) {}\n", tag, HandoffText(tries, true));
  }
  return true;
}

// ---- mode anew

// The text of a tools/call of the daemon's MCP endpoint for context `ctx` (JSON-RPC, the tool's
// answer as the daemon wrote it, escapes and all); empty without a 200.
std::string McpCall(const Daemon& d, const std::string& ctx, const std::string& tool, const std::string& args) {
  const std::string json = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", tool, args);
  Conn c(d.port());
  c.Send(fmt::format("POST /mcp?ctx={} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-torvane-token: {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     ctx, d.token(), json.size(), json));
  std::string body;
  return c.ReadResponse(Clock::now() + kCallLimit, &body) == 200 ? body : std::string();
}

// How many times `needle` stands in the daemon's log so far.
long LogCount(const Daemon& d, std::string_view needle) {
  const std::string log = d.Log();
  long n = 0;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
  return n;
}

// `slow_list`: the new cluster's first list of pods waits --anew-slow-list ms at the fake API server.
bool RunAnew(const Options& o, const FakeApi& api, long pods, bool slow_list) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|", journal = "fake|timeline";
  const long deployments = std::max(1L, (pods + 9) / 10);  // the generated cluster's: app-0000 ..
  fmt::print("\n== anew{}: {} pods; S holds {} and the list of all pods; {} Deployment scalings; ForgetCluster, "
             "WatchCluster, then 3 Deployments created once the cluster synced again\n",
             slow_list ? fmt::format(" (the new cluster's first list of pods {} ms late)", o.anew_slow_list) : "", pods,
             journal, o.anew_scalings);
  Observed seen;
  const auto s_opened = Clock::now();
  auto s = Start({.id = "s", .topics = {journal, all}}, d, seen);
  seen.WaitFor(
      [&](const Observed::Sessions& all_seen) {
        const auto it = all_seen.find("s");
        return it != all_seen.end() && it->second.topics.contains(all) &&
               !it->second.topics.at(all).snapshots.empty() && it->second.topics.contains(journal) &&
               it->second.topics.at(journal).journal_batches > 0;
      },
      s_opened + kArrivalLimit);
  const Observed::SessionSeen s0 = seen.Session("s");
  fmt::print("S's lists           pods {}, journal {} (its newest entry {})\n", SecondsOr(WholeAfter(s0, all, s_opened), "none"),
             s0.topics.contains(journal) && s0.topics.at(journal).journal_batches > 0 ? "came" : "none",
             s0.topics.contains(journal) ? s0.topics.at(journal).journal_last : 0);

  // The scalings, on 4 connections at once: each Deployment between 10 and 11 replicas in turn.
  const auto scaled_from = Clock::now();
  std::atomic<long> next{0}, failed{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (long i = next++; i < o.anew_scalings; i = next++) {
          const long dep = i % deployments, round = i / deployments;
          const int code = ScaleDeployment(api, fmt::format("ns-{:02d}", dep % 50), fmt::format("app-{:04d}", dep),
                                           round % 2 == 0 ? 11 : 10);
          if (code != 200) ++failed;
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  const double scaling_secs = Seconds(Clock::now() - scaled_from);
  const std::uint64_t before = s0.topics.contains(journal) ? s0.topics.at(journal).journal_last : 0;
  seen.WaitFor(
      [&](const Observed::Sessions& all_seen) {
        const auto it = all_seen.find("s");
        return it != all_seen.end() && it->second.topics.contains(journal) &&
               it->second.topics.at(journal).journal_last >= before + static_cast<std::uint64_t>(o.anew_scalings - failed);
      },
      Clock::now() + std::chrono::seconds(30));
  const Observed::SessionSeen s1 = seen.Session("s");
  const std::uint64_t old_last = s1.topics.contains(journal) ? s1.topics.at(journal).journal_last : 0;
  fmt::print("scalings            {} sent in {:.1f} s ({} not answered 200); {:.1f} s after the first, S's journal "
             "ends at entry {}\n",
             o.anew_scalings, scaling_secs, failed.load(), Seconds(Clock::now() - scaled_from), old_last);

  const long synced_before = LogCount(d, "[fake] core caches synced");
  std::string body;
  auto t0 = Clock::now();
  const int forgot = Unary(d.port(), d.token(), "ForgetCluster", R"({"ctx":"fake"})", &body);
  fmt::print("ForgetCluster       answered {} after {:.3f} s: {}\n", forgot, Seconds(Clock::now() - t0),
             body.substr(0, 80));
  if (slow_list) {
    ::kill(api.pid, SIGUSR2);  // the fake API server's next list of pods waits (--delay-on-usr2)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto watched_at = Clock::now();
  const int watched = Unary(d.port(), d.token(), "WatchCluster", R"({"ctx":"fake"})", &body);
  fmt::print("WatchCluster        answered {} after {:.3f} s\n", watched, Seconds(Clock::now() - watched_at));
  bool synced = false;
  for (const auto until = watched_at + kArrivalLimit; Clock::now() < until;) {
    if ((synced = LogCount(d, "[fake] core caches synced") > synced_before)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fmt::print("the cluster anew    {}\n", synced ? fmt::format("synced {:.3f} s after WatchCluster was sent",
                                                              Seconds(Clock::now() - watched_at))
                                            : fmt::format("not synced within {} s", kArrivalLimit.count()));

  // The creates, and when the cluster's journal (the MCP tool) and S's stream hold them.
  std::vector<std::string> names;
  const auto created_at = Clock::now();
  for (int i = 0; i < 3; ++i) {
    names.push_back(fmt::format("bench-anew-{}", i));
    const int code = CreateDeployment(api, "ns-01", names.back());
    if (code != 201) fmt::print("create {}        answered {}\n", names.back(), code);
  }
  const auto created_done = Clock::now();
  auto holds_all = [&](const Observed::SessionSeen& ss) {
    const auto t = ss.topics.find(journal);
    return t != ss.topics.end() && std::ranges::all_of(names, [&](const std::string& n) {
             return t->second.lifecycle.contains("Deployment/ns-01/" + n);
           });
  };
  double mcp_secs = -1;
  for (const auto until = created_at + std::chrono::seconds(10); Clock::now() < until;) {
    const std::string text = McpCall(d, "fake", "timeline_recent", R"({"name":"bench-anew","ns":"ns-01"})");
    if (std::ranges::all_of(names, [&](const std::string& n) { return text.find(n) != std::string::npos; })) {
      mcp_secs = Seconds(Clock::now() - created_at);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool s_got = seen.WaitFor(
      [&](const Observed::Sessions& all_seen) {
        const auto it = all_seen.find("s");
        return it != all_seen.end() && holds_all(it->second);
      },
      created_at + std::chrono::seconds(10));
  const Observed::SessionSeen s2 = seen.Session("s");
  double s_secs = -1;
  if (s_got) {
    Clock::time_point last{};
    for (const std::string& n : names) last = std::max(last, s2.topics.at(journal).lifecycle.at("Deployment/ns-01/" + n));
    s_secs = Seconds(last - created_at);
  }
  fmt::print("the 3 creates       sent in {:.3f} s; in the cluster's journal (timeline_recent) {}; in S's stream {}   "
             "(goal <= 2 s)\n",
             Seconds(created_done - created_at), SecondsOr(mcp_secs, "not within 10 s"),
             SecondsOr(s_secs, "not within 10 s"));
  const auto& sj = s2.topics.at(journal);
  fmt::print("S's journal         {} batches, {} whole ({} whole before the forget); its newest entry {} (was {})\n",
             sj.journal_batches, sj.journal_whole, s1.topics.at(journal).journal_whole, sj.journal_last, old_last);

  const auto f_opened = Clock::now();
  auto fresh = Start({.id = "fresh", .topics = {journal}}, d, seen);
  const bool f_got = seen.WaitFor(
      [&](const Observed::Sessions& all_seen) {
        const auto it = all_seen.find("fresh");
        return it != all_seen.end() && it->second.topics.contains(journal) &&
               it->second.topics.at(journal).journal_batches > 0;
      },
      f_opened + std::chrono::seconds(10));
  const Observed::SessionSeen fs = seen.Session("fresh");
  fmt::print("a fresh session     {}\n",
             !f_got ? std::string("no journal within 10 s")
                    : fmt::format("its journal {:.3f} s after its open, newest entry {}, the 3 creates {}   (goal: the "
                                  "new cluster's, with the 3)",
                                  Seconds(fs.topics.at(journal).journal_first - f_opened),
                                  fs.topics.at(journal).journal_last, holds_all(fs) ? "in it" : "NOT in it"));
  const auto& sp = s2.topics.at(all);
  fmt::print("S's pod list        fewest rows at any envelope {} (of {}); {} whole lists, {} deltas   (goal: never "
             "empty)\n",
             sp.min_rows, pods, sp.snapshots.size(), sp.deltas);
  const std::string ends = EndsText(s2, d, "s");
  if (!ends.empty()) fmt::print("s:{}\n", ends);
  return true;
}

// ---- mode starve

bool RunStarve(const Options& o, const FakeApi& api, long pods) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  constexpr long kSmall = 6, kPerTick = 3;
  constexpr auto kSmallEvery = std::chrono::milliseconds(300);
  constexpr auto kWait = std::chrono::seconds(15);
  std::vector<std::string> topics;
  for (long n = 0; n < kSmall; ++n) topics.push_back(fmt::format("fake|list|pods|ns-{:02d}", n));
  topics.push_back(all);
  fmt::print("\n== starve: {} pods; R takes {} envelopes every 300 ms (4 KiB receive buffer, segments of {}) of {} "
             "small lists (the pods of ns-00 .. ns-{:02d}, in each a pod changes every {} ms) and the list of all pods; "
             "{} tries: a pod of another namespace changes, its delay until R's list of all pods carries it\n",
             pods, kPerTick, o.starve_mss > 0 ? fmt::format("{} bytes", o.starve_mss) : std::string("loopback's size"),
             kSmall, kSmall - 1, kSmallEvery.count(), o.starve_tries);
  Observed seen;
  const auto opened = Clock::now();
  auto r = Start({.id = "r", .topics = topics, .rcvbuf = 4096, .mss = static_cast<int>(o.starve_mss),
                  .envelopes_per_tick = kPerTick, .tick_ms = 300},
                 d, seen);
  seen.WaitFor(
      [&](const Observed::Sessions& s) {
        const auto it = s.find("r");
        return it != s.end() && std::ranges::all_of(topics, [&](const std::string& t) {
                 return it->second.topics.contains(t) && !it->second.topics.at(t).snapshots.empty();
               });
      },
      opened + kArrivalLimit);
  const Observed::SessionSeen r0 = seen.Session("r");
  fmt::print("R's lists           small ones by {}, all pods {} after its open\n",
             SecondsOr(WholeAfter(r0, topics.front(), opened), "none"), SecondsOr(WholeAfter(r0, all, opened), "none"));

  // The small lists' changes: every kSmallEvery a pod of each of the six namespaces, in turn.
  Changes changes;
  std::atomic<long> seq{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<PodRef>> small_pods(kSmall);  // by namespace ("ns-NN": NN)
  std::vector<PodRef> large_only;                       // those of the other namespaces
  for (long i = 0; i < pods; ++i) {
    PodRef p = GeneratedPod(i);
    const long ns = std::atol(p.ns.c_str() + 3);
    if (ns < kSmall) {
      small_pods[static_cast<std::size_t>(ns)].push_back(std::move(p));
    } else {
      large_only.push_back(std::move(p));
    }
  }
  const auto churn_from = Clock::now();
  std::thread churn([&] {
    auto turn = Clock::now();
    for (long round = 0; !stop.load(); ++round) {
      for (const std::vector<PodRef>& in_ns : small_pods) {
        if (in_ns.empty()) continue;
        const PodRef& p = in_ns[static_cast<std::size_t>(round) % in_ns.size()];
        const long k = ++seq;
        changes.Sent(k, p, Clock::now());
        changes.Answered(k, PatchSeq(api, p, k), Clock::now());
      }
      turn += kSmallEvery;
      std::this_thread::sleep_until(turn);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the small lists busy first
  std::vector<std::pair<long, Clock::time_point>> measured;  // each try's change and its send
  std::vector<double> delays;
  for (long i = 0; i < o.starve_tries; ++i) {
    const PodRef& p = large_only[static_cast<std::size_t>((i * 37 + 11)) % large_only.size()];
    const long k = ++seq;
    const auto sent = Clock::now();
    changes.Sent(k, p, sent);
    changes.Answered(k, PatchSeq(api, p, k), Clock::now());
    measured.emplace_back(k, sent);
    seen.WaitFor(
        [&](const Observed::Sessions& s) {
          const auto it = s.find("r");
          return it != s.end() && it->second.topics.contains(all) && it->second.topics.at(all).seen.contains(k);
        },
        sent + kWait);
    const Observed::SessionSeen rs = seen.Session("r");
    const auto& t = rs.topics.at(all);
    const auto it = t.seen.find(k);
    const double secs = it == t.seen.end() ? -1 : Seconds(it->second.at - sent);
    delays.push_back(secs);
    fmt::print("  try {:>2}  {:<28} {}   (goal <= 2 s)\n", i + 1, p.Id(),
               secs < 0 ? fmt::format("not within {} s", kWait.count())
                        : fmt::format("{:.3f} s after the patch was sent, in a {}", secs,
                                      it->second.in_delta ? "delta" : "whole list"));
    std::this_thread::sleep_until(sent + std::chrono::seconds(2) +
                                  std::chrono::milliseconds(std::max<long>(0, static_cast<long>(secs * 1000))));
  }
  stop = true;
  churn.join();
  const auto churn_to = Clock::now();
  const long on_time = std::count_if(delays.begin(), delays.end(), [](double s) { return s >= 0 && s <= 2; });
  fmt::print("large list's change {} of {} within 2 s; the slowest {}\n", on_time, delays.size(),
             std::ranges::any_of(delays, [](double s) { return s < 0; })
                 ? fmt::format("not within {} s", kWait.count())
                 : fmt::format("{:.3f} s", *std::max_element(delays.begin(), delays.end())));
  // The small lists' own delays, beside them: what the stream's queue (the daemon's send buffer
  // included) costs every topic, against which a large list held back shows.
  seen.WaitFor([](const Observed::Sessions&) { return false; }, churn_to + std::chrono::seconds(5));
  const Observed::SessionSeen rs = seen.Session("r");
  std::map<long, Changes::Change> small_changes = changes.All();
  for (const auto& [k, sent] : measured) small_changes.erase(k);
  Delays small;
  for (long n = 0; n < kSmall; ++n) {
    const std::string& t = topics[static_cast<std::size_t>(n)];
    if (rs.topics.contains(t)) small.Add(DelaysOf(small_changes, t, rs.topics.at(t), churn_from, churn_to));
  }
  fmt::print("small lists' delays {}\n", small.Text());
  for (std::size_t i = 0; i < measured.size(); ++i) {
    const Clock::time_point sent = measured[i].second;
    Delays near;  // the small lists' changes sent within 300 ms of the try's
    for (long n = 0; n < kSmall; ++n) {
      const std::string& t = topics[static_cast<std::size_t>(n)];
      if (rs.topics.contains(t)) {
        near.Add(DelaysOf(small_changes, t, rs.topics.at(t), sent - kSmallEvery, sent + kSmallEvery));
      }
    }
    fmt::print("  try {:>2}  the large list's {}; the small lists' changes sent within 300 ms of it: median {}, "
               "max {} ({} not seen)\n",
               i + 1, SecondsOr(delays[i], "not seen"), SecondsOr(near.Quantile(0.5), "-"),
               SecondsOr(near.Quantile(1.0), "-"), near.missing);
  }
  if (rs.topics.contains(all)) {
    long small_deltas = 0;
    for (long n = 0; n < kSmall; ++n) {
      const auto it = rs.topics.find(topics[static_cast<std::size_t>(n)]);
      small_deltas += it == rs.topics.end() ? 0 : it->second.deltas;
    }
    fmt::print("R's envelopes       the list of all pods: {} whole, {} deltas; the small lists: {} deltas in all\n",
               rs.topics.at(all).snapshots.size(), rs.topics.at(all).deltas, small_deltas);
  }
  const std::string ends = EndsText(rs, d, "r");
  if (!ends.empty()) fmt::print("r:{}\n", ends);
  return true;
}

// ---- mode many

bool RunMany(const Options& o, const FakeApi& api, long pods) {
  AddSecondContext(api.kubeconfig);
  Daemon d(o, api, "fake,fake2");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::vector<std::string> focus = {"ns-00", "ns-01", "ns-02", "ns-03"};
  std::vector<std::string> lists, all_lists;
  for (const char* ctx : {"fake", "fake2"}) {
    all_lists.push_back(fmt::format("{}|list|pods|", ctx));
    lists.push_back(all_lists.back());
    for (const std::string& ns : focus) lists.push_back(fmt::format("{}|list|pods|{}", ctx, ns));
  }
  fmt::print("\n== many: {} pods as contexts fake and fake2; {} lists (all pods and {} namespaces on each); {} "
             "sessions that never read, then {} readers pausing up to {} ms after each read; {} changes/s for {} s\n",
             pods, lists.size(), focus.size(), o.many_idle, o.many_readers, o.pause_ms, o.changes, o.many_secs);
  Observed seen;
  RssSampler rss(d.pid(), o.max_rss);
  auto idle = Start({.id = "idle", .sessions = o.many_idle, .topics = lists, .reads = Reads::kNever}, d, seen);
  const int idle_refused = idle->WaitStarted(Clock::now() + kCallLimit);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // their buffers fill
  std::vector<std::unique_ptr<Client>> readers;
  std::vector<std::string> ids;
  const auto opened = Clock::now();
  for (long i = 0; i < o.many_readers; ++i) {
    ids.push_back(fmt::format("reader-{}", i));
    readers.push_back(Start({.id = ids.back(), .topics = lists, .pause_ms = o.pause_ms, .reconnect = true}, d, seen));
  }
  Changes changes;
  auto churn = std::make_unique<Churn>(api, pods, o.changes, focus, changes);
  std::this_thread::sleep_until(opened + std::chrono::seconds(o.many_secs));
  churn->Stop();
  const auto stopped = Clock::now();
  const auto want = Expected(pods, lists, changes);
  seen.WaitFor([&](const Observed::Sessions& all) { return ListsEqual(all, ids, lists, want); }, stopped + kArrivalLimit);
  rss.Stop();

  const auto all = changes.All();
  const auto last = LastAnswer(changes);
  fmt::print("changes             {} made ({:.1f} a second), {} not answered 200; the slowest answer {:.3f} s\n",
             churn->made(), static_cast<double>(churn->made()) / Seconds(stopped - opened), churn->failed(),
             churn->slowest());
  long ended = 0;
  Delays whole_lists, ns_lists;
  std::vector<double> firsts;
  for (const std::string& id : ids) {
    const Observed::SessionSeen s = seen.Session(id);
    ended += EndedCount(s) > 0 ? 1 : 0;
    double first = 0;  // until it held every list whole
    for (const std::string& topic : lists) {
      const auto t = s.topics.find(topic);
      if (t == s.topics.end() || t->second.snapshots.empty()) {
        first = -1;
        continue;
      }
      if (first >= 0) first = std::max(first, Seconds(t->second.snapshots.front() - opened));
      // Changes sent after its first whole list, so that each must come in a delta or a resend.
      (ListNamespace(topic).empty() ? whole_lists : ns_lists)
          .Add(DelaysOf(all, topic, t->second, t->second.snapshots.front(), stopped));
    }
    firsts.push_back(first);
  }
  fmt::print("readers ended       {} of {}   (goal none)\n", ended, ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Observed::SessionSeen s = seen.Session(ids[i]);
    const double equal = EqualAfter(s, lists, want, last);
    long whole = 0;
    for (const auto& [topic, t] : s.topics) whole += static_cast<long>(t.snapshots.size());
    fmt::print("  {:<9}         every list whole {} after the open; {} whole lists, {} connections; rows {}   (goal "
               "<= 5 s){}\n",
               ids[i], SecondsOr(firsts[i], "never"), whole, s.opens.size(),
               equal < 0 ? fmt::format("not equal to the server's {} s after the last change", kArrivalLimit.count())
                         : fmt::format("equal to the server's {:.3f} s after the last change", equal),
               EndsText(s, d, ids[i]));
  }
  fmt::print("delays, lists of all pods   {}   (goal p99 <= 5 s)\n", whole_lists.Text());
  fmt::print("delays, namespace lists     {}\n", ns_lists.Text());
  long idle_ended = 0;
  for (const std::string& id : idle->Ids()) idle_ended += d.LogOf(id).empty() ? 0 : 1;
  fmt::print("sessions that never read    {} not started, {} named in the daemon's log (behind or ended)\n",
             idle_refused, idle_ended);
  fmt::print("RSS peak            {:.0f} MiB\n", rss.peak());
  return true;
}

// ---- mode refresh

// The benchmark's pack: a page that lists the running pods of the whole cluster, rendered over the
// pod cache (megabytes of blob with 20,000 pods: enough to fill the sockets of sessions that never
// read, so that the hub sees them stalled).
constexpr std::string_view kBenchPack = R"(pack: bench
label: Bench
pages:
- id: pods
  label: Running pods
  layout:
  - type: stat
    title: Cluster
    value: '"fake"'
  - type: table
    title: Running pods
    source: pods
    filter: object.status.phase == "Running"
    tableColumns:
    - name: Name
      value: object.metadata.name
    - name: Namespace
      value: object.metadata.namespace
    - name: Node
      value: object.spec.nodeName
)";

// What one run of mode refresh measured over its window.
struct RefreshRun {
  long pod_proxy = 0, node_proxy = 0, other = 0;  // requests the fake API server served
  long pods_scraped = 0;                          // the pods the pod proxy GETs went to
  double cpu = 0;                                 // the daemon's CPU seconds
  long blobs = 0;                                 // envelopes of the blob topics the lone reader got
  long logged = 0;                                // the others named in the daemon's log
  std::set<std::string> errors;                   // "topic: error" of the envelopes the reader got
  std::map<std::string, long> sizes;              // the encoded size of its last envelope, by topic
};

std::optional<RefreshRun> RefreshOnce(const Options& o, const FakeApi& api, bool stalled, const std::string& packs) {
  Daemon d(o, api, "fake", {"--packs", packs});
  if (!d.ok()) return std::nullopt;
  d.Settle(o);
  std::vector<std::string> topics = {"fake|triage", "fake|ppage|bench/pods"};
  for (long i = 0; i < 4; ++i) topics.push_back("fake|scrape|" + GeneratedPod(7 * 10 + i).Id());
  Observed seen;
  auto reader = Start({.id = "reader", .topics = topics}, d, seen);
  // Sessions that never read get a small receive buffer, so that the hub sees them stalled within
  // seconds rather than once the blobs have filled the system's buffers.
  auto others = Start({.id = stalled ? "stalled" : "readers", .sessions = 16, .topics = topics,
                       .reads = stalled ? Reads::kNever : Reads::kDecode, .rcvbuf = stalled ? 4096 : 0},
                      d, seen);
  reader->WaitStarted(Clock::now() + kCallLimit);
  others->WaitStarted(Clock::now() + kCallLimit);
  // The first renders and scrapes run, and sessions that never read fill their sockets.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  auto blobs = [&] {
    long n = 0;
    for (const auto& [topic, t] : seen.Session("reader").topics) n += t.others;
    return n;
  };
  const auto before = api.Counts();
  const double cpu = ProcCpuSeconds(d.pid());
  const long blobs_before = blobs();
  std::this_thread::sleep_for(std::chrono::seconds(o.refresh_secs));
  RefreshRun run;
  run.cpu = ProcCpuSeconds(d.pid()) - cpu;
  run.blobs = blobs() - blobs_before;
  for (const auto& [key, n] : api.Counts()) {
    const auto was = before.find(key);
    const long more = n - (was == before.end() ? 0 : was->second);
    const bool proxy = key.find("/proxy") != std::string::npos;
    const bool pod = proxy && key.find("/pods/") != std::string::npos;
    (pod ? run.pod_proxy : proxy && key.find("/nodes/") != std::string::npos ? run.node_proxy : run.other) += more;
    run.pods_scraped += pod && more > 0 ? 1 : 0;
  }
  for (const std::string& id : others->Ids()) run.logged += d.LogOf(id).empty() ? 0 : 1;
  for (const auto& [topic, t] : seen.Session("reader").topics) {
    for (const std::string& e : t.errors) run.errors.insert(topic + ": " + e);
    run.sizes[topic] = t.other_bytes;
  }
  return run;
}

bool RunRefresh(const Options& o, const FakeApi& api, long pods) {
  const std::string packs = api.dir + "/packs";
  std::filesystem::create_directories(packs);
  std::ofstream(packs + "/bench.yaml") << kBenchPack;
  fmt::print("\n== refresh: {} pods; 16 sessions that never read, then 16 that read, beside 1 reader; each names "
             "fake|triage, fake|ppage|bench/pods and 4 pods' scrapes; {} s each\n",
             pods, o.refresh_secs);
  const auto stalled = RefreshOnce(o, api, true, packs);
  if (!stalled) return false;
  const auto readers = RefreshOnce(o, api, false, packs);
  if (!readers) return false;
  auto ratio = [](double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : std::string("-"); };
  fmt::print("{:<28} {:>14} {:>14} {:>8}\n", "over the window", "16 never read", "16 read", "ratio");
  const std::pair<const char*, std::pair<double, double>> rows[] = {
      {"pod proxy GETs (scrapes)", {double(stalled->pod_proxy), double(readers->pod_proxy)}},
      {"node proxy GETs", {double(stalled->node_proxy), double(readers->node_proxy)}},
      {"other API requests", {double(stalled->other), double(readers->other)}},
      {"daemon CPU s", {stalled->cpu, readers->cpu}},
      {"blob envelopes of the reader", {double(stalled->blobs), double(readers->blobs)}},
  };
  for (const auto& [name, v] : rows) {
    fmt::print("{:<28} {:>14.1f} {:>14.1f} {:>8}\n", name, v.first, v.second, ratio(v.first, v.second));
  }
  fmt::print("pods scraped: {} and {}\n", stalled->pods_scraped, readers->pods_scraped);
  fmt::print("goal: refresh calls and CPU of the run with 16 that never read within 10% of the run with 16 that "
             "read (ratio 0.90 to 1.10)\n");
  fmt::print("sessions named in the daemon's log (behind or ended): {} of 16 that never read, {} of 16 that read\n",
             stalled->logged, readers->logged);
  for (const RefreshRun* run : {&*stalled, &*readers}) {
    for (const std::string& e : run->errors) fmt::print("the reader's error   {}\n", e);
  }
  std::string sizes;
  for (const auto& [topic, bytes] : readers->sizes) sizes += fmt::format("{}{} {} KiB", sizes.empty() ? "" : ", ", topic, bytes >> 10);
  fmt::print("the reader's last envelopes: {}\n", sizes);
  return true;
}

// ---- mode slow

bool RunSlow(const Options& o, const FakeApi& api, long pods) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  fmt::print("\n== slow: {} pods, {} changes/s; a reader that takes at most {} bytes/s opens the list of all pods "
             "(reconnecting when ended), for {} s\n",
             pods, o.changes, o.slow_rate, o.slow_secs);
  Observed seen;
  const auto opened = Clock::now();
  Changes changes;
  Churn churn(api, pods, o.changes, {}, changes);
  auto slow = Start({.id = "slow", .topics = {all}, .rate = o.slow_rate, .reconnect = true}, d, seen);
  std::this_thread::sleep_until(opened + std::chrono::seconds(o.slow_secs));
  churn.Stop();
  Observed::SessionSeen s = seen.Session("slow");
  const Observed::TopicSeen& t = s.topics[all];
  fmt::print("connections         {}   (goal 1)\n", s.opens.size());
  std::string whole;
  for (const Clock::time_point at : t.snapshots) whole += fmt::format("{}{:.1f} s", whole.empty() ? "" : ", ", Seconds(at - opened));
  fmt::print("whole lists         {}{}; {} deltas   (goal: 1 on the first connection, then deltas)\n",
             t.snapshots.size(), whole.empty() ? "" : " (after the open: " + whole + ")", t.deltas);
  std::string ends;
  for (const Observed::End& e : s.ends) {
    if (e.how != "left") ends += fmt::format("{}{:.1f} s", ends.empty() ? "" : ", ", Seconds(e.at - opened));
  }
  fmt::print("ended               {}{}\n", ends.empty() ? "no" : fmt::format("{} times (after the open: {})", EndedCount(s), ends),
             EndsText(s, d, "slow"));
  return true;
}

// ---- what the new modes share

// Sleeps until `until`, or until the daemon grew past --max-rss; whether it did.
bool HoldUntil(Clock::time_point until, const RssSampler& rss) {
  while (Clock::now() < until && !rss.over()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(200)));
  }
  return rss.over();
}

std::string OverText(const RssSampler& rss, const Options& o) {
  return rss.over() ? fmt::format(" (the sessions ended early: the daemon grew past --max-rss={} MB)", o.max_rss) : "";
}

// "N made (X a second: L labels, C creates, D deletes), F not made; the slowest answer S s".
std::string ChangesText(const Churn& churn, const Changes& changes, double secs) {
  long labels = 0, creates = 0, deletes = 0;
  for (const auto& [seq, c] : changes.All()) {
    (c.kind == Changes::Kind::kCreate ? creates : c.kind == Changes::Kind::kDelete ? deletes : labels) += 1;
  }
  return fmt::format("{} made ({:.1f} a second{}), {} not made; the slowest answer {:.3f} s", churn.made(),
                     static_cast<double>(churn.made()) / secs,
                     creates + deletes > 0 ? fmt::format(": {} labels, {} creates, {} deletes", labels, creates, deletes)
                                           : std::string(),
                     churn.failed(), churn.slowest());
}

// A session's ends in short: how many, the first one's text, and the first of the daemon's lines.
std::string EndsBrief(const Observed::SessionSeen& s, const Daemon& d, const std::string& id) {
  const long ended = EndedCount(s);
  const std::vector<std::string> log = d.LogOf(id);
  std::string out;
  if (ended > 0) {
    const auto first = std::find_if(s.ends.begin(), s.ends.end(), [](const Observed::End& e) { return e.how != "left"; });
    out += fmt::format("\n                      ended {} times, the first ({}): {}", ended, first->how, first->text);
  }
  if (!log.empty()) out += fmt::format("\n                      daemon ({} lines), the first: {}", log.size(), log.front());
  return out;
}

// How the rows a session holds differ from the server's, from its client's dump.
struct RowsWrong {
  long deleted_kept = 0;  // rows of pods that the server deleted
  long missing = 0;       // rows the server holds and the session does not
  long stale = 0;         // rows with an older "bench-seq" label than the server's
  long Total() const { return deleted_kept + missing + stale; }
  std::string Text() const {
    return fmt::format("{} rows of deleted pods kept, {} missing, {} with an older label", deleted_kept, missing, stale);
  }
};

// Has `client` dump its rows and compares those of session `id` on each of `topics` with `want` (by
// topic: each row's label by row id); nullopt when the dump did not come.
std::optional<RowsWrong> WrongRows(Client& client, const std::string& id, const std::string& dir,
                                   const std::vector<std::string>& topics,
                                   const std::map<std::string, std::map<std::string, long>>& want) {
  const std::string path = fmt::format("{}/dump-{}", dir, id);
  if (!client.Dump(path)) return std::nullopt;
  std::map<std::string, std::map<std::string, long>> held;  // by topic
  std::ifstream in(path);
  std::string sid, topic, row;
  long seq = 0;
  while (in >> sid >> topic >> row >> seq) {
    if (sid == id) held[topic][row] = seq;
  }
  std::filesystem::remove(path);
  RowsWrong wrong;
  for (const std::string& t : topics) {
    const auto& w = want.at(t);
    const auto& h = held[t];
    for (const auto& [r, s] : h) {
      const auto it = w.find(r);
      if (it == w.end()) {
        ++wrong.deleted_kept;
      } else if (it->second != s) {
        ++wrong.stale;
      }
    }
    for (const auto& [r, s] : w) wrong.missing += h.contains(r) ? 0 : 1;
  }
  return wrong;
}

// The rows the server holds on each of `topics` (pod lists), by row id.
std::map<std::string, std::map<std::string, long>> ExpectedRowsOf(long pods, const std::vector<std::string>& topics,
                                                                  const Changes& changes) {
  const auto last = changes.Last();
  std::map<std::string, std::map<std::string, long>> want;
  for (const std::string& topic : topics) want[topic] = ExpectedRows(pods, ListNamespace(topic), last);
  return want;
}

// One line per reader: its lists, connections, and when its rows equalled the server's after the
// last change; those that did not get compared row by row. Returns the readers that hold rows of
// deleted pods.
long PrintReaders(const Daemon& d, const Observed& seen, const std::vector<std::unique_ptr<Client>>& readers,
                  const std::string& dir, long pods, const std::vector<std::string>& lists, const Changes& changes) {
  const auto want = Expected(pods, lists, changes);
  const auto last = LastAnswer(changes);
  std::map<std::string, std::map<std::string, long>> want_rows;  // made when a reader needs it
  long kept = 0;
  for (const auto& client : readers) {
    const std::string& id = client->Ids().front();
    const Observed::SessionSeen s = seen.Session(id);
    long listed = 0, whole = 0;
    for (const std::string& topic : lists) {
      const auto t = s.topics.find(topic);
      listed += t != s.topics.end() && !t->second.snapshots.empty() ? 1 : 0;
      whole += t != s.topics.end() ? static_cast<long>(t->second.snapshots.size()) : 0;
    }
    const double equal = EqualAfter(s, lists, want, last);
    std::string rows;
    if (equal >= 0) {
      rows = fmt::format("equal to the server's {:.3f} s after the last change", equal);
    } else {
      if (want_rows.empty()) want_rows = ExpectedRowsOf(pods, lists, changes);
      const auto wrong = WrongRows(*client, id, dir, lists, want_rows);
      rows = fmt::format("not equal to the server's {} s after the last change: {}", kArrivalLimit.count(),
                         wrong ? wrong->Text() : std::string("(no dump)"));
      kept += wrong && wrong->deleted_kept > 0 ? 1 : 0;
    }
    fmt::print("  {:<11} {} of {} lists, {} whole, {} connections; rows {}   (goal <= 5 s){}\n", id, listed, lists.size(),
               whole, s.opens.size(), rows, EndsBrief(s, d, id));
  }
  return kept;
}

std::vector<std::string> IdsOf(const std::vector<std::unique_ptr<Client>>& clients) {
  std::vector<std::string> ids;
  for (const auto& c : clients) ids.insert(ids.end(), c->Ids().begin(), c->Ids().end());
  return ids;
}

long EndedReaders(const Observed& seen, const std::vector<std::string>& ids, long* ends = nullptr) {
  long ended = 0;
  for (const std::string& id : ids) {
    const long n = EndedCount(seen.Session(id));
    ended += n > 0 ? 1 : 0;
    if (ends) *ends += n;
  }
  return ended;
}

// ---- mode bursty

// What a run of mode bursty left for the next to compare with.
struct BurstyRun {
  double idle = 0, peak = 0;
};

bool RunBursty(const Options& o, const FakeApi& api, long pods, long n_readers, long n_idle,
               std::optional<BurstyRun>& baseline) {
  AddSecondContext(api.kubeconfig);
  Daemon d(o, api, "fake,fake2");
  if (!d.ok()) return false;
  d.Settle(o);
  const double idle_rss = RssMiB(d.pid());
  // Three lists of all pods as the sessions see them: two contexts' lists, and a second spelling of the
  // first (one list in the hub, sent on its own topic).
  const std::vector<std::string> lists = {"fake|list|pods|", "fake2|list|pods|", Spelling("fake", "pods", 1)};
  fmt::print("\n== bursty{}: {} pods as contexts fake and fake2; lists {}; {} sessions that never read, then {} "
             "reader{} taking {} bytes, then resting 2.5-3.5 s; {} changes/s (labels, creates, deletes) for {} s\n",
             baseline ? "" : " (the baseline)", pods, JsonList(lists), n_idle, n_readers, n_readers == 1 ? "" : "s", kBurstBytes,
             o.bursty_changes, o.bursty_secs);
  Observed seen;
  RssSampler rss(d.pid(), o.max_rss);
  std::unique_ptr<Client> idle;
  if (n_idle > 0) {
    idle = Start({.id = "idle", .sessions = n_idle, .topics = lists, .reads = Reads::kNever}, d, seen);
    idle->WaitStarted(Clock::now() + kCallLimit);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // their buffers fill
  }
  std::vector<std::unique_ptr<Client>> readers;
  const auto opened = Clock::now();
  for (long i = 0; i < n_readers; ++i) {
    readers.push_back(Start({.id = fmt::format("bursty-{}", i), .topics = lists, .reconnect = true,
                             .burst_bytes = kBurstBytes, .rest_min_ms = 2500, .rest_max_ms = 3500},
                            d, seen));
  }
  Changes changes;
  Churn churn(api, pods, o.bursty_changes, {}, changes, true);
  HoldUntil(opened + std::chrono::seconds(o.bursty_secs), rss);
  churn.Stop();
  const auto stopped = Clock::now();
  const std::vector<std::string> ids = IdsOf(readers);
  const auto want = Expected(pods, lists, changes);
  if (!rss.over()) {
    seen.WaitFor([&](const Observed::Sessions& all) { return ListsEqual(all, ids, lists, want); }, stopped + kArrivalLimit);
  }
  rss.Stop();

  fmt::print("changes             {}\n", ChangesText(churn, changes, Seconds(stopped - opened)));
  long delivered = 0;
  for (const std::string& id : ids) {
    const Observed::SessionSeen s = seen.Session(id);
    for (const std::string& topic : lists) {
      const auto t = s.topics.find(topic);
      delivered += t != s.topics.end() && !t->second.snapshots.empty() ? 1 : 0;
    }
  }
  fmt::print("lists delivered     {} of {} (every list of every reader, by {:.0f} s after the open)   (goal all)\n",
             delivered, ids.size() * lists.size(), Seconds(Clock::now() - opened));
  long ends = 0;
  const long ended = EndedReaders(seen, ids, &ends);
  fmt::print("readers ended       {} of {} ({} ends)\n", ended, ids.size(), ends);
  const long kept = PrintReaders(d, seen, readers, api.dir, pods, lists, changes);
  fmt::print("deleted pods kept   by {} of {} readers   (goal none)\n", kept, ids.size());
  // A fresh session's lists, once the changes stopped.
  const auto fresh_opened = Clock::now();
  auto fresh = Start({.id = "fresh", .topics = lists}, d, seen);
  const bool fresh_equal = seen.WaitFor(
      [&](const Observed::Sessions& all) { return ListsEqual(all, {"fresh"}, lists, want); },
      fresh_opened + std::chrono::seconds(30));
  fmt::print("a fresh session     {} {:.0f} s after the last change   (goal: equal within 30 s)\n",
             fresh_equal ? fmt::format("its lists equal to the server's {:.3f} s after its open,",
                                       EqualAfter(seen.Session("fresh"), lists, want, fresh_opened))
                         : std::string("its lists not equal to the server's within 30 s of its open,"),
             Seconds(fresh_opened - stopped));
  fresh.reset();
  if (idle) {
    long logged = 0;
    for (const std::string& id : idle->Ids()) logged += d.LogOf(id).empty() ? 0 : 1;
    fmt::print("sessions that never read   {} named in the daemon's log (behind or ended)\n", logged);
  }
  fmt::print("RSS                 idle {:.0f} MiB, peak {:.0f} MiB ({:+.0f} MiB above idle){}\n", idle_rss, rss.peak(),
             rss.peak() - idle_rss, OverText(rss, o));
  if (!baseline) {
    baseline = BurstyRun{idle_rss, rss.peak()};
  } else {
    fmt::print("RSS peak            {:.0f} MiB against {:.0f} MiB with one reader   (goal <= {:.0f} + 150 = {:.0f})\n",
               rss.peak(), baseline->peak, baseline->peak, baseline->peak + 150);
  }
  return true;
}

// ---- mode honest

bool RunHonest(const Options& o, const FakeApi& api, long pods) {
  AddSecondContext(api.kubeconfig);
  Daemon d(o, api, "fake,fake2");
  if (!d.ok()) return false;
  d.Settle(o);
  // Even readers name three lists of all pods, odd ones two, and each the pods of one namespace.
  const std::string ns = fmt::format("fake|list|pods|{}", kWatchedNs);
  const std::vector<std::string> three = {"fake|list|pods|", "fake2|list|pods|", Spelling("fake", "pods", 1), ns};
  const std::vector<std::string> two = {"fake|list|pods|", "fake2|list|pods|", ns};
  fmt::print("\n== honest: {} pods as contexts fake and fake2; {} readers taking {} bytes, then resting 2.5-3.5 s, "
             "each naming the lists {} (odd ones without the third); {} label changes/s for {} s\n",
             pods, o.honest_readers, kBurstBytes, JsonList(three), o.honest_changes, o.honest_secs);
  Observed seen;
  RssSampler rss(d.pid(), o.max_rss);
  std::vector<std::unique_ptr<Client>> readers;
  const auto opened = Clock::now();
  for (long i = 0; i < o.honest_readers; ++i) {
    readers.push_back(Start({.id = fmt::format("honest-{}", i), .topics = i % 2 == 0 ? three : two, .reconnect = true,
                             .burst_bytes = kBurstBytes, .rest_min_ms = 2500, .rest_max_ms = 3500},
                            d, seen));
  }
  Changes changes;
  Churn churn(api, pods, o.honest_changes, {}, changes);
  HoldUntil(opened + std::chrono::seconds(o.honest_secs), rss);
  churn.Stop();
  const auto last = LastAnswer(changes);
  std::this_thread::sleep_until(last + kHonestSettle);
  rss.Stop();

  fmt::print("changes             {}\n", ChangesText(churn, changes, Seconds(last - opened)));
  const std::vector<std::string> ids = IdsOf(readers);
  long ends = 0;
  const long ended = EndedReaders(seen, ids, &ends);
  fmt::print("readers ended       {} of {} ({} ends)   (goal none)\n", ended, ids.size(), ends);
  // Each reader's topics against the server's rows, as it holds them now.
  const auto want = Expected(pods, three, changes);
  long topics = 0, differ = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Observed::SessionSeen s = seen.Session(ids[i]);
    std::vector<std::string> wrong;
    for (const std::string& topic : i % 2 == 0 ? three : two) {
      const auto t = s.topics.find(topic);
      ++topics;
      if (t == s.topics.end() || !(t->second.rows == want.at(topic))) wrong.push_back(topic);
    }
    differ += static_cast<long>(wrong.size());
    if (!wrong.empty() || EndedCount(s) > 0) {
      fmt::print("  {:<11}       {} connections; differ: {}{}\n", ids[i], s.opens.size(),
                 wrong.empty() ? "none" : JsonList(wrong), EndsBrief(s, d, ids[i]));
    }
  }
  fmt::print("topics differing    {} of {}, {} s after the last change\n", differ, topics, kHonestSettle.count());
  // What the readers were sent, to tell a daemon that sends more from one whose readers got less CPU.
  long wholes = 0, deltas = 0, others = 0, errors = 0;
  for (const std::string& id : ids) {
    for (const auto& [topic, t] : seen.Session(id).topics) {
      wholes += static_cast<long>(t.snapshots.size());
      deltas += t.deltas;
      others += t.others;
      errors += static_cast<long>(t.errors.size());
    }
  }
  fmt::print("envelopes taken     {} whole lists, {} deltas, {} others, {} errors\n", wholes, deltas, others, errors);
  fmt::print("RSS peak            {:.0f} MiB{}\n", rss.peak(), OverText(rss, o));
  if (!g_daemon_log.empty()) std::ofstream(g_daemon_log) << d.Log();
  return true;
}

// ---- mode fresh

bool RunFresh(const Options& o, const FakeApi& api, long pods) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  fmt::print("\n== fresh: {} pods, {} changes/s, all on the list of all pods: 4 sessions that never read, 2 readers "
             "taking at most {} bytes/s, 4 taking {} bytes every 2 s; every {} s over {} s a fresh session opens it\n",
             pods, o.changes, o.slow_rate, kPeriodicBytes, kFreshEvery.count(), o.fresh_secs);
  Observed seen;
  RssSampler rss(d.pid(), o.max_rss);
  auto never = Start({.id = "never", .sessions = 4, .topics = {all}, .reads = Reads::kNever}, d, seen);
  never->WaitStarted(Clock::now() + kCallLimit);
  std::vector<std::unique_ptr<Client>> slow;
  for (long i = 0; i < 2; ++i) {
    slow.push_back(Start({.id = fmt::format("steady-{}", i), .topics = {all}, .rate = o.slow_rate, .reconnect = true}, d, seen));
  }
  for (long i = 0; i < 4; ++i) {
    slow.push_back(Start({.id = fmt::format("periodic-{}", i), .topics = {all}, .reconnect = true,
                          .burst_bytes = kPeriodicBytes, .rest_min_ms = 2000, .rest_max_ms = 2000},
                         d, seen));
  }
  const auto opened = Clock::now();
  Changes changes;
  Churn churn(api, pods, o.changes, {}, changes);
  // One fresh session at a time, each a process of its own that leaves once it has the list (or
  // after kFreshWait); the next opens kFreshEvery after the last one opened, or when it left.
  std::vector<double> firsts;
  auto turn = opened + kFreshEvery;
  for (long i = 0; turn < opened + std::chrono::seconds(o.fresh_secs) && !HoldUntil(turn, rss); ++i) {
    const std::string id = fmt::format("fresh-{}", i);
    auto fresh = Start({.id = id, .topics = {all}}, d, seen);
    seen.WaitFor(
        [&](const Observed::Sessions& s) {
          const auto it = s.find(id);
          return it != s.end() && it->second.topics.contains(all) && !it->second.topics.at(all).snapshots.empty();
        },
        Clock::now() + kFreshWait);
    const Observed::SessionSeen s = seen.Session(id);
    const double first = s.opens.empty() ? -1 : WholeAfter(s, all, s.opens.front());
    firsts.push_back(first);
    fmt::print("{:<11}         opened {:5.1f} s after the others: its list {}   (goal <= 2 s)\n", id,
               s.opens.empty() ? -1.0 : Seconds(s.opens.front() - opened),
               SecondsOr(first, fmt::format("not within {} s", kFreshWait.count())));
    turn = std::max(turn + kFreshEvery, Clock::now());
  }
  churn.Stop();
  rss.Stop();
  const long within = std::count_if(firsts.begin(), firsts.end(), [](double f) { return f >= 0 && f <= 2; });
  const bool all_came = std::ranges::all_of(firsts, [](double f) { return f >= 0; });
  fmt::print("fresh sessions      {} of {} got the list within 2 s; the slowest {}   (goal: every one)\n", within,
             firsts.size(),
             firsts.empty() ? std::string("-")
                            : all_came ? fmt::format("{:.3f} s", *std::max_element(firsts.begin(), firsts.end()))
                                       : fmt::format("not within {} s", kFreshWait.count()));
  fmt::print("changes             {}\n", ChangesText(churn, changes, Seconds(Clock::now() - opened)));
  const std::vector<std::string> ids = IdsOf(slow);
  fmt::print("slow readers ended  {} of {}   (goal none)\n", EndedReaders(seen, ids), ids.size());
  for (const std::string& id : ids) {
    const Observed::SessionSeen s = seen.Session(id);
    const auto t = s.topics.find(all);
    fmt::print("  {:<11}       {} connections, {} whole lists, {} deltas{}\n", id, s.opens.size(),
               t == s.topics.end() ? 0 : t->second.snapshots.size(), t == s.topics.end() ? 0 : t->second.deltas,
               EndsBrief(s, d, id));
  }
  long logged = 0;
  for (const std::string& id : never->Ids()) logged += d.LogOf(id).empty() ? 0 : 1;
  fmt::print("sessions that never read   {} of 4 named in the daemon's log (behind or ended)\n", logged);
  fmt::print("RSS peak            {:.0f} MiB{}\n", rss.peak(), OverText(rss, o));
  return true;
}

// ---- mode busy

ClientSpec BusyReader(std::string id, const std::string& topic) {
  return {.id = std::move(id), .topics = {topic}, .reconnect = true, .burst_ms = 1000, .rest_min_ms = 2000,
          .rest_max_ms = 5000};
}

bool RunBusy(const Options& o, const FakeApi& api, long pods) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  fmt::print("\n== busy: {} pods; {} readers of the list of all pods that read for 1 s, then rest 2-5 s; {} changes/s "
             "for {} s\n",
             pods, kBusyReaders, o.busy_changes, o.busy_secs);
  Observed seen;
  RssSampler rss(d.pid(), o.max_rss);
  std::vector<std::unique_ptr<Client>> readers;
  const auto opened = Clock::now();
  for (long i = 0; i < kBusyReaders; ++i) readers.push_back(Start(BusyReader(fmt::format("busy-{}", i), all), d, seen));
  Changes changes;
  Churn churn(api, pods, o.busy_changes, {}, changes);
  HoldUntil(opened + std::chrono::seconds(o.busy_secs), rss);
  churn.Stop();
  const auto stopped = Clock::now();
  const std::vector<std::string> ids = IdsOf(readers);
  const auto want = Expected(pods, {all}, changes);
  if (!rss.over()) {
    seen.WaitFor([&](const Observed::Sessions& s) { return ListsEqual(s, ids, {all}, want); }, stopped + kArrivalLimit);
  }
  rss.Stop();
  fmt::print("changes             {}\n", ChangesText(churn, changes, Seconds(stopped - opened)));
  long ends = 0;
  const long ended = EndedReaders(seen, ids, &ends);
  fmt::print("readers ended       {} of {} ({} ends)   (goal none)\n", ended, ids.size(), ends);
  PrintReaders(d, seen, readers, api.dir, pods, {all}, changes);
  Delays delays;
  const auto made = changes.All();
  for (const std::string& id : ids) {
    const Observed::SessionSeen s = seen.Session(id);
    const auto t = s.topics.find(all);
    if (t != s.topics.end() && !t->second.snapshots.empty()) {
      delays.Add(DelaysOf(made, all, t->second, t->second.snapshots.front(), stopped));
    }
  }
  fmt::print("change delays       {}\n", delays.Text());
  fmt::print("RSS peak            {:.0f} MiB{}\n", rss.peak(), OverText(rss, o));
  return true;
}

bool RunBusyLarge(const Options& o, const FakeApi& api, long pods) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  fmt::print("\n== busy (large list): {} pods, {} changes/s; one reader that reads for 1 s, then rests 2-5 s, opens "
             "the list of all pods (reconnecting when ended), for {} s\n",
             pods, o.changes, o.busy_secs);
  Observed seen;
  RssSampler rss(d.pid(), o.max_rss);
  const auto opened = Clock::now();
  Changes changes;
  Churn churn(api, pods, o.changes, {}, changes);
  auto reader = Start(BusyReader("busy-large", all), d, seen);
  HoldUntil(opened + std::chrono::seconds(o.busy_secs), rss);
  churn.Stop();
  rss.Stop();
  const Observed::SessionSeen s = seen.Session("busy-large");
  const auto t = s.topics.find(all);
  const Observed::TopicSeen none;
  const Observed::TopicSeen& got = t == s.topics.end() ? none : t->second;
  std::string whole;
  for (const Clock::time_point at : got.snapshots) whole += fmt::format("{}{:.1f} s", whole.empty() ? "" : ", ", Seconds(at - opened));
  fmt::print("connections         {}   (goal 1)\n", s.opens.size());
  fmt::print("whole lists         {}{}; {} deltas   (goal: 1 on the first connection, then deltas)\n",
             got.snapshots.size(), whole.empty() ? "" : " (after the open: " + whole + ")", got.deltas);
  std::string ends;
  for (const Observed::End& e : s.ends) {
    if (e.how != "left") ends += fmt::format("{}{:.1f} s", ends.empty() ? "" : ", ", Seconds(e.at - opened));
  }
  fmt::print("ended               {}{}\n", ends.empty() ? "no" : fmt::format("{} times (after the open: {})", EndedCount(s), ends),
             EndsBrief(s, d, "busy-large"));
  fmt::print("RSS peak            {:.0f} MiB{}\n", rss.peak(), OverText(rss, o));
  return true;
}

// ---- mode readers

// Readers of the list of all pods at rates from --slow-rate to twice that, while the usage churns:
// what the daemon grows by, and what its hub says it holds.
bool RunReaders(const Options& o, const FakeApi& api, long pods) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  const long n = o.readers_count;
  fmt::print("\n== readers: {} pods, {} changes/s; {} readers of the list of all pods taking {}-{} bytes/s, for {} s\n",
             pods, o.changes, n, o.slow_rate, 2 * o.slow_rate, o.memslow_secs);
  const double idle_rss = RssMiB(d.pid());
  Observed seen;
  Changes changes;
  Churn churn(api, pods, o.changes, {}, changes);
  std::vector<std::unique_ptr<Client>> readers;
  for (long i = 0; i < n; ++i) {
    const long rate = o.slow_rate + (n > 1 ? o.slow_rate * i / (n - 1) : 0);
    readers.push_back(Start({.id = fmt::format("reader-{}", i), .topics = {all}, .rate = rate, .reconnect = true}, d, seen));
  }
  const auto until = Clock::now() + std::chrono::seconds(o.memslow_secs);
  double peak_rss = idle_rss;
  std::optional<HubHeld> at_peak, most;  // most: none while Stats never said
  while (Clock::now() < until) {
    const double rss = RssMiB(d.pid());
    const std::optional<HubHeld> held = HubHeldOf(d.port(), d.token());
    if (held) {
      if (!most) most = HubHeld{};
      most->kept = std::max(most->kept, held->kept);
      most->readers = std::max(most->readers, held->readers);
    }
    if (rss > peak_rss) {
      peak_rss = rss;
      at_peak = held;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  churn.Stop();
  long ended = 0;
  for (long i = 0; i < n; ++i) ended += EndedCount(seen.Session(fmt::format("reader-{}", i))) > 0 ? 1 : 0;
  fmt::print("readers ended       {} of {}\n", ended, n);
  fmt::print("RSS                 idle {:.0f} MiB, peak {:.0f} MiB: {:+.0f} MiB above idle\n", idle_rss, peak_rss,
             peak_rss - idle_rss);
  if (!most) {
    fmt::print("the hub counts      nothing: its Stats say nothing of what it holds\n");
  } else {
    fmt::print("the hub counts      at the RSS peak: kept {}, readers {}; the most: kept {:.0f} MiB, readers {:.0f} MiB\n",
               at_peak ? fmt::format("{:.0f} MiB", at_peak->kept) : "-",
               at_peak ? fmt::format("{:.0f} MiB", at_peak->readers) : "-", most->kept, most->readers);
  }
  return true;
}

// ---- mode memslow

// `never` sessions that never read beside a reader of the list of all pods that takes at most
// --slow-rate bytes a second; or, with `never` < 0, one reader that takes what comes (the baseline,
// whose figure it leaves in `baseline`).
bool RunMemSlow(const Options& o, const FakeApi& api, long pods, long never, std::optional<double>& baseline) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  const bool fast = never < 0;
  if (fast) {
    fmt::print("\n== memslow (the baseline): {} pods, {} changes/s; one reader that takes what comes opens the list "
               "of all pods, for {} s\n",
               pods, o.changes, o.memslow_secs);
  } else {
    fmt::print("\n== memslow: {} pods, {} changes/s; {} sessions that never read, each naming the list of all pods, "
               "then one reader of it that takes at most {} bytes/s, for {} s\n",
               pods, o.changes, never, o.slow_rate, o.memslow_secs);
  }
  const double idle_rss = RssMiB(d.pid());
  Observed seen;
  RssSampler rss(d.pid(), o.max_rss);
  std::unique_ptr<Client> idle;
  if (never > 0) {
    idle = Start({.id = "never", .sessions = never, .topics = {all}, .reads = Reads::kNever}, d, seen);
    idle->WaitStarted(Clock::now() + kCallLimit);
  }
  const std::string id = fast ? "fast" : "slow";
  const auto opened = Clock::now();
  Changes changes;
  Churn churn(api, pods, o.changes, {}, changes);
  auto reader = Start({.id = id, .topics = {all}, .rate = fast ? 0 : o.slow_rate, .reconnect = true}, d, seen);
  HoldUntil(opened + std::chrono::seconds(o.memslow_secs), rss);
  churn.Stop();
  rss.Stop();
  const Observed::SessionSeen s = seen.Session(id);
  const auto t = s.topics.find(all);
  fmt::print("the reader          {} connections, {} whole lists, {} deltas{}\n", s.opens.size(),
             t == s.topics.end() ? 0 : t->second.snapshots.size(), t == s.topics.end() ? 0 : t->second.deltas,
             EndsBrief(s, d, id));
  if (idle) {
    long logged = 0;
    for (const std::string& i : idle->Ids()) logged += d.LogOf(i).empty() ? 0 : 1;
    fmt::print("sessions that never read   {} of {} named in the daemon's log (behind or ended)\n", logged, never);
  }
  const double above = rss.peak() - idle_rss;
  fmt::print("RSS                 idle {:.0f} MiB, peak {:.0f} MiB: {:+.0f} MiB above idle{}\n", idle_rss, rss.peak(),
             above, OverText(rss, o));
  if (fast) {
    baseline = above;
  } else if (baseline) {
    fmt::print("RSS above idle      {:+.0f} MiB against {:+.0f} MiB with one fast reader: {:+.0f} MiB   (goal <= 150)\n",
               above, *baseline, above - *baseline);
  }
  return true;
}

// ---- mode cpu

// `n` readers of the list of all pods that take what comes; the daemon's CPU over --cpu-secs once
// every reader holds the list. With one reader the figure is left in `one` for the runs after it.
bool RunCpu(const Options& o, const FakeApi& api, long pods, long n, std::optional<double>& one) {
  Daemon d(o, api, "fake");
  if (!d.ok()) return false;
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  fmt::print("\n== cpu: {} pods, {} changes/s; {} reader{} of the list of all pods that take what comes; the daemon's "
             "CPU over {} s once every reader holds the list (and 10 s more)\n",
             pods, o.changes, n, n == 1 ? "" : "s", o.cpu_secs);
  Observed seen;
  RssSampler rss(d.pid(), o.max_rss);
  const double cpu_open = ProcCpuSeconds(d.pid());
  const auto opened = Clock::now();
  Changes changes;
  Churn churn(api, pods, o.changes, {}, changes);
  std::vector<std::unique_ptr<Client>> readers;
  for (long i = 0; i < n; ++i) {
    readers.push_back(Start({.id = fmt::format("cpu-{}", i), .topics = {all}, .reconnect = true}, d, seen));
  }
  const std::vector<std::string> ids = IdsOf(readers);
  const bool listed = seen.WaitFor(
      [&](const Observed::Sessions& s) {
        return std::ranges::all_of(ids, [&](const std::string& id) {
          const auto it = s.find(id);
          return it != s.end() && it->second.topics.contains(all) && !it->second.topics.at(all).snapshots.empty();
        });
      },
      opened + kCallLimit);
  const auto listed_at = Clock::now();
  const double cpu_listed = ProcCpuSeconds(d.pid());
  HoldUntil(listed_at + std::chrono::seconds(10), rss);
  const double cpu0 = ProcCpuSeconds(d.pid());
  const auto t0 = Clock::now();
  HoldUntil(t0 + std::chrono::seconds(o.cpu_secs), rss);
  const double cpu = ProcCpuSeconds(d.pid()) - cpu0;
  const double window = Seconds(Clock::now() - t0);
  churn.Stop();
  const auto stopped = Clock::now();
  const auto want = Expected(pods, {all}, changes);
  seen.WaitFor([&](const Observed::Sessions& s) { return ListsEqual(s, ids, {all}, want); }, stopped + kArrivalLimit);
  rss.Stop();
  long equal = 0;
  std::vector<double> equal_after;
  for (const std::string& id : ids) {
    const double e = EqualAfter(seen.Session(id), {all}, want, LastAnswer(changes));
    if (e >= 0) equal_after.push_back(e);
    equal += e >= 0 ? 1 : 0;
  }
  fmt::print("every reader's list {} after the open; the daemon's CPU until then {:.1f} s\n",
             listed ? fmt::format("{:.1f} s", Seconds(listed_at - opened)) : fmt::format("not within {} s", kCallLimit.count()),
             cpu_listed - cpu_open);
  fmt::print("changes             {}\n", ChangesText(churn, changes, Seconds(stopped - opened)));
  fmt::print("readers equal       {} of {} to the server's after the last change (the slowest {}); ended {}\n", equal,
             ids.size(),
             equal_after.empty() ? std::string("-")
                                 : fmt::format("{:.3f} s", *std::max_element(equal_after.begin(), equal_after.end())),
             EndedReaders(seen, ids));
  fmt::print("daemon CPU          {:.2f} s over {:.0f} s ({:.1f}% of a core){}\n", cpu, window, 100 * cpu / window,
             OverText(rss, o));
  if (n == 1) {
    one = cpu / window;
  } else if (one) {
    fmt::print("CPU ratio           {:.2f} ({} readers against 1, per second of the window)   (goal <= 2)\n",
               cpu / window / *one, n);
  }
  fmt::print("RSS peak            {:.0f} MiB\n", rss.peak());
  return true;
}

// ---- modes cold, exit and refchurn: how the daemon behaves when it has just started, while it can
// start no threads, and after such a time, seen from outside (with stacks of its threads, through
// gdb, when --stacks-dir names a directory for them)

// Writes every thread's stack of process `pid` to DIR/NAME.txt (nothing without a DIR).
void TakeStacks(pid_t pid, const std::string& dir, const std::string& name) {
  if (dir.empty()) return;
  const std::string cmd = fmt::format("gdb -batch -p {} -ex 'thread apply all bt' > {}/{}.txt 2>&1", pid, dir, name);
  (void)!std::system(cmd.c_str());
}

// The environment that has the daemon refuse thread starts while the file `plan` exists
// (tests/support/threadfail/preload.cpp).
std::map<std::string, std::string> RefusingEnv(const Options& o, const std::string& plan) {
  return {{"LD_PRELOAD", o.preload}, {"TORVANE_REFUSE_THREADS", plan}};
}

// The threads of process `pid` now.
long ThreadsOf(pid_t pid) {
  long n = 0;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    n += e.is_directory() ? 1 : 0;
  }
  return n;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Arms the plan `words`; "cap=now" is the daemon's threads at that moment, as a pids limit set to the
// task count would be. With --pids-cgroup (a pids cgroup of cgroup v1 that the daemon was moved into),
// the plan "cgroup" sets its pids.max to its pids.current instead.
void WritePlan(const Options& o, const std::string& path, const std::string& words, pid_t daemon) {
  if (words == "cgroup") {
    const std::string now = ReadText(o.pids_cgroup + "/pids.current");
    std::ofstream(o.pids_cgroup + "/pids.max") << now << "\n";
    fmt::print("refusal plan        pids.max = {} (pids.current)\n", now);
    return;
  }
  std::string plan = words;
  if (plan == "cap=now") plan = fmt::format("cap={}", ThreadsOf(daemon));
  std::ofstream(path) << plan << "\n";
  fmt::print("refusal plan        {}\n", plan);
}

void LiftPlan(const Options& o, const std::string& path) {
  std::filesystem::remove(path);
  if (!o.pids_cgroup.empty()) std::ofstream(o.pids_cgroup + "/pids.max") << "max\n";
}

// Moves the daemon into --pids-cgroup, when set.
void JoinCgroup(const Options& o, pid_t daemon) {
  if (o.pids_cgroup.empty()) return;
  std::ofstream(o.pids_cgroup + "/pids.max") << "max\n";
  std::ofstream(o.pids_cgroup + "/cgroup.procs") << daemon << "\n";
}

// The daemon's log lines that hold one of `needles`, each once; the whole log also into
// --daemon-log, when set.
void PrintLogLines(const Daemon& d, const std::vector<std::string>& needles, std::size_t most = 40) {
  if (!g_daemon_log.empty()) std::ofstream(g_daemon_log) << d.Log();
  std::istringstream log(d.Log());
  std::size_t n = 0;
  for (std::string line; std::getline(log, line);) {
    if (std::ranges::any_of(needles, [&](const std::string& k) { return line.find(k) != std::string::npos; })) {
      if (++n <= most) fmt::print("  daemon: {}\n", line);
    }
  }
  if (n > most) fmt::print("  daemon: ... {} lines more\n", n - most);
}

// Mode cold: a daemon that has just synced; --cold-idle sessions that never read name the pod and
// event lists of both contexts; --cold-after s later a reader opens the list of all pods and of ns-00.
bool RunCold(const Options& o, const FakeApi& api, long pods) {
  AddSecondContext(api.kubeconfig);
  Daemon d(o, api, o.cold_watch, {}, {}, !o.cold_ready);
  if (!d.ok()) return false;
  const auto synced = Clock::now();
  if (o.cold_settle) d.Settle(o);
  const std::string all = "fake|list|pods|", ns00 = "fake|list|pods|ns-00";
  fmt::print("\n== cold: {} pods as contexts fake and fake2, the daemon watching {}{}; {} sessions that never read "
             "name the pod and event lists of both; {} s later a reader opens {} and {}\n",
             pods, o.cold_watch, o.cold_settle ? " and settled" : o.cold_ready ? " and just ready" : " and just synced",
             o.cold_idle, o.cold_after, all, ns00);
  Observed seen;
  std::vector<std::string> idle_topics;
  for (const char* ctx : {"fake", "fake2"}) {
    for (const char* kind : {"pods", "events"}) {
      for (long i = 0; i < o.cold_spellings; ++i) idle_topics.push_back(Spelling(ctx, kind, i));
    }
  }
  const auto t0 = Clock::now();
  std::unique_ptr<Client> idle;
  if (o.cold_idle > 0) {
    idle = Start({.id = "idle", .sessions = o.cold_idle, .topics = idle_topics, .reads = Reads::kNever}, d, seen);
    idle->WaitStarted(t0 + kCallLimit);
  }
  std::this_thread::sleep_until(t0 + std::chrono::seconds(o.cold_after));
  const auto opened = Clock::now();
  auto reader = Start({.id = "reader", .topics = {all, ns00}}, d, seen);
  long shot = 0;
  for (auto next = opened + std::chrono::seconds(1); Clock::now() < opened + kArrivalLimit;) {
    const Observed::SessionSeen s = seen.Session("reader");
    if (WholeAfter(s, all, opened) >= 0 && WholeAfter(s, ns00, opened) >= 0) break;
    if (!o.stacks_dir.empty() && Clock::now() >= next) {
      TakeStacks(d.pid(), o.stacks_dir, fmt::format("cold-{:02}", shot++));
      next = Clock::now() + std::chrono::seconds(o.stacks_every);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Observed::SessionSeen s = seen.Session("reader");
  fmt::print("sessions opened     {:.1f} s after the daemon was ready (and synced, unless --cold-ready); the reader "
             "{:.1f} s after them\n",
             Seconds(t0 - synced), Seconds(opened - t0));
  fmt::print("reader's lists      all pods {}, ns-00 {} after its open\n",
             SecondsOr(WholeAfter(s, all, opened), "none"), SecondsOr(WholeAfter(s, ns00, opened), "none"));
  if (shot > 0) fmt::print("stacks              {} taken into {}\n", shot, o.stacks_dir);
  PrintLogLines(d, {"rpc:", "could not start", "threads start", "synced", "fake2"});
  return true;
}

// Mode exit: after --settle, a reader of the list of all pods; then the daemon can start no thread
// for --refuse-secs s (--refuse-plan), during which --exit-sessions sessions open, one every few
// seconds, each naming the list of all pods and that of a namespace of its own. At the end: SIGTERM
// (--exit-term=yes; --exit-lift=yes takes the refusal away first), or, with --exit-term=no, the
// refusal goes and the sessions get 60 s more.
bool RunExit(const Options& o, const FakeApi& api, long pods) {
  const std::string plan = fmt::format("{}/refusal-plan", api.dir);
  std::filesystem::remove(plan);
  if (o.watch.find("fake2") != std::string::npos) AddSecondContext(api.kubeconfig);
  Daemon d(o, api, o.watch, {}, RefusingEnv(o, plan));
  if (!d.ok()) return false;
  JoinCgroup(o, d.pid());
  d.Settle(o);
  const std::string all = "fake|list|pods|";
  fmt::print("\n== exit: {} pods; a reader of all pods; no thread starts for {} s ({}), {} sessions open meanwhile; "
             "then {}\n",
             pods, o.refuse_secs, o.refuse_plan, o.exit_sessions,
             o.exit_term ? (o.exit_lift ? "the refusal goes and SIGTERM" : "SIGTERM with the refusal still on")
                         : "the refusal goes and the sessions wait 60 s more");
  Observed seen;
  auto z = Start({.id = "z", .topics = {all}}, d, seen);
  seen.WaitFor([&](const Observed::Sessions& s) { return s.contains("z") && s.at("z").topics.contains(all); },
               Clock::now() + kArrivalLimit);
  Changes changes;
  std::unique_ptr<Churn> churn;
  if (o.exit_changes > 0) {
    churn = std::make_unique<Churn>(api, pods, o.exit_changes, std::vector<std::string>{}, changes);
  }
  const auto armed = Clock::now();
  WritePlan(o, plan, o.refuse_plan, d.pid());
  std::vector<std::unique_ptr<Client>> late;
  std::vector<Clock::time_point> opens;
  for (long i = 0; i < o.exit_sessions; ++i) {
    std::this_thread::sleep_until(armed + std::chrono::seconds(o.refuse_secs) * (i + 1) / (o.exit_sessions + 1));
    opens.push_back(Clock::now());
    late.push_back(Start({.id = fmt::format("late-{}", i), .topics = {all, fmt::format("fake|list|pods|ns-{:02}", i)}},
                         d, seen));
  }
  std::this_thread::sleep_until(armed + std::chrono::seconds(o.refuse_secs));
  auto report = [&](const char* when) {
    fmt::print("sessions {}:\n", when);
    for (long i = 0; i < o.exit_sessions; ++i) {
      const std::string id = fmt::format("late-{}", i);
      const Observed::SessionSeen s = seen.Session(id);
      const std::string ns = fmt::format("fake|list|pods|ns-{:02}", i);
      fmt::print("  {} opened {:5.1f} s into the refusal: head {}, all pods {}, its namespace {}{}\n", id,
                 Seconds(opens[static_cast<std::size_t>(i)] - armed), s.head,
                 SecondsOr(WholeAfter(s, all, opens[static_cast<std::size_t>(i)]), "none"),
                 SecondsOr(WholeAfter(s, ns, opens[static_cast<std::size_t>(i)]), "none"), EndsBrief(s, d, id));
    }
  };
  report("at the end of the refusal");
  if (!o.exit_term) {
    LiftPlan(o, plan);
    const auto lifted = Clock::now();
    for (long shot = 0; Clock::now() < lifted + std::chrono::seconds(60); ++shot) {
      if (shot == 3) TakeStacks(d.pid(), o.stacks_dir, "exit-lifted");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    report("60 s after the refusal went");
    PrintLogLines(d, {"rpc:", "could not start", "threads start", "panic"});
    return true;
  }
  if (o.exit_lift) LiftPlan(o, plan);
  const auto term = Clock::now();
  d.Terminate();
  if (churn) churn->Stop();
  long shot = 0;
  auto next = term + std::chrono::seconds(2);
  while (!d.Gone() && Clock::now() < term + std::chrono::seconds(120)) {
    if (Clock::now() >= next) {
      TakeStacks(d.pid(), o.stacks_dir, fmt::format("exit-{:02}", shot++));
      next = Clock::now() + std::chrono::seconds(o.stacks_every);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool gone = d.Gone();
  fmt::print("exit                {} ({}) {:.1f} s after SIGTERM   (bound 30 s){}\n", gone ? "ended" : "not ended",
             d.Status(), Seconds(Clock::now() - term),
             shot > 0 ? fmt::format("; {} stacks in {}", shot, o.stacks_dir) : "");
  if (!gone) d.Ended(std::chrono::milliseconds(1));
  LiftPlan(o, plan);
  report("at the exit");
  PrintLogLines(d, {"rpc:", "could not start", "threads start", "shutting down", "store:", "panic", "drain"});
  return true;
}

// Mode refchurn: --stalled-pods pods, a long-lived reader L of the list of all pods (with --watch
// naming fake2 also of fake2's and of a second spelling of fake's); --changes a second for
// --refuse-secs s while the daemon refuses thread starts by --refuse-plan; --fresh-after s after the
// changes stop, a fresh session F opens the same lists. L's and F's rows against the server's and
// against each other.
bool RunRefChurn(const Options& o, const FakeApi& api, long pods) {
  const std::string plan = fmt::format("{}/refusal-plan", api.dir);
  std::filesystem::remove(plan);
  const bool two = o.watch.find("fake2") != std::string::npos;
  if (two) AddSecondContext(api.kubeconfig);
  Daemon d(o, api, o.watch, {}, RefusingEnv(o, plan));
  if (!d.ok()) return false;
  JoinCgroup(o, d.pid());
  d.Settle(o);
  std::vector<std::string> lists = {"fake|list|pods|"};
  if (two) lists = {"fake|list|pods|", "fake2|list|pods|", Spelling("fake", "pods", 1)};
  fmt::print("\n== refchurn: {} pods, {} changes/s{} for {} s while thread starts are refused ({}); a long-lived "
             "reader L of {} list(s); a fresh session F {} s after the changes\n",
             pods, o.changes, o.refchurn_creates ? " (labels, creates, deletes)" : "", o.refuse_secs, o.refuse_plan,
             lists.size(), o.fresh_after);
  Observed seen;
  auto holds_all = [&](const std::string& id) {
    return [&, id](const Observed::Sessions& s) {
      const auto it = s.find(id);
      return it != s.end() && std::ranges::all_of(lists, [&](const std::string& t) {
               return it->second.topics.contains(t) && !it->second.topics.at(t).snapshots.empty();
             });
    };
  };
  auto l = Start({.id = "long", .topics = lists}, d, seen);
  seen.WaitFor(holds_all("long"), Clock::now() + kArrivalLimit);
  std::vector<std::unique_ptr<Client>> others;
  if (o.refchurn_readers > 0) {
    others.push_back(Start({.id = "periodic", .sessions = o.refchurn_readers, .topics = lists, .reconnect = true,
                            .burst_bytes = kPeriodicBytes, .rest_min_ms = 2000, .rest_max_ms = 3000},
                           d, seen));
  }
  WritePlan(o, plan, o.refuse_plan, d.pid());
  const auto armed = Clock::now();
  Changes changes;
  {
    Churn churn(api, pods, o.changes, {}, changes, o.refchurn_creates);
    std::this_thread::sleep_until(armed + std::chrono::seconds(o.refuse_secs));
    churn.Stop();
    fmt::print("changes             {}\n", ChangesText(churn, changes, Seconds(Clock::now() - armed)));
  }
  LiftPlan(o, plan);
  const auto stopped = Clock::now();
  const auto want = Expected(pods, lists, changes);
  seen.WaitFor([&](const Observed::Sessions& s) { return ListsEqual(s, {"long"}, lists, want); },
               stopped + std::chrono::seconds(o.fresh_after));
  const double l_equal = EqualAfter(seen.Session("long"), lists, want, LastAnswer(changes));
  std::this_thread::sleep_until(stopped + std::chrono::seconds(o.fresh_after));
  const auto f_opened = Clock::now();
  auto f = Start({.id = "fresh", .topics = lists}, d, seen);
  seen.WaitFor(holds_all("fresh"), f_opened + kArrivalLimit);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto want_rows = ExpectedRowsOf(pods, lists, changes);
  fmt::print("L's rows            {}\n",
             l_equal >= 0 ? fmt::format("equal to the server's {:.3f} s after the last change", l_equal)
                          : std::string("not equal to the server's"));
  // Each list of F and L, row by row, against the server's and against each other.
  auto read = [](const std::string& path, const std::string& id) {
    std::map<std::string, std::map<std::string, long>> rows;  // by topic
    std::ifstream in(path);
    std::string sid, topic, row;
    long seq = 0;
    while (in >> sid >> topic >> row >> seq) {
      if (sid == id) rows[topic][row] = seq;
    }
    return rows;
  };
  if (!l->Dump(api.dir + "/dump-l") || !f->Dump(api.dir + "/dump-f")) {
    fmt::print("dumps               not in time\n");
    return true;
  }
  auto lr = read(api.dir + "/dump-l", "long"), fr = read(api.dir + "/dump-f", "fresh");
  for (const std::string& topic : lists) {
    const auto& server = want_rows.at(topic);
    for (const auto& [who, rows] : {std::pair{"L", &lr[topic]}, std::pair{"F", &fr[topic]}}) {
      long kept = 0, missing = 0, stale = 0, newer = 0;
      for (const auto& [row, seq] : *rows) {
        const auto sv = server.find(row);
        if (sv == server.end()) {
          ++kept;
        } else if (seq < sv->second) {
          ++stale;
        } else if (seq > sv->second) {
          ++newer;
        }
      }
      for (const auto& [row, seq] : server) missing += rows->contains(row) ? 0 : 1;
      fmt::print("{} {:<16} {} rows: {} of deleted pods kept, {} missing, {} older and {} newer than the server's\n",
                 who, topic, rows->size(), kept, missing, stale, newer);
    }
    long older = 0, newer = 0, only_l = 0, only_f = 0;
    std::vector<std::string> examples;
    const auto& lt = lr[topic];
    for (const auto& [row, seq] : fr[topic]) {
      const auto it = lt.find(row);
      if (it == lt.end()) {
        ++only_f;
      } else if (seq < it->second) {
        ++older;
        if (examples.size() < 3) examples.push_back(fmt::format("{}: F {} L {}", row, seq, it->second));
      } else if (seq > it->second) {
        ++newer;
      }
    }
    for (const auto& [row, seq] : lt) only_l += fr[topic].contains(row) ? 0 : 1;
    fmt::print("F against L {:<8} {} rows older in F, {} newer, {} only in L, {} only in F\n", topic, older, newer,
               only_l, only_f);
    for (const std::string& e : examples) fmt::print("  e.g. {}\n", e);
  }
  TakeStacks(d.pid(), o.stacks_dir, "refchurn-end");
  PrintLogLines(d, {"could not start", "threads start", "410", "Expired", "watch", "list again", "panic"});
  return true;
}

// ---- the modes in turn

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes: a run takes minutes
  std::signal(SIGPIPE, SIG_IGN);             // a client that has ended
  Options o;
  o.torvaned = FlagText(argc, argv, "torvaned", TORVANED_PATH);
  o.fakeapi = FlagText(argc, argv, "fakeapi", FAKEAPI_PATH);
  o.daemon_cpus = FlagText(argc, argv, "daemon-cpus", "0,1");
  o.clients_cpus = FlagText(argc, argv, "clients-cpus", OtherCpus(o.daemon_cpus));
  const std::string mode = FlagText(argc, argv, "mode", "all");
  o.pods = FlagNum(argc, argv, "pods", 2000);
  o.spellings = FlagNum(argc, argv, "spellings", 512);
  o.sessions = FlagNum(argc, argv, "sessions", 512);
  o.updates = FlagNum(argc, argv, "updates", 200);
  o.repeat = FlagNum(argc, argv, "repeat", 512);
  o.hold = FlagNum(argc, argv, "hold", 30);
  o.after = FlagNum(argc, argv, "after", 45);
  o.step = std::max(1L, FlagNum(argc, argv, "step", 5));
  o.settle = FlagNum(argc, argv, "settle", 35);
  o.max_rss = FlagNum(argc, argv, "max-rss", 8000);
  o.large_pods = FlagNum(argc, argv, "large-pods", 42000);
  o.stalled_pods = FlagNum(argc, argv, "stalled-pods", 20000);
  o.stalled_sessions = FlagNums(argc, argv, "stalled-sessions", "16,32");
  o.changes = std::max(1L, FlagNum(argc, argv, "changes", 20));
  o.b_after = FlagNum(argc, argv, "b-after", 10);
  o.refused_wait = FlagNum(argc, argv, "refused-wait", 1);
  o.toggle_tries = std::max(1L, FlagNum(argc, argv, "toggle-tries", 40));
  o.many_readers = FlagNum(argc, argv, "many-readers", 7);
  o.many_idle = FlagNum(argc, argv, "many-idle", 4);
  o.many_secs = FlagNum(argc, argv, "many-secs", 90);
  o.pause_ms = FlagNum(argc, argv, "pause-ms", 1500);
  o.refresh_secs = FlagNum(argc, argv, "refresh-secs", 60);
  o.slow_rate = std::max(1L, FlagNum(argc, argv, "slow-rate", 500000));
  o.slow_secs = FlagNum(argc, argv, "slow-secs", 180);
  o.bursty_readers = std::max(1L, FlagNum(argc, argv, "bursty-readers", 30));
  o.bursty_idle = FlagNum(argc, argv, "bursty-idle", 8);
  o.bursty_changes = std::max(1L, FlagNum(argc, argv, "bursty-changes", 30));
  o.bursty_secs = FlagNum(argc, argv, "bursty-secs", 180);
  o.honest_readers = std::max(1L, FlagNum(argc, argv, "honest-readers", 30));
  o.honest_changes = std::max(1L, FlagNum(argc, argv, "honest-changes", 25));
  o.honest_secs = FlagNum(argc, argv, "honest-secs", 120);
  o.fresh_secs = FlagNum(argc, argv, "fresh-secs", 180);
  o.busy_pods = FlagNum(argc, argv, "busy-pods", 5000);
  o.busy_changes = std::max(1L, FlagNum(argc, argv, "busy-changes", 200));
  o.busy_secs = FlagNum(argc, argv, "busy-secs", 120);
  o.memslow_sessions = FlagNums(argc, argv, "memslow-sessions", "8,16,32");
  o.memslow_secs = FlagNum(argc, argv, "memslow-secs", 120);
  o.readers_count = std::max(1L, FlagNum(argc, argv, "readers-count", 6));
  o.cpu_readers = std::max(1L, FlagNum(argc, argv, "cpu-readers", 30));
  o.cpu_secs = FlagNum(argc, argv, "cpu-secs", 60);
  o.steady_usage = FlagText(argc, argv, "steady-usage", "no") != "no";
  o.fakeapi_args = FlagText(argc, argv, "fakeapi-args", "");  // words joined by ","
  std::replace(o.fakeapi_args.begin(), o.fakeapi_args.end(), ',', ' ');
  o.cold_idle = FlagNum(argc, argv, "cold-idle", 8);
  o.cold_after = FlagNum(argc, argv, "cold-after", 8);
  o.cold_spellings = std::max(1L, FlagNum(argc, argv, "cold-spellings", 1));
  o.cold_watch = FlagText(argc, argv, "cold-watch", "fake,fake2");
  o.cold_settle = FlagText(argc, argv, "cold-settle", "no") != "no";
  o.cold_ready = FlagText(argc, argv, "cold-ready", "no") != "no";
  o.stacks_dir = FlagText(argc, argv, "stacks-dir", "");
  o.stacks_every = std::max(1L, FlagNum(argc, argv, "stacks-every", 3));
  o.preload = FlagText(argc, argv, "preload", THREADFAIL_PRELOAD_PATH);
  o.refuse_secs = FlagNum(argc, argv, "refuse-secs", 90);
  o.refuse_plan = FlagText(argc, argv, "refuse-plan", "refuse=all");
  o.pids_cgroup = FlagText(argc, argv, "pids-cgroup", "");
  o.watch = FlagText(argc, argv, "watch", "fake");  // modes exit and refchurn
  g_daemon_log = FlagText(argc, argv, "daemon-log", "");
  o.exit_sessions = FlagNum(argc, argv, "exit-sessions", 5);
  o.exit_changes = FlagNum(argc, argv, "exit-changes", 0);
  o.exit_term = FlagText(argc, argv, "exit-term", "yes") != "no";
  o.exit_lift = FlagText(argc, argv, "exit-lift", "no") != "no";
  o.fresh_after = FlagNum(argc, argv, "fresh-after", 30);
  o.refchurn_readers = FlagNum(argc, argv, "refchurn-readers", 0);
  o.refchurn_creates = FlagText(argc, argv, "refchurn-creates", "no") != "no";
  o.handoff_tries = std::max(1L, FlagNum(argc, argv, "handoff-tries", 20));
  o.anew_scalings = std::max(0L, FlagNum(argc, argv, "anew-scalings", 2400));
  o.anew_slow_list = FlagNum(argc, argv, "anew-slow-list", 5000);
  o.starve_tries = std::max(1L, FlagNum(argc, argv, "starve-tries", 10));
  o.starve_mss = FlagNum(argc, argv, "starve-mss", 0);

  // The daemon gets its cores to itself, as far as this program goes: everything else runs beside
  // (unless --clients-cpus puts it on the daemon's).
  PinTo(o.clients_cpus);
  fmt::print("torvaned {} on CPUs {}; this program, its clients and the fake API server on {}; every figure is "
             "the daemon's own\n",
             o.torvaned, o.daemon_cpus, o.clients_cpus);
  bool ok = true;
  auto timed = [&](const std::string& name, const std::function<bool()>& run) {
    const auto began = Clock::now();
    ok = run() && ok;
    fmt::print("(mode {} took {:.0f} s)\n", name, Seconds(Clock::now() - began));
  };
  // The first modes share a fake API server over TLS; the others each have one of their own, of their
  // size, over plain HTTP so that this program can change its pods.
  FakeApi shared;
  for (const char* m : {"spellings", "sessions", "update"}) {
    if (mode != "all" && mode != m) continue;
    if (shared.pid < 0) {
      if (!shared.Start(o.fakeapi, "", o.pods)) return 1;
      fmt::print("fake API server with {} pods\n", o.pods);
    }
    timed(m, [&] { return RunClassic(o, m, shared, o.pods); });
  }
  shared.Stop();
  // Each entry: a mode, its cluster's pods, and a run over a fresh fake API server.
  using ModeRun = std::function<bool(const FakeApi&, long)>;
  std::vector<std::tuple<std::string, long, ModeRun>> own = {
      {"large", o.large_pods, [&](const FakeApi& api, long pods) { return RunClassic(o, "large", api, pods); }},
  };
  for (const long n : o.stalled_sessions) {
    own.emplace_back("stalled", o.stalled_pods,
                     [&o, n](const FakeApi& api, long pods) { return RunClassic(o, "stalled", api, pods, n); });
  }
  own.emplace_back("two", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunClassic(o, "two", api, pods); });
  own.emplace_back("cold", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunCold(o, api, pods); });
  own.emplace_back("exit", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunExit(o, api, pods); });
  own.emplace_back("refchurn", o.stalled_pods,
                   [&](const FakeApi& api, long pods) { return RunRefChurn(o, api, pods); });
  own.emplace_back("refused", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunRefused(o, api, pods); });
  own.emplace_back("toggle", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunToggle(o, api, pods); });
  own.emplace_back("handoff", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunHandoff(o, api, pods); });
  own.emplace_back("anew", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunAnew(o, api, pods, false); });
  if (o.anew_slow_list > 0) {
    own.emplace_back("anew", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunAnew(o, api, pods, true); });
  }
  own.emplace_back("starve", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunStarve(o, api, pods); });
  own.emplace_back("many", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunMany(o, api, pods); });
  own.emplace_back("refresh", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunRefresh(o, api, pods); });
  own.emplace_back("slow", o.large_pods, [&](const FakeApi& api, long pods) { return RunSlow(o, api, pods); });
  // Modes with a baseline run it first, each run on a fresh daemon and cluster; the figures the later
  // runs compare with live here.
  std::optional<BurstyRun> bursty_one;
  std::optional<double> memslow_fast, cpu_one;
  own.emplace_back("bursty", o.stalled_pods, [&](const FakeApi& api, long pods) {
    return RunBursty(o, api, pods, 1, 0, bursty_one);
  });
  own.emplace_back("bursty", o.stalled_pods, [&](const FakeApi& api, long pods) {
    return RunBursty(o, api, pods, o.bursty_readers, o.bursty_idle, bursty_one);
  });
  own.emplace_back("honest", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunHonest(o, api, pods); });
  own.emplace_back("fresh", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunFresh(o, api, pods); });
  own.emplace_back("busy", o.busy_pods, [&](const FakeApi& api, long pods) { return RunBusy(o, api, pods); });
  own.emplace_back("busy", o.large_pods, [&](const FakeApi& api, long pods) { return RunBusyLarge(o, api, pods); });
  own.emplace_back("memslow", o.large_pods, [&](const FakeApi& api, long pods) {
    return RunMemSlow(o, api, pods, -1, memslow_fast);
  });
  for (const long n : o.memslow_sessions) {
    own.emplace_back("memslow", o.large_pods, [&o, n, &memslow_fast](const FakeApi& api, long pods) {
      return RunMemSlow(o, api, pods, n, memslow_fast);
    });
  }
  own.emplace_back("readers", o.large_pods, [&](const FakeApi& api, long pods) { return RunReaders(o, api, pods); });
  own.emplace_back("cpu", o.stalled_pods, [&](const FakeApi& api, long pods) { return RunCpu(o, api, pods, 1, cpu_one); });
  if (o.cpu_readers > 1) {
    own.emplace_back("cpu", o.stalled_pods, [&](const FakeApi& api, long pods) {
      return RunCpu(o, api, pods, o.cpu_readers, cpu_one);
    });
  }
  for (const auto& [m, pods, run] : own) {
    if (mode != "all" && mode != m) continue;
    // These look into single cases, and refuse the daemon's threads: only when named.
    if (mode == "all" && (m == "cold" || m == "exit" || m == "refchurn")) continue;
    FakeApi api;
    std::string args = (o.steady_usage ? "--plain --steady-usage " : "--plain ") + o.fakeapi_args;
    // Mode anew's variant holds up the new cluster's first list of pods: armed by a signal.
    if (m == "anew" && o.anew_slow_list > 0) args += fmt::format(" --delay-on-usr2 /api/v1/pods:{}", o.anew_slow_list);
    if (!api.Start(o.fakeapi, args, pods)) return 1;
    fmt::print("\nfake API server with {} pods over plain HTTP{}\n", pods,
               o.steady_usage ? ", the usage its kubelets report standing still" : "");
    timed(m, [&, &pods = pods, &run = run] { return run(api, pods); });
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace torvane::bench::hubd

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--client") return torvane::bench::hubd::RunClient(argc, argv);
  return torvane::bench::hubd::Run(argc, argv);
}
