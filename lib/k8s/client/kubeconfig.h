// Kubeconfig: loading the files named by KUBECONFIG (or ~/.kube/config) with the reference client's
// merge rules, picking a context, and turning it into the REST configuration of an API client; and
// the in-cluster service-account configuration.
//
// Merge rules (several files): for clusters, users and contexts the first file that defines a name
// wins; the current context is the first non-empty one. Missing files in the KUBECONFIG list are
// skipped; a file that exists but does not parse is an error naming the file. Relative paths inside
// a file (certificate and token files) are resolved against that file's directory.
//
// Pure data and file reads; thread-safe as free functions.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace torvane::k8s {

// An exec credential plugin (client.authentication.k8s.io v1 or v1beta1).
struct ExecConfig {
  std::string api_version;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;
};

// The identity requests act as (Impersonate-* headers); empty user means none.
struct Impersonation {
  std::string user;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
};

struct KubeCluster {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;       // a file path (resolved)
  std::string certificate_authority_data;  // PEM (decoded)
  std::string proxy_url;
  // The extension named "client.authentication.k8s.io/exec" as JSON ("" when none): cluster-specific
  // settings handed to exec plugins that ask for cluster information.
  std::string exec_extension;
};

struct KubeUser {
  std::string client_certificate;       // path
  std::string client_certificate_data;  // PEM
  std::string client_key;               // path
  std::string client_key_data;          // PEM
  std::string token;
  std::string token_file;  // path
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  Impersonation impersonate;  // as, as-uid, as-groups, as-user-extra
  // A built-in auth provider ("auth-provider"): only "oidc" is understood, through its id-token.
  std::string auth_provider;
  std::map<std::string, std::string> auth_provider_config;
};

struct KubeContext {
  std::string cluster;
  std::string user;
  std::string ns;
};

struct Kubeconfig {
  std::map<std::string, KubeCluster> clusters;
  std::map<std::string, KubeUser> users;
  std::map<std::string, KubeContext> contexts;
  std::string current_context;
};

// The REST configuration of one API client.
struct RestConfig {
  std::string host;  // "https://host:port" with an optional path prefix
  std::string bearer_token;
  std::string bearer_token_file;  // read at each request when set (rotated tokens)
  std::string username, password;
  Impersonation impersonate;
  std::string ca_pem;
  std::string cert_pem, key_pem;
  bool insecure = false;
  std::string tls_server_name;
  std::optional<ExecConfig> exec;
  // The proxy every connection goes through: "http://[user:password@]host[:port]" (a CONNECT
  // tunnel) or "socks5://[user:password@]host[:port]"; "" for the environment's (HTTPS_PROXY or
  // HTTP_PROXY by the server's scheme, unless NO_PROXY exempts the server or it is loopback).
  std::string proxy_url;
  // The cluster's exec extension (JSON, "" when none), told to exec plugins asking for cluster
  // information with the fields above.
  std::string exec_cluster_config;
  std::string ns;  // the context's namespace ("" when none)
  // Rate limit: qps <= 0 means none. The reference client's defaults are 5 and 10.
  double qps = 5;
  int burst = 10;
  // Time-out of one request (until the whole answer of a plain request, or the headers of a
  // stream); zero means none.
  std::chrono::milliseconds timeout{0};
  // Empty means the default, "torvaned/<version> (<os>/<arch>)".
  std::string user_agent;
  // HTTP/2 health check: a connection that has received nothing for `read_idle_timeout` is sent a
  // PING and dropped, with every request on it, when no answer comes within `ping_timeout` (the
  // reference client's 30 s and 15 s); zero turns the check off.
  std::chrono::milliseconds read_idle_timeout{30000};
  std::chrono::milliseconds ping_timeout{15000};
};

// The files to load: the KUBECONFIG list (":"-separated, empty entries dropped), else
// $HOME/.kube/config.
std::vector<std::string> DefaultKubeconfigPaths();

// Parses one kubeconfig text; `dir` resolves relative paths. Errors name what is wrong.
base::Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& dir = "");
// Loads and merges the files (see the header comment).
base::Result<Kubeconfig> LoadKubeconfig(const std::vector<std::string>& paths);
// The merge of two configs: entries of `first` win.
void MergeKubeconfig(Kubeconfig& first, const Kubeconfig& second);

// The REST configuration of a context (`context` empty: the current context). Errors:
// `context "x" does not exist`, a missing cluster or user, unreadable certificate files, an exec
// plugin of API version v1 without interactiveMode, an auth provider other than oidc (an oidc
// provider's id-token is sent as the bearer token; it is not refreshed).
base::Result<RestConfig> BuildRestConfig(const Kubeconfig& cfg, const std::string& context = "");

// The in-cluster configuration: KUBERNETES_SERVICE_HOST/PORT from the environment and the
// service-account token and CA under `sa_dir`.
base::Result<RestConfig> InClusterConfig(
    const std::string& sa_dir = "/var/run/secrets/kubernetes.io/serviceaccount");

// The default User-Agent.
std::string DefaultUserAgent();

// Reads a whole file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace torvane::k8s
