// Lists as the hub writes them: a list envelope assembled from its rows' forms is the Envelope a
// client decodes, byte for byte, in both codecs; versions share the runs their rows did not change;
// a change and a chain of them coalesced say exactly what a holder of the first version needs.
#include "src/rpc/list_wire.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "src/rpc/convert.h"
#include "tests/src/rpc/fake_source.h"

namespace torvane::rpc {
namespace {

using testing::PodRow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

kube::RowPtr Pod(const std::string& ns, const std::string& name, const std::string& status = "Running") {
  return std::make_shared<const kube::Row>(PodRow(ns, name, status));
}

kube::SharedRows Pods(int n, const std::string& status = "Running") {
  kube::SharedRows rows;
  for (int i = 0; i < n; ++i) rows.push_back(Pod("a", fmt::format("pod-{:05}", i), status));
  kube::SortRows(rows);
  return rows;
}

// What the cursor yields, read in pieces of `piece` bytes.
std::string Read(const connect::AssembledMessage& m, connect::Codec codec, std::size_t piece) {
  auto cursor = m.Open(codec);
  EXPECT_TRUE(cursor.has_value());
  if (!cursor) return {};
  std::string out;
  for (std::size_t before = SIZE_MAX; out.size() != before;) {
    before = out.size();
    (*cursor)->Next(out, piece);
  }
  EXPECT_EQ(out.size(), (*cursor)->Size()) << "the length announced is not the length written";
  return out;
}

// The whole message as its codec writes it: binary deterministic (rows' maps in key order, as their
// forms are), JSON as the printer writes it.
std::string Encoded(const google::protobuf::Message& m, connect::Codec codec) {
  std::string out;
  if (codec == connect::Codec::kJson) {
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
    return out;
  }
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return out;
}

TEST(ListEnvelope, IsTheEnvelopeAClientDecodesByteForByte) {
  const kube::SharedRows few = {Pod("a", "web-0"), Pod("a", "web-1", "CrashLoopBackOff"), Pod("b", "db-0")};
  const kube::SharedRows many = Pods(3000);  // several pieces of kProgressBytes
  kube::Row odd = PodRow("q\"uote", "n\\a<m>e&\u00e9");
  odd.Labels["x"] = "line\nbreak\ttab \u2028";
  odd.Cells["bar"] = kube::Cell{"1.5", "", 1.5, 1e300};
  const kube::SharedRows strange = {std::make_shared<const kube::Row>(odd)};
  auto delta = [](kube::SharedRows upserts, std::vector<std::string> deletes) {
    auto d = std::make_shared<DeltaRows>();
    d->upserts = std::move(upserts);
    d->deletes = std::move(deletes);
    return std::shared_ptr<const DeltaRows>(d);
  };
  struct Case {
    std::string name;
    std::shared_ptr<const ListEnvelope> env;
  };
  const std::vector<Case> cases = {
      {"an empty snapshot", ListEnvelope::Snapshot("dev|list|pods|", ListVersion::Make(1, {}, nullptr))},
      {"a snapshot", ListEnvelope::Snapshot("dev|list|pods|", ListVersion::Make(2, few, nullptr))},
      {"a snapshot of many pieces", ListEnvelope::Snapshot("dev|list|pods|", ListVersion::Make(3, many, nullptr))},
      {"a snapshot without a topic", ListEnvelope::Snapshot("", ListVersion::Make(4, few, nullptr))},
      {"strange text", ListEnvelope::Snapshot("c\"t\\x|list|pods|\u00e9<&>", ListVersion::Make(5, strange, nullptr))},
      {"an empty delta", ListEnvelope::Delta("dev|list|pods|", delta({}, {}))},
      {"upserts alone", ListEnvelope::Delta("dev|list|pods|", delta(few, {}))},
      {"deletes alone", ListEnvelope::Delta("dev|list|pods|", delta({}, {"a/web-9", "q\"uote/x\u00e9"}))},
      {"upserts and deletes", ListEnvelope::Delta("p%7Cx|list|pods|a", delta(few, {"a/gone"}))},
      {"a delta of many pieces", ListEnvelope::Delta("dev|list|pods|", delta(many, {"a/gone"}))},
  };
  for (const Case& tc : cases) {
    for (const connect::Codec codec : {connect::Codec::kProto, connect::Codec::kJson}) {
      SCOPED_TRACE(fmt::format("{}, {}", tc.name, codec == connect::Codec::kJson ? "JSON" : "binary"));
      const auto built = tc.env->Build();
      for (const std::size_t piece : {connect::kProgressBytes, std::size_t{7}}) {  // 7: pieces split everything
        const std::string got = Read(*tc.env, codec, piece);
        if (codec == connect::Codec::kProto) {
          // Binary: the very bytes (rows' maps in key order, as the forms are made).
          EXPECT_TRUE(got == Encoded(*built, codec)) << got.size() << " bytes, not " << Encoded(*built, codec).size();
        }
        // Either codec: the message a client decodes. (The JSON printer writes a map's entries in no
        // set order, so two printings of one message may differ in their bytes.)
        v1::Envelope decoded;
        ASSERT_TRUE(connect::Unmarshal(got, codec, decoded).has_value());
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, *built));
      }
    }
  }
}

