#include "lib/base/goformat.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace torvane::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

constexpr RuneRange kPrintRanges[] = {
#include "lib/base/unicode_print.inc"
};

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

std::string CoerceUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.r == kRuneError && d.width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (d.r == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

bool IsPrint(char32_t r) {
  const auto* end = std::end(kPrintRanges);
  const auto* it = std::upper_bound(std::begin(kPrintRanges), end, r,
                                    [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendUTF8(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

// ---- durations ----

namespace {

// Writes v's low `prec` decimal digits as a fraction, leaving out trailing zeros and the point
// when all are zero; returns v without them. `w` is the write position, moving left.
std::uint64_t FmtFrac(char* buf, int& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The quoting of Go's time package in its error texts: bytes outside printable ASCII as \x..
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      AppendHex(out, b, 2);
    } else {
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = ~u + 1;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Whole part.
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t k = 0;
    for (; k < s.size() && s[k] != '.' && !is_digit(s[k]); ++k) {
    }
    if (k == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1'000;
    } else if (u == "ms") {
      unit = 1'000'000;
    } else if (u == "s") {
      unit = 1'000'000'000;
    } else if (u == "m") {
      unit = 60'000'000'000;
    } else if (u == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(~d + 1));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

// ---- floats ----

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the common prefix of s and the lower-case `word`, ignoring the case of s.
std::size_t CommonPrefixFold(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && LowerAscii(s[n]) == word[n]) ++n;
  return n;
}

}  // namespace

bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // NaN, Inf and Infinity, ignoring case; only the infinities take a sign.
  {
    std::string_view rest = s;
    double sign = 1;
    bool signed_ = false;
    if (rest[0] == '+' || rest[0] == '-') {
      sign = rest[0] == '-' ? -1 : 1;
      signed_ = true;
      rest.remove_prefix(1);
    }
    if (!rest.empty() && LowerAscii(rest[0]) == 'i') {
      const std::size_t n = CommonPrefixFold(rest, "infinity");
      if ((n == 3 && rest.size() == 3) || (n == 8 && rest.size() == 8)) {
        return sign * std::numeric_limits<double>::infinity();
      }
      return std::nullopt;
    }
    if (!signed_ && LowerAscii(rest[0]) == 'n') {
      if (rest.size() == 3 && CommonPrefixFold(rest, "nan") == 3) return std::numeric_limits<double>::quiet_NaN();
      return std::nullopt;
    }
  }
  // The literal's syntax, with the underscores dropped from the copy that is converted.
  std::string clean;
  clean.reserve(s.size());
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') clean.push_back('-');
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && LowerAscii(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) return std::nullopt;
      saw_dot = true;
      clean.push_back(c);
    } else if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw_digits = true;
      clean.push_back(c);
    } else {
      break;
    }
  }
  if (!saw_digits) return std::nullopt;
  if (i < s.size() && LowerAscii(s[i]) == (hex ? 'p' : 'e')) {
    clean.push_back(s[i]);
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    bool exp_digits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      exp_digits = true;
      clean.push_back(s[i]);
    }
    if (!exp_digits) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && !UnderscoresOK(s)) return std::nullopt;
  double v = 0;
  if (!hex) {
    auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (ec == std::errc() && p == clean.data() + clean.size()) return v;
  }
  // Hexadecimal literals, and decimal ones beyond from_chars' range: strtod tells overflow (HUGE_VAL)
  // from underflow (0 or a subnormal, which Go keeps). The daemon runs in the "C" locale.
  errno = 0;
  char* end = nullptr;
  v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, from the scientific form "d.ddde±xx".
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  std::string out;
  if (!text.empty() && text[0] == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp10);
  // Go keeps no trailing zeros in the shortest digits (0 is the single digit "0").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int nd = static_cast<int>(digits.size());
  const int dp = (digits == "0") ? 1 : exp10 + 1;  // position of the decimal point
  const int exp = dp - 1;
  if (digits == "0") {
    out += "0";
    return out;
  }
  // Go's shortest %g switches to an exponent below 1e-4 and from 1e+06 (eprec 6), whatever nd is.
  const bool use_e = exp < -4 || exp >= 6;
  if (use_e) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    int x = exp;
    out.push_back(x < 0 ? '-' : '+');
    if (x < 0) x = -x;
    if (x < 10) out.push_back('0');
    out += std::to_string(x);
    return out;
  }
  // %f with max(nd - dp, 0) decimals.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp), std::string::npos);
  }
  return out;
}

// ---- times ----

std::string FormatRFC3339(SysTime t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view rest = s;
  auto cannot = [&](std::string_view elem) {
    return Fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", TimeQuote(s), TimeQuote(kLayout),
                            TimeQuote(rest), TimeQuote(elem)));
  };
  auto out_of_range = [&](std::string_view what) {
    return Fail(fmt::format("parsing time {}: {} out of range", TimeQuote(s), what));
  };
  auto num = [&](std::size_t n, int& v) {
    if (rest.size() < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(4, y)) return cannot("2006");
  if (!lit('-')) return cannot("-");
  if (!num(2, mo)) return cannot("01");
  if (!lit('-')) return cannot("-");
  if (!num(2, d)) return cannot("02");
  if (!lit('T')) return cannot("T");
  if (!num(2, h)) return cannot("15");
  if (!lit(':')) return cannot(":");
  if (!num(2, mi)) return cannot("04");
  if (!lit(':')) return cannot(":");
  if (!num(2, se)) return cannot("05");
  std::int64_t nanos = 0;
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' && rest[1] <= '9') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (rest[0] - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_min = 0;
  if (lit('Z')) {
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    const int sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om)) return cannot("Z07:00");
    if (oh > 23 || om > 59) return out_of_range("time zone offset");
    offset_min = sign * (oh * 60 + om);
  } else {
    return cannot("Z07:00");
  }
  if (!rest.empty()) {
    return Fail(fmt::format("parsing time {}: extra text: {}", TimeQuote(s), TimeQuote(rest)));
  }
  if (mo < 1 || mo > 12) return out_of_range("month");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (d < 1 || !ymd.ok()) return out_of_range("day");
  if (h > 23) return out_of_range("hour");
  if (mi > 59) return out_of_range("minute");
  if (se > 59) return out_of_range("second");
  const auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_min};
  // SysTime counts nanoseconds in 64 bits (about the years 1678 to 2262), while the text admits the
  // years 0000 to 9999: times beyond that range saturate instead of overflowing.
  const auto secs = t.time_since_epoch();
  if (secs >= floor<seconds>(SysTime::max().time_since_epoch())) return SysTime::max();
  if (secs <= ceil<seconds>(SysTime::min().time_since_epoch())) return SysTime::min();
  return SysTime(duration_cast<SysTime::duration>(secs + nanoseconds{nanos}));
}

std::string ShortAge(std::chrono::seconds d) {
  std::int64_t s = d.count();
  if (s < 0) s = 0;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

std::string ShortAge(std::chrono::nanoseconds d) {
  return ShortAge(std::chrono::duration_cast<std::chrono::seconds>(d));
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, std::size_t width) {
  const std::size_t n = RuneCount(s);
  std::string out(n < width ? width - n : 0, ' ');
  out.append(s);
  return out;
}

std::string TruncateRunes(std::string_view s, std::size_t n) {
  if (RuneCount(s) <= n) return std::string(s);
  if (n == 0) return "";
  std::size_t pos = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) pos += DecodeRune(s.substr(pos)).width;
  return std::string(s.substr(0, pos)) + "\xE2\x80\xA6";
}

std::string TruncateBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace torvane::base
