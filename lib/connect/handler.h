// The server side of the RPC layer as the generated code and the daemon see it: per-call context,
// the typed server stream, procedures and the service handler that routes to them.
//
// lib/connect serves the Connect protocol (unary and server streaming, Protocol Buffers binary and
// JSON, gzip), gRPC-Web and gRPC for the procedures of one service. The generated
// `New<Service>Handler` builds a ServiceHandler from the schema; the HTTP front routes every path
// under its prefix to `AsHandler(service)`. The transport is lib/net's request/response model (HTTP/1.1 and
// HTTP/2 alike); nothing here includes Beast.
//
// Thread safety: a ServiceHandler is immutable after construction and serves any number of calls
// at once. A CallContext and a ServerStream belong to one call and are used by its handler only
// (Abort of a ServerStream also by other work on the handler's executor while the handler runs).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "lib/base/error.h"
#include "lib/connect/code.h"
#include "lib/connect/codec.h"
#include "lib/net/http.h"

namespace torvane::connect {

using Headers = net::Headers;

// The wire protocol of a call.
enum class Protocol { kConnect, kGrpc, kGrpcWeb };

// Everything a handler may know about its call besides the request message.
class CallContext {
 public:
  using Clock = std::chrono::steady_clock;

  CallContext(const google::protobuf::MethodDescriptor* method, std::string procedure,
              Protocol protocol, Headers request_headers, std::optional<Clock::time_point> deadline)
      : method_(method),
        procedure_(std::move(procedure)),
        protocol_(protocol),
        request_headers_(std::move(request_headers)),
        deadline_(deadline) {}

  // The schema's descriptor of the method ("torvane.v1.TorvaneService.Ping").
  const google::protobuf::MethodDescriptor* Method() const { return method_; }
  // The procedure path ("/torvane.v1.TorvaneService/Ping").
  const std::string& Procedure() const { return procedure_; }
  Protocol Wire() const { return protocol_; }
  const Headers& RequestHeaders() const { return request_headers_; }
  // The first value of a request header; empty when absent.
  std::string_view RequestHeader(std::string_view name) const { return request_headers_.Get(name); }
  // The call's deadline from Connect-Timeout-Ms or grpc-timeout; nullopt when the client set none.
  // When it passes, the operation the handler awaits is cancelled (it completes with
  // operation_aborted) and the call answers deadline_exceeded. The same cancellation reaches the
  // handler when the client leaves, so a handler waiting on a queue or timer needs no polling.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Headers to send with the response; only those added before the first message is sent (for a
  // stream) or before a unary handler returns go out. Metadata rules for both maps: names are
  // lower-case tokens (gRPC and gRPC-Web send them lower-cased); a name ending in "-bin" carries a
  // base64 value that the handler encodes itself; names beginning with "connect-" or "grpc-" and
  // the content headers belong to the protocols, which set their own values over any given here.
  Headers& ResponseHeaders() { return response_headers_; }
  // Trailers sent at the end of the call.
  Headers& ResponseTrailers() { return response_trailers_; }

 private:
  const google::protobuf::MethodDescriptor* method_;
  std::string procedure_;
  Protocol protocol_;
  Headers request_headers_;
  std::optional<Clock::time_point> deadline_;
  Headers response_headers_;
  Headers response_trailers_;
};

// One message that many streams send unchanged (a broadcast to every subscriber): each wire form
// (codec, and gzip or not) is encoded once, by the first stream that sends that form, and the other
// streams write the same bytes. Encoding and compressing a large message once per stream costs as
// many times the CPU, on the threads that also serve every other stream.
//
// Thread safety: immutable but for its encodings, which it computes under its own lock; share it
// freely between streams and threads.
class SharedMessage {
 public:
  explicit SharedMessage(std::shared_ptr<const google::protobuf::Message> message);
  SharedMessage(const SharedMessage&) = delete;
  SharedMessage& operator=(const SharedMessage&) = delete;

  const google::protobuf::Message& Message() const { return *message_; }
  // The message's payload for `codec`, gzip-compressed when `gzip`: computed on first use, then
  // shared. Fails as Marshal does (and the failure is not kept: each call tries again).
  base::Result<std::shared_ptr<const std::string>> Payload(Codec codec, bool gzip) const;
  // The bytes of the payloads it keeps (each kept form once), for callers that bound its memory.
  std::size_t HeldBytes() const;

 private:
  const std::shared_ptr<const google::protobuf::Message> message_;
  mutable std::mutex mu_;  // guards forms_; held while a form is encoded, so that it is encoded once
  mutable std::shared_ptr<const std::string> forms_[2][2];  // [codec][gzip]
};

// A payload larger than this goes out in pieces of this size, each reported to the stream's
// progress function once the transport took it (see MessageSink::OnProgress).
inline constexpr std::size_t kProgressBytes = 256 << 10;

// A message that is never held whole in memory: its payload is assembled from parts that it shares
// with other messages (a list's rows, each of which keeps its own encodings) and is written piece by
// piece as the transport takes it. Its length is known before its first byte goes. A payload of up to
// kProgressBytes is assembled whole and compressed like any other; a larger one goes uncompressed
// (the envelope's per-message flag says so), whatever the client accepts, since compressing it would
// need it whole.
//
// Thread safety: immutable; any number of streams may write it at once, each through a cursor of its
// own.
class AssembledMessage {
 public:
  virtual ~AssembledMessage() = default;

