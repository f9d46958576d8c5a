#include "lib/k8s/client/client.h"

// GCC 12 at -O3 reports a false array-bounds error inside std::vector<std::pair<...>>::emplace_back.
#pragma GCC diagnostic ignored "-Warray-bounds"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "lib/k8s/client/exec_credential.h"
#include "lib/k8s/client/requests.h"
#include "lib/k8s/client/transport.h"

namespace torvane::k8s {
namespace json = boost::json;

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A lower-case DNS label: 1 to 63 of [a-z0-9-], starting and ending with a letter or digit.
bool DNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || !LowerAlnum(s.front()) || !LowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return LowerAlnum(c) || c == '-'; });
}

// A lower-case DNS subdomain: at most 253 bytes of DNS labels joined by ".".
bool DNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    if (!DNSLabel(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool PathByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads a proxy URL ("http://user:password@proxy:3128", "socks5://proxy:1080") into `tc`.
base::Status SetProxy(TransportConfig& tc, const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return base::Fail(fmt::format("invalid proxy URL \"{}\": no scheme", url));
  std::string scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "socks5") {
    return base::Fail(fmt::format("invalid proxy URL \"{}\": scheme \"{}\" is not supported (http, socks5)", url, scheme));
  }
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = info.find(':');
    tc.proxy_user = PercentDecode(info.substr(0, colon));
    if (colon != std::string::npos) tc.proxy_password = PercentDecode(info.substr(colon + 1));
  }
  std::string host = rest, port;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return base::Fail(fmt::format("invalid proxy URL \"{}\"", url));
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return base::Fail(fmt::format("invalid proxy URL \"{}\": no host", url));
  if (port.empty()) port = scheme == "socks5" ? "1080" : "80";
  if (port.find_first_not_of("0123456789") != std::string::npos) {
    return base::Fail(fmt::format("invalid proxy URL \"{}\": bad port", url));
  }
  tc.proxy_scheme = scheme;
  tc.proxy_host = host;
  tc.proxy_port = port;
  return base::Ok();
}

