// Codecs, the JSON mapping of the schema's types, time-out headers and the redacting printer.
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/connect/code.h"
#include "lib/connect/codec.h"
#include "lib/connect/debug.h"
#include "torvane/v1/torvane.pb.h"

namespace torvane::connect {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(JsonMapping, FollowsTheStandardMapping) {
  v1::TimelineEntry entry;
  entry.set_seq(5);
  entry.set_t(1700000000);
  entry.set_title("scaled");
  auto json = Marshal(entry, Codec::kJson);
  ASSERT_TRUE(json);
  EXPECT_EQ(boost::json::parse(*json), boost::json::parse(R"({"seq":"5","t":"1700000000","title":"scaled"})"));

  v1::Cell cell;
  cell.set_bar_use(2.5);
  json = Marshal(cell, Codec::kJson);
  EXPECT_EQ(boost::json::parse(*json), boost::json::parse(R"({"barUse":2.5})"));

  // The heartbeat: every field at its default is zero bytes and an empty object.
  v1::Envelope heartbeat;
  EXPECT_EQ(*Marshal(heartbeat, Codec::kProto), "");
  EXPECT_EQ(*Marshal(heartbeat, Codec::kJson), "{}");

  // Struct is a plain JSON object, numbers as doubles; the oneof member is named in lower camel case.
  v1::Envelope blob;
  ASSERT_TRUE(Unmarshal(R"({"topic":"overview","blob":{"pods":3,"name":"a","list":[true,null]}})", Codec::kJson, blob));
  EXPECT_EQ(blob.payload_case(), v1::Envelope::kBlob);
  EXPECT_EQ(blob.blob().fields().at("pods").number_value(), 3.0);
  EXPECT_EQ(boost::json::parse(*Marshal(blob, Codec::kJson)),
            boost::json::parse(R"({"topic":"overview","blob":{"pods":3,"name":"a","list":[true,null]}})"));

  // Maps are objects; int64 accepts strings and numbers on input.
  v1::Row row;
  ASSERT_TRUE(Unmarshal(R"({"id":"ns/a","labels":{"app":"web"},"cells":{"age":{"t":"3d"}}})", Codec::kJson, row));
  EXPECT_EQ(row.labels().at("app"), "web");
  EXPECT_EQ(row.cells().at("age").t(), "3d");
  v1::MutedAlert muted;
  ASSERT_TRUE(Unmarshal(R"({"until":"42"})", Codec::kJson, muted));
  EXPECT_EQ(muted.until(), 42);
}

TEST(Gzip, RoundTripsAndCapsOutput) {
  const std::string text(100000, 'z');
  auto out = GzipDecompress(GzipCompress(text), text.size());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
  auto capped = GzipDecompress(GzipCompress(text), text.size() - 1);
  ASSERT_FALSE(capped);
  EXPECT_EQ(CodeOf(capped.error()), Code::kResourceExhausted);
  // Two members in a row, as concatenated gzip files are.
  out = GzipDecompress(GzipCompress("ab") + GzipCompress("cd"), 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "abcd");
  EXPECT_FALSE(GzipDecompress("not gzip at all", 100));
}

TEST(Timeouts, ParseBothHeaders) {
  EXPECT_EQ(*ParseConnectTimeout("1500"), std::chrono::milliseconds(1500));
  EXPECT_EQ(*ParseConnectTimeout("0"), std::chrono::milliseconds(0));
  for (std::string bad : {"", "-1", "1.5", "12345678901", " 1"}) {
    EXPECT_FALSE(ParseConnectTimeout(bad)) << bad;
  }
  EXPECT_EQ(*ParseGrpcTimeout("3S"), std::chrono::seconds(3));
  EXPECT_EQ(*ParseGrpcTimeout("250m"), std::chrono::milliseconds(250));
  EXPECT_EQ(*ParseGrpcTimeout("7n"), std::chrono::nanoseconds(7));
  EXPECT_EQ(*ParseGrpcTimeout("1H"), std::chrono::hours(1));
  // The longest values still parse; hours past a nanosecond count's range mean "no limit".
  EXPECT_EQ(*ParseConnectTimeout("9999999999"), std::chrono::milliseconds(9999999999));
  EXPECT_EQ(*ParseGrpcTimeout("99999999M"), std::chrono::minutes(99999999));
  EXPECT_EQ(*ParseGrpcTimeout("99999999H"), std::chrono::nanoseconds::max());
  EXPECT_EQ(*ParseGrpcTimeout("2562047H"), std::chrono::hours(2562047));
  EXPECT_EQ(*ParseGrpcTimeout("2562048H"), std::chrono::nanoseconds::max());
  for (std::string bad : {"", "S", "5", "5x", "123456789S"}) {
    EXPECT_FALSE(ParseGrpcTimeout(bad)) << bad;
  }
}

TEST(Redaction, HidesMarkedFieldsAtAnyDepth) {
  const auto* desc = v1::AIConfigureRequest::descriptor();
  EXPECT_TRUE(IsRedacted(desc->FindFieldByName("api_key")));
  EXPECT_TRUE(IsRedacted(desc->FindFieldByName("base_url")));
  EXPECT_FALSE(IsRedacted(desc->FindFieldByName("provider")));
  EXPECT_TRUE(IsRedacted(v1::GetPrefsResponse::descriptor()->FindFieldByName("prefs")));
  EXPECT_TRUE(IsRedacted(v1::SetPrefRequest::descriptor()->FindFieldByName("value")));

  v1::AIConfigureRequest ai;
  ai.set_provider("openai-compatible");
  ai.set_api_key("sk-very-secret");
  ai.set_base_url("https://user:pw@llm.internal/v1");
  ai.set_model("m1");
  const std::string text = RedactedDebugString(ai);
  EXPECT_EQ(text, R"(provider: "openai-compatible" api_key: [REDACTED] base_url: [REDACTED] model: "m1")");

  v1::GetPrefsResponse prefs;
  (*prefs.mutable_prefs())["ai.token"] = "hunter2";
  EXPECT_THAT(RedactedDebugString(prefs), Not(HasSubstr("hunter2")));
  EXPECT_EQ(RedactedDebugString(prefs), "prefs: [REDACTED]");

  v1::SetPrefRequest set;
  set.set_key("theme");
  set.set_value("s3cr3t");
  EXPECT_EQ(RedactedDebugString(set), R"(key: "theme" value: [REDACTED])");

  // Unmarked fields print in full, nested messages included.
  v1::DiagnoseRequest diag;
  diag.set_ctx("prod");
  diag.mutable_item()->set_id("pod/x");
  EXPECT_EQ(RedactedDebugString(diag), R"(ctx: "prod" item { id: "pod/x" })");
}

}  // namespace
}  // namespace torvane::connect
