#include "lib/k8s/client/kubeconfig.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/yaml/yaml.h"

namespace torvane::k8s {
namespace json = boost::json;

namespace {

std::string Str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool Bool(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_bool() && v->as_bool();
}

const json::object* Obj(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

// Certificate data fields hold padded standard base64, as byte fields of the kubeconfig format do.
base::Result<std::string> Decode64(const std::string& in, std::string_view what) {
  auto out = base::Base64Decode(in);
  if (!out) return base::Fail(fmt::format("illegal base64 data in {}", what));
  return std::move(*out);
}

std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// The named entries of a list like "clusters: [{name: x, cluster: {...}}]".
base::Status Entries(const json::object& root, std::string_view list, std::string_view inner,
                     const std::function<base::Status(const std::string&, const json::object&)>& fn) {
  auto* v = root.if_contains(list);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Fail(fmt::format("{} must be a list", list));
  for (const auto& e : v->as_array()) {
    if (!e.is_object()) return base::Fail(fmt::format("{} entries must be maps", list));
    std::string name = Str(e.as_object(), "name");
    const json::object* body = Obj(e.as_object(), inner);
    static const json::object kEmpty;
    if (auto s = fn(name, body ? *body : kEmpty); !s) return s;
  }
  return base::Ok();
}

}  // namespace

std::vector<std::string> DefaultKubeconfigPaths() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("KUBECONFIG"); env && *env) {
    std::string s = env;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find(':', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) {
        std::string p = s.substr(i, j - i);
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
      }
      i = j + 1;
    }
    return out;
  }
  const char* home = std::getenv("HOME");
  out.push_back(std::string(home ? home : "") + "/.kube/config");
  return out;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail(fmt::format("open {}: no such file or directory", path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

base::Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& dir) {
  auto doc = yaml::ToJSON(text);
  if (!doc) return std::unexpected(doc.error());
  Kubeconfig cfg;
  if (doc->is_null()) return cfg;
  if (!doc->is_object()) return base::Fail("kubeconfig: the document is not a map");
  const auto& root = doc->as_object();
  cfg.current_context = Str(root, "current-context");
  auto s = Entries(root, "clusters", "cluster", [&](const std::string& name, const json::object& c) -> base::Status {
    KubeCluster k;
    k.server = Str(c, "server");
    k.tls_server_name = Str(c, "tls-server-name");
    k.insecure_skip_tls_verify = Bool(c, "insecure-skip-tls-verify");
    k.certificate_authority = Resolve(dir, Str(c, "certificate-authority"));
    k.proxy_url = Str(c, "proxy-url");
    if (auto* ext = c.if_contains("extensions"); ext && ext->is_array()) {
      for (const auto& e : ext->as_array()) {
        if (!e.is_object() || Str(e.as_object(), "name") != "client.authentication.k8s.io/exec") continue;
        if (auto* x = e.as_object().if_contains("extension"); x && !x->is_null()) k.exec_extension = json::serialize(*x);
      }
    }
    auto ca = Decode64(Str(c, "certificate-authority-data"), "certificate-authority-data of cluster " + name);
    if (!ca) return std::unexpected(ca.error());
    k.certificate_authority_data = *ca;
    cfg.clusters.emplace(name, std::move(k));
    return base::Ok();
  });
  if (!s) return std::unexpected(s.error());
  s = Entries(root, "users", "user", [&](const std::string& name, const json::object& u) -> base::Status {
    KubeUser k;
    k.client_certificate = Resolve(dir, Str(u, "client-certificate"));
    k.client_key = Resolve(dir, Str(u, "client-key"));
    k.token = Str(u, "token");
    k.token_file = Resolve(dir, Str(u, "tokenFile"));
    k.username = Str(u, "username");
    k.password = Str(u, "password");
    if (const json::object* ap = Obj(u, "auth-provider")) {
      k.auth_provider = Str(*ap, "name");
      if (const json::object* conf = Obj(*ap, "config")) {
        for (const auto& [key, v] : *conf) {
          if (v.is_string()) k.auth_provider_config[std::string(key)] = std::string(v.as_string());
        }
      }
    }
    k.impersonate.user = Str(u, "as");
    k.impersonate.uid = Str(u, "as-uid");
    if (auto* g = u.if_contains("as-groups"); g && g->is_array()) {
      for (const auto& v : g->as_array()) {
        if (v.is_string()) k.impersonate.groups.emplace_back(v.as_string());
      }
    }
    if (const json::object* extra = Obj(u, "as-user-extra")) {
      for (const auto& [key, vals] : *extra) {
        auto& out = k.impersonate.extra[std::string(key)];
        if (!vals.is_array()) continue;
        for (const auto& v : vals.as_array()) {
          if (v.is_string()) out.emplace_back(v.as_string());
        }
      }
    }
    auto cert = Decode64(Str(u, "client-certificate-data"), "client-certificate-data of user " + name);
    if (!cert) return std::unexpected(cert.error());
    auto key = Decode64(Str(u, "client-key-data"), "client-key-data of user " + name);
    if (!key) return std::unexpected(key.error());
    k.client_certificate_data = *cert;
    k.client_key_data = *key;
    if (const json::object* e = Obj(u, "exec")) {
      ExecConfig x;
      x.api_version = Str(*e, "apiVersion");
      x.command = Str(*e, "command");
      x.install_hint = Str(*e, "installHint");
      x.provide_cluster_info = Bool(*e, "provideClusterInfo");
      x.interactive_mode = Str(*e, "interactiveMode");
      if (auto* a = e->if_contains("args"); a && a->is_array()) {
        for (const auto& v : a->as_array()) {
          if (v.is_string()) x.args.emplace_back(v.as_string());
        }
      }
      if (auto* en = e->if_contains("env"); en && en->is_array()) {
        for (const auto& v : en->as_array()) {
          if (v.is_object()) x.env.emplace_back(Str(v.as_object(), "name"), Str(v.as_object(), "value"));
        }
      }
      if (x.command.empty()) return base::Fail(fmt::format("exec plugin of user {}: command is empty", name));
      if (x.command.find('/') != std::string::npos && x.command[0] != '/') x.command = Resolve(dir, x.command);
      k.exec = std::move(x);
    }
    cfg.users.emplace(name, std::move(k));
    return base::Ok();
  });
  if (!s) return std::unexpected(s.error());
  s = Entries(root, "contexts", "context", [&](const std::string& name, const json::object& c) -> base::Status {
    cfg.contexts.emplace(name, KubeContext{Str(c, "cluster"), Str(c, "user"), Str(c, "namespace")});
    return base::Ok();
  });
  if (!s) return std::unexpected(s.error());
  return cfg;
}

void MergeKubeconfig(Kubeconfig& first, const Kubeconfig& second) {
  for (const auto& [k, v] : second.clusters) first.clusters.emplace(k, v);
  for (const auto& [k, v] : second.users) first.users.emplace(k, v);
  for (const auto& [k, v] : second.contexts) first.contexts.emplace(k, v);
  if (first.current_context.empty()) first.current_context = second.current_context;
}

base::Result<Kubeconfig> LoadKubeconfig(const std::vector<std::string>& paths) {
  Kubeconfig out;
  for (const auto& p : paths) {
    std::ifstream probe(p);
    if (!probe) continue;
    auto text = ReadFile(p);
    if (!text) return std::unexpected(text.error());
    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
    auto cfg = ParseKubeconfig(*text, dir);
    if (!cfg) return base::Fail(base::Wrap(fmt::format("error loading config file \"{}\"", p), cfg.error()));
    MergeKubeconfig(out, *cfg);
  }
  return out;
}

base::Result<RestConfig> BuildRestConfig(const Kubeconfig& cfg, const std::string& context) {
  std::string name = context.empty() ? cfg.current_context : context;
  if (name.empty()) return base::Fail("invalid configuration: no configuration has been provided");
  auto cit = cfg.contexts.find(name);
  if (cit == cfg.contexts.end()) return base::Fail(fmt::format("context \"{}\" does not exist", name));
  const KubeContext& ctx = cit->second;
  auto clit = cfg.clusters.find(ctx.cluster);
  if (clit == cfg.clusters.end()) {
    return base::Fail(fmt::format("invalid configuration: cluster \"{}\" referenced by context \"{}\" does not exist",
                                  ctx.cluster, name));
  }
  const KubeCluster& cl = clit->second;
  if (cl.server.empty()) return base::Fail(fmt::format("invalid configuration: no server found for cluster \"{}\"", ctx.cluster));
  RestConfig rc;
  rc.host = cl.server;
  while (rc.host.size() > 1 && rc.host.back() == '/') rc.host.pop_back();
  if (rc.host.find("://") == std::string::npos) rc.host = "https://" + rc.host;
  rc.insecure = cl.insecure_skip_tls_verify;
  rc.tls_server_name = cl.tls_server_name;
  rc.proxy_url = cl.proxy_url;
  rc.exec_cluster_config = cl.exec_extension;
  rc.ns = ctx.ns;
  rc.ca_pem = cl.certificate_authority_data;
  if (rc.ca_pem.empty() && !cl.certificate_authority.empty()) {
    auto ca = ReadFile(cl.certificate_authority);
    if (!ca) return base::Fail(base::Wrap("unable to read certificate-authority", ca.error()));
    rc.ca_pem = *ca;
  }
  if (rc.insecure && !rc.ca_pem.empty()) {
    return base::Fail(fmt::format("invalid configuration: certificate-authority-data and insecure-skip-tls-verify "
                                  "are both set for cluster \"{}\"", ctx.cluster));
  }
  if (!ctx.user.empty()) {
    auto uit = cfg.users.find(ctx.user);
    if (uit == cfg.users.end()) {
      return base::Fail(fmt::format("invalid configuration: user \"{}\" referenced by context \"{}\" does not exist",
                                    ctx.user, name));
    }
    const KubeUser& u = uit->second;
    if (u.exec && u.exec->interactive_mode.empty() && u.exec->api_version == "client.authentication.k8s.io/v1") {
      // The v1 plugin configuration states how the plugin uses standard input; older ones default.
      return base::Fail(fmt::format("interactiveMode must be specified for {} to use exec authentication plugin",
                                    ctx.user));
    }
    rc.bearer_token = u.token;
    rc.bearer_token_file = u.token_file;
    rc.username = u.username;
    rc.password = u.password;
    rc.impersonate = u.impersonate;
    const Impersonation& as = u.impersonate;
    if (as.user.empty() && (!as.uid.empty() || !as.groups.empty() || !as.extra.empty())) {
      return base::Fail(fmt::format("invalid configuration: user \"{}\" asks to act with a uid, groups or extras "
                                    "but names no user to act as", ctx.user));
    }
    rc.exec = u.exec;
    rc.cert_pem = u.client_certificate_data;
    rc.key_pem = u.client_key_data;
    if (rc.cert_pem.empty() && !u.client_certificate.empty()) {
      auto c = ReadFile(u.client_certificate);
      if (!c) return base::Fail(base::Wrap("unable to read client-cert", c.error()));
      rc.cert_pem = *c;
    }
    if (rc.key_pem.empty() && !u.client_key.empty()) {
      auto k = ReadFile(u.client_key);
      if (!k) return base::Fail(base::Wrap("unable to read client-key", k.error()));
      rc.key_pem = *k;
    }
    if (rc.cert_pem.empty() != rc.key_pem.empty()) {
      return base::Fail(fmt::format("invalid configuration: user \"{}\" has a client certificate without a key or "
                                    "a key without a certificate", ctx.user));
    }
    if (!u.auth_provider.empty() && u.auth_provider != "oidc") {
      return base::Fail(fmt::format("user \"{}\": no Auth Provider found for name \"{}\" (use its exec credential "
                                    "plugin instead)", ctx.user, u.auth_provider));
    }
    if (u.auth_provider == "oidc" && rc.bearer_token.empty() && rc.bearer_token_file.empty() && !rc.exec) {
      auto it = u.auth_provider_config.find("id-token");
      if (it == u.auth_provider_config.end() || it->second.empty()) {
        return base::Fail(fmt::format("user \"{}\": the oidc auth provider has no id-token (refreshing it is not "
                                      "supported; use an exec credential plugin such as kubelogin)", ctx.user));
      }
      rc.bearer_token = it->second;
    }
    if (rc.bearer_token.empty() && !rc.bearer_token_file.empty()) {
      auto t = ReadFile(rc.bearer_token_file);
      if (!t) return base::Fail(base::Wrap("unable to read token file", t.error()));
    }
  }
  return rc;
}

base::Result<RestConfig> InClusterConfig(const std::string& sa_dir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) {
    return base::Fail("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                      "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig rc;
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  rc.host = fmt::format("https://{}:{}", h, port);
  rc.bearer_token_file = sa_dir + "/token";
  auto token = ReadFile(rc.bearer_token_file);
  if (!token) return std::unexpected(token.error());
  auto ca = ReadFile(sa_dir + "/ca.crt");
  if (!ca) return std::unexpected(ca.error());
  rc.ca_pem = *ca;
  if (auto ns = ReadFile(sa_dir + "/namespace")) {
    rc.ns = *ns;
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!rc.ns.empty() && space(rc.ns.back())) rc.ns.pop_back();
    while (!rc.ns.empty() && space(rc.ns.front())) rc.ns.erase(0, 1);
  }
  return rc;
}

std::string DefaultUserAgent() { return "torvaned/0.1.0 (linux/amd64) kubernetes-client"; }

}  // namespace torvane::k8s
