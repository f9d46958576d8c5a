// The chunk format of Series (see series.h). Bits are packed least significant first into 64-bit
// words. A number "with its width" is that width in 6 bits (63 meaning 64), then the number.
// The first sample of a chunk writes its zigzagged time with its width, its flags whole, and each
// value as "0" + zigzag(k) with its width when it is an integer k over the column's divisor for an
// interval of 1 s, else "1" + its 64 bits. Every later sample:
//   time:  "0" when the delta-of-delta is 0, else i + 1 ones, a zero (none after the last class) and
//          the zigzagged delta-of-delta: in 2 bits, less one, for 1 to 4 (a jitter of a second or
//          two), else in 7, 14, 32 or 64 bits
//   flags: "0" unchanged | "1" + the flag bits
//   each value, one of five events:
//     S  the same bits as the previous sample's
//     I  an integer k with value = k / divisor, written as zigzag(k - prediction), the prediction
//        being the previous value times the divisor, rounded; in the column's previous width, or
//        with a new width in 6 bits ahead of it
//        (in a share column, the throttled share: k = num for value = num / den * 100, followed
//        after the width by den: "0" the column's previous den | "1" + den with its width)
//     X  the XOR with the previous bits: the meaningful bits in the column's previous window, or
//        with a new window ahead of them (leading zeros in 6 bits, length - 1 in 6 bits)
//   coded by the kind of the column's previous event (S at the start of a chunk), so that a column
//   that keeps its kind pays one bit for it:
//     after S:  S "0" | I "10" | X "11"; each of I and X then "0" previous width or window, "1" new
//     after I:  I, previous width "0" | S "10" | I, new width "110" | X "111" + "0" or "1" as above
//     after X:  X, previous window "0" | S "10" | X, new window "110" | I "111" + "0" or "1"
#include "src/kube/metrics/series.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "src/kube/metrics/metrics.h"