std::string EnvValue(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

// Whether NO_PROXY exempts `host` (no brackets) on `port`: "*", host names (matching their
// subdomains too, with or without a leading "."), addresses and CIDR ranges, each with an optional
// port. Loopback destinations never go through a proxy.
bool NoProxy(const std::string& host, const std::string& port) {
  std::string lower;
  for (char ch : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(lower, ec);
  if (!ec && ip.is_loopback()) return true;
  std::string list = EnvValue("NO_PROXY", "no_proxy");
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string e = list.substr(i, j - i);
    i = j + 1;
    e.erase(0, e.find_first_not_of(" \t"));
    e.erase(e.find_last_not_of(" \t") + 1);
    for (auto& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (auto slash = e.find('/'); slash != std::string::npos) {  // a CIDR range
      if (ec) continue;
      boost::system::error_code nec;
      auto net_ip = boost::asio::ip::make_address(e.substr(0, slash), nec);
      int bits = std::atoi(e.c_str() + slash + 1);
      if (nec || net_ip.is_v4() != ip.is_v4()) continue;
      auto bytes = [](const boost::asio::ip::address& x) {
        std::vector<unsigned char> v;
        if (x.is_v4()) {
          auto b = x.to_v4().to_bytes();
          v.assign(b.begin(), b.end());
        } else {
          auto b = x.to_v6().to_bytes();
          v.assign(b.begin(), b.end());
        }
        return v;
      };
      auto a = bytes(ip);
      auto b = bytes(net_ip);
      bool in = bits >= 0 && bits <= static_cast<int>(a.size() * 8);
      for (int k = 0; in && k < bits; ++k) {
        int mask = 0x80 >> (k % 8);
        in = (a[k / 8] & mask) == (b[k / 8] & mask);
      }
      if (in) return true;
      continue;
    }
    std::string e_port;
    if (e.front() == '[') {
      auto close = e.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < e.size() && e[close + 1] == ':') e_port = e.substr(close + 2);
      e = e.substr(1, close - 1);
    } else if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon) {
      e_port = e.substr(colon + 1);
      e = e.substr(0, colon);
    }
    if (!e_port.empty() && e_port != port) continue;
    if (e.front() == '.') e.erase(0, 1);
    if (lower == e || (lower.size() > e.size() && lower.ends_with(e) && lower[lower.size() - e.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The Accept header of a read: PartialObjectMetadata answers for metadata-only clients.
std::string AcceptFor(bool metadata_only, bool list) {
  if (!metadata_only) return "application/json";
  return list ? "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json"
              : "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json";
}

RawRequest MakeReq(std::string method, std::string path, std::string accept = "application/json",
                   std::string content_type = "", std::string body = "") {
  RawRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.accept = std::move(accept);
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

class RawStream : public ByteStream {
 public:
  explicit RawStream(std::unique_ptr<ResponseStream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  void Cancel() override { s_->Cancel(); }

 private:
  std::unique_ptr<ResponseStream> s_;
};

class StreamWatcher : public Watcher {
 public:
  StreamWatcher(std::unique_ptr<ByteStream> s, const Transform* transform)
      : s_(std::move(s)), transform_(transform) {}

  base::Result<std::optional<WatchEvent>> Next() override {
    while (true) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data(), nl);
        auto ev = Decode(line);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!ev) return std::unexpected(ev.error());
        if (!*ev) continue;  // blank line
        return ev;
      }
      scanned_ = buf_.size();
      char chunk[65536];
      auto n = s_->Read(chunk, sizeof chunk);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        if (buf_.find_first_not_of(" \r\n\t") == std::string::npos) return std::optional<WatchEvent>();
        // A last event without its newline.
        std::string rest = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return Decode(rest);
      }
      buf_.append(chunk, *n);
    }
  }

  void Stop() override { s_->Cancel(); }

 private:
  base::Result<std::optional<WatchEvent>> Decode(std::string_view line) { return DecodeWatchEvent(line, transform_); }

  std::unique_ptr<ByteStream> s_;
  const Transform* transform_;
  std::string buf_;
  size_t scanned_ = 0;
};

void AddListQuery(std::vector<std::pair<std::string, std::string>>& q, const ListOptions& o) {
  if (!o.label_selector.empty()) q.emplace_back("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) q.emplace_back("fieldSelector", o.field_selector);
  if (o.limit > 0) q.emplace_back("limit", std::to_string(o.limit));
  if (!o.continue_token.empty()) q.emplace_back("continue", o.continue_token);
  if (!o.resource_version.empty()) q.emplace_back("resourceVersion", o.resource_version);
}

}  // namespace

base::Result<std::optional<WatchEvent>> DecodeWatchEvent(std::string_view line, const Transform* transform) {
  if (line.find_first_not_of(" \r\t") == std::string_view::npos) return std::optional<WatchEvent>();
  auto split = ParseSplit(line, "object", transform);
  if (!split) return std::unexpected(Marked(base::Wrap("decoding watch event", split.error()), kUndecodableTag));
  WatchEvent ev;
  ev.type = std::string(split->outer->Root()["type"].String());
  if (!split->parts.empty()) ev.object = split->parts[0];
  if (ev.type == "ERROR") {
    if (transform) {  // the Status as sent, not as the transform would shape an object
      auto raw = ParseSplit(line, "object", nullptr);
      if (raw && !raw->parts.empty()) ev.object = raw->parts[0];
    }
    std::string text = ev.object ? ev.object->ToJson() : "{}";
    if (auto e = ErrorFromStatusJson(text)) return std::unexpected(*e);
    return std::unexpected(base::Error("watch: an ERROR event without a Status").WithTag(std::string(kUndecodableTag)));
  }
  if (ev.type.empty() || !ev.object) {
    return std::unexpected(base::Error("watch: an event without type or object").WithTag(std::string(kUndecodableTag)));
  }
  return std::optional<WatchEvent>(std::move(ev));
}

base::Status ValidateGroupVersion(std::string_view group, std::string_view version) {
  if (!group.empty() && !DNSSubdomain(group)) {
    return base::Fail(InvalidRequestError(
        fmt::format("invalid API group {}: a group is empty or a lower-case DNS subdomain", base::Quote(group))));
  }
  if (!DNSLabel(version)) {
    return base::Fail(InvalidRequestError(
        fmt::format("invalid API version {}: a version is a lower-case DNS label", base::Quote(version))));
  }
  return base::Ok();
}

base::Status ValidateGroupVersionText(std::string_view group_version) {
  // The core group is written without "/": "/v1" names no group. A second "/" stays in the
  // version, which no DNS label holds.
  const std::size_t slash = group_version.find('/');
  if (slash == std::string_view::npos) return ValidateGroupVersion("", group_version);
  if (slash == 0) {
    return base::Fail(InvalidRequestError(
        fmt::format("invalid API group version {}: the core group has no \"/\"", base::Quote(group_version))));
  }
  return ValidateGroupVersion(group_version.substr(0, slash), group_version.substr(slash + 1));
}

base::Status ValidateGVR(const GVR& gvr) {
  if (auto st = ValidateGroupVersion(gvr.group, gvr.version); !st) return st;
  if (!DNSLabel(gvr.resource)) {
    return base::Fail(InvalidRequestError(
        fmt::format("invalid resource {}: a resource is a lower-case DNS label", base::Quote(gvr.resource))));
  }
  return base::Ok();
}

base::Status ValidatePathSegment(std::string_view what, std::string_view value) {
  if (value.empty()) return base::Fail(InvalidRequestError(fmt::format("{} may not be empty", what)));
  if (value == "." || value == "..") {
    return base::Fail(InvalidRequestError(fmt::format("{} may not be \"{}\"", what, value)));
  }
  for (std::string_view bad : {"/", "%"}) {
    if (value.find(bad) != std::string_view::npos) {
      return base::Fail(InvalidRequestError(fmt::format("{} {} may not contain \"{}\"", what, base::Quote(value), bad)));
    }
  }
  return base::Ok();
}

base::Status CheckRequest(const RawRequest& req) {
  if (req.method.empty() ||
      !std::all_of(req.method.begin(), req.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return base::Fail(InvalidRequestError(fmt::format("invalid request method {}", base::Quote(req.method))));
  }
  const std::string& p = req.path;
  auto refuse = [&](std::string_view why) {
    return base::Fail(InvalidRequestError(fmt::format("invalid request path {}: {}", base::Quote(p), why)));
  };
  if (p.empty() || p.front() != '/') return refuse("it does not start with \"/\"");
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      if (i + 2 >= p.size() || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
        return refuse("a \"%\" without two hex digits");
      }
      i += 2;
    } else if (!PathByte(c)) {
      return refuse("it holds a byte a path may not hold");
    }
  }
  for (std::size_t start = 1;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view seg =
        std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "." || seg == "..") return refuse("a \".\" or \"..\" segment");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Decoded, these would make a segment a dot segment or split it in two ("%2e%2e%2fsecrets"): a
  // server or proxy that decodes before it resolves the path would serve another resource.
  for (std::size_t i = p.find('%'); i != std::string::npos; i = p.find('%', i + 1)) {
    const char hi = p[i + 1];
    const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i + 2])));
    if ((hi == '2' && (lo == 'e' || lo == 'f')) || (hi == '5' && lo == 'c')) {
      return refuse("an encoded \".\", \"/\" or \"\\\" inside a segment");
    }
  }
  return base::Ok();
}

