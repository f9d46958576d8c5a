#include "lib/net/static_files.h"

#include <array>
#include <utility>

namespace torvane::net {

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"},
  }};
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (EqualFold(e, ext)) return type;
  }
  return "application/octet-stream";
}

namespace {

// The bundle entry a request path names, or nullptr.
const Bundle::value_type* Lookup(const Bundle& bundle, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string name(path);
  if (name.empty() || name.ends_with('/')) name += "index.html";
  if (auto it = bundle.find(name); it != bundle.end()) return &*it;
  // A directory named without its trailing slash.
  if (auto it = bundle.find(name + "/index.html"); it != bundle.end()) return &*it;
  return nullptr;
}

}  // namespace

Handler StaticHandler(std::shared_ptr<const Bundle> bundle, StaticOptions options) {
  return [bundle = std::move(bundle), options](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.method != "GET" && req.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      co_await Reply(w, 405, "text/plain; charset=utf-8", "405 method not allowed\n");
      co_return;
    }
    const Bundle::value_type* entry = Lookup(*bundle, req.path);
    if (entry == nullptr && options.fallback_to_index) entry = Lookup(*bundle, "/");
    if (entry == nullptr) {
      co_await NotFound(req, w);
      co_return;
    }
    const StaticFile& file = entry->second;
    std::string_view type = file.content_type.empty() ? ContentTypeFor(entry->first) : file.content_type;
    w.Header().Set("Content-Type", type);
    w.Header().Set("Content-Length", std::to_string(file.data.size()));
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    co_await w.Write(file.data);
  };
}

}  // namespace torvane::net
