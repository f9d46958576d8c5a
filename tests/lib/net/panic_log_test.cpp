// The panic log when the process cannot start its symbolising thread (pthread_create refused, as
// under a pids limit): the panic is still logged, without its stack, and a later panic starts the
// thread. The thread starts on first use, so the case runs in a process of its own (a death test's
// child, which runs the case alone).
#include "lib/net/panic_log.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::net {
namespace {

using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

TEST(PanicLog, APanicWithoutTheSymbolisingThreadIsLoggedWithoutItsStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::testing::TempDir dir;
        const std::string path = dir.File("log");
        if (!base::LogToFile(path, 1 << 20)) std::exit(2);
        {
          ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
          LogPanic("early", "boom");
        }
        LogPanic("later", "bang");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string text;
        while (text.find("panic in later (recovered): bang\n") == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          text = base::testing::ReadFile(path);
        }
        const bool early = text.find("panic in early (recovered): boom\n(stack trace left out: no thread to "
                                     "symbolise it)") != std::string::npos;
        const bool later = text.find("panic in later (recovered): bang\n") != std::string::npos;
        std::exit(early && later ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvane::net