// --- Client ---

namespace {

// The reachability of a server reached through a proxy ("" for none), shared while any client of it
// lives.
std::shared_ptr<Reachability> SharedReachability(const std::string& host, const std::string& proxy_url) {
  static std::mutex mu;  // guards `known`
  static auto* known = new std::map<std::string, std::weak_ptr<Reachability>>();
  const std::string key = host + "|" + proxy_url;
  std::lock_guard lock(mu);
  if (auto r = (*known)[key].lock()) return r;
  std::erase_if(*known, [](const auto& kv) { return kv.second.expired(); });
  auto r = std::make_shared<Reachability>();
  (*known)[key] = r;
  return r;
}

}  // namespace

Client::Client(RestConfig cfg, std::shared_ptr<Transport> transport, base::Clock& clock)
    : cfg_(std::move(cfg)),
      user_agent_(cfg_.user_agent.empty() ? DefaultUserAgent() : cfg_.user_agent),
      transport_(std::move(transport)),
      limiter_(cfg_.qps, cfg_.burst, clock),
      reachability_(SharedReachability(cfg_.host, cfg_.proxy_url)) {
  if (cfg_.exec) {
    exec_ = std::make_unique<ExecAuthenticator>(
        *cfg_.exec, ExecClusterInfo{cfg_.host, cfg_.tls_server_name, cfg_.insecure, cfg_.ca_pem, cfg_.proxy_url,
                                   cfg_.exec_cluster_config});
  }
  transport_cfg_ = std::make_unique<TransportConfig>();
}

Client::~Client() = default;