namespace torvane::metrics {

namespace {

// How the columns of a sample type are read and written.
template <typename P>
struct Codec;

template <>
struct Codec<Point> {
  static constexpr int kCols = 4;
  static constexpr unsigned kFlagBits = 4;
  static double Get(const Point& p, int c) { return c == 0 ? p.CPU : c == 1 ? p.Mem : c == 2 ? p.RSS : p.Thr; }
  static void Set(Point& p, int c, double v) { (c == 0 ? p.CPU : c == 1 ? p.Mem : c == 2 ? p.RSS : p.Thr) = v; }
  // CPU is nanocores / 1e6; memory is whole bytes; a throttled share is often a whole percent.
  static double Divisor(int c, std::int64_t) { return c == 0 ? 1e6 : 1; }
  // The throttled share is throttled periods / periods * 100, both counts over the same interval.
  static bool Share(int c) { return c == 3; }
  static unsigned Flags(const Point& p) {
    return (p.ThrOK ? 1u : 0u) | (p.CPUOK ? 2u : 0u) | (p.MemOK ? 4u : 0u) | (p.RSSOK ? 8u : 0u);
  }
  static void SetFlags(Point& p, unsigned f) {
    p.ThrOK = (f & 1u) != 0;
    p.CPUOK = (f & 2u) != 0;
    p.MemOK = (f & 4u) != 0;
    p.RSSOK = (f & 8u) != 0;
  }
};

template <>
struct Codec<NetPoint> {
  static constexpr int kCols = 2;
  static constexpr unsigned kFlagBits = 0;
  static double Get(const NetPoint& p, int c) { return c == 0 ? p.Rx : p.Tx; }
  static void Set(NetPoint& p, int c, double v) { (c == 0 ? p.Rx : p.Tx) = v; }
  // A rate is a byte count over the seconds since the previous reading, mostly since this series'
  // previous sample.
  static double Divisor(int, std::int64_t dt) { return dt >= 1 && dt <= (1 << 20) ? static_cast<double>(dt) : 0; }
  static bool Share(int) { return false; }
  static unsigned Flags(const NetPoint&) { return 0; }
  static void SetFlags(NetPoint&, unsigned) {}
};

// The widths of a zigzagged delta-of-delta of time, by class: class i is written as i + 1 ones and a
// zero (none after the last class), then the value.
constexpr unsigned kTimeWidths[] = {2, 7, 14, 32, 64};
// An integer delta's width as written: 0 to 62 bits, or all 64 for the code 63.
unsigned IntWidth(unsigned code) { return code >= 63 ? 64 : code; }
constexpr double kIntLimit = 4611686018427387904.0;  // 2^62: scaled values beyond are not tried

std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }
double FromBits(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint64_t ZigZag(std::uint64_t v) {
  return (v << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(v) >> 63);
}
std::uint64_t UnZigZag(std::uint64_t u) { return (u >> 1) ^ (0 - (u & 1)); }
std::uint64_t Mask(unsigned w) { return w >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1; }

// The integer the value times the divisor rounds to, as the prediction of the next k; 0 when that
// is no finite number within 2^62.
std::uint64_t Predict(double prev, double div) {
  const double s = prev * div;
  if (!(std::fabs(s) < kIntLimit)) return 0;
  return static_cast<std::uint64_t>(std::llround(s));
}

// The largest count a share is looked for over.
constexpr std::uint64_t kMaxShareDen = std::uint64_t{1} << 20;

// A share in percent as num / den * 100 (den at most kMaxShareDen) that gives back v's bits: over
// `hint` first (the column's previous den), else the convergents of v / 100, smallest first.
bool FindShare(double v, std::uint64_t hint, std::uint64_t& num, std::uint64_t& den) {
  if (!(v >= 0 && v <= 100)) return false;
  const auto fits = [&](std::uint64_t n, std::uint64_t d) {
    if (Bits(static_cast<double>(n) / static_cast<double>(d) * 100) != Bits(v)) return false;
    num = n;
    den = d;
    return true;
  };
  if (hint > 0 && fits(static_cast<std::uint64_t>(std::llround(v / 100 * static_cast<double>(hint))), hint)) return true;
  double r = v / 100;
  std::uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  for (int i = 0; i < 64; ++i) {
    const double a = std::floor(r);
    if (!(a <= static_cast<double>(kMaxShareDen))) return false;
    const auto ai = static_cast<std::uint64_t>(a);
    const std::uint64_t h2 = ai * h1 + h0, k2 = ai * k1 + k0;
    if (k2 > kMaxShareDen) return false;
    if (fits(h2, k2)) return true;
    const double f = r - a;
    if (!(f > 0)) return false;
    r = 1 / f;
    h0 = h1, h1 = h2, k0 = k1, k1 = k2;
  }
  return false;
}

class Reader {
 public:
  explicit Reader(const std::uint64_t* w) : w_(w) {}
  std::uint64_t Get(unsigned n) {
    // Nothing to read: a field of width 0 may end a chunk whose words end right there.
    if (n == 0) return 0;
    const std::size_t idx = pos_ >> 6;
    const unsigned off = pos_ & 63;
    std::uint64_t r = w_[idx] >> off;
    if (off + n > 64) r |= w_[idx + 1] << (64 - off);
    pos_ += n;
    return r & Mask(n);
  }
  bool Bit() { return Get(1) != 0; }

 private:
  const std::uint64_t* w_;
  std::size_t pos_ = 0;
};

}  // namespace

template <typename P>
Series<P>& Series<P>::operator=(Series&& o) noexcept {
  if (this == &o) return *this;
  for (std::size_t i = 0; i < kMaxSealed; ++i) {
    sealed_[i] = std::move(o.sealed_[i]);
    sealed_words_[i] = std::exchange(o.sealed_words_[i], 0);
  }
  sealed_n_ = std::exchange(o.sealed_n_, 0);
  open_ = std::exchange(o.open_, Chunk{});
  last_ = std::exchange(o.last_, P{});
  last_delta_ = std::exchange(o.last_delta_, 0);
  total_ = std::exchange(o.total_, 0);
  skip_ = std::exchange(o.skip_, 0);
  for (int i = 0; i < kMaxCols; ++i) windows_[i] = std::exchange(o.windows_[i], Window{});
  hint_words_ = std::exchange(o.hint_words_, 0);
  return *this;
}

template <typename P>
std::size_t Series<P>::HeapBytes() const {
  std::size_t n = std::size_t{open_.cap_words} * sizeof(std::uint64_t);
  for (std::size_t i = 0; i < sealed_n_; ++i) n += std::size_t{sealed_words_[i]} * sizeof(std::uint64_t);
  return n;
}

template <typename P>
std::size_t Series<P>::EncodedBits() const {
  std::size_t n = open_.bits;
  for (std::size_t i = 0; i < sealed_n_; ++i) n += std::size_t{sealed_words_[i]} * 64;
  return n;
}

template <typename P>
void Series<P>::Resize(Chunk& c, std::uint32_t words) {
  void* grown = std::realloc(c.words.get(), std::size_t{words} * sizeof(std::uint64_t));
  if (grown == nullptr) throw std::bad_alloc();
  (void)c.words.release();
  c.words.reset(static_cast<std::uint64_t*>(grown));
  // Bits are or-ed in: new words start at zero.
  if (words > c.cap_words) std::memset(c.words.get() + c.cap_words, 0, (words - c.cap_words) * sizeof(std::uint64_t));
  c.cap_words = words;
}

template <typename P>
void Series<P>::Push(const P& p) {
  using C = Codec<P>;
  // Room for the largest sample: time 69 bits, flags 1 + kFlagBits, 80 bits per value.
  constexpr std::uint32_t kWorst = 69 + 1 + C::kFlagBits + 80 * C::kCols;
  if (open_.n == kChunk) {
    // The chunk is sealed: it moves to a block of its exact size (blocks of sizes like the chunks
    // dropped from the front of series are reused better than tails left by shrinking in place),
    // and the next chunk starts at about its size.
    const std::uint32_t used = (open_.bits + 63) / 64;
    if (used < open_.cap_words) {
      auto* exact = static_cast<std::uint64_t*>(std::malloc(std::size_t{used} * sizeof(std::uint64_t)));
      if (exact == nullptr) throw std::bad_alloc();
      std::memcpy(exact, open_.words.get(), std::size_t{used} * sizeof(std::uint64_t));
      open_.words.reset(exact);
    }
    sealed_[sealed_n_] = std::move(open_.words);
    sealed_words_[sealed_n_] = static_cast<std::uint16_t>(used);
    ++sealed_n_;
    hint_words_ = used;
    open_ = Chunk{};
  }
  Chunk& c = open_;
  // An empty chunk (also one left by a failed allocation) starts with a whole sample.
  const bool first = c.n == 0;
  // A new chunk starts at about the size of the last sealed one, so that it is rarely grown: blocks
  // left by growing in steps are of sizes few others fit and stay resident as free memory (with
  // half the size to start, the full store held about a fifth more RSS than heap in use).
  if (c.bits + kWorst > c.cap_words * 64u) {
    std::uint32_t cap = c.cap_words > 0 ? c.cap_words + c.cap_words / 2
                        : hint_words_ > 0 ? hint_words_ + hint_words_ / 8 + (kWorst + 63) / 64
                                          : 8;
    while (c.bits + kWorst > cap * 64u) cap += cap / 2;
    Resize(c, cap);
  }
  auto put = [&](std::uint64_t v, unsigned n) {
    v &= Mask(n);
    const std::size_t idx = c.bits >> 6;
    const unsigned off = c.bits & 63;
    c.words[idx] |= v << off;
    if (off + n > 64) c.words[idx + 1] |= v >> (64 - off);
    c.bits += n;
  };
  // An unsigned number with its width ahead of it.
  auto put_sized = [&](std::uint64_t u) {
    const unsigned code = std::min(static_cast<unsigned>(std::bit_width(u)), 63u);
    put(code, 6);
    put(u, IntWidth(code));
  };

  const auto t = static_cast<std::uint64_t>(p.T);
  if (first) {
    put_sized(ZigZag(t));
    if constexpr (C::kFlagBits > 0) put(C::Flags(p), C::kFlagBits);
    for (int col = 0; col < C::kCols; ++col) {
      const double x = C::Get(p, col), div = C::Divisor(col, 1);
      if (std::fabs(x * div) < kIntLimit) {
        const std::int64_t k = std::llround(x * div);
        if (Bits(static_cast<double>(k) / div) == Bits(x)) {
          put(0, 1);
          put_sized(ZigZag(static_cast<std::uint64_t>(k)));
          continue;
        }
      }
      put(1, 1);
      put(Bits(x), 64);
    }
    last_delta_ = 0;
    for (Window& w : windows_) w = Window{};
  } else {
    const std::uint64_t delta = t - static_cast<std::uint64_t>(last_.T);
    const std::uint64_t dod = ZigZag(delta - static_cast<std::uint64_t>(last_delta_));
    last_delta_ = static_cast<std::int64_t>(delta);
    if (dod == 0) {
      put(0, 1);
    } else {
      // Class 0 holds dod - 1 (1 to 4: a jitter of a second or two); the others dod itself.
      unsigned cls = 0;
      while (cls + 1 < std::size(kTimeWidths) && ((dod - (cls == 0 ? 1 : 0)) >> kTimeWidths[cls]) != 0) ++cls;
      // cls + 1 ones, then a zero unless it is the last class.
      put(Mask(cls + 1), cls + 1);
      if (cls + 1 < std::size(kTimeWidths)) put(0, 1);
      put(dod - (cls == 0 ? 1 : 0), kTimeWidths[cls]);
    }
    if constexpr (C::kFlagBits > 0) {
      const unsigned f = C::Flags(p);
      if (f == C::Flags(last_)) {
        put(0, 1);
      } else {
        put(1, 1);
        put(f, C::kFlagBits);
      }
    }
    for (int col = 0; col < C::kCols; ++col) {
      Window& win = windows_[col];
      const double x = C::Get(p, col), prev = C::Get(last_, col);
      const std::uint64_t bits = Bits(x), prev_bits = Bits(prev);
      const Kind was = win.kind;
      if (bits == prev_bits) {
        put(was == Kind::kSame ? 0b0 : 0b01, was == Kind::kSame ? 1 : 2);
        win.kind = Kind::kSame;
        continue;
      }
      // An integer event; in a share column its number is the share's numerator, and its
      // denominator follows the width: "0" the column's previous one | "1" + one with its width.
      auto put_int = [&](std::uint64_t u) {
        const unsigned n = static_cast<unsigned>(std::bit_width(u));
        // The previous width while it fits and wastes less than a new one costs.
        const bool reuse = n <= win.width && win.width - n <= 6;
        switch (was) {
          case Kind::kSame:
            put(reuse ? 0b001 : 0b101, 3);
            break;
          case Kind::kInt:
            put(reuse ? 0b0 : 0b011, reuse ? 1 : 3);
            break;
          case Kind::kXor:
            put(reuse ? 0b0111 : 0b1111, 4);
            break;
        }
        if (!reuse) {
          win.width = static_cast<std::uint8_t>(std::min(n, 63u));
          put(win.width, 6);
        }
      };
      if (C::Share(col)) {
        std::uint64_t num = 0, den = 0;
        if (FindShare(x, win.den, num, den)) {
          put_int(num);
          if (den == win.den) {
            put(0, 1);
          } else {
            put(1, 1);
            put_sized(den);
            win.den = static_cast<std::uint32_t>(den);
          }
          put(num, IntWidth(win.width));
          win.kind = Kind::kInt;
          continue;
        }
      }
      const double div = C::Share(col) ? 0 : C::Divisor(col, static_cast<std::int64_t>(delta));
      if (div > 0 && std::fabs(x * div) < kIntLimit) {
        const std::int64_t k = std::llround(x * div);
        if (Bits(static_cast<double>(k) / div) == bits) {
          const std::uint64_t u = ZigZag(static_cast<std::uint64_t>(k) - Predict(prev, div));
          put_int(u);
          put(u, IntWidth(win.width));
          win.kind = Kind::kInt;
          continue;
        }
      }
      const std::uint64_t x_or = bits ^ prev_bits;
      const unsigned lead = static_cast<unsigned>(std::countl_zero(x_or));
      const unsigned trail = static_cast<unsigned>(std::countr_zero(x_or));
      // The previous window of meaningful bits while the XOR fits in it.
      const bool reuse = win.len > 0 && lead >= win.lead && trail >= 64u - win.lead - win.len;
      switch (was) {
        case Kind::kSame:
          put(reuse ? 0b011 : 0b111, 3);
          break;
        case Kind::kXor:
          put(reuse ? 0b0 : 0b011, reuse ? 1 : 3);
          break;
        case Kind::kInt:
          put(reuse ? 0b0111 : 0b1111, 4);
          break;
      }
      if (reuse) {
        put(x_or >> (64 - win.lead - win.len), win.len);
      } else {
        win.lead = static_cast<std::uint8_t>(lead);
        win.len = static_cast<std::uint8_t>(64 - lead - trail);
        put(lead, 6);
        put(win.len - 1u, 6);
        put(x_or >> trail, win.len);
      }
      win.kind = Kind::kXor;
    }
  }
  last_ = p;
  ++c.n;
  ++total_;
  // Past kSize the oldest samples are skipped, all in the oldest sealed chunk (the newest holds at
  // most kChunk), which goes once all of its are.
  if (total_ - skip_ > kSize && ++skip_ == kChunk) {
    total_ -= kChunk;
    skip_ = 0;
    std::move(sealed_ + 1, sealed_ + sealed_n_, sealed_);
    std::move(sealed_words_ + 1, sealed_words_ + sealed_n_, sealed_words_);
    --sealed_n_;
    sealed_words_[sealed_n_] = 0;
  }
}

template <typename P>
std::size_t Series<P>::Decode(const std::uint64_t* words, std::uint32_t n, P* out) {
  using C = Codec<P>;
  if (n == 0) return 0;
  Reader r(words);
  auto get_sized = [&] { return r.Get(IntWidth(static_cast<unsigned>(r.Get(6)))); };
  P p{};
  p.T = static_cast<std::int64_t>(UnZigZag(get_sized()));
  if constexpr (C::kFlagBits > 0) C::SetFlags(p, static_cast<unsigned>(r.Get(C::kFlagBits)));
  for (int col = 0; col < C::kCols; ++col) {
    if (r.Bit()) {
      C::Set(p, col, FromBits(r.Get(64)));
    } else {
      const double div = C::Divisor(col, 1);
      C::Set(p, col, static_cast<double>(static_cast<std::int64_t>(UnZigZag(get_sized()))) / div);
    }
  }
  out[0] = p;
  std::uint64_t delta = 0;
  Window windows[kMaxCols] = {};
  for (std::uint32_t i = 1; i < n; ++i) {
    if (r.Bit()) {
      unsigned cls = 1;
      while (cls < std::size(kTimeWidths) && r.Bit()) ++cls;
      delta += UnZigZag(r.Get(kTimeWidths[cls - 1]) + (cls == 1 ? 1 : 0));
    }
    p.T = static_cast<std::int64_t>(static_cast<std::uint64_t>(p.T) + delta);
    if constexpr (C::kFlagBits > 0) {
      if (r.Bit()) C::SetFlags(p, static_cast<unsigned>(r.Get(C::kFlagBits)));
    }
    for (int col = 0; col < C::kCols; ++col) {
      Window& win = windows[col];
      // What this sample's code says: the same bits, an integer or an XOR, and for the last two
      // whether the previous width or window is kept.
      Kind kind = win.kind;
      bool reuse = true;
      if (r.Bit()) {
        const bool b2 = r.Bit();
        if (win.kind == Kind::kSame) {
          kind = b2 ? Kind::kXor : Kind::kInt;
          reuse = !r.Bit();
        } else if (!b2) {
          kind = Kind::kSame;
        } else if (!r.Bit()) {
          reuse = false;  // the same kind, a new width or window
        } else {
          kind = win.kind == Kind::kInt ? Kind::kXor : Kind::kInt;
          reuse = !r.Bit();
        }
      }
      win.kind = kind;
      if (kind == Kind::kSame) continue;
      const double prev = C::Get(p, col);
      if (kind == Kind::kInt && C::Share(col)) {
        if (!reuse) win.width = static_cast<std::uint8_t>(r.Get(6));
        if (r.Bit()) win.den = static_cast<std::uint32_t>(get_sized());
        const std::uint64_t num = r.Get(IntWidth(win.width));
        C::Set(p, col, static_cast<double>(num) / static_cast<double>(win.den) * 100);
      } else if (kind == Kind::kInt) {
        if (!reuse) win.width = static_cast<std::uint8_t>(r.Get(6));
        const double div = C::Divisor(col, static_cast<std::int64_t>(delta));
        const std::uint64_t k = Predict(prev, div) + UnZigZag(r.Get(IntWidth(win.width)));
        C::Set(p, col, static_cast<double>(static_cast<std::int64_t>(k)) / div);
      } else {
        if (!reuse) {
          win.lead = static_cast<std::uint8_t>(r.Get(6));
          win.len = static_cast<std::uint8_t>(r.Get(6) + 1);
        }
        const std::uint64_t x_or = r.Get(win.len) << (64 - win.lead - win.len);
        C::Set(p, col, FromBits(Bits(prev) ^ x_or));
      }
    }
    out[i] = p;
  }
  return n;
}

template class Series<Point>;
template class Series<NetPoint>;

}  // namespace torvane::metrics
