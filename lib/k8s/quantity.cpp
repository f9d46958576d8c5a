#include "lib/k8s/quantity.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace torvane::k8s {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr std::string_view kErrFormatWrong =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr std::string_view kErrNumeric = "unable to parse numeric part of quantity";
constexpr std::string_view kErrSuffix = "unable to parse quantity's suffix";

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

base::Error QuantityError(std::string_view text, std::string_view why) {
  return base::Error(fmt::format("cannot parse quantity {:?}: {}", text, why));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The pieces of a quantity's text, split as the API machinery splits them.
struct Pieces {
  bool positive = true;
  std::string_view value;  // sign, digits and fraction as written
  std::string_view num;    // integer digits without leading zeros ("0" when none)
  std::string_view denom;  // fraction digits
  std::string_view suffix;
};

bool SplitQuantity(std::string_view str, Pieces& p) {
  std::size_t pos = 0;
  const std::size_t end = str.size();
  if (pos < end) {
    if (str[0] == '-') {
      p.positive = false;
      ++pos;
    } else if (str[0] == '+') {
      ++pos;
    }
  }
  // Leading zeros.
  for (std::size_t i = pos;; ++i) {
    if (i >= end) {
      p.num = "0";
      p.value = p.num;
      return true;
    }
    if (str[i] != '0') break;
    ++pos;
  }
  // Integer digits.
  for (std::size_t i = pos;; ++i) {
    if (i >= end) {
      p.num = str.substr(pos, end - pos);
      p.value = str.substr(0, end);
      return true;
    }
    if (!IsDigit(str[i])) {
      p.num = str.substr(pos, i - pos);
      pos = i;
      break;
    }
  }
  if (p.num.empty()) p.num = "0";
  // Fraction digits.
  if (pos < end && str[pos] == '.') {
    ++pos;
    for (std::size_t i = pos;; ++i) {
      if (i >= end) {
        p.denom = str.substr(pos, end - pos);
        p.value = str.substr(0, end);
        return true;
      }
      if (!IsDigit(str[i])) {
        p.denom = str.substr(pos, i - pos);
        pos = i;
        break;
      }
    }
  }
  p.value = str.substr(0, pos);
  // Suffix letters, then an optional signed exponent.
  const std::size_t suffix_start = pos;
  for (std::size_t i = pos;; ++i) {
    if (i >= end) {
      p.suffix = str.substr(suffix_start);
      return true;
    }
    if (std::string_view("eEinumkKMGTP").find(str[i]) == std::string_view::npos) {
      pos = i;
      break;
    }
  }
  if (pos < end && (str[pos] == '-' || str[pos] == '+')) ++pos;
  for (std::size_t i = pos;; ++i) {
    if (i >= end) {
      p.suffix = str.substr(suffix_start);
      return true;
    }
    if (!IsDigit(str[i])) return false;
  }
}

// The base (10 or 2), exponent and format a suffix stands for.
bool InterpretSuffix(std::string_view s, int& base, std::int32_t& exponent,
                     Quantity::Format& format) {
  struct Entry {
    std::string_view suffix;
    int base;
    std::int32_t exponent;
  };
  static constexpr Entry kDecimal[] = {{"n", 10, -9}, {"u", 10, -6}, {"m", 10, -3}, {"", 10, 0},
                                       {"k", 10, 3},  {"M", 10, 6},  {"G", 10, 9},  {"T", 10, 12},
                                       {"P", 10, 15}, {"E", 10, 18}};
  static constexpr Entry kBinary[] = {{"Ki", 2, 10}, {"Mi", 2, 20}, {"Gi", 2, 30},
                                      {"Ti", 2, 40}, {"Pi", 2, 50}, {"Ei", 2, 60}};
  for (const Entry& e : kDecimal) {
    if (e.suffix == s) {
      base = e.base;
      exponent = e.exponent;
      format = Quantity::Format::kDecimalSI;
      return true;
    }
  }
  for (const Entry& e : kBinary) {
    if (e.suffix == s) {
      base = e.base;
      exponent = e.exponent;
      format = Quantity::Format::kBinarySI;
      return true;
    }
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    std::string_view digits = s.substr(1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // Go's ParseInt takes "+3"
    std::int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) return false;
    base = 10;
    exponent = static_cast<std::int32_t>(parsed);
    format = Quantity::Format::kDecimalExponent;
    return true;
  }
  return false;
}

// Multiplies a decimal digit string by 2 in place.
void DoubleDigits(std::string& d) {
  int carry = 0;
  for (std::size_t i = d.size(); i-- > 0;) {
    const int v = (d[i] - '0') * 2 + carry;
    d[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  if (carry != 0) d.insert(d.begin(), static_cast<char>('0' + carry));
}

bool MulOverflow(i128 a, i128 b, i128& out) { return __builtin_mul_overflow(a, b, &out); }

i128 Pow10(int n) {
  i128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

std::string ToDecimal(i128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  u128 u = neg ? -static_cast<u128>(v) : static_cast<u128>(v);
  std::string s;
  while (u > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) s.push_back('-');
  return std::string(s.rbegin(), s.rend());
}

std::string_view DecimalSuffix(std::int32_t exponent) {
  switch (exponent) {
    case -9:
      return "n";
    case -6:
      return "u";
    case -3:
      return "m";
    case 3:
      return "k";
    case 6:
      return "M";
    case 9:
      return "G";
    case 12:
      return "T";
    case 15:
      return "P";
    case 18:
      return "E";
    default:
      return "";  // the API machinery also writes no suffix for exponents it has no name for
  }
}

}  // namespace

base::Result<Quantity> Quantity::Parse(std::string_view str) {
  if (str.empty()) return base::Fail(QuantityError(str, kErrFormatWrong));
  Quantity q;
  if (str == "0") {
    q.text_ = "0";
    return q;
  }
  Pieces p;
  if (!SplitQuantity(str, p)) return base::Fail(QuantityError(str, kErrFormatWrong));
  int base = 10;
  std::int32_t exponent = 0;
  Format format = Format::kDecimalSI;
  if (!InterpretSuffix(p.suffix, base, exponent, format)) {
    return base::Fail(QuantityError(str, kErrSuffix));
  }

  // The fast path: the value fits an int64 at a scale of at least nano.
  std::int32_t precision = 0;
  std::int32_t scale = 0;
  std::int64_t mantissa = 1;
  const auto digits = static_cast<std::int32_t>(p.num.size() + p.denom.size());
  if (format == Format::kBinarySI) {
    if (exponent >= 0 && p.denom.empty()) {
      mantissa = std::int64_t{1} << exponent;
      precision = 15 - static_cast<std::int32_t>(p.num.size()) -
                  static_cast<std::int32_t>(static_cast<float>(exponent) * 3 / 10) - 1;
    } else {
      precision = -1;
    }
  } else {
    scale = exponent;
    precision = 18 - digits;
  }
  if (precision >= 0) {
    scale -= static_cast<std::int32_t>(p.denom.size());
    if (scale >= -9) {
      std::string shifted = std::string(p.num) + std::string(p.denom);
      std::int64_t value = 0;
      auto [ptr, ec] = std::from_chars(shifted.data(), shifted.data() + shifted.size(), value);
      if (ec != std::errc() || ptr != shifted.data() + shifted.size()) {
        return base::Fail(QuantityError(str, kErrNumeric));
      }
      std::int64_t result = 0;
      if (!__builtin_mul_overflow(value, mantissa, &result)) {
        if (!p.positive) result = -result;
        q.unscaled_ = result;
        q.scale_ = scale;
        q.format_ = format;
        // A text already in canonical form is kept as written.
        if (format == Format::kBinarySI) {
          if (exponent % 10 == 0 && (value & 0x07) != 0) q.text_ = std::string(str);
        } else if (scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0') {
          q.text_ = std::string(str);
        }
        return q;
      }
    }
  }

  // The exact path: round up to nano units, cap at 2^63-1.
  std::string_view v = p.value;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  const std::size_t dot = v.find('.');
  std::string int_digits(v.substr(0, dot));
  std::string frac_digits(dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1));
  if (int_digits.empty() && frac_digits.empty()) return base::Fail(QuantityError(str, kErrNumeric));
  std::string d = int_digits + frac_digits;
  std::int64_t k = 9 - static_cast<std::int64_t>(frac_digits.size());  // d × 10^k is the nano count
  if (base == 10) {
    k += exponent;
  } else {
    for (std::int32_t i = 0; i < exponent; ++i) DoubleDigits(d);
  }
  const std::size_t first = d.find_first_not_of('0');
  d = first == std::string::npos ? std::string() : d.substr(first);

  const i128 max_nano = static_cast<i128>(kMaxInt64) * 1000000000;
  i128 nano = 0;
  bool capped = false;
  if (!d.empty()) {
    std::string head = d;
    bool round_up = false;
    if (k < 0) {
      const std::size_t drop = static_cast<std::size_t>(-k);
      if (drop >= head.size()) {
        round_up = true;  // all digits are below a nano unit
        head.clear();
      } else {
        round_up = head.find_first_not_of('0', head.size() - drop) != std::string::npos;
        head.resize(head.size() - drop);
      }
    } else if (head.size() + static_cast<std::size_t>(k) > 30) {
      capped = true;
    } else {
      head.append(static_cast<std::size_t>(k), '0');
    }
    if (!capped) {
      if (head.size() > 30) {
        capped = true;
      } else {
        for (char c : head) nano = nano * 10 + (c - '0');
        if (round_up) nano += 1;
        if (nano > max_nano) capped = true;
      }
    }
    if (capped) nano = max_nano;
  }
  if (format == Format::kBinarySI && nano > 0 && nano < 1000000000) format = Format::kDecimalSI;
  q.unscaled_ = p.positive ? nano : -nano;
  q.scale_ = nano == 0 ? 0 : -9;
  q.format_ = format;
  return q;
}

base::Result<Quantity> Quantity::FromValue(k8s::Value v) {
  if (auto s = v.GetString()) return Parse(*s);
  if (v.IsNumber()) return Parse(v.NumberText());
  return base::Fail(base::Error(fmt::format("cannot parse quantity from {}", v.ToJson())));
}

int Quantity::Cmp(const Quantity& other) const {
  const int sa = Sign(), sb = other.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign: bring both to the smaller scale; an overflow means that side is larger in size.
  i128 a = unscaled_, b = other.unscaled_;
  int magnitude = 0;  // -1: |a| < |b|, 1: |a| > |b|
  if (scale_ > other.scale_) {
    const int diff = scale_ - other.scale_;
    if (diff > 38 || MulOverflow(a, Pow10(diff), a)) magnitude = 1;
  } else if (other.scale_ > scale_) {
    const int diff = other.scale_ - scale_;
    if (diff > 38 || MulOverflow(b, Pow10(diff), b)) magnitude = -1;
  }
  if (magnitude == 0) {
    if (a == b) return 0;
    const bool a_bigger = sa > 0 ? a > b : a < b;
    magnitude = a_bigger ? 1 : -1;
  }
  return sa > 0 ? magnitude : -magnitude;
}

std::int64_t Quantity::ScaledValue(int target) const {
  if (unscaled_ == 0) return 0;
  i128 v = unscaled_;
  if (scale_ >= target) {
    const int diff = scale_ - target;
    if (diff > 38 || MulOverflow(v, Pow10(diff), v)) return unscaled_ > 0 ? kMaxInt64 : kMinInt64;
  } else {
    const int diff = target - scale_;
    if (diff > 38) {
      v = unscaled_ > 0 ? 1 : -1;  // a non-zero value rounds up to one unit
    } else {
      const i128 div = Pow10(diff);
      const i128 q = v / div;
      const bool exact = q * div == v;
      v = exact ? q : (v > 0 ? q + 1 : q - 1);
    }
  }
  if (v > kMaxInt64) return kMaxInt64;
  if (v < kMinInt64) return kMinInt64;
  return static_cast<std::int64_t>(v);
}

double Quantity::AsApproximateFloat64() const {
  double v = static_cast<double>(unscaled_);
  std::int32_t s = scale_;
  for (; s > 0; --s) v *= 10;
  for (; s < 0; ++s) v /= 10;
  return v;
}

std::string Quantity::String() const {
  if (!text_.empty()) return text_;
  if (unscaled_ == 0) return "0";
  Format format = format_;
  if (format == Format::kBinarySI) {
    const bool small = Cmp(*Parse("1024")) < 0 && Cmp(*Parse("-1024")) > 0;
    // Only whole numbers print with binary suffixes.
    bool whole = scale_ >= 0;
    if (!whole) {
      const i128 div = Pow10(-scale_);
      whole = unscaled_ % div == 0;
    }
    if (small || !whole) format = Format::kDecimalSI;
  }
  if (format == Format::kBinarySI) {
    i128 v = unscaled_;
    if (scale_ >= 0) {
      for (int i = 0; i < scale_; ++i) v *= 10;  // whole values below 2^63 fit
    } else {
      v /= Pow10(-scale_);
    }
    int times = 0;
    while ((v >= 1024 || v <= -1024) && v % 1024 == 0) {
      v /= 1024;
      ++times;
    }
    static constexpr std::string_view kBin[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    return ToDecimal(v) + std::string(times < 7 ? kBin[times] : "");
  }
  // Decimal: move factors of ten into the exponent, then make the exponent a multiple of three.
  i128 amount = unscaled_;
  std::int32_t exponent = scale_;
  while ((amount >= 10 || amount <= -10) && amount % 10 == 0) {
    amount /= 10;
    ++exponent;
  }
  while (exponent % 3 != 0) {
    amount *= 10;  // at most 100 times a value below 2^127 / 100: fits
    --exponent;
  }
  std::string number = ToDecimal(amount);
  if (format == Format::kDecimalExponent) {
    return exponent == 0 ? number : number + "e" + std::to_string(exponent);
  }
  return number + std::string(DecimalSuffix(exponent));
}

}  // namespace torvane::k8s