base::Result<std::shared_ptr<Client>> NewClient(const RestConfig& cfg, base::Clock& clock) {
  std::string host = cfg.host;
  TransportConfig tc;
  auto sep = host.find("://");
  if (sep == std::string::npos) return base::Fail(fmt::format("host must be a URL or a host:port pair: \"{}\"", host));
  tc.scheme = host.substr(0, sep);
  std::string rest = host.substr(sep + 3);
  std::string prefix;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    prefix = rest.substr(slash);
    rest = rest.substr(0, slash);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  }
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return base::Fail(fmt::format("invalid host \"{}\"", host));
    tc.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') tc.port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    tc.host = rest.substr(0, colon);
    tc.port = rest.substr(colon + 1);
  } else {
    tc.host = rest;
  }
  if (tc.host.empty()) return base::Fail(fmt::format("invalid host \"{}\": no host name", host));
  if (tc.port.empty()) tc.port = tc.scheme == "https" ? "443" : "80";
  if (tc.port.find_first_not_of("0123456789") != std::string::npos) {
    return base::Fail(fmt::format("invalid host \"{}\": bad port", host));
  }
  tc.ca_pem = cfg.ca_pem;
  tc.cert_pem = cfg.cert_pem;
  tc.key_pem = cfg.key_pem;
  tc.insecure = cfg.insecure;
  tc.server_name = cfg.tls_server_name;
  tc.read_idle_timeout = cfg.read_idle_timeout;
  tc.ping_timeout = cfg.ping_timeout;
  if (!cfg.proxy_url.empty()) {
    if (auto s = SetProxy(tc, cfg.proxy_url); !s) return std::unexpected(s.error());
  } else if (!NoProxy(tc.host, tc.port)) {
    // Without a proxy of its own, the cluster is reached through the environment's proxy.
    std::string env = tc.scheme == "https" ? EnvValue("HTTPS_PROXY", "https_proxy") : EnvValue("HTTP_PROXY", "http_proxy");
    if (!env.empty()) {
      if (env.find("://") == std::string::npos) env = "http://" + env;
      if (auto s = SetProxy(tc, env); !s) return std::unexpected(s.error());
    }
  }
  auto transport = NewTransport(tc);
  if (!transport) return std::unexpected(transport.error());
  auto c = std::shared_ptr<Client>(new Client(cfg, std::move(*transport), clock));
  c->path_prefix_ = prefix;
  *c->transport_cfg_ = tc;
  return c;
}

Context::TimePoint Client::Deadline() const {
  if (cfg_.timeout.count() <= 0) return Context::TimePoint::max();
  return std::chrono::steady_clock::now() + cfg_.timeout;
}

std::string Client::Target(const RawRequest& req) const {
  std::string t = path_prefix_ + req.path;
  char sep = '?';
  for (const auto& [k, v] : req.query) {
    t += sep + QueryEscape(k) + "=" + QueryEscape(v);
    sep = '&';
  }
  return t;
}

base::Result<std::vector<std::pair<std::string, std::string>>> Client::Headers(
    const RawRequest& req, std::shared_ptr<Transport>* transport, Context::TimePoint deadline) {
  if (auto st = CheckRequest(req); !st) return std::unexpected(st.error());
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("Accept", req.accept);
  h.emplace_back("User-Agent", user_agent_);
  if (!req.content_type.empty()) h.emplace_back("Content-Type", req.content_type);
  std::string token = cfg_.bearer_token;
  if (token.empty() && !cfg_.bearer_token_file.empty()) {
    auto t = ReadFile(cfg_.bearer_token_file);
    if (!t) return base::Fail(base::Wrap("reading the token file", t.error()));
    token = *t;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  }
  std::lock_guard lock(transport_mu_);
  if (token.empty() && exec_) {
    auto c = exec_->Credential(deadline);
    if (!c) return base::Fail(Marked(base::Wrap("getting credentials", c.error()), kCredentialTag));
    token = c->token;
    if (!c->client_certificate_data.empty() && c->client_certificate_data != exec_cert_) {
      TransportConfig tc = *transport_cfg_;
      tc.cert_pem = c->client_certificate_data;
      tc.key_pem = c->client_key_data;
      auto t = NewTransport(tc);
      if (!t) return base::Fail(base::Wrap("exec plugin certificate", t.error()));
      transport_ = std::move(*t);
      exec_cert_ = c->client_certificate_data;
    }
  }
  *transport = transport_;
  if (!token.empty()) {
    h.emplace_back("Authorization", "Bearer " + token);
  } else if (!cfg_.username.empty()) {
    h.emplace_back("Authorization", "Basic " + base::Base64Encode(cfg_.username + ":" + cfg_.password));
  }
  // Acting as another identity: the groups and extras go along only with a user, as the server
  // requires.
  const Impersonation& as = cfg_.impersonate;
  if (!as.user.empty()) {
    h.emplace_back("Impersonate-User", as.user);
    if (!as.uid.empty()) h.emplace_back("Impersonate-Uid", as.uid);
    for (const auto& g : as.groups) h.emplace_back("Impersonate-Group", g);
    for (const auto& [key, values] : as.extra) {
      for (const auto& v : values) h.emplace_back("Impersonate-Extra-" + QueryEscape(key), v);
    }
  }
  return h;
}

