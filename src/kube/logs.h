// The pieces every log stream of a cluster shares (logs.cpp): the serialised event-stream writer
// that the request's coroutine drives while reader threads feed it, the line reader over a log
// stream, its cut message, and the frames of the log event stream:
//
//   : connected            the first frame
//   event: line            data: one log line as a JSON string
//   event: pods            data: {"pods":[names],"truncated":bool} (workload streams, once)
//   event: err / end       data: {"message":text}, the last event
//   : ping                 the keep-alive every heartbeatEvery()
//
// Cluster::ServeLogs and Cluster::ServeWorkloadLogs (cluster.h) are the two streams built on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/k8s/client/client.h"
#include "lib/net/http.h"

namespace torvane::kube {

// The keep-alive period of log streams: 15 s; read each time a stream starts its heartbeat.
std::chrono::nanoseconds heartbeatEvery();
// Test support: changes the period for streams started afterwards.
void setHeartbeatEvery(std::chrono::nanoseconds d);

// The most log reads (one thread and one upstream request each) the daemon runs at once over every
// cluster: a pod stream needs one, a workload stream one per pod it reads. A stream that cannot have
// every read it needs is answered 429 with {"error": text} before its event stream opens.
inline constexpr std::size_t kLogReadsMax = 256;
// Test support: changes the cap for streams started afterwards.
void setLogReadsMax(std::size_t n);
// The log reads running now.
std::size_t logReadsRunning();

// The line reader's first buffer and its longest line (a line and its "\n" must fit into 1 MiB).
inline constexpr std::size_t kLogScanStart = 64 * 1024;
inline constexpr std::size_t kLogLineMax = 1024 * 1024;

// Reads lines from a log stream: a line ends at "\n" (a "\r" before it is dropped), a last line
// without "\n" still counts, empty lines are lines. A line of kLogLineMax bytes or more stops the
// reader with the too-long error. Not thread-safe.
class logScanner {
 public:
  explicit logScanner(k8s::ByteStream& in) : in_(in) {}
  // Reads until at least one more line is complete or the reader stops, and appends every complete
  // line to `out`. False once the reader has stopped (the lines appended by that call still count);
  // Err() then tells why.
  bool Scan(std::vector<std::string>& out);
  // Why the reader stopped: nullopt for the stream's clean end.
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  k8s::ByteStream& in_;
  std::string buf_;
  std::size_t start_ = 0;  // the first byte of buf_ not yet handed out
  bool stopped_ = false;
  std::optional<base::Error> err_;
};

// What to tell the client when a reader stopped: "" for no error; for a line too long "log stream
// cut: a single line exceeded 1024KB — the rest of this stream was not read"; otherwise "log
// stream cut: " and the error's text.
std::string scanCutMessage(const std::optional<base::Error>& err);

// One event-stream response, written only by the request's coroutine (open, run, write) while any
// number of other threads hand it frames (send), which it writes whole and in order. Every frame is
// written under a 45 s deadline and flushed at once; the first failed write closes the writer, after
// which every send and write fails without touching the response. Created by open; shared by the
// request's coroutine and the reader threads.
class sseWriter {
 public:
  // Sends status 200 with the event-stream headers and the comment "connected". Null when the
  // response could not be written (the client is gone).
  static boost::asio::awaitable<std::shared_ptr<sseWriter>> open(net::ResponseWriter& w);

  ~sseWriter();

  // From a thread other than the request's: queues `frames` (one or more whole frames) and waits
  // until the request's coroutine has written them; false when the writer is closed or fails.
  bool send(std::string frames);
  // From any thread: the keep-alive comments start (one every heartbeatEvery()).
  void startHeartbeat();
  // From any thread: nothing is written any more; pending and later sends fail.
  void close();

  // On the request's coroutine: writes what senders queue, and the keep-alive comments once started,
  // until `until` closes (and every frame queued before that is written), a write fails, or the
  // client leaves (the coroutine's cancellation). True when it ended because `until` closed.
  boost::asio::awaitable<bool> run(std::shared_ptr<base::StopSignal> until);
  // On the request's coroutine, outside run: writes one frame now.
  boost::asio::awaitable<bool> write(std::string_view frame);

 private:
  struct State;
  explicit sseWriter(net::ResponseWriter& w);
  net::ResponseWriter& w_;
  std::shared_ptr<State> s_;
};

// The frames of the log event stream.
std::string sseEvent(std::string_view name, std::string_view json);
std::string sseComment(std::string_view text);
// `s` as a JSON string the way the daemon's encoder writes it (HTML-sensitive characters escaped,
// invalid UTF-8 as U+FFFD).
std::string jsonText(std::string_view s);
// {"message":text}
std::string messageJSON(std::string_view message);

// The leading decimal integer of a query value (an optional sign and digits); nullopt when the text
// does not begin with one or it does not fit 64 bits.
std::optional<std::int64_t> leadingInt(std::string_view text);

}  // namespace torvane::kube
