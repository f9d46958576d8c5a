// Back ends for the store tests: memory, a SQLite file in a temporary directory and a fresh database
// on the test PostgreSQL server; plus a capture of the process log.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "src/store/store.h"
#include "tests/lib/base/captured_log.h"
#include "tests/support/pg/postgres_server.h"

namespace torvane::store::testing {

inline Context Ctx() { return Context::WithTimeout(std::chrono::seconds(30)); }

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() / fmt::format("tv-store-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A data-source name for a fresh, empty database of the named back end ("memory", "sqlite",
// "postgres"); fails the test when the back end cannot be had.
inline std::string FreshDsn(const std::string& backend, TempDir& dir) {
  if (backend == "memory") return "";
  if (backend == "sqlite") {
    static int n = 0;
    return (dir.Path() / fmt::format("db{}", n++) / "store.db").string();
  }
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  if (server == nullptr) {
    ADD_FAILURE() << "no PostgreSQL server: " << why;
    return "";
  }
  auto dsn = server->FreshDatabase();
  if (!dsn) {
    ADD_FAILURE() << dsn.error().Message();
    return "";
  }
  return *dsn;
}

// Sends the process log to a file for the life of the object.
using LogCapture = base::testing::CapturedLog;

// Resumes a frozen test server when the scope ends, however it ends. A future that waits for a call
// on the frozen server must be declared before it, so that the thaw comes first.
struct ThawAtEnd {
  testsupport::PostgresServer* server;
  ~ThawAtEnd() { server->Thaw(); }
};

}  // namespace torvane::store::testing
