// libFuzzer target: any input is an event stream as a client receives it. Fed whole and fed in
// pieces of sizes taken from the input, the parser must dispatch the same events and end in the
// same state. The input, cut into a type, data and id, also goes through FormatSseEvent and must
// parse back to that event. Nothing may crash, hang or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/net/sse.h"

namespace {

using torvane::net::SseEvent;
using torvane::net::SseParser;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s\n  a: %.*s\n  b: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void Append(std::vector<SseEvent>& to, std::vector<SseEvent> more) {
  for (auto& e : more) to.push_back(std::move(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  SseParser whole;
  std::vector<SseEvent> a = whole.Feed(text);

  SseParser pieces;
  std::vector<SseEvent> b;
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    const std::size_t n = 1 + data[i % size] % 7;
    Append(b, pieces.Feed(text.substr(at, n)));
    at += n;
  }
  Append(b, pieces.Feed(""));
  if (a != b) Fail("events depend on how the stream is cut", text);
  if (whole.LastEventId() != pieces.LastEventId()) Fail("last id depends on the cut", text);
  if (whole.RetryMs() != pieces.RetryMs()) Fail("retry depends on the cut", text);

  // Type | data | id, with what cannot be written (line breaks in type and id, CR in data,
  // NUL in the id) taken out.
  std::string parts[3];
  int k = 0;
  for (char c : text) {
    if (c == '|' && k < 2) {
      ++k;
      continue;
    }
    if (c == '\r' || (c == '\n' && k != 1) || (c == '\0' && k == 2)) continue;
    parts[k].push_back(c);
  }
  SseParser round;
  std::vector<SseEvent> got = round.Feed(torvane::net::FormatSseEvent(parts[0], parts[1], parts[2]));
  SseEvent want{parts[0], parts[1], parts[2], std::nullopt};
  if (got.size() != 1 || got[0] != want)
    Fail("a formatted event does not parse back", torvane::net::FormatSseEvent(parts[0], parts[1], parts[2]));
  (void)torvane::net::FormatSseComment(text);
  return 0;
}
