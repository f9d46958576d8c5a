#include "lib/net/sse.h"

#include <gtest/gtest.h>

namespace torvane::net {
namespace {

using namespace std::string_literals;

std::vector<SseEvent> ParseWhole(std::string_view stream) {
  SseParser p;
  return p.Feed(stream);
}

// Feeds the stream one byte at a time: every split point must give the same events.
std::vector<SseEvent> ParseBytewise(std::string_view stream) {
  SseParser p;
  std::vector<SseEvent> out;
  for (char c : stream) {
    for (auto& e : p.Feed(std::string_view(&c, 1))) out.push_back(std::move(e));
  }
  return out;
}

TEST(SseParserTest, FollowsTheEventStreamRules) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<SseEvent> want;
  };
  const std::optional<std::int64_t> none;
  const Case cases[] = {
      {"one data line", "data: hello\n\n", {{"", "hello", "", none}}},
      {"no space after colon", "data:hello\n\n", {{"", "hello", "", none}}},
      {"only one leading space is removed", "data:  two\n\n", {{"", " two", "", none}}},
      {"multi-line data joined by LF", "data: a\ndata: b\ndata\n\n", {{"", "a\nb\n", "", none}}},
      {"event type and id", "event: add\nid: 42\ndata: x\n\n", {{"add", "x", "42", none}}},
      {"id persists to later events", "id: 1\ndata: a\n\ndata: b\n\n", {{"", "a", "1", none}, {"", "b", "1", none}}},
      {"empty id resets it", "id: 1\ndata: a\n\nid\ndata: b\n\n", {{"", "a", "1", none}, {"", "b", "", none}}},
      {"id with NUL is ignored", "id: 5\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
       {{"", "a", "5", none}, {"", "b", "5", none}}},
      {"event type does not persist", "event: e\ndata: a\n\ndata: b\n\n", {{"e", "a", "", none}, {"", "b", "", none}}},
      {"comments are ignored", ": ping\ndata: a\n: more\n\n", {{"", "a", "", none}}},
      {"block without data is not dispatched", "event: e\nid: 3\n\ndata: x\n\n", {{"", "x", "3", none}}},
      {"empty data line dispatches empty data", "data\n\n", {{"", "", "", none}}},
      {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {{"", "a\nb", "", none}}},
      {"CR line ends", "data: a\rdata: b\r\r", {{"", "a\nb", "", none}}},
      {"retry with digits", "retry: 1500\ndata: a\n\n", {{"", "a", "", 1500}}},
      {"retry with other characters ignored", "retry: 15s\ndata: a\n\n", {{"", "a", "", none}}},
      {"unknown fields ignored", "foo: bar\ndata: a\n\n", {{"", "a", "", none}}},
      {"leading byte-order mark dropped", "\xEF\xBB\xBF" "data: a\n\n", {{"", "a", "", none}}},
      {"unfinished block is not dispatched", "data: a\n\ndata: b\n", {{"", "a", "", none}}},
      {"field name is case-sensitive", "Data: a\ndata: b\n\n", {{"", "b", "", none}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWhole(c.stream), c.want) << c.name;
    EXPECT_EQ(ParseBytewise(c.stream), c.want) << c.name << " (byte by byte)";
  }
}

TEST(SseParserTest, KeepsReconnectionStateAcrossEvents) {
  SseParser p;
  p.Feed("retry: 250\nid: a\ndata: x\n\ndata: y\n\n");
  EXPECT_EQ(p.RetryMs(), 250);
  EXPECT_EQ(p.LastEventId(), "a");
}

TEST(SseFormatTest, FramesRoundTripThroughTheParser) {
  struct Case {
    std::string event, data, id, wire;
  };
  const Case cases[] = {
      {"", "x", "", "data: x\n\n"},
      {"log", "a\nb", "9", "event: log\nid: 9\ndata: a\ndata: b\n\n"},
      {"", "", "", "data: \n\n"},
      {"", "trailing\n", "", "data: trailing\ndata: \n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSseEvent(c.event, c.data, c.id), c.wire);
    auto back = ParseWhole(c.wire);
    ASSERT_EQ(back.size(), 1u) << c.wire;
    EXPECT_EQ(back[0].event, c.event);
    EXPECT_EQ(back[0].data, c.data);
    EXPECT_EQ(back[0].id, c.id);
  }
  EXPECT_EQ(FormatSseComment("ping"), ": ping\n\n");
  EXPECT_TRUE(ParseWhole(FormatSseComment("ping")).empty());
}

}  // namespace
}  // namespace torvane::net
