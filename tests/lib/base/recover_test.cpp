#include "lib/base/recover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/base/log.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::base {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(Recover, LogsTheThrowAndEndsOnlyThatTask) {
  TempDir dir;
  const std::string path = dir.File("r.log");
  ASSERT_TRUE(LogToFile(path, 1 << 20).has_value());
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  std::vector<char> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &finished, &results] {
      results[static_cast<std::size_t>(i)] = Recover(fmt::format("task {}", i), [&] {
        if (i == 3) throw std::runtime_error("boom");
        if (i == 5) throw 42;
        finished++;
      });
    });
  }
  for (auto& t : threads) t.join();
  LogToStderr();
  EXPECT_EQ(finished.load(), 6);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)] != 0, i != 3 && i != 5) << i;
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find(" panic in task 3 (recovered): boom\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" panic in task 5 (recovered): unknown exception\n"), std::string::npos) << text;
  // The trace follows on its own lines, naming frames.
  const auto at = text.find("panic in task 3");
  EXPECT_NE(text.find(" 0# ", at), std::string::npos) << text;
  EXPECT_EQ(text.find("panic in task 0"), std::string::npos);
}

TEST(Recover, LogsTheTextOfThrownErrorValues) {
  TempDir dir;
  const std::string path = dir.File("r.log");
  ASSERT_TRUE(LogToFile(path, 1 << 20).has_value());
  struct Case {
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {[] { throw Wrap("store", Error("disk full")); }, "(recovered): store: disk full\n"},
      {[] { throw std::string("plain text"); }, "(recovered): plain text\n"},
      {[] { throw "literal"; }, "(recovered): literal\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Recover("values", c.fn));
  LogToStderr();
  const std::string text = ReadFile(path);
  for (const auto& c : cases) EXPECT_NE(text.find(c.want), std::string::npos) << c.want;
}

}  // namespace
}  // namespace torvane::base
