#include "lib/k8s/client/list_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/k8s/client/exchange.h"

namespace torvane::k8s {
namespace {

using ::testing::HasSubstr;

// Feeds `doc` cut at the given offsets, each piece in a buffer of its own (as Exchange::Take hands
// them over), and returns the decoder's status.
base::Status FeedInPieces(ListDecoder& dec, std::string_view doc, const std::vector<size_t>& cuts) {
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : doc.size();
    std::string buf(doc.substr(at, end - at));
    auto st = dec.Feed(Padded(buf));
    if (!st) return st;
    at = end;
  }
  return dec.Finish();
}

std::vector<std::string> ItemsJson(ListDecoder& dec) {
  std::vector<std::string> out;
  for (const auto& o : dec.Items()) out.push_back(o->ToJson());
  return out;
}

TEST(ListDecoderTest, ItemsAndMetadataWhateverTheCuts) {
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> items;
    std::string cont;      // the continue token
    bool early;            // the token is known once the bytes before the items are in
  };
  const std::vector<Case> cases = {
      {"metadata first",
       R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"7","continue":"tok"},"items":[{"a":1},{"b":[1,{"c":"}"}]}]})",
       {R"({"a":1})", R"({"b":[1,{"c":"}"}]})"}, "tok", true},
      {"items first", R"({"items":[{"a":1}],"metadata":{"resourceVersion":"7","continue":"late"}})", {R"({"a":1})"},
       "late", false},
      {"quotes, escapes and brackets in strings",
       "{\"metadata\":{\"continue\":\"x\\\"]}\"} , \"items\" : [ {\"s\":\"a\\\\\"} , {\"t\":\"\\\"}{\\\\\\\"[\"} ] }",
       {R"({"s":"a\\"})", R"({"t":"\"}{\\\"["})"}, "x\"]}", true},
      {"no items", R"({"metadata":{"resourceVersion":"1"},"items":[]})", {}, "", true},
      {"null items", R"({"metadata":{"resourceVersion":"1"},"items":null})", {}, "", true},
      {"a member named items deeper down", R"({"metadata":{"items":[1]},"items":[{"items":[{"x":1}]}]})",
       {R"({"items":[{"x":1}]})"}, "", true},
  };
  for (const auto& tc : cases) {
    // Every single cut, and one byte at a time.
    std::vector<std::vector<size_t>> cuttings;
    for (size_t i = 0; i <= tc.doc.size(); ++i) cuttings.push_back({i});
    std::vector<size_t> bytes;
    for (size_t i = 1; i < tc.doc.size(); ++i) bytes.push_back(i);
    cuttings.push_back(bytes);
    for (const auto& cuts : cuttings) {
      ListDecoder dec(nullptr);
      auto st = FeedInPieces(dec, tc.doc, cuts);
      ASSERT_TRUE(st.has_value()) << tc.name << " cut " << cuts.size() << "@" << cuts[0] << ": " << st.error().Message();
      EXPECT_EQ(ItemsJson(dec), tc.items) << tc.name << " cut at " << cuts[0];
      ASSERT_TRUE(dec.Meta().has_value()) << tc.name;
      EXPECT_EQ(dec.Meta()->continue_token, tc.cont) << tc.name;
    }
    // Known early: once the bytes up to the top-level "items" member's colon are in.
    ListDecoder early(nullptr);
    std::string head = tc.doc.substr(0, tc.doc.find(':', tc.doc.rfind("\"items\"")) + 1);
    ASSERT_TRUE(early.Feed(Padded(head)).has_value()) << tc.name;
    EXPECT_EQ(early.Meta().has_value(), tc.early) << tc.name;
  }
}

TEST(ListDecoderTest, TransformAppliesToEachItem) {
  class DropSecret : public Transform {
   public:
    TransformDecision OnMember(std::span<const PathStep> path, std::string_view key,
                               std::span<const std::string_view>) const override {
      return path.empty() && key == "secret" ? TransformDecision::Drop() : TransformDecision::Keep();
    }
  } drop;
  ListDecoder dec(&drop);
  std::string doc = R"({"metadata":{},"items":[{"secret":"x","keep":1},{"keep":2,"secret":{"deep":true}}]})";
  ASSERT_TRUE(FeedInPieces(dec, doc, {30}).has_value());
  EXPECT_EQ(ItemsJson(dec), (std::vector<std::string>{R"({"keep":1})", R"({"keep":2})"}));
}

TEST(ListDecoderTest, BadDocumentsFail) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"an item that is not an object", R"({"items":[1,2]})", "an item is not an object"},
      {"a string item", R"({"items":["x"]})", "an item is not an object"},
      {"a malformed item", R"({"items":[{"a":tru}]})", "decoding the list: k8s: malformed JSON"},
      {"cut short in an item", R"({"items":[{"a":1)", "unexpected end of JSON input"},
      {"cut short after the items", R"({"items":[],"metadata":{)", "unexpected end of JSON input"},
      {"nothing", "", "unexpected end of JSON input"},
      {"a malformed outer document", R"({"items":[],"metadata":{"x"}})", "decoding the list: k8s: malformed JSON"},
  };
  for (const auto& tc : cases) {
    ListDecoder dec(nullptr);
    auto st = FeedInPieces(dec, tc.doc, {tc.doc.size() / 2});
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_THAT(st.error().Message(), HasSubstr(tc.want)) << tc.name;
  }
}

}  // namespace
}  // namespace torvane::k8s