  // Reads the payload in one codec, from its start.
  class Cursor {
   public:
    virtual ~Cursor() = default;
    // The payload's length in bytes.
    virtual std::size_t Size() const = 0;
    // Appends the next bytes of the payload to `out`, at least one and at most `max` (> 0) of them,
    // while any are left; nothing once the payload is through.
    virtual void Next(std::string& out, std::size_t max) = 0;
  };
  // A cursor at the payload's start in `codec`; fails (internal) when a part cannot be encoded.
  virtual base::Result<std::unique_ptr<Cursor>> Open(Codec codec) const = 0;
  // The message itself, for a sink that takes messages rather than bytes (a test's).
  virtual std::unique_ptr<google::protobuf::Message> Build() const = 0;
};

// Where a streaming handler's messages go. Send writes and flushes one message; it fails once the
// client has gone or has taken nothing for Options::write_deadline while the message waits, and the
// handler should then return.
// A sink belongs to its call and lives while the handler runs; every method is called on the
// stream's executor (the handler's own).
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual boost::asio::awaitable<base::Status> Send(const google::protobuf::Message& message) = 0;
  // Send of a message shared with other streams, writing its shared encoding. A sink that does not
  // encode (a test's) sends the message itself.
  virtual boost::asio::awaitable<base::Status> SendShared(const SharedMessage& message) {
    return Send(message.Message());
  }
  // Send of an assembled message, written piece by piece from its cursor. A sink that does not
  // encode sends the message it builds.
  virtual boost::asio::awaitable<base::Status> SendAssembled(const AssembledMessage& message) {
    return sendBuilt(message.Build());
  }
  // The codec the stream writes payloads in, so that a sender can have the forms it will need made
  // ahead, off the stream's executor.
  virtual Codec PayloadCodec() const { return Codec::kProto; }
  // Calls `fn` on the stream's executor whenever the client has taken more of the stream: once a
  // message's payload is ready to go (encoded), after each piece of it the transport took (a large
  // payload goes out in pieces of kProgressBytes), whenever the client's side acknowledged more while
  // a message waits (where the transport tells, net::ResponseWriter::Acked), and after each whole
  // message. Set it before the first Send. A sink that cannot tell never calls it.
  virtual void OnProgress(std::function<void()> /*fn*/) {}
  // Ends the stream from outside Send, on the stream's executor: a Send under way fails at once,
  // every later Send fails too, and the transport is closed (ResponseWriter::Abort). The message
  // under way is cut short, so no end-of-stream message can follow it: the client sees its
  // connection (HTTP/2: its stream) end. A sink that cannot does nothing. Must not be called once
  // the handler has returned (the sink is gone then).
  virtual void Abort() {}

 private:
  boost::asio::awaitable<base::Status> sendBuilt(std::unique_ptr<google::protobuf::Message> message) {
    co_return co_await Send(*message);
  }
};

// The typed face of a MessageSink. Sends must not overlap (await each one).
template <typename T>
class ServerStream {
 public:
  explicit ServerStream(MessageSink& sink) : sink_(sink) {}
  boost::asio::awaitable<base::Status> Send(const T& message) { return sink_.Send(message); }
  // `message` must hold a T.
  boost::asio::awaitable<base::Status> SendShared(const SharedMessage& message) { return sink_.SendShared(message); }
  // `message` must build a T.
  boost::asio::awaitable<base::Status> SendAssembled(const AssembledMessage& message) {
    return sink_.SendAssembled(message);
  }
  Codec PayloadCodec() const { return sink_.PayloadCodec(); }
  // See MessageSink::OnProgress.
  void OnProgress(std::function<void()> fn) { sink_.OnProgress(std::move(fn)); }
  // See MessageSink::Abort.
  void Abort() { sink_.Abort(); }

 private:
  MessageSink& sink_;
};

enum class StreamType { kUnary, kServerStream };

using UnaryInvoker = std::function<boost::asio::awaitable<base::Result<std::unique_ptr<google::protobuf::Message>>>(
    CallContext&, const google::protobuf::Message&)>;
using StreamInvoker = std::function<boost::asio::awaitable<base::Status>(
    CallContext&, const google::protobuf::Message&, MessageSink&)>;

// One routable method.
struct Procedure {
  std::string path;  // "/" + service full name + "/" + method name
  StreamType type = StreamType::kUnary;
  const google::protobuf::MethodDescriptor* method = nullptr;
  const google::protobuf::Message* request_prototype = nullptr;
  UnaryInvoker unary;    // set for kUnary
  StreamInvoker stream;  // set for kServerStream
};

