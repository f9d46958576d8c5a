// The chunk format of Series (see series.h). Bits are packed least significant first into 64-bit
// words. The first sample of a chunk writes its time and values as 64 raw bits and its flags whole;
// every later one:
//   time:  "0" when the delta-of-delta is 0, else i + 1 ones, a zero (none after the last class) and
//          the zigzagged delta-of-delta in 3, 7, 14, 32 or 64 bits
//   flags: "0" unchanged | "1" + the flag bits
//   each value:
//     "0"  same bits as the previous sample's
//     "10" an integer k with value = k / divisor, written as zigzag(k - prediction), the prediction
//          being the previous value times the divisor, rounded: "0" + the value in the column's
//          previous width | "1" + a new width in 6 bits + the value
//     "11" the XOR with the previous bits: "0" + the meaningful bits in the previous window |
//          "1" + leading zeros in 6 bits + (length - 1) in 6 bits + the meaningful bits
#include "src/kube/metrics/series.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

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
  static unsigned Flags(const NetPoint&) { return 0; }
  static void SetFlags(NetPoint&, unsigned) {}
};

// The widths of a zigzagged delta-of-delta of time, by class: class i is written as i + 1 ones and a
// zero (none after the last class), then the value.
constexpr unsigned kTimeWidths[] = {3, 7, 14, 32, 64};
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