namespace {

// Waits `d` unless the context ends first (false then).
bool Wait(const Context& ctx, std::chrono::steady_clock::duration d) {
  auto until = std::chrono::steady_clock::now() + d;
  if (until >= ctx.deadline) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_until(lock, ctx.stop, until, [] { return false; }) && !ctx.Canceled();
}

}  // namespace

std::optional<int> RetryAfter(int status, const std::string& v) {
  if (status != 429 && status < 500) return std::nullopt;
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(v);
}

base::Result<Client::Prepared> Client::Prepare(const Context& ctx, const RawRequest& req) {
  Prepared p;
  auto headers = Headers(req, &p.transport, std::min(ctx.deadline, Deadline()));
  if (!headers) return std::unexpected(headers.error());
  p.headers = std::move(*headers);
  p.target = Target(req);
  return p;
}

base::Result<RawResponse> Client::Do(const Context& ctx, const RawRequest& req) {
  int retries = 0;
  for (int attempt = 0;; ++attempt) {
    if (auto s = limiter_.Wait(ctx); !s) return std::unexpected(s.error());
    std::shared_ptr<Transport> transport;
    auto headers = Headers(req, &transport, std::min(ctx.deadline, Deadline()));
    if (!headers) return std::unexpected(headers.error());
    HttpRequest hr{req.method, Target(req), std::move(*headers), req.body, req.max_body};
    auto res = transport->RoundTrip(ctx, hr, Deadline());
    if (!res) return std::unexpected(res.error());
    if (res->status == 401 && exec_ && attempt == 0) {
      exec_->Invalidate();
      continue;
    }
    // The server asked to come back later: it did not act on the request, so any method is sent
    // again, up to kMaxRetries times, unless the wait outlasts the call.
    if (auto after = RetryAfter(res->status, res->Header("Retry-After")); after && retries < kMaxRetries &&
                                       Wait(ctx, std::chrono::seconds(*after))) {
      ++retries;
      continue;
    }
    if (res->status >= 300) return std::unexpected(ErrorFromResponse(res->status, res->body, res->content_type));
    return RawResponse{res->status, res->content_type, std::move(res->body)};
  }
}

base::Result<std::unique_ptr<ByteStream>> Client::Stream(const Context& ctx, const RawRequest& req) {
  int retries = 0;
  for (int attempt = 0;; ++attempt) {
    if (auto s = limiter_.Wait(ctx); !s) return std::unexpected(s.error());
    std::shared_ptr<Transport> transport;
    auto headers = Headers(req, &transport, std::min(ctx.deadline, Deadline()));
    if (!headers) return std::unexpected(headers.error());
    HttpRequest hr{req.method, Target(req), std::move(*headers), req.body};
    auto res = transport->Open(ctx, hr, Deadline(), req.window, req.wake_bytes);
    if (!res) return std::unexpected(res.error());
    if ((*res)->status >= 300) {
      auto body = (*res)->ReadAll();
      if ((*res)->status == 401 && exec_ && attempt == 0) {
        exec_->Invalidate();
        continue;
      }
      if (auto after = RetryAfter((*res)->status, (*res)->retry_after); after && retries < kMaxRetries &&
                                                                         Wait(ctx, std::chrono::seconds(*after))) {
        ++retries;
        continue;
      }
      return std::unexpected(ErrorFromResponse((*res)->status, body ? *body : "", (*res)->content_type));
    }
    return std::unique_ptr<ByteStream>(new RawStream(std::move(*res)));
  }
}

