// Static files from a bundle compiled into the binary (the web UI): a map from path to bytes and
// content type, served by a handler.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/net/http.h"

namespace torvane::net {

struct StaticFile {
  std::string_view data;          // bytes; must outlive the bundle (normally static storage)
  std::string_view content_type;  // "" picks one from the name's extension
};

// Files by path relative to the bundle root, without a leading "/" ("index.html",
// "assets/app.js"). A directory is the set of names below its "dir/" prefix.
using Bundle = std::map<std::string, StaticFile, std::less<>>;

// A content type for a file name's extension ("text/html; charset=utf-8" for ".html",
// "application/javascript" for ".js", ...); "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view name);

struct StaticOptions {
  // Serve the root "index.html" for paths the bundle lacks (single-page applications), instead of
  // answering 404.
  bool fallback_to_index = false;
};

// A handler serving `bundle` at the root of the URL space: GET and HEAD only (405 otherwise, with an
// Allow header). The path loses its leading "/"; an empty path or one ending in "/" serves that
// directory's "index.html"; a name that is a directory (has entries under "name/") serves its
// "index.html" too. Answers carry Content-Type, Content-Length and X-Content-Type-Options "nosniff".
Handler StaticHandler(std::shared_ptr<const Bundle> bundle, StaticOptions options = {});

}  // namespace torvane::net
