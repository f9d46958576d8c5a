// The wire protocols of one call: Connect unary and streaming, gRPC and gRPC-Web, each with the
// proto and JSON codecs and gzip.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/connect/codec.h"
#include "lib/connect/handler.h"
#include "lib/net/panic_log.h"

namespace torvane::connect {

namespace asio = boost::asio;
namespace pb = google::protobuf;

SharedMessage::SharedMessage(std::shared_ptr<const pb::Message> message) : message_(std::move(message)) {}

base::Result<std::shared_ptr<const std::string>> SharedMessage::Payload(Codec codec, bool gzip) const {
  const int c = codec == Codec::kJson ? 1 : 0;
  std::lock_guard lock(mu_);
  if (forms_[c][gzip ? 1 : 0]) return forms_[c][gzip ? 1 : 0];
  // The plain bytes are kept only when a stream sends them plain: those of a large list are several
  // times its compressed size.
  std::shared_ptr<const std::string> plain = forms_[c][0];
  if (!plain) {
    auto bytes = Marshal(*message_, codec);
    if (!bytes) return base::Fail(bytes.error());
    plain = std::make_shared<const std::string>(std::move(*bytes));
  }
  if (!gzip) return forms_[c][0] = std::move(plain);
  // An empty message goes out uncompressed (see Call::Send).
  forms_[c][1] = plain->empty() ? plain : std::make_shared<const std::string>(GzipCompress(*plain));
  return forms_[c][1];
}

std::size_t SharedMessage::HeldBytes() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (int c = 0; c < 2; ++c) {
    if (forms_[c][0]) n += forms_[c][0]->size();
    if (forms_[c][1] && forms_[c][1] != forms_[c][0]) n += forms_[c][1]->size();
  }
  return n;
}

namespace {

// A message up to this size is copied into its frame and written at once; a larger one is written
// as its 5-byte head and then its payload in place.
constexpr std::size_t kCopiedPayloadBytes = 64 << 10;
// How often a message's writes look at what the client's side has acknowledged.
constexpr auto kAckedLook = std::chrono::milliseconds(250);

// The look at the transport while a message is written. Its coroutine runs on the call's executor
// beside the writes, and touches the call (through `acked` and `progress`) only while `done` is false,
// that is, while the writes have not returned.
struct AckedWatch {
  explicit AckedWatch(const asio::any_io_executor& ex) : look(ex) {}
  asio::steady_timer look;
  bool done = false;
  std::function<std::optional<std::uint64_t>()> acked;
  std::function<void()> progress;
};

asio::awaitable<void> WatchAcked(std::shared_ptr<AckedWatch> w) {
  std::optional<std::uint64_t> last = w->acked();
  for (;;) {
    w->look.expires_after(kAckedLook);
    auto [ec] = co_await w->look.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || w->done) co_return;
    const std::optional<std::uint64_t> now = w->acked();
    if (now && last && *now > *last) w->progress();
    last = now;
  }
}

// Ends a watch however the writes return (a throw included): the call may be gone when it wakes.
class AckedWatchEnd {
 public:
  explicit AckedWatchEnd(std::shared_ptr<AckedWatch> w) : w_(std::move(w)) {}
  AckedWatchEnd(const AckedWatchEnd&) = delete;
  AckedWatchEnd& operator=(const AckedWatchEnd&) = delete;
  ~AckedWatchEnd() {
    if (!w_) return;
    w_->done = true;
    w_->look.cancel();
  }

 private:
  std::shared_ptr<AckedWatch> w_;
};

