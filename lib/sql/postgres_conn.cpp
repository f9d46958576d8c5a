// PostgreSQL connections over libpq. Every statement goes out with its parameters typed and bound
// (text format) and its answer is awaited with poll(), so that the caller's context bounds the wait:
// when it ends first the statement is canceled on the server. Statements with parameters are
// prepared once per connection (keyed by text and parameter types), which spares the server the
// parse and plan of every row of a journal batch.
//
// No libpq call here may wait on the server by itself: connections are put in non-blocking mode
// (libpq's blocking mode flushes and reads with no time limit), a result is taken only once libpq
// holds it whole, and the cancel is libpq's non-blocking one or our own request (libpq's PQcancel
// waits for the server's answer with no limit, which a stopped server never gives); see
// pg_cancel.h. A cancel that is not confirmed, or a statement whose answer does not follow it,
// within kCancelLimit drops the connection instead.
//
// A canceled statement's answer is read whole: when the server finished the statement before the
// cancel reached it, the call returns the statement's own result, since the database did what it
// says (a BEGIN that ran leaves its transaction open, an INSERT that ran is stored); only a
// statement the server says it canceled, or one whose answer never came, fails with the context's
// error.

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/base/runtime.h"
#include "lib/sql/conn.h"
#include "lib/sql/pg_cancel.h"

namespace torvane::sql {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Type OIDs of the parameter types we bind (pg_type.h).
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kOidOid = 26;
constexpr Oid kNumericOid = 1700;

// The SQLSTATE of a statement the server canceled on request (query_canceled).
constexpr std::string_view kQueryCanceled = "57014";

// libpq messages end in a newline and may span lines; a daemon error is one line.
std::string OneLine(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '\n') {
      s += ' ';
    } else if (c != '\t' && c != '\r') {
      s += c;
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::string collapsed;
  for (char c : s) {
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += c;
  }
  return collapsed;
}

Error Unavailable(std::string text) { return Error(std::move(text)).WithTag(std::string(kUnavailableTag)); }

// The connection's own failure (libpq's last message): lost, refused, or out of step with the server.
Error ConnectionError(PGconn* conn) { return Unavailable(OneLine(PQerrorMessage(conn))); }

// Whether a SQLSTATE says that the server could not do the work for a reason of its own: a lost
// connection (08), a lack of resources such as disk space, memory or connections (53), a shutdown or
// restart (57), an I/O error (58), a serialization failure or deadlock (40), a lock it would not wait
// for (55P03), or a server that only reads, as a standby does until it is promoted (25006).
bool ServerUnavailable(std::string_view code) {
  for (std::string_view cls : {"08", "53", "57", "58", "40"}) {
    if (code.starts_with(cls)) return true;
  }
  return code == "55P03" || code == "25006";
}

// The error of a context that has ended (a deadline that passed during the last wait counts).
Error ContextError(const Context& ctx) {
  if (auto st = ctx.Err(); !st) return st.error();
  return base::DeadlineExceededError();
}

// Waits until the socket is readable (or writable), the context ends, or 100 ms pass.
enum class WaitResult { kReady, kTimeout, kContextDone };
WaitResult WaitSocket(int fd, bool for_write, const Context& ctx) {
  auto now = Context::Clock::now();
  int timeout_ms = 100;
  if (ctx.HasDeadline()) {
    if (now >= ctx.Deadline()) return WaitResult::kContextDone;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - now).count() + 1;
    timeout_ms = static_cast<int>(std::min<long long>(left, 100));
  }
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int rc = ::poll(&p, 1, timeout_ms);
  if (rc > 0) return WaitResult::kReady;
  if (!ctx.Err()) return WaitResult::kContextDone;
  return WaitResult::kTimeout;
}

// The leading fields of libpq's PGcancel (struct pg_cancel in libpq-int.h, laid out so from libpq 12
// to 16): the server's address as libpq reached it, then the backend's process id and secret key.
// Read only from the libraries of those versions (ChooseCancelMethod), and then only when the
// process id is the connection's own (PQbackendPID).
struct CancelKey {
  struct {  // libpq's SockAddr, padded to the alignment of sockaddr_storage
    sockaddr_storage addr;
    socklen_t len;
  } raddr;
  int be_pid;
  int be_key;
};

