// Captures the process log (lib/base/log.h) into a file for the life of the object, so that a test
// can read what was logged.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::base::testing {

class CapturedLog {
 public:
  CapturedLog() : path_(dir_.File("log")) { EXPECT_TRUE(LogToFile(path_, 1 << 26).has_value()); }
  ~CapturedLog() { LogToStderr(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string Text() const { return ReadFile(path_); }
  // How often `needle` occurs in the log.
  int Count(std::string_view needle) const {
    std::string text = Text();
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace torvane::base::testing