struct Wire {
  Protocol protocol = Protocol::kConnect;
  Codec codec = Codec::kProto;
  std::string response_type;  // Content-Type of the answer
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Application/JSON ;Charset=UTF-8" -> "application/json; charset=utf-8". Parameters other than a
// UTF-8 charset are kept, so that such a type matches nothing.
std::string CanonicalContentType(std::string_view raw) {
  std::string lower = Lower(raw);
  std::string_view s = lower;
  const auto semi = s.find(';');
  std::string out(Trim(s.substr(0, semi)));
  if (semi == std::string_view::npos) {
    return out;
  }
  std::string_view rest = s.substr(semi + 1);
  while (true) {
    const auto next = rest.find(';');
    std::string_view param = Trim(rest.substr(0, next));
    if (!param.empty()) {
      const auto eq = param.find('=');
      std::string name(Trim(param.substr(0, eq)));
      std::string value(eq == std::string_view::npos ? "" : Trim(param.substr(eq + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out += "; " + name + "=" + value;
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return out;
}

std::optional<Wire> Negotiate(const std::string& ct, StreamType type) {
  auto json_of = [&](std::string_view base) {
    return ct == std::string(base) + "json" || ct == std::string(base) + "json; charset=utf-8";
  };
  if (type == StreamType::kUnary) {
    if (ct == "application/proto") return Wire{Protocol::kConnect, Codec::kProto, ct};
    if (json_of("application/")) return Wire{Protocol::kConnect, Codec::kJson, ct};
  } else {
    if (ct == "application/connect+proto") return Wire{Protocol::kConnect, Codec::kProto, ct};
    if (json_of("application/connect+")) return Wire{Protocol::kConnect, Codec::kJson, ct};
  }
  if (ct == "application/grpc" || ct == "application/grpc+proto") {
    return Wire{Protocol::kGrpc, Codec::kProto, "application/grpc"};
  }
  if (json_of("application/grpc+")) return Wire{Protocol::kGrpc, Codec::kJson, ct};
  if (ct == "application/grpc-web" || ct == "application/grpc-web+proto") {
    return Wire{Protocol::kGrpcWeb, Codec::kProto, "application/grpc-web+proto"};
  }
  if (json_of("application/grpc-web+")) return Wire{Protocol::kGrpcWeb, Codec::kJson, ct};
  return std::nullopt;
}

// The Accept-Post value of a 415: every accepted content type, sorted.
std::string AcceptPost(StreamType type) {
  std::vector<std::string> types = {
      "application/grpc",          "application/grpc+json",          "application/grpc+json; charset=utf-8",
      "application/grpc+proto",    "application/grpc-web",           "application/grpc-web+json",
      "application/grpc-web+json; charset=utf-8",                    "application/grpc-web+proto"};
  if (type == StreamType::kUnary) {
    types.insert(types.end(), {"application/json", "application/json; charset=utf-8", "application/proto"});
  } else {
    types.insert(types.end(),
                 {"application/connect+json", "application/connect+json; charset=utf-8", "application/connect+proto"});
  }
  std::sort(types.begin(), types.end());
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// Whether an accept-encoding list names gzip with a weight above zero ("gzip;q=0" refuses it).
bool AcceptsGzip(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    const auto semi = item.find(';');
    if (Lower(Trim(item.substr(0, semi))) == "gzip") {
      bool zero = false;
      std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
      while (!params.empty()) {
        const auto next = params.find(';');
        std::string_view param = Trim(params.substr(0, next));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          std::string_view q = Trim(param.substr(2));
          zero = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
      }
      if (!zero) return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The deadline `timeout` from now; nullopt when it lies beyond what the clock can represent, which
// no call will live to see.
template <typename Rep, typename Period>
std::optional<CallContext::Clock::time_point> DeadlineAfter(std::chrono::duration<Rep, Period> timeout) {
  using Duration = CallContext::Clock::duration;
  const auto now = CallContext::Clock::now();
  const auto room = Duration::max() - now.time_since_epoch();
  if (timeout >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(room)) {
    return std::nullopt;
  }
  return now + std::chrono::duration_cast<Duration>(timeout);
}

std::string ErrorJson(Code code, const std::string& message) {
  boost::json::object o;
  o["code"] = CodeName(code);
  if (!message.empty()) {
    o["message"] = message;
  }
  return boost::json::serialize(o);
}

// One call in progress: the request, the writer and what has been negotiated.
class Call final : public MessageSink {
 public:
  Call(const ServiceHandler& service, const Procedure& proc, net::Request& req, net::ResponseWriter& w, Wire wire)
      : service_(service), proc_(proc), req_(req), w_(w), wire_(std::move(wire)) {}

  asio::awaitable<void> Run();

  asio::awaitable<base::Status> Send(const pb::Message& message) override;
  asio::awaitable<base::Status> SendShared(const SharedMessage& message) override;
  asio::awaitable<base::Status> SendAssembled(const AssembledMessage& message) override;
  Codec PayloadCodec() const override { return wire_.codec; }
  void OnProgress(std::function<void()> fn) override { progress_ = std::move(fn); }
  void Abort() override;

 private:
  // The next piece of a large payload (empty once it is through).
  using Pieces = std::function<std::string_view()>;
  // Writes one framed message (its payload encoded already) and flushes it on a stream, reporting
  // progress as it goes (see MessageSink::OnProgress).
  asio::awaitable<base::Status> writeMessage(std::uint8_t flags, std::string_view payload);
  // writeMessage of a whole payload, compressed when the client accepts it (an empty one never).
  asio::awaitable<base::Status> writeWhole(std::string payload);
  // The same for a payload of `size` bytes that `pieces` yields piece by piece.
  asio::awaitable<base::Status> writeFramed(std::uint8_t flags, std::size_t size, const Pieces& pieces);
  // What the writes of a message begin with: its payload is ready to go (progress), the response's
  // head is out, and the writes fail once the client has taken nothing for the options'
  // write_deadline. While the returned watch lives it reports progress whenever the client's side has
  // acknowledged more bytes since the last look (every kAckedLook), where the transport can tell: the
  // client reads, though the kernel has not woken the writer yet (it does once a third of its send
  // buffer is free, megabytes that a slow client takes long to drain).
  AckedWatchEnd startMessage(const asio::any_io_executor& ex);
  // How the write of a message ended, given how its bytes and flush went (`st`).
  base::Status endMessage(base::Status st);
  // What a Send fails with once an earlier write failed or the stream was aborted.
  base::Error SendRefused() const;
  void Progress() {
    if (progress_) progress_();
  }
  std::string_view RequestEncodingHeader() const {
    if (wire_.protocol == Protocol::kConnect) {
      return proc_.type == StreamType::kUnary ? req_.headers.Get("Content-Encoding")
                                              : req_.headers.Get("Connect-Content-Encoding");
    }
    return req_.headers.Get("Grpc-Encoding");
  }
  std::string_view AcceptEncodingName() const {
    if (wire_.protocol == Protocol::kConnect) {
      return proc_.type == StreamType::kUnary ? "Accept-Encoding" : "Connect-Accept-Encoding";
    }
    return "Grpc-Accept-Encoding";
  }
  bool ConnectUnary() const { return wire_.protocol == Protocol::kConnect && proc_.type == StreamType::kUnary; }

  base::Status Prepare();
  base::Status DecodeRequest(pb::Message& request);
  asio::awaitable<base::Result<std::unique_ptr<pb::Message>>> InvokeUnary(const pb::Message& request);
  asio::awaitable<base::Status> InvokeStream(const pb::Message& request);
  base::Error Recovered(std::string_view what);
  void WriteHead();
  asio::awaitable<void> FinishUnary(const base::Result<std::unique_ptr<pb::Message>>& result);
  asio::awaitable<void> FinishStream(const base::Status& status);

  const ServiceHandler& service_;
  const Procedure& proc_;
  net::Request& req_;
  net::ResponseWriter& w_;
  Wire wire_;
  std::optional<CallContext> ctx_;
  std::optional<CallContext::Clock::time_point> deadline_;
  bool request_gzip_ = false;
  bool response_gzip_ = false;
  bool head_written_ = false;
  bool write_failed_ = false;
  bool aborted_ = false;  // Abort ended the stream (write_failed_ is set too)
  std::function<void()> progress_;
};

base::Status Call::Prepare() {
  if (wire_.protocol == Protocol::kConnect) {
    if (auto v = req_.headers.Find("Connect-Protocol-Version"); v && *v != "1") {
      return base::Fail(NewError(Code::kInvalidArgument,
                                 fmt::format("connect-protocol-version must be \"1\": got \"{}\"", *v)));
    }
    if (auto v = req_.headers.Find("Connect-Timeout-Ms"); v) {
      auto t = ParseConnectTimeout(*v);
      if (!t) return base::Fail(t.error());
      deadline_ = DeadlineAfter(*t);
    }
  } else if (auto v = req_.headers.Find("Grpc-Timeout"); v) {
    auto t = ParseGrpcTimeout(*v);
    if (!t) return base::Fail(t.error());
    deadline_ = DeadlineAfter(*t);
  }
  const std::string encoding = Lower(Trim(RequestEncodingHeader()));
  if (encoding == "gzip") {
    request_gzip_ = true;
  } else if (!encoding.empty() && encoding != "identity") {
    return base::Fail(NewError(Code::kUnimplemented,
                               fmt::format("unknown compression \"{}\": supported encodings are gzip", encoding)));
  }
  // A client that names no accepted encodings accepts the one it used for the request.
  const auto accept = req_.headers.Find(AcceptEncodingName());
  response_gzip_ = accept ? AcceptsGzip(*accept) || (wire_.protocol == Protocol::kGrpc && request_gzip_) : request_gzip_;
  return base::Ok();
}

base::Status Call::DecodeRequest(pb::Message& request) {
  const std::size_t max = service_.HandlerOptions().read_max_bytes;
  const std::string_view body = req_.body;
  if (ConnectUnary()) {
    if (body.size() > max) {
      return base::Fail(NewError(Code::kResourceExhausted,
                                 fmt::format("message size {} is larger than configured max {}", body.size(), max)));
    }
    if (request_gzip_ && !body.empty()) {
      auto plain = GzipDecompress(body, max);
      if (!plain) return base::Fail(plain.error());
      return Unmarshal(*plain, wire_.codec, request);
    }
    return Unmarshal(body, wire_.codec, request);
  }
  auto env = ParseSingleEnvelope(body, max);
  if (!env) return base::Fail(env.error());
  if ((env->flags & ~kFlagCompressed) != 0) {
    return base::Fail(NewError(Code::kInvalidArgument,
                               fmt::format("protocol error: invalid envelope flags {}", env->flags)));
  }
  if ((env->flags & kFlagCompressed) != 0) {
    if (!request_gzip_) {
      // gRPC's compression rules make this internal; Connect follows them.
      return base::Fail(NewError(Code::kInternal,
                                 "protocol error: received compressed message without a compression encoding"));
    }
    auto plain = GzipDecompress(env->payload, max);
    if (!plain) return base::Fail(plain.error());
    return Unmarshal(*plain, wire_.codec, request);
  }
  return Unmarshal(env->payload, wire_.codec, request);
}

base::Error Call::Recovered(std::string_view what) {
  const RecoverHook& hook = service_.HandlerOptions().recover;
  return hook ? hook(*ctx_, what) : DefaultRecover(*ctx_, what);
}

asio::awaitable<base::Result<std::unique_ptr<pb::Message>>> Call::InvokeUnary(const pb::Message& request) {
  std::string what;
  try {
    co_return co_await proc_.unary(*ctx_, request);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    co_return base::Fail(NewError(Code::kCanceled, "context canceled"));
  }
  co_return base::Fail(Recovered(what));
}

asio::awaitable<base::Status> Call::InvokeStream(const pb::Message& request) {
  std::string what;
  try {
    co_return co_await proc_.stream(*ctx_, request, *this);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    co_return base::Fail(NewError(Code::kCanceled, "context canceled"));
  }
  co_return base::Fail(Recovered(what));
}

void Call::WriteHead() {
  if (head_written_) return;
  head_written_ = true;
  net::Headers& h = w_.Header();
  // gRPC and gRPC-Web metadata names are lower case whatever the HTTP version.
  const bool lower = wire_.protocol != Protocol::kConnect;
  for (const auto& [name, value] : ctx_->ResponseHeaders()) {
    h.Add(lower ? Lower(name) : name, value);
  }
  switch (wire_.protocol) {
    case Protocol::kConnect:
      h.Set("Content-Type", wire_.response_type);
      if (response_gzip_) h.Set("Connect-Content-Encoding", "gzip");
      h.Set("Connect-Accept-Encoding", "gzip");
      break;
    case Protocol::kGrpc:
    case Protocol::kGrpcWeb:
      h.Set("content-type", wire_.response_type);
      if (response_gzip_) h.Set("grpc-encoding", "gzip");
      h.Set("grpc-accept-encoding", "gzip");
      break;
  }
  w_.WriteHeader(200);
}

void Call::Abort() {
  if (!write_failed_ && !w_.ClientGone()) aborted_ = true;
  write_failed_ = true;  // FinishStream writes nothing more
  w_.Abort();
}

base::Error Call::SendRefused() const {
  return aborted_ ? NewError(Code::kCanceled, "write message: response aborted by the server")
                  : NewError(Code::kCanceled, "client is gone");
}

asio::awaitable<base::Status> Call::Send(const pb::Message& message) {
  if (write_failed_ || w_.ClientGone()) {
    write_failed_ = true;
    co_return base::Fail(SendRefused());
  }
  auto bytes = Marshal(message, wire_.codec);
  if (!bytes) co_return base::Fail(bytes.error());
  co_return co_await writeWhole(std::move(*bytes));
}

asio::awaitable<base::Status> Call::writeWhole(std::string payload) {
  std::uint8_t flags = 0;
  if (response_gzip_ && !payload.empty()) {
    payload = GzipCompress(payload);
    flags |= kFlagCompressed;
  }
  co_return co_await writeMessage(flags, payload);
}

asio::awaitable<base::Status> Call::SendShared(const SharedMessage& message) {
  if (write_failed_ || w_.ClientGone()) {
    write_failed_ = true;
    co_return base::Fail(SendRefused());
  }
  auto payload = message.Payload(wire_.codec, response_gzip_);
  if (!payload) co_return base::Fail(payload.error());
  // An empty message is sent uncompressed, as Send does.
  const std::uint8_t flags = response_gzip_ && !(*payload)->empty() ? kFlagCompressed : 0;
  co_return co_await writeMessage(flags, **payload);
}

asio::awaitable<base::Status> Call::SendAssembled(const AssembledMessage& message) {
  if (write_failed_ || w_.ClientGone()) {
    write_failed_ = true;
    co_return base::Fail(SendRefused());
  }
  auto opened = message.Open(wire_.codec);
  if (!opened) co_return base::Fail(opened.error());
  AssembledMessage::Cursor& cursor = **opened;
  const std::size_t size = cursor.Size();
  if (size <= kProgressBytes) {
    // Small enough to hold whole: framed and compressed as any other message.
    std::string payload;
    payload.reserve(size);
    while (payload.size() < size) {
      const std::size_t before = payload.size();
      cursor.Next(payload, size - payload.size());
      if (payload.size() == before) break;
    }
    co_return co_await writeWhole(std::move(payload));
  }
  // Uncompressed, a piece at a time: the stream holds one piece of it, never the whole.
  std::string piece;
  std::size_t left = size;
  Pieces pieces = [&]() -> std::string_view {
    piece.clear();
    if (left == 0) return {};
    cursor.Next(piece, std::min(left, kProgressBytes));
    if (piece.size() > left) piece.resize(left);
    left -= piece.size();
    return piece;
  };
  base::Status st = co_await writeFramed(0, size, pieces);
  if (st && left != 0) {
    // The cursor ended before the length it announced: the frame is broken, and so is the stream.
    write_failed_ = true;
    w_.Abort();
    co_return base::Fail(NewError(Code::kInternal, "write message: the message ended short of its length"));
  }
  co_return st;
}

AckedWatchEnd Call::startMessage(const asio::any_io_executor& ex) {
  // Encoding a message takes its time on this executor: time the client was not asked to read.
  Progress();
  WriteHead();
  w_.SetWriteTimeout(service_.HandlerOptions().write_deadline);
  if (!w_.Acked()) return AckedWatchEnd(nullptr);
  auto watch = std::make_shared<AckedWatch>(ex);
  watch->acked = [this] { return w_.Acked(); };
  watch->progress = [this] { Progress(); };
  asio::co_spawn(ex, WatchAcked(watch), asio::detached);
  return AckedWatchEnd(std::move(watch));
}

asio::awaitable<base::Status> Call::writeMessage(std::uint8_t flags, std::string_view payload) {
  if (payload.size() >= kCopiedPayloadBytes) {
    // The head, then the payload where it lies: a snapshot of a large list is megabytes that a copy
    // into one frame would only touch once more.
    std::size_t at = 0;
    co_return co_await writeFramed(flags, payload.size(), [&]() -> std::string_view {
      const std::string_view piece = payload.substr(at, kProgressBytes);
      at += piece.size();
      return piece;
    });
  }
  const auto ex = co_await asio::this_coro::executor;
  const AckedWatchEnd watch = startMessage(ex);
  base::Status st = co_await w_.Write(MakeEnvelope(flags, payload));
  if (st && proc_.type == StreamType::kServerStream) st = co_await w_.Flush();
  co_return endMessage(std::move(st));
}

asio::awaitable<base::Status> Call::writeFramed(std::uint8_t flags, std::size_t size, const Pieces& pieces) {
  // The payload goes in pieces, each one Write that returns once the transport took it (HTTP/1.1:
  // the kernel; HTTP/2: the session, within the client's flow control window), so that a client
  // reading a large message slowly is seen to read.
  const auto ex = co_await asio::this_coro::executor;
  const AckedWatchEnd watch = startMessage(ex);
  const std::array<char, 5> head = EnvelopeHead(flags, size);
  base::Status st = co_await w_.Write(std::string_view(head.data(), head.size()));
  while (st) {
    const std::string_view piece = pieces();
    if (piece.empty()) break;
    st = co_await w_.Write(piece);
    if (st) Progress();
  }
  // Awaited only when the writes went: a stream cut off (its call cancelled) must not await again.
  if (st && proc_.type == StreamType::kServerStream) st = co_await w_.Flush();
  co_return endMessage(std::move(st));
}

base::Status Call::endMessage(base::Status st) {
  w_.SetWriteTimeout({});
  if (!st) {
    write_failed_ = true;
    return base::Fail(NewError(Code::kCanceled, fmt::format("write message: {}", st.error().Message())));
  }
  Progress();
  return base::Ok();
}

asio::awaitable<void> Call::FinishUnary(const base::Result<std::unique_ptr<pb::Message>>& result) {
  // Connect unary: the message is the whole body; errors are JSON with an HTTP status.
  net::Headers& h = w_.Header();
  for (const auto& [name, value] : ctx_->ResponseHeaders()) {
    h.Add(name, value);
  }
  for (const auto& [name, value] : ctx_->ResponseTrailers()) {
    h.Add("Trailer-" + name, value);
  }
  h.Set("Accept-Encoding", "gzip");
  if (!result) {
    const Code code = CodeOf(result.error());
    h.Set("Content-Type", "application/json");
    w_.WriteHeader(HttpStatus(code));
    co_await w_.Write(ErrorJson(code, WireMessage(result.error())));
    co_return;
  }
  auto bytes = Marshal(**result, wire_.codec);
  if (!bytes) {
    h.Set("Content-Type", "application/json");
    w_.WriteHeader(HttpStatus(Code::kInternal));
    co_await w_.Write(ErrorJson(Code::kInternal, WireMessage(bytes.error())));
    co_return;
  }
  h.Set("Content-Type", wire_.response_type);
  if (response_gzip_ && !bytes->empty()) {
    h.Set("Content-Encoding", "gzip");
    co_await w_.Write(GzipCompress(*bytes));
  } else {
    co_await w_.Write(*bytes);
  }
}

asio::awaitable<void> Call::FinishStream(const base::Status& status) {
  if (write_failed_) {
    co_return;
  }
  const Code code = status ? Code::kOk : CodeOf(status.error());
  const std::string message = status ? std::string() : WireMessage(status.error());
  WriteHead();
  switch (wire_.protocol) {
    case Protocol::kConnect: {
      boost::json::object end;
      if (!status) {
        boost::json::object err;
        err["code"] = CodeName(code);
        if (!message.empty()) err["message"] = message;
        end["error"] = std::move(err);
      }
      if (!ctx_->ResponseTrailers().Empty()) {
        boost::json::object meta;
        for (const auto& [name, value] : ctx_->ResponseTrailers()) {
          boost::json::value& values = meta[Lower(name)];
          if (!values.is_array()) values.emplace_array();
          values.as_array().emplace_back(value);
        }
        end["metadata"] = std::move(meta);
      }
      co_await w_.Write(MakeEnvelope(kFlagEndStream, boost::json::serialize(end)));
      break;
    }
    case Protocol::kGrpcWeb: {
      std::string block = fmt::format("grpc-status: {}\r\n", static_cast<int>(code));
      if (!message.empty()) block += fmt::format("grpc-message: {}\r\n", PercentEncodeGrpcMessage(message));
      for (const auto& [name, value] : ctx_->ResponseTrailers()) {
        const std::string key = Lower(name);
        if (key == "grpc-status" || key == "grpc-message") continue;  // the call's own status wins
        block += fmt::format("{}: {}\r\n", key, value);
      }
      co_await w_.Write(MakeEnvelope(kFlagTrailers, block));
      break;
    }
    case Protocol::kGrpc: {
      net::Headers& t = w_.Trailer();
      for (const auto& [name, value] : ctx_->ResponseTrailers()) {
        t.Add(Lower(name), value);
      }
      t.Set("grpc-status", std::to_string(static_cast<int>(code)));
      if (!message.empty()) t.Set("grpc-message", PercentEncodeGrpcMessage(message));
      break;
    }
  }
  // Flushed, so that the trailers travel after the body (chunked on HTTP/1.1, HEADERS on HTTP/2).
  co_await w_.Flush();
}

asio::awaitable<void> Call::Run() {
  using namespace asio::experimental::awaitable_operators;
  std::unique_ptr<pb::Message> request(proc_.request_prototype->New());
  base::Status ready = Prepare();
  if (ready) {
    ready = DecodeRequest(*request);
  }
  ctx_.emplace(proc_.method, proc_.path, wire_.protocol, req_.headers, deadline_);
  if (!ready) {
    if (ConnectUnary()) {
      co_await FinishUnary(base::Fail(ready.error()));
    } else {
      co_await FinishStream(ready);
    }
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  const base::Error timed_out = NewError(Code::kDeadlineExceeded, "context deadline exceeded");
  if (proc_.type == StreamType::kUnary) {
    base::Result<std::unique_ptr<pb::Message>> result = base::Fail(timed_out);
    if (deadline_) {
      asio::steady_timer timer(ex, *deadline_);
      auto r = co_await (InvokeUnary(*request) || timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) result = std::move(std::get<0>(r));
    } else {
      result = co_await InvokeUnary(*request);
    }
    if (ConnectUnary()) {
      co_await FinishUnary(result);
      co_return;
    }
    base::Status st = base::Ok();
    if (!result) {
      st = base::Fail(result.error());
    } else {
      st = co_await Send(**result);
    }
    co_await FinishStream(st);
    co_return;
  }
  base::Status st = base::Fail(timed_out);
  if (deadline_) {
    asio::steady_timer timer(ex, *deadline_);
    auto r = co_await (InvokeStream(*request) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) st = std::move(std::get<0>(r));
  } else {
    st = co_await InvokeStream(*request);
  }
  co_await FinishStream(st);
}

}  // namespace

base::Error DefaultRecover(CallContext& ctx, std::string_view what) {
  net::LogPanic(ctx.Procedure(), what);
  return NewError(Code::kInternal, "internal error");
}

ServiceHandler::ServiceHandler(std::string prefix, std::vector<Procedure> procedures, Options options)
    : prefix_(std::move(prefix)), procedures_(std::move(procedures)), options_(std::move(options)) {
  for (const Procedure& p : procedures_) {
    by_path_.emplace(p.path, &p);
  }
}

const Procedure* ServiceHandler::Find(std::string_view path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

asio::awaitable<void> ServiceHandler::Serve(net::Request& req, net::ResponseWriter& w) const {
  const Procedure* proc = Find(req.path);
  if (proc == nullptr) {
    co_await net::NotFound(req, w);
    co_return;
  }
  if (req.method != "POST") {
    w.Header().Set("Allow", "POST");
    w.WriteHeader(405);
    co_return;
  }
  std::optional<Wire> wire = Negotiate(CanonicalContentType(req.headers.Get("Content-Type")), proc->type);
  if (!wire) {
    w.Header().Set("Accept-Post", AcceptPost(proc->type));
    w.WriteHeader(415);
    co_return;
  }
  Call call(*this, *proc, req, w, std::move(*wire));
  co_await call.Run();
}

std::shared_ptr<ServiceHandler> NewServiceHandler(std::string prefix, std::vector<Procedure> procedures,
                                                  Options options) {
  return std::make_shared<ServiceHandler>(std::move(prefix), std::move(procedures), std::move(options));
}

net::Handler AsHandler(std::shared_ptr<const ServiceHandler> service) {
  return [service](net::Request& req, net::ResponseWriter& w) { return service->Serve(req, w); };
}

namespace detail {

std::string ProcedurePath(const pb::MethodDescriptor* method) {
  return "/" + method->service()->full_name() + "/" + method->name();
}

}  // namespace detail

}  // namespace torvane::connect
