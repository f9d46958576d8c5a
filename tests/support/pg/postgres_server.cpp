/*
 * Runs a throwaway PostgreSQL cluster under /tmp by shelling out to initdb and pg_ctl, or wraps a
 * server that is already running behind a connection string. Start prepares the directory, the
 * cluster and the port; the managed_ flag it sets decides later whether stopping, restarting and
 * freezing apply. Server processes are found again through the pid file and /proc, so the
 * directory alone is enough to stop a cluster whose owner has died. SharedPostgres hands one
 * server to the whole binary, and FreshDatabase gives callers separate databases on it.
 */
#include "tests/support/pg/postgres_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "lib/sql/sql.h"

namespace torvane::testsupport {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

// Runs a shell command built only from our own paths and numbers; as `postgres` when we are root.
base::Status Shell(const std::string& command) {
  std::string full = geteuid() == 0 ? "runuser -u postgres -- " + command : command;
  full += " >/dev/null 2>&1";
  int rc = std::system(full.c_str());
  // `rc` is the wait status as std::system returns it: an exit code of 1 reads as 256 here.
  if (rc != 0) return base::Fail(base::Errorf("test postgres: `{}` exited with {}", command, rc));
  return base::Ok();
}

// Sends `sig` to every process of the server in `dir`: the postmaster first (so that it starts no
// new one meanwhile), then its children. Returns how many were signalled.
int SignalServer(const std::string& dir, int sig) {
  std::ifstream pidfile(dir + "/data/postmaster.pid");
  long postmaster = 0;
  // Zero or a negative number must not reach kill, which would take it as a process group.
  if (!(pidfile >> postmaster) || postmaster <= 0) return 0;
  int n = ::kill(static_cast<pid_t>(postmaster), sig) == 0 ? 1 : 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("PPid:")) continue;
      if (std::stol(line.substr(5)) == postmaster) {
        // /proc/self and /proc/thread-self have a status file too; their names convert to 0 and
        // are skipped, so no process is signalled twice.
        const long pid = std::atol(entry.path().filename().c_str());
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), sig) == 0) ++n;
      }
      break;
    }
  }
  return n;
}

// Servers of earlier test binaries that died without stopping them (a crash, a sanitizer abort):
// every directory of ours whose owner process is gone has its server stopped and is removed.
void ReapOrphans() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("torvane-pg-")) continue;
    std::ifstream owner(entry.path() / "owner.pid");
    long pid = 0;
    if (!(owner >> pid) || pid <= 0) continue;
    // Signal 0 only probes. Just ESRCH proves the owner gone; EPERM means it lives under another
    // user, so its directory stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (std::filesystem::exists(entry.path() / "data")) {
      (void)SignalServer(entry.path().string(), SIGCONT);  // one a test left frozen
      (void)Shell(fmt::format("{}/pg_ctl -D {}/data -m immediate -w stop", kBinDir, entry.path().string()));
    }
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace

// Binding to port 0 lets the kernel pick, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved and a caller must cope with losing it.
// Returns 0 on failure.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

base::Result<std::unique_ptr<PostgresServer>> PostgresServer::Start() {
  if (!std::filesystem::exists(std::string(kBinDir) + "/initdb")) {
    return base::Fail(base::Errorf("test postgres: no server binaries in {}", kBinDir));
  }
  ReapOrphans();
  char tmpl[] = "/tmp/torvane-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Fail(base::Error("test postgres: mkdtemp failed"));
  // Made before the steps that can fail: from here an early return runs the destructor, which
  // removes the directory.
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  s->managed_ = true;
  s->dir_ = tmpl;
  std::ofstream(s->dir_ + "/owner.pid") << ::getpid() << "\n";
  // mkdtemp makes the directory for its creator alone (mode 0700), so initdb and the server, run
  // as `postgres`, could not enter it while root owns it.
  if (geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return base::Fail(base::Error("test postgres: no postgres user"));
    if (::chown(tmpl, pw->pw_uid, pw->pw_gid) != 0) return base::Fail(base::Error("test postgres: chown failed"));
  }
  s->port_ = FreeLoopbackPort();
  if (auto st = Shell(fmt::format("{}/initdb -D {}/data -A trust -U postgres --no-sync -E UTF8 --locale=C.UTF-8",
                                  kBinDir, s->dir_));
      !st) {
    return base::Fail(st.error());
  }
  // The port was free a moment ago; another test binary starting at the same time may take it, so
  // try a few.
  base::Status started = s->RunPgCtl("start");
  // Three starts at most, counting the one above. The port is a command-line option, so a new one
  // needs no second initdb.
  for (int attempt = 1; !started && attempt < 3; ++attempt) {
    s->port_ = FreeLoopbackPort();
    started = s->RunPgCtl("start");
  }
  if (!started) return base::Fail(started.error());
  return s;
}

