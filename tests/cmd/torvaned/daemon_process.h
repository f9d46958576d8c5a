// The real torvaned binary as a child process: started with chosen arguments and environment (a
// temporary HOME), its standard output read for the handshake lines, its standard error kept in a
// file, stopped by signals and waited for. Every wait for a state has a generous limit (kStateLimit):
// a loaded machine can make start-up ten times slower, and what the tests check is the state, not
// how soon it came.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/base/temp_dir.h"

extern char** environ;

namespace torvane::torvaned::testing {

// How long a wait for the process to reach a state (ready, a log line, its end) may take.
inline constexpr std::chrono::seconds kStateLimit{90};

struct ExitStatus {
  bool exited = false;  // ended by exit (code) rather than by a signal
  int code = -1;
  int signal = 0;
};

class DaemonProcess {
 public:
  // Starts the binary (`binary`, or the one this program was built with) with `args`. The
  // environment is the test's own without TORVANE_TOKEN and TORVANE_DESKTOP, with HOME set to a
  // temporary directory, plus `env`.
  explicit DaemonProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                         const std::string& binary = TORVANED_PATH) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars.erase("TORVANE_TOKEN");
    vars.erase("TORVANE_DESKTOP");
    vars["HOME"] = home_.path();
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);

    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    stdout_fd_ = out[0];
    stderr_path_ = home_.File("stderr.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
  }

  ~DaemonProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Reads standard output until the READY line (true) or the end of output or `limit` (false).
  bool WaitReady(std::chrono::milliseconds limit = kStateLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (port_ == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      stdout_.append(buf, static_cast<std::size_t>(n));
      for (auto eol = stdout_.find('\n', scanned_); eol != std::string::npos; eol = stdout_.find('\n', scanned_)) {
        const std::string line = stdout_.substr(scanned_, eol - scanned_);
        scanned_ = eol + 1;
        if (line.starts_with("TORVANED_TOKEN ")) token_ = line.substr(15);
        if (line.starts_with("TORVANED_READY port=")) port_ = std::stoi(line.substr(20));
      }
    }
    return true;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits for the process to end, at most `limit` (then it is killed and reported as killed).
  ExitStatus Wait(std::chrono::milliseconds limit = kStateLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    ExitStatus e;
    e.exited = WIFEXITED(st);
    e.code = e.exited ? WEXITSTATUS(st) : -1;
    e.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return e;
  }

  // Waits until standard error holds `needle`; false after `limit`.
  bool WaitStderr(std::string_view needle, std::chrono::milliseconds limit = kStateLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Stderr().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }
  // The token of the TORVANED_TOKEN line; empty when none was printed.
  const std::string& Token() const { return token_; }
  // Standard output read so far.
  const std::string& Stdout() const { return stdout_; }
  std::string Stderr() const { return base::testing::ReadFile(stderr_path_); }
  const std::string& Home() const { return home_.path(); }
  pid_t Pid() const { return pid_; }

 private:
  base::testing::TempDir home_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdout_fd_ = -1;
  std::string stderr_path_;
  std::string stdout_;
  std::size_t scanned_ = 0;
  int port_ = 0;
  std::string token_;
};

}  // namespace torvane::torvaned::testing