ResourceClient Client::Resource(const GVR& gvr, const std::string& ns, bool metadata_only) {
  return ResourceClient(shared_from_this(), gvr, ns, metadata_only);
}

base::Result<VersionInfo> Client::ServerVersion(const Context& ctx) {
  auto res = Do(ctx, MakeReq("GET", "/version"));
  if (!res) return std::unexpected(res.error());
  boost::system::error_code ec;
  json::value v = json::parse(res->body, ec);
  if (ec || !v.is_object()) return base::Fail("decoding /version: not a JSON object");
  auto s = [&](std::string_view k) {
    auto* p = v.as_object().if_contains(k);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  };
  return VersionInfo{s("major"), s("minor"), s("gitVersion"), s("gitCommit"), s("buildDate"), s("goVersion"),
                     s("platform")};
}

base::Result<std::unique_ptr<ByteStream>> Client::PodLogs(const Context& ctx, const std::string& ns,
                                                          const std::string& pod, const LogOptions& o) {
  if (auto st = ValidatePathSegment("namespace", ns); !st) return std::unexpected(st.error());
  if (auto st = ValidatePathSegment("pod name", pod); !st) return std::unexpected(st.error());
  RawRequest req;
  req.path = fmt::format("/api/v1/namespaces/{}/pods/{}/log", PathEscape(ns), PathEscape(pod));
  req.accept = "*/*";
  if (!o.container.empty()) req.query.emplace_back("container", o.container);
  if (o.follow) req.query.emplace_back("follow", "true");
  if (o.previous) req.query.emplace_back("previous", "true");
  if (o.since_seconds) req.query.emplace_back("sinceSeconds", std::to_string(*o.since_seconds));
  if (o.tail_lines) req.query.emplace_back("tailLines", std::to_string(*o.tail_lines));
  if (o.timestamps) req.query.emplace_back("timestamps", "true");
  if (o.limit_bytes) req.query.emplace_back("limitBytes", std::to_string(*o.limit_bytes));
  return Stream(ctx, req);
}

namespace {

// The request of a GET through the API server's node, pod or service proxy (see ProxyGet).
base::Result<RawRequest> ProxyRequest(ProxyKind kind, const std::string& ns, const std::string& name,
                                      const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& query) {
  if (kind != ProxyKind::kNode) {
    if (auto st = ValidatePathSegment("namespace", ns); !st) return std::unexpected(st.error());
  }
  if (auto st = ValidatePathSegment("proxied object's name", name); !st) return std::unexpected(st.error());
  RawRequest req;
  req.accept = "*/*";
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  switch (kind) {
    case ProxyKind::kNode:
      req.path = fmt::format("/api/v1/nodes/{}/proxy/{}", PathEscape(name), p);
      break;
    case ProxyKind::kPod:
      req.path = fmt::format("/api/v1/namespaces/{}/pods/{}/proxy/{}", PathEscape(ns), PathEscape(name), p);
      break;
    case ProxyKind::kService:
      req.path = fmt::format("/api/v1/namespaces/{}/services/{}/proxy/{}", PathEscape(ns), PathEscape(name), p);
      break;
  }
  req.query = query;
  return req;
}

}  // namespace

base::Result<RawResponse> Client::ProxyGet(const Context& ctx, ProxyKind kind, const std::string& ns,
                                           const std::string& name, const std::string& path,
                                           const std::vector<std::pair<std::string, std::string>>& query,
                                           std::uint64_t max_body) {
  auto req = ProxyRequest(kind, ns, name, path, query);
  if (!req) return std::unexpected(req.error());
  req->max_body = max_body;
  return Do(ctx, *req);
}

base::Result<std::unique_ptr<ByteStream>> Client::ProxyStream(
    const Context& ctx, ProxyKind kind, const std::string& ns, const std::string& name, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& query, std::size_t window, std::size_t wake_bytes) {
  auto req = ProxyRequest(kind, ns, name, path, query);
  if (!req) return std::unexpected(req.error());
  req->window = window;
  req->wake_bytes = wake_bytes;
  return Stream(ctx, *req);
}

// --- ResourceClient ---

ResourceClient::ResourceClient(std::shared_ptr<Client> client, GVR gvr, std::string ns, bool metadata_only)
    : client_(std::move(client)), gvr_(std::move(gvr)), ns_(std::move(ns)), metadata_only_(metadata_only) {}

