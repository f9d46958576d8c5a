// The daemon benchmark's clients (rpc_hub_daemon_bench): each a process of its own, this program run
// with --client, so that a client busy decoding does not share the measuring process's view of time.
// A client process holds one or more Events sessions over Connect (HTTP/1.1, protobuf or JSON),
// reads them as told, and reports every envelope on its standard output, a line each, times as Stamp
// values:
//   open ID T N                  its N-th stream opened (the request sent)
//   head ID T CODE               the response head came (CODE 0: none in time)
//   snap ID TOPIC T ROWS DIGEST  a whole list came in (T: when its last byte did)
//   delta ID TOPIC T UPSERTS DELETES ROWS DIGEST
//   seen ID TOPIC SEQ T DELTA    a "bench-seq" label first on this topic (DELTA 1: in a delta)
//   other ID TOPIC T KIND BYTES  any other envelope with a topic (KIND blob, triage, timeline, alert;
//                                BYTES its encoded size)
//   journal ID TOPIC T WHOLE N LAST NAMES
//                                a journal batch (after its "other" line): WHOLE 1 when it is the
//                                journal's latest entries whole, N its entries, LAST the newest
//                                entry's number (0: none), NAMES "KIND/NS/NAME" of its lifecycle
//                                entries (created, deleted) joined by "," ("-": none)
//   error ID TOPIC T TEXT        an envelope that carries an error
//   end ID T HOW TEXT            the stream ended: HOW "eos" (its end message; TEXT its error or
//                                "ok"), "closed" (the connection ended without one), "left" (told to)
//   updated N CODE T0 T1         the answer to command N, an UpdateTopics sent at T0, answered at T1
//   dumped N                     the answer to command N, a dump
// and takes commands on its standard input, a line each:
//   update N add|remove TOPIC... UpdateTopics of its (only) session
//   dump N PATH                  writes the rows its sessions hold to PATH, a line each:
//                                "ID TOPIC ROW SEQ" (SEQ the row's "bench-seq" label, -1: none)
//   quit                         closes its sessions and ends (so does the end of its input)
//
// The benchmark's side is Client (one process) and Observed (what every client reported, as the
// modes read it). Both are safe from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/rpc/hub_daemon_cluster.h"
#include "bench/rpc/hub_daemon_net.h"

namespace torvane::bench::hubd {

// How a session reads its stream: never again after the response head (so that the daemon's writes
// to it stall), taking and forgetting everything, or decoding every envelope.
enum class Reads { kNever, kDrain, kDecode };

struct ClientSpec {
  std::string id;     // the session's id; with more than one session, the prefix of "ID-0", "ID-1", ...
  long sessions = 1;  // sessions of this process, each naming `topics`
  std::vector<std::string> topics;
  Reads reads = Reads::kDecode;
  bool json = false;   // the Connect JSON codec (application/connect+json) rather than protobuf
  long pause_ms = 0;   // after each read (all the socket holds), a pause of up to this long, at random
  long rate = 0;       // bytes a second it takes at most; 0: as fast as they come
  bool reconnect = false;  // opens its stream again (same id) when it ends
  // Its sockets' receive buffer (SO_RCVBUF) in bytes; 0: the system's. A small one makes a session
  // that never reads stall after a few small envelopes, as any does once its buffers are full.
  int rcvbuf = 0;
  // The largest TCP segment its sockets announce (Conn's `mss`); 0: loopback's.
  int mss = 0;
  // Reads in bursts: once it took `burst_bytes` bytes, or `burst_ms` passed since the first bytes
  // after its last rest came, it rests between `rest_min_ms` and `rest_max_ms` (at random), then reads
  // again; 0: no bursts. A burst begins with bytes, so that a stream with nothing to send is not rested.
  long burst_bytes = 0;
  long burst_ms = 0;
  long rest_min_ms = 0, rest_max_ms = 0;
  // Takes at most this many envelopes every `tick_ms` (the hub's flush period), in reads of at most
  // 1 KiB, so that little more than that lies taken and undecoded; 0: no such bound. The daemon's
  // writes to it wait only once its socket's send buffer is full (a megabyte or more, see Conn).
  long envelopes_per_tick = 0;
  long tick_ms = 300;
};

// The client role: runs the client that the command line describes until told to quit.
int RunClient(int argc, char** argv);

// What the clients reported, by session id.
class Observed {
 public:
  struct Seq {
    Clock::time_point at;
    bool in_delta = false;
  };
  struct TopicSeen {
    std::vector<Clock::time_point> snapshots;  // when each whole list came in
    long deltas = 0, others = 0;
    long other_bytes = 0;             // the encoded size of the last other envelope
    ListState rows;                   // the list as it holds it now
    Clock::time_point rows_since{};   // since when it holds that (the first report of it)
    std::map<long, Seq> seen;         // "bench-seq" labels, when first on this topic
    std::vector<std::string> errors;
    // The fewest rows the list held after any envelope since its first whole one; -1: none came.
    long min_rows = -1;
    // A journal topic's batches: when the first came, how many were whole, the newest entry number
    // of the last one, and the lifecycle entries ("KIND/NS/NAME"), each with when it first came.
    Clock::time_point journal_first{};
    long journal_whole = 0, journal_batches = 0;
    std::uint64_t journal_last = 0;
    std::map<std::string, Clock::time_point> lifecycle;
  };
  struct End {
    Clock::time_point at;
    std::string how, text;
  };
  struct SessionSeen {
    std::vector<Clock::time_point> opens;  // each stream's request
    Clock::time_point head_at{};           // the last response head
    int head = -1;                         // its status; -1: none yet
    std::vector<End> ends;
    std::map<std::string, TopicSeen> topics;
  };
  using Sessions = std::map<std::string, SessionSeen>;

  // Applies one report line of a client.
  void Apply(std::string_view line);
  // Waits until `holds` holds for the reports so far (it is called under the lock), or `deadline`
  // passes; whether it held.
  bool WaitFor(const std::function<bool(const Sessions&)>& holds, Clock::time_point deadline);
  // A copy of one session's reports (empty when it reported nothing).
  SessionSeen Session(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Sessions sessions_;
};

// One client process, started at construction and ended (quit, then waited for) at destruction.
class Client {
 public:
  Client(const ClientSpec& spec, std::uint16_t port, const std::string& token, Observed& observed);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Its sessions' ids.
  const std::vector<std::string>& Ids() const { return ids_; }
  // Waits until each of its sessions had its first response head, or `deadline`; how many of them
  // did not answer 200.
  int WaitStarted(Clock::time_point deadline);
  // UpdateTopics of its session, sent from its process; the answer's status code (0: none in time)
  // and when it was sent and answered.
  struct Update {
    int code = 0;
    Clock::time_point sent, answered;
  };
  Update Change(bool add, const std::vector<std::string>& topics);
  // Has its process write the rows its sessions hold to `path` (as the command "dump"); whether it
  // did in time.
  bool Dump(const std::string& path);
  // Closes its sessions and waits for the process to end.
  void Quit();

 private:
  void ReadReports(int fd);

  Observed& observed_;
  std::vector<std::string> ids_;
  pid_t pid_ = -1;
  int to_ = -1;  // its standard input
  std::thread reader_;
  std::mutex mu_;  // guards next_ and updates_
  std::condition_variable cv_;
  long next_ = 0;
  std::map<long, Update> updates_;
};

}  // namespace torvane::bench::hubd
