// Small helpers of the AI tests.
#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/ai/agent.h"
#include "src/ai/runner.h"

namespace torvane::ai {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "torvane-ai-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Writes a file under the directory and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An agent run for the flow tests: records each call and answers by a script of the test's.
class FakeAgent {
 public:
  using Script = std::function<base::Result<StreamAnswer>(const std::string& prompt, const RunOptions& opts,
                                                          const EventFn& cb)>;
  Script script = [](const std::string&, const RunOptions&, const EventFn& cb) -> base::Result<StreamAnswer> {
    if (cb) cb(Event{"an answer", "", ""});
    return StreamAnswer{"an answer", StreamMeta{}};
  };

  AgentRunFn Fn() {
    return [this](const CtxPtr&, const std::string& prompt, const RunOptions& opts, const EventFn& cb) {
      {
        std::lock_guard lock(mu_);
        calls_.emplace_back(prompt, opts);
      }
      return script(prompt, opts, cb);
    };
  }
  std::vector<std::pair<std::string, RunOptions>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, RunOptions>> calls_;
};

// Settings that hold one "ai.config" value and accept every write.
class FakeSettings final : public SettingsStore {
 public:
  explicit FakeSettings(std::string config) : config_(std::move(config)) {}
  base::Result<std::string> GetSetting(const store::Context&, std::string_view) override { return config_; }
  base::Status SetSetting(const store::Context&, std::string_view, std::string_view value) override {
    config_ = std::string(value);
    return base::Ok();
  }

 private:
  std::string config_;
};

// A gate a scripted run waits at until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitArrived() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

// The scripted agent runner of the tests (tests/src/ai/runners/runner.mjs).
// CTest names the source tree in TORVANE_SOURCE_DIR (__FILE__ may be relative to the build).
inline std::string RunnerScriptPath() {
  const char* src = ::getenv("TORVANE_SOURCE_DIR");
  std::filesystem::path dir = src != nullptr && *src != '\0' ? std::filesystem::path(src) / "tests" / "src" / "ai"
                                                            : std::filesystem::path(__FILE__).parent_path();
  return std::filesystem::absolute(dir / "runners" / "runner.mjs").string();
}

}  // namespace torvane::ai
