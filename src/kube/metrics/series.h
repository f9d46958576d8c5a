// The compact history of one series: the last 960 samples, compressed and lossless. Not thread-safe
// by itself (the store's lock guards every series).
//
// Samples are kept in chunks of up to kChunk, each decodable on its own: the first sample of a chunk
// is written whole, every later one against the sample before it: the time as a delta of the previous
// delta, the presence flags as "unchanged" or whole, and each value as "same bits", as an integer
// delta where the value is an integer k divided by the column's divisor (bytes: 1; millicores
// read from nanocores: 1e6; a rate over an interval of whole seconds: that interval), or else as
// the XOR of its bits with the previous value's. Every double comes back bit for bit, NaN payloads,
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
  Series(Series&&) noexcept = default;
  Series& operator=(Series&&) noexcept = default;

  void Push(const P& p);
  // Samples held, at most kSize.
  std::size_t Size() const { return total_ - skip_; }
  // The newest sample (Size() > 0).
  const P& Newest() const { return last_; }
  // Calls f(const P&) for every sample, oldest first, decoding one chunk at a time.
  template <typename F>
  void ForEach(F&& f) const {
    if (chunks_.empty()) return;
    P buf[kChunk];
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::size_t n = Decode(chunks_[c], buf);
      for (std::size_t i = c == 0 ? skip_ : 0; i < n; ++i) f(static_cast<const P&>(buf[i]));
    }
  }
  std::vector<P> Points() const {
    std::vector<P> out;
    out.reserve(Size());
    ForEach([&](const P& p) { out.push_back(p); });
    return out;
  }
  // The heap bytes this series holds (its chunks and their table), without the object itself.
  std::size_t HeapBytes() const;
  // The bits written for the samples in its chunks (skipped ones included), and how many those are.
  std::size_t EncodedBits() const;
  std::size_t Encoded() const { return total_; }

 private:
  struct Free {
    void operator()(std::uint64_t* p) const { std::free(p); }
  };
  struct Chunk {
    std::unique_ptr<std::uint64_t[], Free> words;  // malloc'd: resized in place where it can be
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
  };
  static constexpr int kMaxCols = 4;
  static std::size_t Decode(const Chunk& c, P* out);
  // Reallocates a chunk's words (zeroing new ones); throws std::bad_alloc.
  static void Resize(Chunk& c, std::uint32_t words);

  std::vector<Chunk> chunks_;  // oldest first
  P last_{};                   // the newest sample: what the next one is written against
  std::int64_t last_delta_ = 0;  // its time minus the one before it, within the newest chunk
  std::uint32_t total_ = 0;      // samples in chunks_
  std::uint32_t skip_ = 0;       // of them, the oldest dropped ones, all in chunks_.front()
  Window windows_[kMaxCols];     // as the newest chunk's writing left them
  std::uint32_t hint_words_ = 0;  // the size of the last sealed chunk: where the next one starts
};

}  // namespace torvane::metrics