// Called with the exception's text when a handler throws; the returned error answers the call.
// The default logs "panic in <procedure> (recovered): <what>\n<stack>" (net::LogPanic: the line is
// written by a background thread) and answers internal "internal error".
using RecoverHook = std::function<base::Error(CallContext& ctx, std::string_view what)>;

// The largest request message accepted, before and after decompression.
inline constexpr std::size_t kDefaultReadMaxBytes = 16u << 20;

struct Options {
  RecoverHook recover;
  std::size_t read_max_bytes = kDefaultReadMaxBytes;
  // How long the writes of a streamed message may wait while the client takes nothing: past it the
  // client has stopped reading, and the Send fails with "write message: write deadline exceeded".
  // What the client takes is what the transport sees it take (net::ResponseWriter::SetWriteTimeout):
  // over HTTP/1.1 any byte of the connection that its side acknowledges, bytes of earlier messages
  // still in the kernel's buffers ahead of this one included; over HTTP/2 the bytes sent within its
  // flow control windows. A client that reads slowly but keeps reading is never cut off, however
  // long its message takes and whatever waits ahead of it.
  std::chrono::milliseconds write_deadline = std::chrono::seconds(45);
};

// The default recover behaviour (see RecoverHook).
base::Error DefaultRecover(CallContext& ctx, std::string_view what);

// Routes requests under one service's prefix to its procedures and speaks the wire protocols.
class ServiceHandler {
 public:
  ServiceHandler(std::string prefix, std::vector<Procedure> procedures, Options options);

  // "/torvane.v1.TorvaneService/"
  const std::string& Prefix() const { return prefix_; }
  const std::vector<Procedure>& Procedures() const { return procedures_; }
  const Options& HandlerOptions() const { return options_; }
  // The procedure whose path equals `path` exactly (case-sensitive); nullptr when none.
  const Procedure* Find(std::string_view path) const;

  // Serves one request: 404 "404 page not found" for a path that names no procedure, 405 for a
  // method other than POST, 415 for a content type no protocol accepts, else the call itself.
  // Never throws; transport failures end the exchange quietly.
  boost::asio::awaitable<void> Serve(net::Request& request, net::ResponseWriter& response) const;

 private:
  std::string prefix_;
  std::vector<Procedure> procedures_;
  std::unordered_map<std::string_view, const Procedure*> by_path_;  // views into procedures_
  Options options_;
};

std::shared_ptr<ServiceHandler> NewServiceHandler(std::string prefix, std::vector<Procedure> procedures,
                                                  Options options);

// A net::Handler that serves through `service` (kept alive by the handler); route every path that
// begins with service->Prefix() to it.
net::Handler AsHandler(std::shared_ptr<const ServiceHandler> service);

namespace detail {

template <typename Req, typename Resp, typename F>
boost::asio::awaitable<base::Result<std::unique_ptr<google::protobuf::Message>>> InvokeUnary(
    F f, CallContext& ctx, const google::protobuf::Message& request) {
  base::Result<Resp> r = co_await f(ctx, static_cast<const Req&>(request));
  if (!r) {
    co_return base::Fail(std::move(r.error()));
  }
  co_return std::make_unique<Resp>(std::move(*r));
}

template <typename Req, typename Resp, typename F>
boost::asio::awaitable<base::Status> InvokeStream(F f, CallContext& ctx, const google::protobuf::Message& request,
                                                  MessageSink& sink) {
  ServerStream<Resp> stream(sink);
  co_return co_await f(ctx, static_cast<const Req&>(request), stream);
}

std::string ProcedurePath(const google::protobuf::MethodDescriptor* method);

}  // namespace detail

// A unary procedure calling f(ctx, const Req&) -> awaitable<Result<Resp>>.
template <typename Req, typename Resp, typename F>
Procedure MakeUnaryProcedure(const google::protobuf::MethodDescriptor* method, F f) {
  Procedure p;
  p.path = detail::ProcedurePath(method);
  p.type = StreamType::kUnary;
  p.method = method;
  p.request_prototype = &Req::default_instance();
  p.unary = [f](CallContext& ctx, const google::protobuf::Message& request) {
    return detail::InvokeUnary<Req, Resp>(f, ctx, request);
  };
  return p;
}

// A server-streaming procedure calling f(ctx, const Req&, ServerStream<Resp>&) -> awaitable<Status>.
template <typename Req, typename Resp, typename F>
Procedure MakeStreamProcedure(const google::protobuf::MethodDescriptor* method, F f) {
  Procedure p;
  p.path = detail::ProcedurePath(method);
  p.type = StreamType::kServerStream;
  p.method = method;
  p.request_prototype = &Req::default_instance();
  p.stream = [f](CallContext& ctx, const google::protobuf::Message& request, MessageSink& sink) {
    return detail::InvokeStream<Req, Resp>(f, ctx, request, sink);
  };
  return p;
}

}  // namespace torvane::connect