class Reader {
 public:
  explicit Reader(const std::uint64_t* w) : w_(w) {}
  std::uint64_t Get(unsigned n) {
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
std::size_t Series<P>::HeapBytes() const {
  std::size_t n = chunks_.capacity() * sizeof(Chunk);
  for (const Chunk& c : chunks_) n += std::size_t{c.cap_words} * sizeof(std::uint64_t);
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
  // Room for the largest sample: time 69 bits, flags 1 + kFlagBits, 79 bits per value.
  constexpr std::uint32_t kWorst = 69 + 1 + C::kFlagBits + 79 * C::kCols;
  if (chunks_.empty() || chunks_.back().n == kChunk) {
    if (!chunks_.empty()) {
      // The chunk is sealed: it moves to a block of its exact size (blocks of sizes like the chunks
      // dropped from the front of series are reused better than tails left by shrinking in place),
      // and the next chunk starts at half its size.
      Chunk& done = chunks_.back();
      const std::uint32_t used = (done.bits + 63) / 64;
      if (used < done.cap_words) {
        auto* exact = static_cast<std::uint64_t*>(std::malloc(std::size_t{used} * sizeof(std::uint64_t)));
        if (exact == nullptr) throw std::bad_alloc();
        std::memcpy(exact, done.words.get(), std::size_t{used} * sizeof(std::uint64_t));
        done.words.reset(exact);
        done.cap_words = used;
      }
      hint_words_ = used;
      if (chunks_.size() == 1) chunks_.reserve(kSize / kChunk + 1);
    }
    chunks_.emplace_back();
  }
  Chunk& c = chunks_.back();
  // An empty chunk (also one left by a failed allocation) starts with a whole sample.
  const bool first = c.n == 0;
  if (c.bits + kWorst > c.cap_words * 64u) {
    std::uint32_t cap = c.cap_words > 0 ? c.cap_words + c.cap_words / 2
                        : hint_words_ > 0 ? hint_words_ / 2 + (kWorst + 63) / 64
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

  const auto t = static_cast<std::uint64_t>(p.T);
  if (first) {
    put(t, 64);
    if constexpr (C::kFlagBits > 0) put(C::Flags(p), C::kFlagBits);
    for (int col = 0; col < C::kCols; ++col) put(Bits(C::Get(p, col)), 64);
    last_delta_ = 0;
    for (Window& w : windows_) w = Window{};
  } else {
    const std::uint64_t delta = t - static_cast<std::uint64_t>(last_.T);
    const std::uint64_t dod = ZigZag(delta - static_cast<std::uint64_t>(last_delta_));
    last_delta_ = static_cast<std::int64_t>(delta);
    if (dod == 0) {
      put(0, 1);
    } else {
      unsigned cls = 0;
      while (cls + 1 < std::size(kTimeWidths) && (dod >> kTimeWidths[cls]) != 0) ++cls;
      // cls ones, then a zero unless it is the last class.
      put(Mask(cls + 1), cls + 1);
      if (cls + 1 < std::size(kTimeWidths)) put(0, 1);
      put(dod, kTimeWidths[cls]);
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
      if (bits == prev_bits) {
        put(0, 1);
        continue;
      }
      const double div = C::Divisor(col, static_cast<std::int64_t>(delta));
      if (div > 0 && std::fabs(x * div) < kIntLimit) {
        const std::int64_t k = std::llround(x * div);
        if (Bits(static_cast<double>(k) / div) == bits) {
          const std::uint64_t u = ZigZag(static_cast<std::uint64_t>(k) - Predict(prev, div));
          const unsigned n = static_cast<unsigned>(std::bit_width(u));
          put(0b01, 2);
          // The previous width while it fits and wastes less than a new one costs.
          if (n <= win.width && win.width - n <= 6) {
            put(0, 1);
          } else {
            win.width = static_cast<std::uint8_t>(std::min(n, 63u));
            put(1, 1);
            put(win.width, 6);
          }
          put(u, IntWidth(win.width));
          continue;
        }
      }
      const std::uint64_t x_or = bits ^ prev_bits;
      const unsigned lead = static_cast<unsigned>(std::countl_zero(x_or));
      const unsigned trail = static_cast<unsigned>(std::countr_zero(x_or));
      put(0b11, 2);
      // The previous window of meaningful bits while the XOR fits in it.
      if (win.len > 0 && lead >= win.lead && trail >= 64u - win.lead - win.len) {
        put(0, 1);
        put(x_or >> (64 - win.lead - win.len), win.len);
      } else {
        win.lead = static_cast<std::uint8_t>(lead);
        win.len = static_cast<std::uint8_t>(64 - lead - trail);
        put(1, 1);
        put(lead, 6);
        put(win.len - 1u, 6);
        put(x_or >> trail, win.len);
      }
    }
  }
  last_ = p;
  ++c.n;
  ++total_;
  if (total_ - skip_ > kSize && ++skip_ == chunks_.front().n) {
    total_ -= chunks_.front().n;
    skip_ = 0;
    chunks_.erase(chunks_.begin());
  }
}

template <typename P>
std::size_t Series<P>::Decode(const Chunk& c, P* out) {
  using C = Codec<P>;
  if (c.n == 0) return 0;
  Reader r(c.words.get());
  P p{};
  p.T = static_cast<std::int64_t>(r.Get(64));
  if constexpr (C::kFlagBits > 0) C::SetFlags(p, static_cast<unsigned>(r.Get(C::kFlagBits)));
  for (int col = 0; col < C::kCols; ++col) C::Set(p, col, FromBits(r.Get(64)));
  out[0] = p;
  std::uint64_t delta = 0;
  Window windows[kMaxCols] = {};
  for (std::uint32_t i = 1; i < c.n; ++i) {
    if (r.Bit()) {
      unsigned cls = 1;
      while (cls < std::size(kTimeWidths) && r.Bit()) ++cls;
      delta += UnZigZag(r.Get(kTimeWidths[cls - 1]));
    }
    p.T = static_cast<std::int64_t>(static_cast<std::uint64_t>(p.T) + delta);
    if constexpr (C::kFlagBits > 0) {
      if (r.Bit()) C::SetFlags(p, static_cast<unsigned>(r.Get(C::kFlagBits)));
    }
    for (int col = 0; col < C::kCols; ++col) {
      if (!r.Bit()) continue;  // same bits
      Window& win = windows[col];
      const double prev = C::Get(p, col);
      if (!r.Bit()) {
        if (r.Bit()) win.width = static_cast<std::uint8_t>(r.Get(6));
        const double div = C::Divisor(col, static_cast<std::int64_t>(delta));
        const std::uint64_t k = Predict(prev, div) + UnZigZag(r.Get(IntWidth(win.width)));
        C::Set(p, col, static_cast<double>(static_cast<std::int64_t>(k)) / div);
      } else {
        if (r.Bit()) {
          win.lead = static_cast<std::uint8_t>(r.Get(6));
          win.len = static_cast<std::uint8_t>(r.Get(6) + 1);
        }
        const std::uint64_t x_or = r.Get(win.len) << (64 - win.lead - win.len);
        C::Set(p, col, FromBits(Bits(prev) ^ x_or));
      }
    }
    out[i] = p;
  }
  return c.n;
}

template class Series<Point>;
template class Series<NetPoint>;

}  // namespace torvane::metrics
