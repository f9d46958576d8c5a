#include "lib/base/base64.h"

#include <array>
#include <cstdint>

namespace torvane::base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quad = 0;  // bits of the group being read
  int have = 0;            // characters of the group read so far
  int pad = 0;             // "=" seen in the group
  bool done = false;       // a padded group ended the text
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (done) return std::nullopt;
    if (c == '=') {
      if (have < 2) return std::nullopt;
      ++pad;
    } else {
      if (pad > 0) return std::nullopt;
      const int v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      quad = (quad << 6) | static_cast<std::uint32_t>(v);
    }
    if (++have < 4) continue;
    quad <<= 6 * pad;
    out += static_cast<char>((quad >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((quad >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(quad & 0xff);
    done = pad > 0;
    quad = 0;
    have = 0;
  }
  if (have != 0) return std::nullopt;
  return out;
}

std::optional<std::string> Base64DecodeUnpadded(std::string_view chars) {
  bool ok = true;
  std::string out;
  out.resize_and_overwrite(chars.size() / 4 * 3 + 2, [&](char* o, std::size_t) {
    std::size_t n = 0;
    std::uint32_t quad = 0;  // bits of the group being read
    std::size_t have = 0;    // characters of the group read so far
    for (char c : chars) {
      const int v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) {
        ok = false;
        return std::size_t{0};
      }
      quad = quad << 6 | static_cast<std::uint32_t>(v);
      if (++have < 4) continue;
      o[n++] = static_cast<char>(quad >> 16 & 0xff);
      o[n++] = static_cast<char>(quad >> 8 & 0xff);
      o[n++] = static_cast<char>(quad & 0xff);
      quad = 0;
      have = 0;
    }
    if (have >= 2) o[n++] = static_cast<char>(quad >> (have == 2 ? 4 : 10) & 0xff);
    if (have == 3) o[n++] = static_cast<char>(quad >> 2 & 0xff);
    return n;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace torvane::base
