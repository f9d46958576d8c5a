#include "src/engine/userfiles.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "lib/base/files.h"

namespace torvane::engine {
namespace fs = std::filesystem;

namespace {

// The multi-byte UTF-8 forms of the Unicode white space outside ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  auto ascii = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    if (ascii(s.front())) {
      s.remove_prefix(1);
      cut = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        cut = true;
        break;
      }
    }
  }
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    if (ascii(s.back())) {
      s.remove_suffix(1);
      cut = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        cut = true;
        break;
      }
    }
  }
  return s;
}

std::string CollapseSpace(std::string_view s) {
  // The width of the white space character that starts `rest`; 0 when it starts with another one.
  auto space_at = [](std::string_view rest) -> std::size_t {
    const char c = rest.front();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    for (auto w : kWideSpaces) {
      if (rest.starts_with(w)) return w.size();
    }
    return 0;
  };
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  while (!s.empty()) {
    if (std::size_t n = space_at(s); n > 0) {
      gap = true;
      s.remove_prefix(n);
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(s.front());
    s.remove_prefix(1);
  }
  return out;
}

base::Result<std::vector<std::string>> ListYAMLFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec.value() == ENOTDIR)
      return base::Fail(fmt::format("readdirent {}: not a directory", dir));
    return base::Fail(fmt::format("open {}: {}", dir, base::ErrnoText(ec.value())));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(fmt::format("readdirent {}: {}", dir, base::ErrnoText(ec.value())));
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string_view ext = std::string_view(name).substr(dot);
    if (ext != ".yaml" && ext != ".yml") continue;
    names.push_back(std::move(name));
  }
  if (ec) return base::Fail(fmt::format("readdirent {}: {}", dir, base::ErrnoText(ec.value())));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace torvane::engine
