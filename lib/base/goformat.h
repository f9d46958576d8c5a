// Text in the forms Go prints, which the daemon's messages and outputs are defined by.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace torvane::base {

// Go's strconv.Quote (what %q prints for a string): double-quoted, with Go's escapes; invalid UTF-8
// bytes become \x.. escapes, non-printable runes \u.... or \U........
std::string Quote(std::string_view s);

// Go's time.Duration.String(): "1m10s", "24h0m0s", "300ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: "1h30m", "-1.5s", "300ms", "2us"/"2µs", "0". Errors quote the input:
// time: invalid duration "abc".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go's strconv.FormatFloat(v, 'g', -1, 64): the shortest text that reads back as v ("2.5", "1e+21").
std::string FormatFloatG(double v);

// Go's rule for underscores in number literals (with an optional sign): each sits between two
// digits, or between a base prefix (0b, 0o, 0x) and a digit.
bool UnderscoresOK(std::string_view s);

// Go's strconv.ParseFloat(s, 64): decimal and hexadecimal (with a "p" exponent) floating-point
// literals with an optional sign and Go's digit-separating underscores, and, ignoring case, "NaN",
// "Inf", "Infinity" (the last two with an optional sign). nullopt for anything else and for values
// beyond the double range (a value too small to represent reads as 0 or a subnormal, as in Go).
std::optional<double> ParseFloat(std::string_view s);

// RFC 3339 text of a time in UTC with whole seconds ("2026-12-14T15:04:05Z").
std::string FormatRFC3339(SysTime t);
// Parses RFC 3339 (with optional fractional seconds and any offset).
Result<SysTime> ParseRFC3339(std::string_view s);

// The short age of a duration: a whole number and one of s, m, h, d ("45s", "3m", "5h", "12d").
// Every step truncates (59.9 s gives "59s", 47 h 59 min gives "1d"); a negative age counts as 0.
std::string ShortAge(std::chrono::seconds d);
std::string ShortAge(std::chrono::nanoseconds d);

// Cuts s to at most n code points; when cut, the last kept code point is replaced by "…" so that the
// result is n code points long.
std::string TruncateRunes(std::string_view s, std::size_t n);

// s itself when it has at most n bytes; otherwise its first n bytes, cut back to the start of a
// code point so that valid text stays valid, followed by "…" (so the result may exceed n bytes).
std::string TruncateBytes(std::string_view s, std::size_t n);

// The number of code points in s (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);

// Pads s with blanks on the right (PadRight, Go's "%-*s") or left (PadLeft, "%*s") to `width` code
// points; a longer s is returned whole.
std::string PadRight(std::string_view s, std::size_t width);
std::string PadLeft(std::string_view s, std::size_t width);

// U+FFFD, what DecodeRune yields for a byte that starts no valid UTF-8 sequence.
inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t r;
  std::size_t width;  // bytes used: 1 for an invalid byte, 0 only for empty input
};

// Go's utf8.DecodeRuneInString: the first code point of s; an invalid or cut sequence, an overlong
// form or a surrogate gives {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);

// Go's utf8.ValidString: s is well-formed UTF-8 (no overlong forms, surrogates or cut sequences).
bool ValidUTF8(std::string_view s);

// `s` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD, as Go's JSON encoder
// writes strings (valid text comes back unchanged).
std::string CoerceUTF8(std::string_view s);

// Go's unicode.IsPrint / strconv.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

}  // namespace torvane::base
