#include "lib/k8s/client/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"

extern char** environ;

namespace torvane::k8s {
namespace json = boost::json;

namespace {

std::string Trimmed(std::string s, size_t max) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  if (s.size() > max) s = s.substr(0, max) + "...";
  return s;
}

}  // namespace

base::Result<ExecCredential> ParseExecCredential(std::string_view out, std::string_view api_version) {
  boost::system::error_code ec;
  json::value v = json::parse(out, ec);
  if (ec || !v.is_object()) return base::Fail("exec plugin: decoding stdout: the output is not an ExecCredential object");
  const auto& o = v.as_object();
  auto str = [](const json::object& obj, std::string_view k) {
    auto* p = obj.if_contains(k);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  };
  std::string got = str(o, "apiVersion");
  if (got != api_version) {
    return base::Fail(fmt::format("exec plugin is configured to use API version {}, plugin returned version {}",
                                  api_version, got));
  }
  if (str(o, "kind") != "ExecCredential") return base::Fail("exec plugin: the output is not an ExecCredential");
  auto* status = o.if_contains("status");
  if (!status || !status->is_object()) return base::Fail("exec plugin didn't return a status field");
  ExecCredential c;
  c.token = str(status->as_object(), "token");
  c.client_certificate_data = str(status->as_object(), "clientCertificateData");
  c.client_key_data = str(status->as_object(), "clientKeyData");
  std::string exp = str(status->as_object(), "expirationTimestamp");
  if (!exp.empty()) {
    // An RFC 3339 time; its offset counts ("...T10:00:00+02:00" is 08:00 UTC).
    auto t = base::ParseRFC3339(exp);
    if (!t) return base::Fail("exec plugin: invalid expirationTimestamp");
    c.expiry = *t;
  }
  if (c.token.empty() && c.client_certificate_data.empty() && c.client_key_data.empty()) {
    return base::Fail("exec plugin didn't return a token or cert/key pair");
  }
  // A certificate comes with its key, also beside a token.
  if (c.client_certificate_data.empty() != c.client_key_data.empty()) {
    return base::Fail("exec plugin returned only certificate or key, not both");
  }
  return c;
}

ExecAuthenticator::ExecAuthenticator(ExecConfig cfg, ExecClusterInfo cluster, base::Clock& clock)
    : cfg_(std::move(cfg)), cluster_(std::move(cluster)), clock_(clock) {}

int ExecAuthenticator::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

void ExecAuthenticator::Invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

base::Result<ExecCredential> ExecAuthenticator::Credential(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  if (cached_ && (!cached_->expiry || clock_.Now() < *cached_->expiry)) return *cached_;
  auto c = Run(deadline);
  if (!c) return std::unexpected(c.error());
  cached_ = std::move(*c);
  return *cached_;
}

base::Result<std::string> ExecAuthenticator::Token() {
  auto c = Credential();
  if (!c) return std::unexpected(c.error());
  if (c->token.empty()) return base::Fail("exec plugin returned a client certificate, not a token");
  return c->token;
}

base::Result<ExecCredential> ExecAuthenticator::Run(std::chrono::steady_clock::time_point deadline) {
  ++runs_;
  if (cfg_.interactive_mode == "Always") {
    return base::Fail("exec plugin cannot support interactive mode: the daemon has no terminal");
  }
  json::object info{{"apiVersion", cfg_.api_version},
                    {"kind", "ExecCredential"},
                    {"spec", json::object{{"interactive", false}}}};
  if (cfg_.provide_cluster_info) {
    json::object cluster{{"server", cluster_.server}};
    if (!cluster_.tls_server_name.empty()) cluster["tls-server-name"] = cluster_.tls_server_name;
    if (cluster_.insecure) cluster["insecure-skip-tls-verify"] = true;
    if (!cluster_.ca_pem.empty()) cluster["certificate-authority-data"] = base::Base64Encode(cluster_.ca_pem);
    if (!cluster_.proxy_url.empty()) cluster["proxy-url"] = cluster_.proxy_url;
    if (!cluster_.config.empty()) {
      boost::system::error_code ec;
      json::value config = json::parse(cluster_.config, ec);
      if (!ec) cluster["config"] = std::move(config);
    }
    info["spec"].as_object()["cluster"] = std::move(cluster);
  }
  // The daemon's environment, where the configured variables and KUBERNETES_EXEC_INFO replace
  // inherited ones of the same name (a plugin reading its environment sees each name once).
  std::vector<std::pair<std::string, std::string>> own = cfg_.env;
  own.emplace_back("KUBERNETES_EXEC_INFO", json::serialize(info));
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [k, v] : own) {
      if (k == name) return true;
    }
    return false;
  };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) env_store.emplace_back(*e);
  }
  for (size_t i = 0; i < own.size(); ++i) {
    bool later = false;  // of two configured entries with one name, the last counts
    for (size_t j = i + 1; j < own.size(); ++j) later = later || own[j].first == own[i].first;
    if (!later) env_store.push_back(own[i].first + "=" + own[i].second);
  }
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{cfg_.command};
  argv_store.insert(argv_store.end(), cfg_.args.begin(), cfg_.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return base::Fail("exec plugin: pipe failed");
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return base::Fail("exec plugin: pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  // Its own process group, so that a run past its deadline ends with everything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cfg_.command.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::string msg = fmt::format("exec: executable {} not found", cfg_.command);
    if (!cfg_.install_hint.empty()) msg += "\n\n" + cfg_.install_hint;
    return base::Fail(msg);
  }
  std::string out, err;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  bool late = false;
  while (open_fds > 0) {
    int wait_ms = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      late = true;
      ::kill(-pid, SIGKILL);
      for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) return base::Fail(fmt::format("exec: executable {} did not finish before the request's deadline", cfg_.command));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string msg = fmt::format("exec: executable {} failed with exit code {}", cfg_.command, code);
    std::string e = Trimmed(err, 512);
    if (!e.empty()) msg += ": " + e;
    return base::Fail(msg);
  }
  return ParseExecCredential(out, cfg_.api_version);
}

}  // namespace torvane::k8s
