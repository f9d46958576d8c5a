#include "src/ai/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace torvane::ai {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kPipeGrace = std::chrono::seconds(5);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the context's cancellation may touch from another thread.
struct Killer {
  std::mutex mu;  // guards the fields below
  pid_t pgid = 0;
  bool reaped = false;
  bool killed = false;
  SteadyClock::time_point killed_at;
  int wake_fd = -1;  // write end of the wake pipe; closed by the owner under mu
};

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : fmt::format("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

ChildOutcome RunChild(const CtxPtr& ctx, const ChildSpec& spec, const std::function<bool(std::string_view)>& on_stdout,
                      const std::function<void(std::string_view)>& on_stderr) {
  ChildOutcome out;
  int in_sock[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int wake[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_sock, out_pipe, err_pipe, wake}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  // Standard input is a socket, so a write to a child that has gone fails with EPIPE instead of
  // raising SIGPIPE in the daemon.
  if ((spec.input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_sock) != 0) ||
      ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    out.pipe_error = ErrnoText(errno);
    close_all();
    return out;
  }

  std::vector<std::string> argv_store{spec.path};
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = spec.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&fa, in_sock[1], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  CloseFd(in_sock[1]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (rc != 0) {
    out.start_error = fmt::format("fork/exec {}: {}", spec.path, ErrnoText(rc));
    close_all();
    return out;
  }

  auto killer = std::make_shared<Killer>();
  killer->pgid = pid;
  killer->wake_fd = wake[1];
  wake[1] = -1;  // owned by the killer from here
  auto cb_id = ctx->DoneSignal()->OnClose([killer] {
    std::lock_guard lock(killer->mu);
    if (!killer->reaped && !killer->killed) {
      ::kill(-killer->pgid, SIGKILL);
      killer->killed = true;
      killer->killed_at = SteadyClock::now();
    }
    if (killer->wake_fd >= 0) {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(killer->wake_fd, &c, 1);
    }
  });

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int in_fd = spec.input ? in_sock[0] : -1;
  in_sock[0] = -1;
  std::size_t in_off = 0;
  if (in_fd >= 0 && spec.input->empty()) {
    ::shutdown(in_fd, SHUT_WR);
    CloseFd(in_fd);
  }
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  out_pipe[0] = err_pipe[0] = -1;
  bool exited = false;
  char buf[64 * 1024];

  auto check_exited = [&] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      exited = true;
    }
  };

  while (!exited || out_fd >= 0 || err_fd >= 0) {
    bool killed;
    SteadyClock::time_point killed_at;
    {
      std::lock_guard lock(killer->mu);
      killed = killer->killed;
      killed_at = killer->killed_at;
    }
    int timeout_ms = -1;
    if (killed) {
      auto left = killed_at + kPipeGrace - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        // The pipes did not close in time (a process outside the group holds them): stop reading.
        CloseFd(out_fd);
        CloseFd(err_fd);
        CloseFd(in_fd);
      }
      timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
      if (timeout_ms < 1) timeout_ms = 50;
    }
    if (!exited && pidfd < 0) timeout_ms = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);
    if (exited && out_fd < 0 && err_fd < 0) break;

    pollfd fds[5];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_wake = -1, i_pid = -1;
    if (in_fd >= 0) { i_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    if (out_fd >= 0) { i_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { i_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
    i_wake = n;
    fds[n++] = {wake[0], POLLIN, 0};
    if (!exited && pidfd >= 0) { i_pid = n; fds[n++] = {pidfd, POLLIN, 0}; }
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) {
      if (!exited) check_exited();
      continue;
    }
    if (fds[i_wake].revents & POLLIN) {
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (i_in >= 0 && fds[i_in].revents) {
      const std::string& data = *spec.input;
      ssize_t w = ::send(in_fd, data.data() + in_off, data.size() - in_off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) in_off += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == data.size()) {
        ::shutdown(in_fd, SHUT_WR);
        CloseFd(in_fd);
      }
    }
    if (i_out >= 0 && fds[i_out].revents) {
      ssize_t r = ::read(out_fd, buf, sizeof buf);
      if (r > 0) {
        if (!on_stdout(std::string_view(buf, static_cast<std::size_t>(r)))) CloseFd(out_fd);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(out_fd);
      }
    }
    if (i_err >= 0 && fds[i_err].revents) {
      ssize_t r = ::read(err_fd, buf, sizeof buf);
      if (r > 0) {
        on_stderr(std::string_view(buf, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(err_fd);
      }
    }
    if (i_pid >= 0 && (fds[i_pid].revents & POLLIN)) check_exited();
  }
  CloseFd(in_fd);
  CloseFd(out_fd);
  CloseFd(err_fd);
  {
    // From here the pid may be reaped and reused: no kill may reach it any more.
    std::lock_guard lock(killer->mu);
    killer->reaped = true;
    CloseFd(killer->wake_fd);
  }
  ctx->DoneSignal()->RemoveCallback(cb_id);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CloseFd(pidfd);
  close_all();
  out.failure = ExitText(status);
  out.ctx_ended = ctx->Done();
  return out;
}

}  // namespace torvane::ai
