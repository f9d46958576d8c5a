// The listener: accepting, telling HTTP/2 from HTTP/1.1, tracking connections for the drain.
#include "lib/net/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/heap.h"
#include "lib/base/log.h"
#include "lib/net/panic_log.h"
#include "lib/net/server_conn.h"
#include "lib/net/tcp_acked.h"

namespace torvane::net {

namespace detail {

std::span<char> ThreadReadBuffer() {
  constexpr std::size_t kSize = 16 * 1024;
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(kSize);
  return {buf.get(), kSize};
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool SplitTarget(Request& req) {
  std::string_view target = req.target;
  const std::size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  req.query = q != std::string_view::npos ? std::string(target.substr(q + 1)) : std::string();
  auto decoded = Unescape(req.raw_path, false);
  if (!decoded || req.raw_path.empty()) return false;
  req.path = std::move(*decoded);
  return true;
}

std::uint64_t IdleSet::Enter(std::weak_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  const std::uint64_t t = next_++;
  idle_.emplace(t, std::move(conn));
  return t;
}

bool IdleSet::Leave(std::uint64_t ticket) {
  if (ticket == 0) return true;
  std::lock_guard lock(mu_);
  return idle_.erase(ticket) != 0;
}

std::shared_ptr<Conn> IdleSet::TakeOldest() {
  std::lock_guard lock(mu_);
  while (!idle_.empty()) {
    auto it = idle_.begin();
    std::weak_ptr<Conn> weak = std::move(it->second);
    idle_.erase(it);
    if (auto c = weak.lock()) return c;
  }
  return nullptr;
}

std::size_t IdleSet::Size() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void HandlePanic(const PanicGuard& guard, std::exception_ptr e) noexcept {
  try {
    LogPanic(guard.label, e);
    if (guard.on_panic) guard.on_panic();
  } catch (...) {
    // Logging or closing failed in turn (out of memory): nothing more can be done here.
  }
}

void EndAfterPanic(Conn& conn, std::string_view task, std::exception_ptr e) {
  if (!e) return;
  LogPanic(fmt::format("{} {}", task, conn.remote_addr), e);
  conn.ForceClose();
}

asio::awaitable<boost::system::error_code> WriteAll(Conn& conn, std::string_view data, Clock::time_point deadline,
                                                    std::chrono::milliseconds idle) {
  using namespace asio::experimental::awaitable_operators;
  const bool by_deadline = deadline != Clock::time_point{};
  if (idle <= idle.zero()) idle = conn.server->options.write_timeout;
  const Clock::duration look = std::max<Clock::duration>(idle / 4, std::chrono::milliseconds(1));
  Clock::time_point taken = Clock::now();  // when the peer was last seen taking bytes
  std::optional<std::uint64_t> acked;      // what it had acknowledged then; read at the first wait
  while (!data.empty()) {
    boost::system::error_code ec;
    std::size_t n = conn.socket.write_some(asio::buffer(data), ec);
    data.remove_prefix(n);
    if (data.empty()) break;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    if (n > 0) {
      taken = Clock::now();
      continue;
    }
    if (!by_deadline && !acked) acked = AckedBytes(conn.socket.native_handle());
    asio::steady_timer timer(conn.strand, by_deadline ? deadline : std::min(taken + idle, Clock::now() + look));
    auto r = co_await (conn.socket.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      if (auto [wec] = std::get<0>(r); wec) co_return wec;
      continue;
    }
    if (by_deadline) co_return asio::error::timed_out;
    // The kernel has not woken the writer, but the peer may have taken bytes meanwhile.
    const std::optional<std::uint64_t> now_acked = AckedBytes(conn.socket.native_handle());
    if (now_acked && acked && *now_acked > *acked) taken = Clock::now();
    acked = now_acked;
    if (Clock::now() >= taken + idle) co_return asio::error::timed_out;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<bool> RunHandler(const Handler& handler, Request& req, ResponseWriter& w) {
  try {
    co_await handler(req, w);
    co_return true;
  } catch (const boost::system::system_error& e) {
    if (req.ClientGone() || w.ClientGone()) co_return true;  // the usual end of a stream whose client left
    base::Logf("http: handler for {} {}: {}", req.method, req.path, e.what());
  } catch (const std::exception& e) {
    base::Logf("http: handler for {} {}: {}", req.method, req.path, e.what());
  } catch (...) {
    base::Logf("http: handler for {} {}: unknown exception", req.method, req.path);
  }
  co_return false;
}

}  // namespace detail

namespace {

using namespace asio::experimental::awaitable_operators;
using detail::Clock;
using detail::Conn;
using detail::PanicGuard;
using detail::ServerShared;
using detail::Strand;
using tcp = asio::ip::tcp;

// Connections taken from the listen backlog per wake-up of the accept loop.
constexpr int kAcceptBatch = 256;
// Logs of like events (refused connections, accept errors): one line, then one count per interval.
constexpr auto kLogInterval = std::chrono::seconds(10);
// The heap trimmer hears of a release kTrimDelay after the open connections fell to half a peak of
// at least kTrimPeak (the delay lets the rest of a mass close happen first): the allocator would keep
// what a load spike took.
constexpr std::size_t kTrimPeak = 64;
constexpr auto kTrimDelay = std::chrono::seconds(1);

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Retry-After: 1\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";

// The default connection cap: three quarters of the descriptor limit, keeping at least 64 free.
std::size_t DefaultMaxConnections() {
  rlimit rl{};
  std::size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  limit = std::min<std::size_t>(limit, 1u << 20);
  std::size_t headroom = std::max<std::size_t>(64, limit / 4);
  return limit > headroom ? limit - headroom : 1;
}

// Logs the first of a run of like events at once and the rest as one count per interval, so that a
// flood writes a line per interval, not a line per event. Used on the server's strand.
struct LogLimiter {
  Clock::time_point next{};    // before this, events are only counted
  std::size_t suppressed = 0;  // events counted since the last line
  asio::steady_timer* flush = nullptr;  // the pending timer that logs the count, if any
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(const asio::any_io_executor& ex, std::shared_ptr<const ServerShared> shared)
      : ex_(ex),
        strand_(asio::make_strand(ex), std::make_shared<PanicGuard>(PanicGuard{"http listener", nullptr})),
        acceptor_(strand_),
        shared_(std::move(shared)),
        max_conns_(shared_->options.max_connections != 0 ? shared_->options.max_connections : DefaultMaxConnections()),
        evict_from_(max_conns_ - max_conns_ / 16) {}

  base::Status Bind() {
    const auto& o = shared_->options;
    std::string where = o.host.starts_with('[') ? o.host + ":" + std::to_string(o.port) : JoinHostPort(o.host, o.port);
    auto fail = [&](const boost::system::error_code& ec) {
      return base::Fail(fmt::format("listen tcp {}: {}", where, ec.message()));
    };
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (o.host.empty()) {
      ep = tcp::endpoint(asio::ip::address_v6::any(), o.port);
    } else if (o.host == "localhost") {
      ep = tcp::endpoint(asio::ip::address_v4::loopback(), o.port);
    } else {
      std::string_view host = o.host;
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      auto addr = asio::ip::make_address(host, ec);
      if (ec) return fail(ec);
      ep = tcp::endpoint(addr, o.port);
    }
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail(ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (o.host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(ep, ec);
    if (ec) return fail(ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    acceptor_.non_blocking(true, ec);  // the accept loop drains the backlog without waiting
    if (ec) return fail(ec);
    local_ = acceptor_.local_endpoint(ec);
    if (ec) return fail(ec);
    return base::Ok();
  }

  std::uint16_t Port() const override { return local_.port(); }
  tcp::endpoint LocalEndpoint() const override { return local_; }
  std::size_t OpenConnections() const override { return open_.load(); }
  std::size_t BufferedBytes() const override { return shared_->budget->Used(); }
  std::size_t IdleConnections() const override { return shared_->idle.Size(); }

  void Start() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->started_ || self->shutting_down_ || self->stopped_accepting_) return;
      self->started_ = true;
      self->SpawnAcceptLoop();
    });
  }

  asio::awaitable<void> StopAccepting() override {
    co_await asio::co_spawn(strand_, CloseListener(shared_from_this()), asio::use_awaitable);
  }

  asio::awaitable<bool> Shutdown(std::chrono::milliseconds drain_limit) override {
    // The drain runs as a coroutine of the server's strand, whatever executor the caller is on.
    co_return co_await asio::co_spawn(strand_, Drain(shared_from_this(), drain_limit), asio::use_awaitable);
  }

 private:
  static asio::awaitable<void> CloseListener(std::shared_ptr<ServerImpl> self) {
    self->stopped_accepting_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);  // the accept loop sees operation_aborted and ends
    co_return;
  }

  static asio::awaitable<void> TellDrain(std::shared_ptr<Conn> c) {
    c->Drain();
    co_return;
  }

  static asio::awaitable<bool> Drain(std::shared_ptr<ServerImpl> self, std::chrono::milliseconds drain_limit) {
    if (self->shutting_down_) co_return self->drained_;
    self->shutting_down_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    // Tell the connections one after another, oldest first, each on its own strand: when a newer
    // connection has reacted, every older one has been told.
    std::vector<std::weak_ptr<Conn>> conns;
    for (auto& [id, weak] : self->conns_) conns.push_back(weak);
    for (auto& weak : conns) {
      auto c = weak.lock();
      if (!c) continue;
      co_await asio::co_spawn(c->strand, TellDrain(c), asio::use_awaitable);
    }
    bool drained = co_await self->WaitForConns(drain_limit);
    if (!drained) {
      self->ForEachConn([](Conn& c) { c.ForceClose(); });
      // Handlers see their client gone now; give them a moment to return.
      co_await self->WaitForConns(std::chrono::seconds(1));
    }
    self->drained_ = drained;
    co_await self->WaitForOwn();
    co_return drained;
  }

  // Runs one of the server's own coroutines (see own_); `on_end` runs when it ends. On the strand.
  void SpawnOwn(asio::awaitable<void> body, std::function<void(std::exception_ptr)> on_end = nullptr) {
    ++own_;
    auto ended = [self = shared_from_this(), on_end = std::move(on_end)](std::exception_ptr e) {
      if (on_end) on_end(e);
      if (--self->own_ == 0 && self->own_ended_ != nullptr) self->own_ended_->cancel();
    };
    asio::co_spawn(strand_, std::move(body), std::move(ended));
  }

  // Cuts the waits of the server's own coroutines short and waits on the strand until every one has
  // ended. The drain's last step: the listener is closed, so the accept loop is ending.
  asio::awaitable<void> WaitForOwn() {
    for (LogLimiter* l : {&refused_log_, &accept_log_, &evict_log_}) {
      if (l->flush != nullptr) l->flush->cancel();
    }
    if (trim_wait_ != nullptr) trim_wait_->cancel();
    if (own_ == 0) co_return;
    asio::steady_timer timer(strand_, asio::steady_timer::time_point::max());
    own_ended_ = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    own_ended_ = nullptr;
  }

  // Runs the accept loop; should it end by an exception, logs it and starts it again.
  void SpawnAcceptLoop() {
    SpawnOwn(AcceptLoop(), [this](std::exception_ptr e) {
      if (!e) return;
      LogPanic("http accept loop", e);
      if (!shutting_down_ && !stopped_accepting_) SpawnAcceptLoop();
    });
  }

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    while (!shutting_down_ && !stopped_accepting_) {
      auto guard = std::make_shared<PanicGuard>();
      Strand conn_strand(asio::make_strand(ex_), guard);
      auto [ec, sock] = co_await acceptor_.async_accept(asio::any_io_executor(conn_strand),
                                                        asio::as_tuple(asio::use_awaitable));
      if (shutting_down_ || stopped_accepting_) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: back off briefly instead of spinning.
        LogLimited(accept_log_, fmt::format("http: accept: {}", ec.message()), "accept errors");
        asio::steady_timer t(strand_, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      Admit(std::move(sock), std::move(conn_strand), std::move(guard));
      // Take what else waits in the backlog now. A trip through the event loop per connection
      // queues behind every busy connection's handlers, which held new connections to a few hundred
      // a second under load (and health probes to seconds).
      for (int i = 0; i < kAcceptBatch && !shutting_down_ && !stopped_accepting_; ++i) {
        auto g = std::make_shared<PanicGuard>();
        Strand st(asio::make_strand(ex_), g);
        tcp::socket s(st);
        acceptor_.accept(s, ec);
        if (ec) {
          if (ec != asio::error::would_block && ec != asio::error::try_again) {
            LogLimited(accept_log_, fmt::format("http: accept: {}", ec.message()), "accept errors");
          }
          break;
        }
        Admit(std::move(s), std::move(st), std::move(g));
      }
    }
  }

  // Serves an accepted connection, or answers 503 when the cap is reached.
  void Admit(tcp::socket sock, Strand conn_strand, std::shared_ptr<PanicGuard> guard) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    sock.non_blocking(true, ec);
    auto remote = sock.remote_endpoint(ec);
    std::string remote_addr = ec ? std::string("unknown") : detail::EndpointText(remote);
    const std::size_t open = open_.load();
    if (open >= evict_from_) {
      // Near the cap: the connection idle longest (no handler running on it) makes room. It leaves
      // on its own strand shortly; at the cap the new one is admitted only in exchange for it.
      if (auto idle = shared_->idle.TakeOldest()) {
        asio::post(idle->strand, [idle] { idle->Evict(); });
        LogLimited(evict_log_,
                   fmt::format("http: {} connections open, near the most allowed ({}): closing the connection idle "
                               "longest, from {}",
                               open, max_conns_, idle->remote_addr),
                   "idle connections closed to make room");
      } else if (open >= max_conns_) {
        Refuse(sock);
        LogLimited(refused_log_,
                   fmt::format("http: refusing connection from {}: {} connections open, the most allowed", remote_addr,
                               max_conns_),
                   fmt::format("connections refused over the limit of {}", max_conns_));
        return;
      }
    }
    auto conn = std::make_shared<Conn>(std::move(conn_strand), std::move(sock), shared_);
    conn->remote_addr = std::move(remote_addr);
    std::uint64_t id = next_id_++;
    std::weak_ptr<ServerImpl> weak_self = weak_from_this();
    conn->on_destroy = [weak_self, id] {
      if (auto s = weak_self.lock()) asio::post(s->strand_, [s, id] { s->Forget(id); });
    };
    guard->label = "http connection " + conn->remote_addr;
    guard->on_panic = [weak = std::weak_ptr<Conn>(conn)] {
      if (auto c = weak.lock()) c->ForceClose();
    };
    conns_.emplace(id, conn);
    trim_peak_ = std::max(trim_peak_, ++open_);
    // Idle until a handler runs on it, in the order of admission: a connection slow to send its
    // request makes room near the cap like one that waits between requests.
    conn->idle.Enter(conn);
    asio::co_spawn(conn->strand, RunConn(conn), [conn](std::exception_ptr e) {
      detail::EndAfterPanic(*conn, "http connection", e);
    });
  }

  // Answers a connection over the cap without waiting for anything: the answer fits a fresh socket's
  // buffer. Bytes the client sent already are read first, so that closing does not reset the
  // connection (which could discard the answer before the client reads it).
  static void Refuse(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.write_some(asio::buffer(kBusyAnswer), ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    for (int i = 0; i < 16; ++i) {
      std::size_t n = sock.read_some(asio::buffer(sink), ec);
      if (ec || n == 0) break;
    }
    sock.close(ec);
  }

  // Logs `line` unless a line went out for `limiter` within the interval; the events counted
  // meanwhile are logged as one line ("http: 12 more <what> in the last 10s") when it ends.
  void LogLimited(LogLimiter& limiter, std::string line, std::string what) {
    auto now = Clock::now();
    if (now >= limiter.next && limiter.suppressed == 0) {
      limiter.next = now + kLogInterval;
      base::LogLine(line);
      return;
    }
    ++limiter.suppressed;
    if (limiter.flush == nullptr) SpawnOwn(FlushLog(shared_from_this(), limiter, std::move(what)));
  }

  static asio::awaitable<void> FlushLog(std::shared_ptr<ServerImpl> self, LogLimiter& limiter, std::string what) {
    asio::steady_timer timer(self->strand_, limiter.next);
    limiter.flush = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    limiter.flush = nullptr;
    if (limiter.suppressed > 0) {
      base::Logf("http: {} more {} in the last {}s", limiter.suppressed, what,
                 std::chrono::duration_cast<std::chrono::seconds>(kLogInterval).count());
    }
    limiter.suppressed = 0;
    limiter.next = Clock::now() + kLogInterval;
  }

  // Tells HTTP/2 (prior knowledge) from HTTP/1.1 by the first bytes, then serves the connection.
  static asio::awaitable<void> RunConn(std::shared_ptr<Conn> conn) {
    std::string initial;
    const auto& opts = conn->server->options;
    if (opts.enable_h2c) {
      asio::steady_timer timer(conn->strand, conn->accepted_at + opts.header_timeout);
      char buf[detail::kH2Preface.size()];
      while (initial.size() < detail::kH2Preface.size() && detail::kH2Preface.starts_with(initial)) {
        // What a new connection sent is usually there already: take it without a trip through the
        // event loop.
        boost::system::error_code ec;
        std::size_t n = conn->socket.read_some(asio::buffer(buf, detail::kH2Preface.size() - initial.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          auto r = co_await (conn->socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
          if (r.index() == 1) co_return;  // nothing usable before the header time-out
          if (auto [wec] = std::get<0>(r); wec) co_return;
          continue;
        }
        if (ec) co_return;
        initial.append(buf, n);
      }
    }
    if (opts.enable_h2c && initial == detail::kH2Preface) {
      co_await detail::ServeHttp2(conn, std::move(initial));
    } else {
      co_await detail::ServeHttp1(conn, std::move(initial));
    }
    conn->ForceClose();
  }

  // Runs fn on each live connection's strand.
  template <typename Fn>
  void ForEachConn(Fn fn) {
    for (auto& [id, weak] : conns_) {
      if (auto c = weak.lock()) asio::post(c->strand, [c, fn] { fn(*c); });
    }
  }

  void Forget(std::uint64_t id) {
    if (conns_.erase(id) == 0) return;
    --open_;
    if (conns_.empty() && all_closed_ != nullptr) all_closed_->cancel();
    if (trim_peak_ >= kTrimPeak && open_.load() * 2 <= trim_peak_ && !trim_pending_ && !shutting_down_) {
      trim_pending_ = true;
      SpawnOwn(TrimMemory(shared_from_this()));
    }
  }

  // Tells the process's heap trimmer of the release after kTrimDelay; it hands the memory back.
  static asio::awaitable<void> TrimMemory(std::shared_ptr<ServerImpl> self) {
    asio::steady_timer t(self->strand_, kTrimDelay);
    self->trim_wait_ = &t;
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    self->trim_wait_ = nullptr;
    self->trim_peak_ = self->open_.load();
    self->trim_pending_ = false;
    base::NoteHeapRelease();
  }

  // Waits on the strand until no connection is left or `limit` passed; true when none is left.
  asio::awaitable<bool> WaitForConns(std::chrono::milliseconds limit) {
    if (conns_.empty()) co_return true;
    asio::steady_timer timer(strand_, limit);
    all_closed_ = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    all_closed_ = nullptr;
    co_return conns_.empty();
  }

  asio::any_io_executor ex_;
  Strand strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const ServerShared> shared_;
  const std::size_t max_conns_;
  const std::size_t evict_from_;  // from this many open connections on, idle ones make room
  tcp::endpoint local_;  // set by Bind, then immutable
  std::atomic<std::size_t> open_{0};

  // The fields below are used on strand_ only.
  bool started_ = false;
  bool shutting_down_ = false;
  bool stopped_accepting_ = false;  // StopAccepting closed the listener
  bool drained_ = true;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns_;
  asio::steady_timer* all_closed_ = nullptr;  // the timer WaitForConns parks on, if any
  LogLimiter refused_log_;
  LogLimiter accept_log_;
  LogLimiter evict_log_;
  std::size_t trim_peak_ = 0;  // the most connections open since memory was last trimmed
  bool trim_pending_ = false;
  asio::steady_timer* trim_wait_ = nullptr;  // the timer TrimMemory waits on, if any
  // The server's own coroutines running now (the accept loop, the log flushes, the trim wait), and
  // the timer the drain parks on until they have ended. Each holds the server, and with it the
  // request handler and all it holds: once Shutdown has completed none is left on the executor, so
  // I/O threads stopped then strand none of it.
  int own_ = 0;
  asio::steady_timer* own_ended_ = nullptr;
};

}  // namespace

base::Result<std::shared_ptr<Server>> Server::Listen(const asio::any_io_executor& ex, ServerOptions options,
                                                     Handler handler) {
  auto shared = std::make_shared<ServerShared>();
  shared->budget = std::make_unique<detail::BufferBudget>(options.max_buffered_bytes);
  shared->options = std::move(options);
  shared->handler = std::move(handler);
  auto srv = std::make_shared<ServerImpl>(ex, std::move(shared));
  if (auto st = srv->Bind(); !st) return base::Fail(st.error());
  return srv;
}

}  // namespace torvane::net
