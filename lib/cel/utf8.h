// Code point helpers: CEL strings index and measure in code points, not bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::cel::utf8 {

// Length in bytes of the sequence starting at s[i] (an invalid byte counts as one).
inline std::size_t SeqLen(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

inline std::uint32_t DecodeAt(std::string_view s, std::size_t i, std::size_t n) {
  auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c < 0x80 ? c : 0xFFFD;
  std::uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

inline bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

inline std::size_t Count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += SeqLen(s, i)) ++n;
  return n;
}

// Byte offset of code point `index` (index == Count gives s.size()); npos when beyond the end.
inline std::size_t Offset(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (i >= s.size()) return std::string_view::npos;
    i += SeqLen(s, i);
  }
  return i;
}

inline std::vector<std::uint32_t> Decode(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = SeqLen(s, i);
    out.push_back(DecodeAt(s, i, n));
    i += n;
  }
  return out;
}

inline void Append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = SeqLen(s, i);
    if (n == 1) return false;
    std::uint32_t cp = DecodeAt(s, i, n);
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// s with every maximal run of invalid sequences replaced by U+FFFD.
inline std::string Sanitize(std::string_view s) {
  std::string out;
  bool in_bad = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = SeqLen(s, i);
    std::string_view seq = s.substr(i, n);
    bool ok = (n == 1 && static_cast<unsigned char>(s[i]) < 0x80) || (n > 1 && Valid(seq));
    if (ok) {
      out.append(seq);
      in_bad = false;
    } else if (!in_bad) {
      out += "\xEF\xBF\xBD";
      in_bad = true;
    }
    i += n;
  }
  return out;
}

}  // namespace torvane::cel::utf8