std::string ResourceClient::CollectionPath() const {
  std::string base = gvr_.group.empty() ? "/api/" + gvr_.version : "/apis/" + gvr_.group + "/" + gvr_.version;
  if (!ns_.empty()) base += "/namespaces/" + PathEscape(ns_);
  return base + "/" + gvr_.resource;
}

base::Result<std::string> ResourceClient::CheckedCollectionPath() const {
  // The parts of the type go into the path as they are: "pods?" would turn a read of one object
  // into a list of all, and a DELETE into the deletion of the collection.
  if (auto st = ValidateGVR(gvr_); !st) return std::unexpected(st.error());
  if (!ns_.empty()) {
    if (auto st = ValidatePathSegment("namespace", ns_); !st) return std::unexpected(st.error());
  }
  return CollectionPath();
}

base::Result<std::string> ResourceClient::ItemPath(const std::string& name) const {
  // An empty name would address the collection: a GET would list it, a DELETE delete all of it.
  // "." and ".." stay as they are in a path, and a proxy that cleans paths would turn
  // .../pods/.. into the namespace itself; no object can carry such a name.
  if (auto st = ValidatePathSegment("resource name", name); !st) return std::unexpected(st.error());
  auto base = CheckedCollectionPath();
  if (!base) return std::unexpected(base.error());
  return *base + "/" + PathEscape(name);
}

std::string ResourceClient::Accept(bool list) const { return AcceptFor(metadata_only_, list); }

namespace {
base::Result<ObjectPtr> ParseAnswer(base::Result<RawResponse> res, const Transform* t = nullptr) {
  if (!res) return std::unexpected(res.error());
  auto obj = Object::Parse(res->body, t);
  if (!obj) return std::unexpected(base::Wrap("decoding the answer", obj.error()));
  return obj;
}
}  // namespace

base::Result<ObjectPtr> ResourceClient::Get(const Context& ctx, const std::string& name, const Transform* t) const {
  auto path = ItemPath(name);
  if (!path) return std::unexpected(path.error());
  RawRequest req = MakeReq("GET", *path, Accept(false));
  return ParseAnswer(client_->Do(ctx, req), t);
}

RawRequest ListRequest(const ResourceClient& rc, const ListOptions& opts) {
  RawRequest req = MakeReq("GET", rc.CollectionPath(), AcceptFor(rc.metadata_only(), true));
  AddListQuery(req.query, opts);
  return req;
}

RawRequest WatchRequest(const ResourceClient& rc, const ListOptions& opts) {
  RawRequest req = MakeReq("GET", rc.CollectionPath(), AcceptFor(rc.metadata_only(), false));
  req.query.emplace_back("watch", "true");
  ListOptions o = opts;
  o.limit = 0;
  o.continue_token.clear();
  AddListQuery(req.query, o);
  if (opts.allow_watch_bookmarks) req.query.emplace_back("allowWatchBookmarks", "true");
  if (opts.timeout_seconds > 0) req.query.emplace_back("timeoutSeconds", std::to_string(opts.timeout_seconds));
  return req;
}

base::Result<ListPage> ResourceClient::List(const Context& ctx, const ListOptions& opts) const {
  if (auto path = CheckedCollectionPath(); !path) return std::unexpected(path.error());
  auto res = client_->Do(ctx, ListRequest(*this, opts));
  if (!res) return std::unexpected(res.error());
  auto split = ParseSplit(res->body, "items", opts.transform);
  if (!split) return std::unexpected(base::Wrap("decoding the list", split.error()));
  ListPage page;
  Value meta = split->outer->Root()["metadata"];
  page.resource_version = std::string(meta["resourceVersion"].String());
  page.continue_token = std::string(meta["continue"].String());
  if (auto n = meta["remainingItemCount"].GetInt()) page.remaining_item_count = *n;
  page.items = std::move(split->parts);
  return page;
}

base::Result<ListPage> ResourceClient::ListAll(const Context& ctx, ListOptions opts) const {
  ListPage all;
  bool first = true;
  while (true) {
    auto page = List(ctx, opts);
    if (!page) return std::unexpected(page.error());
    if (first) all.resource_version = page->resource_version;
    first = false;
    all.items.insert(all.items.end(), std::make_move_iterator(page->items.begin()),
                     std::make_move_iterator(page->items.end()));
    if (page->continue_token.empty()) break;
    // The token carries the list's resource version; the server refuses both together.
    opts.continue_token = page->continue_token;
    opts.resource_version.clear();
  }
  return all;
}