std::unique_ptr<PostgresServer> PostgresServer::External(std::string dsn) {
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  s->external_dsn_ = std::move(dsn);
  return s;
}

PostgresServer::~PostgresServer() {
  if (!managed_) return;
  (void)Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Port and socket directory are passed at each start instead of being kept in the cluster's
// configuration, which is why a restart comes back on port_. Fast mode disconnects sessions rather
// than waiting for them to end.
base::Status PostgresServer::RunPgCtl(std::string_view action) const {
  if (action == "start") {
    return Shell(fmt::format(
        "{}/pg_ctl -D {}/data -l {}/log -o \"-c listen_addresses=127.0.0.1 -p {} -k {} -c fsync=off "
        "-c full_page_writes=off -c synchronous_commit=off\" -w start",
        kBinDir, dir_, dir_, port_, dir_));
  }
  return Shell(fmt::format("{}/pg_ctl -D {}/data -m fast -w {}", kBinDir, dir_, action));
}

namespace {

// Database `db` of the managed server's role on 127.0.0.1:port.
std::string LoopbackDsn(int port, std::string_view db) {
  return fmt::format("postgres://postgres@127.0.0.1:{}/{}?sslmode=disable", port, db);
}

}  // namespace

std::string PostgresServer::Dsn(std::string_view db) const {
  if (!managed_) {
    if (db == "postgres") return external_dsn_;
    // Swap the database name at the end of a URI.
    auto slash = external_dsn_.rfind('/');
    auto query = external_dsn_.find('?', slash);
    std::string rest = query == std::string::npos ? "" : external_dsn_.substr(query);
    return external_dsn_.substr(0, slash + 1) + std::string(db) + rest;
  }
  return LoopbackDsn(port_, db);
}

// Keeps only the database name: ".../t12_3?sslmode=disable" yields "t12_3", and user, host and
// options come from LoopbackDsn.
std::string PostgresServer::DsnThrough(std::string_view dsn, int port) {
  const auto slash = dsn.rfind('/');
  const auto query = dsn.find('?', slash);
  const std::string_view db =
      dsn.substr(slash + 1, query == std::string_view::npos ? std::string_view::npos : query - slash - 1);
  return LoopbackDsn(port, db);
}

// Names run t812_1, t812_2 and so on for process 812; the pid keeps binaries that share an
// external server apart.
base::Result<std::string> PostgresServer::FreshDatabase() {
  std::string name = fmt::format("t{}_{}", ::getpid(), ++next_db_);
  auto db = sql::DB::Open(sql::kPostgres, Dsn());
  if (!db) return base::Fail(db.error());
  auto ctx = sql::Context::WithTimeout(std::chrono::seconds(20));
  // A database name cannot be a parameter; `name` is our own identifier.
  if (auto r = (*db)->Exec(ctx, "CREATE DATABASE " + name); !r) return base::Fail(r.error());
  return Dsn(name);
}

base::Status PostgresServer::Stop() {
  if (!managed_) return base::Fail(base::Error("test postgres: external server cannot be stopped"));
  return RunPgCtl("stop");
}

// Only starts, so Stop comes first; the data directory is kept in between.
base::Status PostgresServer::Restart() {
  if (!managed_) return base::Fail(base::Error("test postgres: external server cannot be restarted"));
  return RunPgCtl("start");
}

base::Status PostgresServer::Freeze() {
  if (!managed_) return base::Fail(base::Error("test postgres: external server cannot be frozen"));
  if (SignalServer(dir_, SIGSTOP) == 0) return base::Fail(base::Error("test postgres: no process to freeze"));
  return base::Ok();
}

// Needed before Stop after a Freeze: a process held by SIGSTOP does not act on the shutdown signal
// until it is continued.
void PostgresServer::Thaw() {
  if (managed_) (void)SignalServer(dir_, SIGCONT);
}

// The first call decides for the whole process: a failed start is not retried, and later calls
// return nullptr with the same reason. On success `why` is set to an empty string.
PostgresServer* SharedPostgres(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<PostgresServer> server;
  static std::string failure;
  std::call_once(once, [] {
    if (const char* dsn = std::getenv("TORVANE_TEST_PG_DSN"); dsn != nullptr && *dsn != '\0') {
      server = PostgresServer::External(dsn);
      return;
    }
    auto s = PostgresServer::Start();
    if (!s) {
      failure = s.error().Message();
      return;
    }
    server = std::move(*s);
  });
  if (why != nullptr) *why = failure;
  return server.get();
}

}  // namespace torvane::testsupport
