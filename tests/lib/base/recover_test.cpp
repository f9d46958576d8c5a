#include "lib/base/recover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <exception>
#include <stdexcept>
#include <string_view>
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
  EXPECT_NE(text.find(" panic in task 5 (recovered): 42\n"), std::string::npos) << text;
  // The trace follows on its own lines, naming frames.
  const auto at = text.find("panic in task 3");
  EXPECT_NE(text.find(" 0# ", at), std::string::npos) << text;
  EXPECT_EQ(text.find("panic in task 0"), std::string::npos);
}

struct Opaque {};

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
      {[] { throw std::string_view("a view"); }, "(recovered): a view\n"},
      {[] { throw -7L; }, "(recovered): -7\n"},
      {[] { throw 18446744073709551615ULL; }, "(recovered): 18446744073709551615\n"},
      {[] { throw 2.5; }, "(recovered): 2.5\n"},
      {[] { throw 1e21; }, "(recovered): 1e+21\n"},
      {[] { throw false; }, "(recovered): false\n"},
      {[] { throw Opaque{}; }, "(recovered): unknown exception of type torvane::base::(anonymous namespace)::Opaque\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Recover("values", c.fn));
  LogToStderr();
  const std::string text = ReadFile(path);
  for (const auto& c : cases) EXPECT_NE(text.find(c.want), std::string::npos) << c.want;
}

// The throwers stay out of line so that they are frames of their own in the trace.
[[gnu::noinline]] void ThrowFromDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("deep fault");
  ThrowFromDeepInside(depth - 1);
  asm volatile("");  // not a tail call: every level keeps its frame
}

[[gnu::noinline]] void ThrowFromLibrary() {
  std::vector<int> v;
  (void)v.at(3);  // thrown inside the C++ library
}

// The part of a logged panic between its first line and the next log line.
std::string TraceOf(const std::string& text, std::string_view label) {
  auto at = text.find(fmt::format("panic in {} (recovered)", label));
  if (at == std::string::npos) return "";
  auto start = text.find('\n', at);
  auto end = text.find(" panic in ", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Recover, TraceShowsWhereTheExceptionWasThrown) {
  TempDir dir;
  const std::string path = dir.File("r.log");
  ASSERT_TRUE(LogToFile(path, 1 << 20).has_value());
  EXPECT_FALSE(Recover("direct", [] { ThrowFromDeepInside(3); }));
  EXPECT_FALSE(Recover("library", [] { ThrowFromLibrary(); }));
  // Caught, held and rethrown on another thread, as a coroutine's failure reaches its task's guard.
  std::exception_ptr held;
  std::thread([&] {
    try {
      ThrowFromDeepInside(1);
    } catch (...) {
      held = std::current_exception();
    }
  }).join();
  EXPECT_FALSE(Recover("elsewhere", [&] { std::rethrow_exception(held); }));
  held = nullptr;
  // Made without a throw: the trace is the catch's stack.
  EXPECT_FALSE(Recover("made", [] { std::rethrow_exception(std::make_exception_ptr(std::runtime_error("made"))); }));
  LogToStderr();
  const std::string text = ReadFile(path);

  const std::string direct = TraceOf(text, "direct");
  EXPECT_NE(direct.find(" 0# torvane::base::(anonymous namespace)::ThrowFromDeepInside"), std::string::npos)
      << direct;
  // All four levels of the thrower are there, above the guard.
  std::size_t levels = 0;
  for (auto at = direct.find("ThrowFromDeepInside"); at != std::string::npos;
       at = direct.find("ThrowFromDeepInside", at + 1)) {
    ++levels;
  }
  EXPECT_EQ(levels, 4u) << direct;
  EXPECT_LT(direct.find("ThrowFromDeepInside"), direct.find("Recover")) << direct;

  const std::string library = TraceOf(text, "library");
  EXPECT_NE(library.find("ThrowFromLibrary"), std::string::npos) << library;
  EXPECT_NE(TraceOf(text, "elsewhere").find("ThrowFromDeepInside"), std::string::npos) << text;
  const std::string made = TraceOf(text, "made");
  EXPECT_NE(made.find(" 0# "), std::string::npos) << made;
  EXPECT_NE(made.find("Recover"), std::string::npos) << made;
}

TEST(Recover, CurrentExceptionTextAndTraceInsideACatch) {
  try {
    ThrowFromDeepInside(0);
  } catch (...) {
    EXPECT_EQ(CurrentExceptionText(), "deep fault");
    EXPECT_NE(CurrentExceptionTrace().find("ThrowFromDeepInside"), std::string::npos);
  }
}

}  // namespace
}  // namespace torvane::base
