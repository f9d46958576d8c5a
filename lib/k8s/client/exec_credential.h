// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1): runs the configured
// command, reads the ExecCredential it prints and caches the token until its expiry (or until the
// server refuses it). The token is never put in an error text or the log; errors quote the plugin's
// standard error (trimmed), never its standard output.
//
// Thread-safe: concurrent callers share one run of the plugin.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/k8s/client/kubeconfig.h"

namespace torvane::k8s {

struct ExecCredential {
  std::string token;
  std::string client_certificate_data;
  std::string client_key_data;
  std::optional<base::SysTime> expiry;
};

// Parses the plugin's output for the configured API version.
base::Result<ExecCredential> ParseExecCredential(std::string_view out, std::string_view api_version);

// What a plugin that asks for cluster information (provideClusterInfo) is told.
struct ExecClusterInfo {
  std::string server;
  std::string tls_server_name;
  bool insecure = false;
  std::string ca_pem;
  std::string proxy_url;
  std::string config;  // the cluster's exec extension as JSON, "" when none
};

class ExecAuthenticator {
 public:
  ExecAuthenticator(ExecConfig cfg, ExecClusterInfo cluster, base::Clock& clock = base::SystemClock());

  // The current credential (a token, or a client certificate and key), running the plugin when none
  // is cached or the cached one expired. A run still going at `deadline` (the calling request's) is
  // killed with its process group and fails, so a hanging plugin cannot hold the caller forever.
  base::Result<ExecCredential> Credential(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // The token of the current credential; fails when the plugin gave a certificate instead.
  base::Result<std::string> Token();
  // Forgets the cached credential (after the server answered 401).
  void Invalidate();
  // How many times the plugin ran.
  int Runs() const;

 private:
  base::Result<ExecCredential> Run(std::chrono::steady_clock::time_point deadline);

  const ExecConfig cfg_;
  const ExecClusterInfo cluster_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards cached_ and runs_; held across a plugin run so callers share it
  std::optional<ExecCredential> cached_;
  int runs_ = 0;
};

}  // namespace torvane::k8s