// Waits until `fd` is ready for `events` or `deadline` passes (false).
bool PollUntil(int fd, short events, Context::Clock::time_point deadline) {
  for (;;) {
    const auto now = Context::Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Sends the cancel request of the key's backend (the 16-byte CancelRequest message on a connection
// of its own) and waits until the server has acted on it, which it says by closing that connection:
// only then can a later statement on the connection not be the one canceled. All before `deadline`;
// false when that could not be done.
bool SendCancelRequest(const CancelKey& key, Context::Clock::time_point deadline) {
  const int fd = ::socket(key.raddr.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&key.raddr.addr), key.raddr.len) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!PollUntil(fd, POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  constexpr std::uint32_t kCancelRequestCode = 80877102;  // 1234 << 16 | 5678
  const std::uint32_t fields[4] = {htonl(16), htonl(kCancelRequestCode), htonl(static_cast<std::uint32_t>(key.be_pid)),
                                   htonl(static_cast<std::uint32_t>(key.be_key))};
  const auto* packet = reinterpret_cast<const char*>(fields);
  std::size_t sent = 0;
  while (sent < sizeof fields) {
    const ssize_t n = ::send(fd, packet + sent, sizeof fields - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!PollUntil(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  for (;;) {
    if (!PollUntil(fd, POLLIN, deadline)) return false;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return errno == ECONNRESET;
  }
}

// Sends the cancel of `conn`'s statement with libpq's non-blocking cancel and waits until the server
// has acted on it (PQcancelPoll reports PGRES_POLLING_OK once the server closed the cancel's
// connection, which is how it confirms), all before `deadline`; false when that could not be done.
bool SendNonBlockingCancel(const PgCancelFunctions& api, PGconn* conn, Context::Clock::time_point deadline) {
  PgCancelConn* cancel = api.PQcancelCreate(conn);
  if (cancel == nullptr) return false;
  struct Finisher {
    const PgCancelFunctions& api;
    PgCancelConn* cancel;
    ~Finisher() { api.PQcancelFinish(cancel); }
  } finisher{api, cancel};
  if (api.PQcancelStatus(cancel) == CONNECTION_BAD || api.PQcancelStart(cancel) == 0) return false;
  // As with PQconnectPoll: wait as the last answer says, as if it had said "writing" before the first
  // poll. The socket may change from one poll to the next.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    switch (status) {
      case PGRES_POLLING_OK:
        return true;
      case PGRES_POLLING_READING:
      case PGRES_POLLING_WRITING: {
        const int fd = api.PQcancelSocket(cancel);
        if (fd < 0) return false;
        if (!PollUntil(fd, status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) return false;
        break;
      }
      case PGRES_POLLING_ACTIVE:
        if (Context::Clock::now() >= deadline) return false;
        break;
      default:  // PGRES_POLLING_FAILED
        return false;
    }
    status = api.PQcancelPoll(cancel);
  }
}

// The method of the loaded library, chosen once.
CancelMethod LoadedCancelMethod() {
  static const CancelMethod method = ChooseCancelMethod(PQlibVersion(), NonBlockingCancel() != nullptr);
  return method;
}

// Ends one session of this database: the backend of that process number if it started at that
// moment (microseconds since the epoch, as kIdentify reads it), so never a later session that took
// the same number. A role may end its own sessions.
constexpr std::string_view kEndSession =
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
    "WHERE pid = $1 AND (extract(epoch FROM backend_start) * 1000000)::int8 = $2";
// The start of this connection's session, in the form kEndSession compares.
constexpr std::string_view kIdentify =
    "SELECT (extract(epoch FROM backend_start) * 1000000)::int8 FROM pg_stat_activity WHERE pid = pg_backend_pid()";

class PostgresConn final : public Conn {
 public:
  explicit PostgresConn(PGconn* conn) : conn_(conn), pid_(PQbackendPID(conn)) {}
  ~PostgresConn() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  std::string_view BeginStatement() const override { return "BEGIN"; }
  bool Broken() const override { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }
  bool InTransaction() const override { return conn_ == nullptr || PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  // An idle connection has nothing to read unless the server is saying goodbye (a shutdown's
  // termination message, the end of the stream): anything readable retires it. At worst that costs
  // one new connection.
  bool Alive() override {
    if (Broken()) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  std::optional<LostSession> Lost() const override {
    if (!Broken() || !busy_ || pid_ == 0 || !started_) return std::nullopt;
    return LostSession{std::string(kEndSession), {std::int64_t{pid_}, *started_}};
  }

  // Reads when the session began, which Lost needs to name it; a session whose start it cannot see
  // is never ended from elsewhere. Fails only when the connection does.
  base::Status Identify(const Context& ctx) {
    Rows rows;
    auto r = Run(ctx, kIdentify, {}, &rows);
    if (!r) {
      if (Broken() || r.error().Is(kDeadlineTag) || r.error().Is(kCanceledTag)) return Fail(r.error());
      return base::Ok();
    }
    if (!rows.rows.empty() && !rows.rows.front().IsNull(0)) started_ = rows.rows.front().Int(0);
    return base::Ok();
  }

  Result<std::int64_t> Run(const Context& ctx, std::string_view query, const std::vector<Value>& args,
                           Rows* out) override {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (Broken()) return Fail(Unavailable("sql: connection is broken"));

    if (auto st = RefuseNul(args); !st) return Fail(st.error());
    Params p(args);
    const std::vector<Oid>& types = p.types;
    const std::vector<const char*>& values = p.values;
    std::string sql(query);
    auto prepared = Prepared(ctx, sql, types);
    if (!prepared) return Fail(prepared.error());
    // A prepare that outlasted the context: the statement itself is not sent.
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    busy_ = true;
    const int sent =
        prepared->empty()
            ? PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(args.size()), types.data(), values.data(),
                                nullptr, nullptr, 0)
            : PQsendQueryPrepared(conn_, prepared->c_str(), static_cast<int>(args.size()), values.data(), nullptr,
                                  nullptr, 0);
    if (sent == 0) return Fail(ConnectionError(conn_));

    // Collect every result of the statement; the first failure is the answer. Each is awaited
    // first: PQgetResult would wait for it with no limit.
    std::optional<Error> failure;
    std::int64_t affected = 0;
    for (;;) {
      if (auto st = Await(ctx); !st) return Fail(st.error());
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr) break;
      ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_TUPLES_OK) {
        if (out != nullptr && !failure) ReadRows(res, out);
      } else if (status == PGRES_COMMAND_OK) {
        const char* n = PQcmdTuples(res);
        if (n != nullptr && *n != '\0') affected = std::stoll(n);
      } else if (!failure) {
        failure = ResultError(res);
      }
      PQclear(res);
    }
    Settle();
    if (auto cut = EndCut(); cut && failure && failure->Reason() == kQueryCanceled) return Fail(*cut);
    if (failure) return Fail(*failure);
    return affected;
  }

  base::Status RunMany(const Context& ctx, std::string_view query,
                       const std::vector<std::vector<Value>>& arg_lists) override {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (Broken()) return Fail(Unavailable("sql: connection is broken"));
    std::vector<Params> params;
    params.reserve(arg_lists.size());
    for (const auto& args : arg_lists) {
      if (auto st = RefuseNul(args); !st) return Fail(st.error());
      params.emplace_back(args);
      if (params.back().types != params.front().types) return Conn::RunMany(ctx, query, arg_lists);
    }
    std::string sql(query);
    auto prepared = Prepared(ctx, sql, params.front().types);
    if (!prepared) return Fail(prepared.error());
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (prepared->empty()) return Conn::RunMany(ctx, query, arg_lists);

    // One pipeline: every run is sent, then one sync; the answers are read in order. The first
    // failure aborts the runs after it, which answer PGRES_PIPELINE_ABORTED.
    if (PQenterPipelineMode(conn_) == 0) return Conn::RunMany(ctx, query, arg_lists);
    busy_ = true;
    auto leave = [&] {
      if (conn_ != nullptr) PQexitPipelineMode(conn_);
    };
    for (const Params& p : params) {
      if (PQsendQueryPrepared(conn_, prepared->c_str(), static_cast<int>(p.values.size()), p.values.data(), nullptr,
                              nullptr, 0) == 0) {
        Error err = ConnectionError(conn_);
        Abandon();
        return Fail(err);
      }
    }
    if (PQpipelineSync(conn_) == 0) {
      Error err = ConnectionError(conn_);
      Abandon();
      return Fail(err);
    }
    std::optional<Error> failure;
    for (;;) {
      if (auto st = AwaitPipeline(ctx); !st) {
        Abandon();
        return Fail(st.error());
      }
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr) continue;  // the end of one run's answer
      ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_PIPELINE_SYNC) {
        PQclear(res);
        break;
      }
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_PIPELINE_ABORTED && !failure) {
        failure = ResultError(res);
      }
      PQclear(res);
    }
    leave();
    Settle();
    if (failure) return Fail(*failure);
    return base::Ok();
  }

 private:
  static constexpr std::size_t kMaxPrepared = 128;

  // PostgreSQL text cannot hold a NUL byte and libpq would cut the value there; refuse instead.
  static base::Status RefuseNul(const std::vector<Value>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto* t = std::get_if<std::string>(&args[i]);
      if (t != nullptr && t->find('\0') != std::string::npos) {
        return Fail(base::Errorf("sql: parameter {} holds a NUL byte, which PostgreSQL text cannot store", i + 1));
      }
    }
    return base::Ok();
  }

  // Parameters in libpq's form: typed, as text.
  struct Params {
    explicit Params(const std::vector<Value>& args) : texts(args.size()), values(args.size(), nullptr), types(args.size(), 0) {
      for (std::size_t i = 0; i < args.size(); ++i) {
        const Value& v = args[i];
        if (const auto* n = std::get_if<std::int64_t>(&v)) {
          texts[i] = std::to_string(*n);
          types[i] = kInt8Oid;
          values[i] = texts[i].c_str();
        } else if (const auto* d = std::get_if<double>(&v)) {
          texts[i] = fmt::format("{}", *d);
          types[i] = kFloat8Oid;
          values[i] = texts[i].c_str();
        } else if (const auto* t = std::get_if<std::string>(&v)) {
          types[i] = kTextOid;
          values[i] = t->c_str();
        }
      }
    }
    Params(Params&&) = default;
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<Oid> types;
  };

  // A statement's answer has been read whole: the session holds something only inside a transaction.
  void Settle() { busy_ = PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  // Gives the connection up (the pool then closes it): used when a statement cannot be finished or
  // canceled in time. The server ends the session, and rolls back its open transaction, when it sees
  // the connection closed; when the way to it is lost, the pool's next call ends it (Lost). In
  // non-blocking mode PQfinish does not wait to send its goodbye.
  void Abandon() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    cut_.reset();
  }

  // In pipeline mode: flushes what is still to be sent and waits until a result can be taken.
  base::Status AwaitPipeline(const Context& ctx) {
    const int fd = PQsocket(conn_);
    for (;;) {
      int f = PQflush(conn_);
      if (f < 0) return Fail(ConnectionError(conn_));
      if (PQisBusy(conn_) == 0) return base::Ok();
      pollfd p{fd, static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), 0};
      auto now = Context::Clock::now();
      int timeout_ms = 100;
      if (ctx.HasDeadline()) {
        if (now >= ctx.Deadline()) return Fail(ContextError(ctx));
        timeout_ms = static_cast<int>(std::min<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - now).count() + 1, 100));
      }
      if (!ctx.Err()) return Fail(ContextError(ctx));
      int rc = ::poll(&p, 1, timeout_ms);
      if (rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && PQconsumeInput(conn_) == 0) {
        return Fail(ConnectionError(conn_));
      }
    }
  }

  // The name of the prepared form of (sql, types) on this connection, preparing it on first use;
  // empty text for statements run unprepared (no parameters, or the cache is full).
  base::Result<std::string> Prepared(const Context& ctx, const std::string& sql, const std::vector<Oid>& types) {
    if (types.empty()) return std::string();
    std::string key = sql;
    for (Oid t : types) key += fmt::format("|{}", t);
    if (auto it = prepared_.find(key); it != prepared_.end()) return it->second;
    if (prepared_.size() >= kMaxPrepared) return std::string();
    std::string name = fmt::format("tv_{}", prepared_.size() + 1);
    busy_ = true;
    if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()) == 0) {
      return Fail(ConnectionError(conn_));
    }
    std::optional<Error> failure;
    for (;;) {
      if (auto st = Await(ctx); !st) return Fail(st.error());
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr) break;
      if (PQresultStatus(res) != PGRES_COMMAND_OK && !failure) failure = ResultError(res);
      PQclear(res);
    }
    Settle();
    if (auto cut = EndCut(); cut && failure && failure->Reason() == kQueryCanceled) return Fail(*cut);
    if (failure) return Fail(*failure);
    prepared_.emplace(std::move(key), name);
    return name;
  }

  // Waits until libpq holds the next result of the sent statement whole (or its end), so that
  // PQgetResult does not wait. When the context ends first the statement is canceled (Cut) and the
  // wait goes on for the server's answer, until the cancel's limit; the caller then reads the
  // answer as usual and EndCut tells it what to make of it. Fails when the connection fails, or
  // with the context's error when the statement could not be ended in time (the connection is then
  // dropped).
  base::Status Await(const Context& ctx) {
    const int fd = PQsocket(conn_);
    for (;;) {
      int f = PQflush(conn_);
      if (f < 0) return Fail(ConnectionError(conn_));
      if (f == 0) break;
      if (WaitSocket(fd, true, cut_ ? cut_->drain : ctx) == WaitResult::kContextDone) {
        if (auto st = Cut(ctx); !st) return st;
      }
    }
    while (PQisBusy(conn_) != 0) {
      WaitResult w = WaitSocket(fd, false, cut_ ? cut_->drain : ctx);
      if (w == WaitResult::kContextDone) {
        if (auto st = Cut(ctx); !st) return st;
      } else if (w == WaitResult::kReady && PQconsumeInput(conn_) == 0) {
        return Fail(ConnectionError(conn_));
      }
    }
    return base::Ok();
  }

  // The context of the statement under way has ended. The first time, the server is asked to
  // cancel the statement, and its answer is then awaited for the rest of kCancelLimit. When the
  // cancel cannot be delivered and confirmed (a stopped or unreachable server, or a libpq we cannot
  // cancel with), or the answer does not come in that time, the connection is dropped and the
  // context's error returned.
  base::Status Cut(const Context& ctx) {
    if (!cut_) {
      Error err = ContextError(ctx);
      const auto deadline = Context::Clock::now() + kCancelLimit;
      if (DeliverCancel(deadline)) {
        cut_ = Cutting{err, Context().WithDeadline(deadline)};
        return base::Ok();
      }
      Abandon();
      return Fail(err);
    }
    Error err = cut_->err;
    Abandon();
    return Fail(err);
  }

  // Ends the statement's cut, once its answer has been read whole: the context's error when the
  // statement was cut, for the caller to return in place of the server's "canceling statement due
  // to user request"; nothing when it was not.
  std::optional<Error> EndCut() {
    std::optional<Error> err;
    if (cut_) err = cut_->err;
    cut_.reset();
    return err;
  }

  // Sends the connection's cancel (see pg_cancel.h) and waits for the server to confirm it, before
  // `deadline`; false when that could not be done, or when this libpq cannot cancel.
  bool DeliverCancel(Context::Clock::time_point deadline) {
    switch (LoadedCancelMethod()) {
      case CancelMethod::kNonBlocking: {
        const PgCancelFunctions* api = NonBlockingCancel();
        return api != nullptr && SendNonBlockingCancel(*api, conn_, deadline);
      }
      case CancelMethod::kPrivateRecord: {
        PGcancel* c = PQgetCancel(conn_);
        if (c == nullptr) return false;
        CancelKey key;
        std::memcpy(&key, c, sizeof key);
        PQfreeCancel(c);
        if (key.be_pid == 0 || key.be_pid != PQbackendPID(conn_) || key.raddr.len == 0 ||
            key.raddr.len > sizeof key.raddr.addr) {
          return false;
        }
        return SendCancelRequest(key, deadline);
      }
      case CancelMethod::kDrop:
        return false;
    }
    return false;
  }

  static Error ResultError(const PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    // Without a server's message the result is libpq's own: the connection failed under it.
    if (primary == nullptr) return Unavailable(OneLine(PQresultErrorMessage(res)));
    std::string text = fmt::format("{}: {}", severity != nullptr ? severity : "ERROR", primary);
    if (code != nullptr) text += fmt::format(" (SQLSTATE {})", code);
    Error e(text);
    if (code != nullptr) e = e.WithReason(code);
    if (code == nullptr || ServerUnavailable(code)) e = e.WithTag(std::string(kUnavailableTag));
    return e;
  }

  static void ReadRows(const PGresult* res, Rows* out) {
    const int ncol = PQnfields(res);
    const int nrow = PQntuples(res);
    out->columns.clear();
    for (int c = 0; c < ncol; ++c) out->columns.emplace_back(PQfname(res, c));
    out->rows.reserve(out->rows.size() + static_cast<std::size_t>(nrow));
    for (int r = 0; r < nrow; ++r) {
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(ncol));
      for (int c = 0; c < ncol; ++c) {
        if (PQgetisnull(res, r, c) != 0) {
          values.emplace_back(std::monostate{});
          continue;
        }
        const char* text = PQgetvalue(res, r, c);
        const std::size_t len = static_cast<std::size_t>(PQgetlength(res, r, c));
        switch (PQftype(res, c)) {
          case kInt2Oid:
          case kInt4Oid:
          case kInt8Oid:
          case kOidOid:
            values.emplace_back(static_cast<std::int64_t>(std::stoll(text)));
            break;
          case kFloat4Oid:
          case kFloat8Oid:
          case kNumericOid:
            values.emplace_back(std::stod(text));
            break;
          default:
            values.emplace_back(std::string(text, len));
        }
      }
      out->rows.emplace_back(std::move(values));
    }
  }

  // A statement whose context ended and whose cancel was confirmed: the context's error, and the
  // context that bounds the wait for the statement's answer (the end of kCancelLimit).
  struct Cutting {
    Error err;
    Context drain;
  };

  PGconn* conn_;
  const int pid_;  // of the session's backend; 0 when unknown
  std::optional<std::int64_t> started_;  // when the session began (kIdentify); unknown: none
  // A statement has been sent whose answer was not read whole, or a transaction is open: the
  // session may hold locks that only its end releases.
  bool busy_ = false;
  std::map<std::string, std::string> prepared_;  // sql and parameter types -> statement name
  std::optional<Cutting> cut_;                   // set from the cancel of a statement to its end
};

}  // namespace

