// A real PostgreSQL server for tests: the Debian server binaries (/usr/lib/postgresql/15/bin) run
// a fresh cluster in a temporary directory on 127.0.0.1 and a free port, as the `postgres` user when
// the tests run as root (initdb refuses root). Trust authentication, fsync off.
//
// `SharedPostgres()` starts one server per test binary on first use and stops it when the binary
// exits. A binary that dies first leaves its server running; the next start stops and removes every
// such orphan (its directory names an owner process that is gone). When TORVANE_TEST_PG_DSN is set, tests use that server instead and nothing is started
// (e.g. a CI that runs its own server).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace torvane::testsupport {

class PostgresServer {
 public:
  // initdb into a new temporary directory, then start the server and wait until it accepts
  // connections (about a second).
  static base::Result<std::unique_ptr<PostgresServer>> Start();
  // Uses a server that is already running (no Stop/Restart); `dsn` names its maintenance database.
  static std::unique_ptr<PostgresServer> External(std::string dsn);

  // Stops a server this object started and removes its directory.
  ~PostgresServer();

  // A connection string for database `db` of this server.
  std::string Dsn(std::string_view db = "postgres") const;
  // The database of `dsn` (a connection string this server gave) reached through `port` on
  // 127.0.0.1 instead: a relay or proxy in front of a managed server.
  static std::string DsnThrough(std::string_view dsn, int port);
  // Creates a fresh, empty database and returns its connection string.
  base::Result<std::string> FreshDatabase();

  // Stops the server at once (in-flight sessions are cut) / starts it again on the same port.
  base::Status Stop();
  base::Status Restart();
  // Stops every process of the server with SIGSTOP, as a paused container or a hung host looks to
  // its clients: connections stay open and connects are taken by the kernel, but nothing answers.
  // Thaw resumes them (SIGCONT); a server frozen by a test binary that died is resumed and stopped
  // by the next start.
  base::Status Freeze();
  void Thaw();
  bool Managed() const { return managed_; }
  int Port() const { return port_; }

 private:
  PostgresServer() = default;
  base::Status RunPgCtl(std::string_view action) const;

  bool managed_ = false;
  std::string dir_;
  std::string external_dsn_;
  int port_ = 0;
  int next_db_ = 0;
};

// The server of this test binary; nullptr (with the reason in `why`) when none can be started.
PostgresServer* SharedPostgres(std::string* why = nullptr);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();

}  // namespace torvane::testsupport
