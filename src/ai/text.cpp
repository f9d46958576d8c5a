#include "src/ai/text.h"

#include <fmt/format.h>

namespace torvane::ai {

std::string cutBytes(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string truncate(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out = cutBytes(s, limit);
  out += kTruncatedMark;
  return out;
}

std::string redactSecrets(std::string_view s, const std::vector<std::string>& secrets) {
  std::string out(s);
  for (const std::string& secret : secrets) {
    if (secret.size() <= 3) continue;
    std::string next;
    std::size_t at = 0;
    while (true) {
      std::size_t hit = out.find(secret, at);
      if (hit == std::string::npos) break;
      next.append(out, at, hit - at);
      next += kRedacted;
      at = hit + secret.size();
    }
    if (at == 0) continue;
    next.append(out, at, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string ClockUTC(std::int64_t t) {
  std::int64_t s = ((t % 86400) + 86400) % 86400;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace torvane::ai