CancelMethod ChooseCancelMethod(int lib_version, bool has_non_blocking_cancel) {
  if (has_non_blocking_cancel) return CancelMethod::kNonBlocking;
  // PQlibVersion gives major * 10000 + minor from libpq 10 on.
  const int major = lib_version >= 100000 ? lib_version / 10000 : 0;
  if (major >= 12 && major <= 16) return CancelMethod::kPrivateRecord;
  return CancelMethod::kDrop;
}

Result<std::unique_ptr<Conn>> ConnectPostgres(const std::string& dsn, const Context& ctx) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  PGconn* conn = PQconnectStart(dsn.c_str());
  if (conn == nullptr) return Fail(Unavailable("sql: out of memory connecting to PostgreSQL"));
  auto fail = [&](std::string text) -> Result<std::unique_ptr<Conn>> {
    PQfinish(conn);
    return Fail(Unavailable(OneLine(text)));
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail(PQerrorMessage(conn));
  PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
  for (;;) {
    if (poll_status == PGRES_POLLING_OK) break;
    if (poll_status == PGRES_POLLING_FAILED) return fail(PQerrorMessage(conn));
    WaitResult w = WaitSocket(PQsocket(conn), poll_status == PGRES_POLLING_WRITING, ctx);
    if (w == WaitResult::kContextDone) {
      PQfinish(conn);
      return Fail(ContextError(ctx));
    }
    if (w == WaitResult::kReady) poll_status = PQconnectPoll(conn);
  }
  // Server notices ("relation ... already exists, skipping") are not errors; libpq would print them
  // to standard error.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // For good: in blocking mode libpq waits for the socket with no limit (see the top of the file).
  if (PQsetnonblocking(conn, 1) != 0) return fail(PQerrorMessage(conn));
  auto c = std::make_unique<PostgresConn>(conn);
  if (auto st = c->Identify(ctx); !st) return Fail(st.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace torvane::sql