base::Result<std::unique_ptr<Watcher>> ResourceClient::Watch(const Context& ctx, const ListOptions& opts) const {
  if (auto path = CheckedCollectionPath(); !path) return std::unexpected(path.error());
  auto s = client_->Stream(ctx, WatchRequest(*this, opts));
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<Watcher>(new StreamWatcher(std::move(*s), opts.transform));
}

base::Result<ObjectPtr> ResourceClient::Create(const Context& ctx, const std::string& body,
                                               const CreateOptions& opts) const {
  auto path = CheckedCollectionPath();
  if (!path) return std::unexpected(path.error());
  RawRequest req = MakeReq("POST", *path, "application/json", "application/json", body);
  if (!opts.field_manager.empty()) req.query.emplace_back("fieldManager", opts.field_manager);
  return ParseAnswer(client_->Do(ctx, req));
}

base::Result<ObjectPtr> ResourceClient::Update(const Context& ctx, const std::string& body,
                                               const CreateOptions& opts) const {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  std::string name;
  if (!ec && v.is_object()) {
    if (auto* m = v.as_object().if_contains("metadata"); m && m->is_object()) {
      if (auto* n = m->as_object().if_contains("name"); n && n->is_string()) name = std::string(n->as_string());
    }
  }
  if (name.empty()) return base::Fail("update: the object has no metadata.name");
  auto path = ItemPath(name);
  if (!path) return std::unexpected(path.error());
  RawRequest req = MakeReq("PUT", *path, "application/json", "application/json", body);
  if (!opts.field_manager.empty()) req.query.emplace_back("fieldManager", opts.field_manager);
  return ParseAnswer(client_->Do(ctx, req));
}

base::Status ResourceClient::Delete(const Context& ctx, const std::string& name, const DeleteOptions& opts) const {
  json::object body{{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (!opts.propagation_policy.empty()) body["propagationPolicy"] = opts.propagation_policy;
  if (opts.grace_period_seconds) body["gracePeriodSeconds"] = *opts.grace_period_seconds;
  if (!opts.precondition_uid.empty() || !opts.precondition_resource_version.empty()) {
    json::object pre;
    if (!opts.precondition_uid.empty()) pre["uid"] = opts.precondition_uid;
    if (!opts.precondition_resource_version.empty()) pre["resourceVersion"] = opts.precondition_resource_version;
    body["preconditions"] = pre;
  }
  auto path = ItemPath(name);
  if (!path) return std::unexpected(path.error());
  RawRequest req = MakeReq("DELETE", *path, "application/json", "application/json", json::serialize(body));
  auto res = client_->Do(ctx, req);
  if (!res) return std::unexpected(res.error());
  return base::Ok();
}

base::Result<ObjectPtr> ResourceClient::Patch(const Context& ctx, const std::string& name, PatchType type,
                                              const std::string& body, const PatchOptions& opts) const {
  const char* ct = type == PatchType::kMerge            ? "application/merge-patch+json"
                   : type == PatchType::kStrategicMerge ? "application/strategic-merge-patch+json"
                                                        : "application/json-patch+json";
  auto path = ItemPath(name);
  if (!path) return std::unexpected(path.error());
  if (!opts.subresource.empty()) {
    if (!DNSLabel(opts.subresource)) {
      return base::Fail(InvalidRequestError(fmt::format("invalid subresource {}", base::Quote(opts.subresource))));
    }
    *path += "/" + opts.subresource;
  }
  RawRequest req = MakeReq("PATCH", *path, "application/json", ct, body);
  if (!opts.field_manager.empty()) req.query.emplace_back("fieldManager", opts.field_manager);
  return ParseAnswer(client_->Do(ctx, req));
}

base::Result<ObjectPtr> ResourceClient::Apply(const Context& ctx, const std::string& name, const std::string& body,
                                              const ApplyOptions& opts) const {
  auto path = ItemPath(name);
  if (!path) return std::unexpected(path.error());
  RawRequest req = MakeReq("PATCH", *path, "application/json", "application/apply-patch+yaml", body);
  req.query.emplace_back("fieldManager", opts.field_manager);
  if (opts.force) req.query.emplace_back("force", "true");
  return ParseAnswer(client_->Do(ctx, req));
}

}  // namespace torvane::k8s
