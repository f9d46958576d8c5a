#include "lib/net/http.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvane::net {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  auto v = Find(name);
  return v ? *v : std::string_view();
}

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// Timers parked in Wait, woken by Fire. All on the request's strand.
struct GoneSignal::Waiters {
  std::vector<asio::steady_timer*> timers;
};

GoneSignal::GoneSignal() : waiters_(std::make_unique<Waiters>()) {}
GoneSignal::~GoneSignal() = default;

asio::awaitable<void> GoneSignal::Wait() {
  if (fired_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  waiters_->timers.push_back(&timer);
  boost::system::error_code ec;
  try {
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    std::erase(waiters_->timers, &timer);
    throw;
  }
  std::erase(waiters_->timers, &timer);
}

void GoneSignal::Fire() {
  if (fired_) return;
  fired_ = true;
  for (auto* t : waiters_->timers) t->cancel();
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// Calls fn(key, value) for each well-formed pair of a query, in order, until fn returns true.
// Pairs whose escapes are malformed are skipped.
template <typename Fn>
void ForEachQueryPair(std::string_view query, Fn fn) {
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;  // ";" is no separator
    std::string_view raw_key = pair.substr(0, pair.find('='));
    std::string_view raw_value = raw_key.size() < pair.size() ? pair.substr(raw_key.size() + 1) : "";
    auto key = Unescape(raw_key, true);
    auto value = Unescape(raw_value, true);
    if (!key || !value) continue;
    if (fn(*key, *value)) return;
  }
}

}  // namespace

std::string Request::QueryValue(std::string_view name) const {
  std::string out;
  ForEachQueryPair(query, [&](const std::string& k, std::string& v) {
    if (k != name) return false;
    out = std::move(v);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(query, [&](const std::string& k, std::string&) { return found = (k == name); });
  return found;
}

Handler Chain(Handler h, const std::vector<Middleware>& middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void Router::Handle(std::string path, Handler h) {
  for (auto& [p, existing] : exact_) {
    if (p == path) {
      existing = std::move(h);
      return;
    }
  }
  exact_.emplace_back(std::move(path), std::move(h));
}

void Router::HandlePrefix(std::string prefix, Handler h) {
  for (auto& [p, existing] : prefix_) {
    if (p == prefix) {
      existing = std::move(h);
      return;
    }
  }
  prefix_.emplace_back(std::move(prefix), std::move(h));
  std::stable_sort(prefix_.begin(), prefix_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Router::SetNotFound(Handler h) { not_found_ = std::move(h); }

const Handler* Router::Match(std::string_view path) const {
  for (const auto& [p, h] : exact_) {
    if (p == path) return &h;
  }
  for (const auto& [p, h] : prefix_) {
    if (path.starts_with(p)) return &h;
  }
  return nullptr;
}

Handler Router::ToHandler() const {
  auto routes = std::make_shared<const Router>(*this);
  return [routes](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (const Handler* h = routes->Match(req.path)) {
      co_await (*h)(req, w);
    } else if (routes->not_found_) {
      co_await routes->not_found_(req, w);
    } else {
      co_await NotFound(req, w);
    }
  };
}

asio::awaitable<void> NotFound(Request&, ResponseWriter& w) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  co_await Reply(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
}

asio::awaitable<base::Status> Reply(ResponseWriter& w, int status, std::string_view content_type,
                                    std::string_view body) {
  w.Header().Set("Content-Type", content_type);
  w.WriteHeader(status);
  co_return co_await w.Write(body);
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace torvane::net
