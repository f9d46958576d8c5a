// The compact history of one series: the last 960 samples, compressed and lossless. Not thread-safe
// by itself (the store's lock guards every series).
//
// Samples are kept in chunks of up to kChunk, each decodable on its own: the first sample of a chunk
// is written whole, every later one against the sample before it: the time as a delta of the previous
// delta, the presence flags as "unchanged" or whole, and each value as "same bits", as an integer
// delta where the value is an integer k divided by the column's divisor (bytes: 1; millicores
// read from nanocores: 1e6; a rate over an interval of whole seconds: that interval), as a share
// num / den * 100 of two counts (throttled periods of periods), or else as the XOR of its bits with
// the previous value's. Every double comes back bit for bit, NaN payloads,
// infinities and signed zeros included. Memory grows with the samples held: a new series holds one
// small chunk; once 960 samples are exceeded the oldest chunk's first samples are skipped on read,
// and the chunk is freed when all of them are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace torvane::metrics {

template <typename P>
class Series {
 public:
  static constexpr std::size_t kSize = 960;  // samples kept
  static constexpr std::size_t kChunk = 120;  // samples per chunk

  Series() = default;
  Series(Series&& o) noexcept { *this = std::move(o); }
  Series& operator=(Series&& o) noexcept;

  void Push(const P& p);
  // Samples held, at most kSize.
  std::size_t Size() const { return total_ - skip_; }
  // The newest sample (Size() > 0).
  const P& Newest() const { return last_; }
  // Calls f(const P&) for every sample, oldest first, decoding one chunk at a time.
  template <typename F>
  void ForEach(F&& f) const {
    if (total_ == 0) return;
    P buf[kChunk];
    for (std::size_t c = 0; c < sealed_n_; ++c) {
      Decode(sealed_[c].get(), kChunk, buf);
      for (std::size_t i = c == 0 ? skip_ : 0; i < kChunk; ++i) f(static_cast<const P&>(buf[i]));
    }
    const std::size_t n = Decode(open_.words.get(), open_.n, buf);
    for (std::size_t i = sealed_n_ == 0 ? skip_ : 0; i < n; ++i) f(static_cast<const P&>(buf[i]));
  }
  std::vector<P> Points() const {
    std::vector<P> out;
    out.reserve(Size());
    ForEach([&](const P& p) { out.push_back(p); });
    return out;
  }
  // The heap bytes this series holds (its chunks), without the object itself.
  std::size_t HeapBytes() const;
  // The bits its chunks take (the words of sealed ones, the bits written of the newest one), for
  // the samples in them (skipped ones included), and how many those are.
  std::size_t EncodedBits() const;
  std::size_t Encoded() const { return total_; }

 private:
  struct Free {
    void operator()(std::uint64_t* p) const { std::free(p); }
  };
  using Words = std::unique_ptr<std::uint64_t[], Free>;  // malloc'd: resized in place where it can be
  struct Chunk {
    Words words;
    std::uint32_t bits = 0;       // written
    std::uint32_t cap_words = 0;  // allocated
    std::uint32_t n = 0;          // samples
  };
  // Per value column, what a chunk's values are written against besides the previous value: the
  // width of the last integer delta, the window of the last XOR's meaningful bits.
  // The kind of the column's last code sets which codes are short.
  enum class Kind : std::uint8_t { kSame, kInt, kXor };
  struct Window {
    std::uint8_t width = 0, lead = 0, len = 0;
    Kind kind = Kind::kSame;
    std::uint32_t den = 0;  // of a share column, the last share's denominator
  };
  static constexpr int kMaxCols = 4;
  // Sealed chunks held at most: with a full newest chunk, the samples kept span kSize / kChunk + 1
  // chunks of which the oldest is then dropped before the next is sealed.
  static constexpr std::size_t kMaxSealed = kSize / kChunk;
  // Decodes the n samples of a chunk's words into out.
  static std::size_t Decode(const std::uint64_t* words, std::uint32_t n, P* out);
  // Reallocates a chunk's words (zeroing new ones); throws std::bad_alloc.
  static void Resize(Chunk& c, std::uint32_t words);

  // The sealed chunks, oldest first: kChunk samples each, in blocks of their exact size (words).
  // Held in the object rather than in a table of their own: a table would cost a block per series.
  Words sealed_[kMaxSealed];
  std::uint16_t sealed_words_[kMaxSealed] = {};
  std::uint8_t sealed_n_ = 0;
  Chunk open_;                 // the newest chunk, still written
  P last_{};                   // the newest sample: what the next one is written against
  std::int64_t last_delta_ = 0;  // its time minus the one before it, within the newest chunk
  std::uint32_t total_ = 0;      // samples in the chunks
  std::uint32_t skip_ = 0;       // of them, the oldest dropped ones, all in the oldest chunk
  Window windows_[kMaxCols];     // as the newest chunk's writing left them
  std::uint32_t hint_words_ = 0;  // the size of the last sealed chunk: where the next one starts
};

}  // namespace torvane::metrics