TEST(RowForms, AreMadeOnceAndGoWithTheirRow) {
  const kube::RowPtr row = Pod("a", "web-0");
  auto first = RowForm(*row, connect::Codec::kProto);
  auto again = RowForm(*row, connect::Codec::kProto);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again) << "the form was made twice";
  auto json = RowForm(*row, connect::Codec::kJson);
  ASSERT_TRUE(json);
  EXPECT_NE(*json, *first);
  const std::size_t charged = RowCharge(*row);
  EXPECT_GT(charged, (*first)->size() + (*json)->size());

  // A copy is a new row: it has no forms, and what it shows may differ.
  kube::Row copy = *row;
  EXPECT_EQ(copy.Forms.Get(0), nullptr);
  copy.Cells["status"].T = "Changed";
  auto changed = RowForm(copy, connect::Codec::kProto);
  ASSERT_TRUE(changed);
  EXPECT_NE(**changed, **first);
}

TEST(ListVersion, SharesTheRunsItsRowsDidNotChange) {
  const kube::SharedRows rows = Pods(5000);
  const auto v1 = ListVersion::Make(1, rows, nullptr);
  ASSERT_EQ(v1->Size(), rows.size());
  EXPECT_EQ(v1->Flat(), rows);
  EXPECT_GT(v1->Runs().size(), rows.size() / ListVersion::kRunMax);

  auto shared_runs = [](const ListVersion& a, const ListVersion& b) {
    std::set<const void*> of_a;
    for (const auto& run : a.Runs()) of_a.insert(run.get());
    std::size_t n = 0;
    for (const auto& run : b.Runs()) n += of_a.contains(run.get()) ? 1 : 0;
    return n;
  };
  struct Case {
    std::string name;
    std::function<void(kube::SharedRows&)> edit;
  };
  const std::vector<Case> cases = {
      {"one row replaced", [](kube::SharedRows& r) { r[2500] = Pod("a", "pod-02500", "Changed"); }},
      {"one row inserted", [](kube::SharedRows& r) { r.insert(r.begin() + 2500, Pod("a", "pod-02500x")); }},
      {"one row removed", [](kube::SharedRows& r) { r.erase(r.begin() + 2500); }},
      {"the first and last replaced",
       [](kube::SharedRows& r) {
         r.front() = Pod("a", "pod-00000", "Changed");
         r.back() = Pod("a", "pod-04999", "Changed");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    kube::SharedRows edited = rows;
    tc.edit(edited);
    const auto v2 = ListVersion::Make(2, edited, v1.get());
    EXPECT_EQ(v2->Flat(), edited);
    EXPECT_GE(shared_runs(*v1, *v2) + 4, v2->Runs().size()) << "more than the changed runs were made anew";
  }
}

TEST(ListChange, SaysWhatAHolderOfItsFirstVersionNeeds) {
  kube::SharedRows base = {Pod("a", "keep"), Pod("a", "move"), Pod("a", "gone")};
  kube::SortRows(base);
  const auto v1 = ListVersion::Make(1, base, nullptr);
  kube::SharedRows fresh = {Pod("a", "born"), base[1], Pod("a", "move", "Changed")};  // base[1]: "keep"
  kube::SortRows(fresh);
  const ListChange change = DiffList(*v1, fresh);
  std::vector<std::string> ids;
  for (const auto& r : change.upserts) ids.push_back(r->ID);
  EXPECT_THAT(ids, ElementsAre("a/born", "a/move"));
  EXPECT_THAT(change.inserted, ElementsAre(true, false));
  EXPECT_THAT(change.deletes, ElementsAre("a/gone"));
  EXPECT_GT(change.retired, 0u);
  // An equal row at a new address (built anew from an unchanged object) is no change, and the fresh
  // rows hold the base's row in its place, with the forms made of it.
  ASSERT_TRUE(RowForm(*base[0], connect::Codec::kJson));
  kube::SharedRows rebuilt = {Pod("a", "gone"), Pod("a", "keep"), Pod("a", "move")};
  EXPECT_TRUE(DiffList(*v1, rebuilt).Empty());
  EXPECT_EQ(rebuilt, v1->Flat());
  EXPECT_NE(rebuilt[0]->Forms.Get(1), nullptr) << "the base's row, with its form, stands in the fresh rows";
}

TEST(Coalesce, OneDeltaFromTheFirstVersionToTheLast) {
  // Versions: {a, b, c} -> {a', b, c, d} -> {a', c, d', e} -> {a'', c, d', f} (e created and deleted,
  // b deleted, d created then changed, f created).
  auto change = [](kube::SharedRows upserts, std::vector<bool> inserted, std::vector<std::string> deletes) {
    auto c = std::make_shared<ListChange>();
    c->upserts = std::move(upserts);
    c->inserted = std::move(inserted);
    c->deletes = std::move(deletes);
    return std::shared_ptr<const ListChange>(c);
  };
  const auto a1 = Pod("n", "a", "1"), a2 = Pod("n", "a", "2"), d0 = Pod("n", "d"), d1 = Pod("n", "d", "1");
  const auto e0 = Pod("n", "e"), f0 = Pod("n", "f");
  const std::vector<std::shared_ptr<const ListChange>> chain = {
      change({a1, d0}, {false, true}, {}),
      change({d1, e0}, {false, true}, {"n/b"}),
      change({a2, f0}, {false, true}, {"n/e"}),
  };
  const DeltaRows got = Coalesce(chain);
  std::map<std::string, std::string> upserts;
  for (const auto& r : got.upserts) upserts[r->ID] = r->Cells.at("status").T;
  EXPECT_EQ(upserts, (std::map<std::string, std::string>{{"n/a", "2"}, {"n/d", "1"}, {"n/f", "Running"}}));
  EXPECT_THAT(got.deletes, ElementsAre("n/b")) << "a pod created and deleted meanwhile is no delete";
  EXPECT_THAT(Coalesce({}).upserts, IsEmpty());
}

}  // namespace
}  // namespace torvane::rpc
