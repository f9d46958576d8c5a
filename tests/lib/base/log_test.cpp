#include "lib/base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "lib/base/rotating_log.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::base {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::unique_ptr<RotatingLog> MustOpen(const std::string& path, std::int64_t max) {
  auto log = RotatingLog::Open(path, max);
  EXPECT_TRUE(log.has_value()) << log.error().Message();
  return log ? std::move(*log) : nullptr;
}

TEST(RotatingLog, RotatesOnlyWhenARecordWouldPassTheCap) {
  struct Case {
    const char* name;
    std::string existing;  // current file before opening ("" = none)
    std::string old;       // ".1" before opening ("" = none)
    std::vector<std::string> records;
    std::string want_current;
    std::string want_old;  // "" = no ".1"
  } cases[] = {
      {"fills to the cap exactly", "", "", {"12345", "67890"}, "1234567890", ""},
      {"one byte past the cap", "", "", {"12345", "67890", "x"}, "x", "1234567890"},
      {"existing data counts", "12345678", "", {"abc"}, "abc", "12345678"},
      {"existing data under the cap", "123456789", "", {"a"}, "123456789a", ""},
      {"oversized first record is whole", "", "", {"0123456789abcdef"}, "0123456789abcdef", ""},
      {"oversized record then rotation", "", "", {"0123456789abcdef", "z"}, "z", "0123456789abcdef"},
      {"older generation replaced", "", "ancient", {"123456", "789012"}, "789012", "123456"},
      {"empty record never rotates", "1234567890", "", {""}, "1234567890", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("d.log");
    if (!c.existing.empty()) WriteFile(path, c.existing);
    if (!c.old.empty()) WriteFile(path + ".1", c.old);
    auto log = MustOpen(path, 10);
    ASSERT_TRUE(log);
    for (const auto& r : c.records) ASSERT_TRUE(log->Write(r).has_value());
    ASSERT_TRUE(log->Close().has_value());
    EXPECT_EQ(ReadFile(path), c.want_current);
    if (c.want_old.empty() && c.old.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path + ".1"));
    } else {
      EXPECT_EQ(ReadFile(path + ".1"), c.want_old.empty() ? c.old : c.want_old);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  }
}

TEST(RotatingLog, MebibyteCapBoundary) {
  for (auto [size, rotates] : {std::pair{1048576, true}, std::pair{1048575, false}}) {
    TempDir dir;
    const std::string path = dir.File("d.log");
    WriteFile(path, std::string(static_cast<std::size_t>(size), 'a'));
    auto log = MustOpen(path, 1048576);
    ASSERT_TRUE(log->Write("b").has_value());
    EXPECT_EQ(std::filesystem::exists(path + ".1"), rotates) << size;
  }
}

TEST(RotatingLog, RefusesNonPositiveCap) {
  TempDir dir;
  for (std::int64_t cap : {0, -1}) {
    auto log = RotatingLog::Open(dir.File("d.log"), cap);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().Message(),
              fmt::format("log size cap must be positive, got {} — a zero or negative cap would rotate on "
                          "every record and keep nothing",
                          cap));
    EXPECT_FALSE(std::filesystem::exists(dir.File("d.log")));
  }
}

TEST(RotatingLog, CreatesMissingDirectoriesAndPrivateFile) {
  TempDir dir;
  const std::string path = dir.File("a/b/c/d.log");
  auto log = MustOpen(path, 100);
  ASSERT_TRUE(log);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(RotatingLog, OpenFailureNamesTheFile) {
  TempDir dir;
  WriteFile(dir.File("plain"), "x");
  auto log = RotatingLog::Open(dir.File("plain/d.log"), 100);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().Message().rfind("log directory " + dir.File("plain") + ": ", 0), 0u)
      << log.error().Message();
}

TEST(RotatingLog, FailedRenameKeepsWritingAndSaysSo) {
  TempDir dir;
  const std::string path = dir.File("d.log");
  // A non-empty directory at path + ".1" makes the rename fail; the reopen succeeds.
  std::filesystem::create_directories(path + ".1/keep");
  auto log = MustOpen(path, 10);
  ASSERT_TRUE(log->Write("1234567890").has_value());
  ASSERT_TRUE(log->Write("next").has_value());
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("1234567890torvaned: log rotation failed, this file is no longer bounded: rename ", 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with("\nnext")) << text;
  // The count started again at 0: 9 more bytes fit before the next attempt.
  ASSERT_TRUE(log->Write("123456").has_value());
  EXPECT_TRUE(ReadFile(path).ends_with("next123456"));
}

TEST(RotatingLog, WriteAfterCloseFails) {
  TempDir dir;
  auto log = MustOpen(dir.File("d.log"), 10);
  ASSERT_TRUE(log->Close().has_value());
  auto st = log->Write("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "file already closed");
  EXPECT_TRUE(log->Close().has_value());
}

TEST(ProcessLog, GoPrefixAndWholeLinesFromManyThreads) {
  TempDir dir;
  const std::string path = dir.File("p.log");
  ASSERT_TRUE(LogToFile(path, 4096).has_value());
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("worker {} line {} {}", t, i, std::string(20, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  LogLine("already terminated\n");
  LogToStderr();
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (worker \d+ line \d+ x{20}|already terminated))");
  std::size_t seen = 0;
  for (const auto& file : {path + ".1", path}) {
    std::istringstream in(ReadFile(file));
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      ++seen;
    }
    EXPECT_LE(ReadFile(file).size(), 4096u);
  }
  EXPECT_GT(seen, 0u);
  EXPECT_TRUE(ReadFile(path).ends_with(" already terminated\n"));
  // Back on standard error, the file no longer grows.
  const auto size = ReadFile(path).size();
  LogLine("to stderr");
  EXPECT_EQ(ReadFile(path).size(), size);
}

TEST(ProcessLog, FailedFileKeepsTheLogWhereItWas) {
  TempDir dir;
  const std::string path = dir.File("p.log");
  ASSERT_TRUE(LogToFile(path, 4096).has_value());
  auto st = LogToFile(dir.File("p.log"), 0);
  ASSERT_FALSE(st.has_value());
  LogLine("still here");
  LogToStderr();
  EXPECT_TRUE(ReadFile(path).ends_with(" still here\n"));
}

TEST(ProcessLog, PrefixShape) {
  EXPECT_TRUE(std::regex_match(LogPrefixNow(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

}  // namespace
}  // namespace torvane::base
