#include "lib/base/recover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <locale>
#include <sstream>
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
  std::locale bad("no such locale");  // thrown inside the C++ library
  asm volatile("");
}

// The part of a logged panic between its first line and the next log line.
std::string TraceOf(const std::string& text, std::string_view label) {
  auto at = text.find(fmt::format("panic in {} (recovered)", label));
  if (at == std::string::npos) return "";
  auto start = text.find('\n', at);
  auto end = text.find(" panic in ", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

constexpr std::string_view kRecover = "torvane::base::Recover(";

// The number of the first frame of a trace whose line contains `name`; -1 when none does.
int FrameOf(const std::string& trace, std::string_view name) {
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(name) != std::string::npos) return std::stoi(line.substr(0, line.find('#')));
  }
  return -1;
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

  // The thrower is the first frame and its four levels lie between it and the guard; a trace
  // taken at the catch would start at the guard.
  const std::string direct = TraceOf(text, "direct");
  EXPECT_EQ(FrameOf(direct, "ThrowFromDeepInside"), 0) << direct;
  EXPECT_GE(FrameOf(direct, kRecover), 4) << direct;
  const std::string library = TraceOf(text, "library");
  EXPECT_GE(FrameOf(library, kRecover), 2) << library;
  const std::string elsewhere = TraceOf(text, "elsewhere");
  EXPECT_EQ(FrameOf(elsewhere, "ThrowFromDeepInside"), 0) << elsewhere;
  const std::string made = TraceOf(text, "made");
  EXPECT_EQ(FrameOf(made, kRecover), 0) << made;
}

TEST(Recover, CurrentExceptionTextAndTraceInsideACatch) {
  try {
    ThrowFromDeepInside(0);
  } catch (...) {
    EXPECT_EQ(CurrentExceptionText(), "deep fault");
    EXPECT_EQ(FrameOf(CurrentExceptionTrace(), "ThrowFromDeepInside"), 0);
  }
}

}  // namespace
}  // namespace torvane::base
