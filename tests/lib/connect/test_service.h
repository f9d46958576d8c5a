// A TorvaneService for exercising the RPC machinery before the real methods exist: Ping and a
// streaming Events, driven by their request fields.
//
// Ping (ctx selects the behaviour):
//   "" or any name      -> ok, version "test", server = ctx
//   "fail:<code>:<msg>"  -> the error with that Connect code and message
//   "throw"              -> throws std::runtime_error("boom")
//   "sleep"              -> waits (cancellably) for an hour
// Events: topics are settings "count=<n>" (messages to send, default 3), "every_ms=<n>" (pause
// before each, default 0), "fail=<code>:<msg>" (end with that error after the messages) and
// "echo" (each message's topic is "<session_id>/<i>"; otherwise the messages are empty heartbeats),
// "pad=<n>" (n more bytes "p" at the end of each echoed topic), "shared" (each message sent as a
// SharedMessage), "trailer=<name>:<value>" (adds that trailer value; repeat for several),
// "progress" (counts the stream's progress calls in progress_calls) and "abortable" (AbortStreams
// reaches the stream).
// Stats: {"streamsEnded": n, "messagesSent": n, "streamsActive": n} of this service so far.
// Every other method answers unimplemented.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "torvane/v1/torvane.connect.h"

namespace torvane::connect::testing {

class TestService final : public v1::UnimplementedTorvaneServiceHandler {
 public:
  boost::asio::awaitable<base::Result<v1::PingResponse>> Ping(CallContext& ctx, const v1::PingRequest& request) override;
  boost::asio::awaitable<base::Status> Events(CallContext& ctx, const v1::EventsRequest& request,
                                              ServerStream<v1::Envelope>& stream) override;
  boost::asio::awaitable<base::Result<v1::StatsResponse>> Stats(CallContext& ctx, const v1::StatsRequest& request) override;

  // Streams that have ended (returned), for tests that check a stream stopped.
  std::atomic<int> streams_ended{0};
  // Messages sent by all streams.
  std::atomic<int> messages_sent{0};
  // Streams running now.
  std::atomic<int> streams_active{0};
  // Progress calls of the streams that count them ("progress"), and their number when the last
  // Send of such a stream returned.
  std::atomic<int> progress_calls{0};
  std::atomic<int> progress_at_send{-1};

  // Aborts every running "abortable" stream (ServerStream::Abort, posted on its executor): the
  // Send under way fails. Callable from any thread.
  void AbortStreams();
  // The error of the last Send that failed; "" when none did.
  std::string LastSendError();

 private:
  struct Abortable;
  std::mutex mu_;  // guards the fields below
  std::vector<std::shared_ptr<Abortable>> abortable_;
  std::string last_send_error_;
};

}  // namespace torvane::connect::testing
