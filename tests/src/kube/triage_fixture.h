// Fixture clusters for the triage tests: objects written as YAML with times relative to a fixed
// "now" ($AGO(n) is n seconds before it, negative n after it), served by a fixture cluster that
// reads the same manual clock, and a compact line per board item.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/clock.h"
#include "lib/base/goformat.h"
#include "lib/yaml/yaml.h"
#include "src/kube/cluster.h"

namespace torvane::kube::testing {

inline base::SysTime Now() {
  static const base::SysTime now = *base::ParseRFC3339("2026-03-01T12:00:00Z");
  return now;
}

inline std::string Ago(std::int64_t seconds) { return base::FormatRFC3339(Now() - std::chrono::seconds(seconds)); }

// The text with every "$AGO(n)" replaced by Ago(n).
inline std::string Expand(std::string_view text) {
  std::string out;
  while (true) {
    const auto at = text.find("$AGO(");
    if (at == std::string_view::npos) break;
    const auto close = text.find(')', at);
    out.append(text.substr(0, at));
    out += Ago(std::stoll(std::string(text.substr(at + 5, close - at - 5))));
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

// The objects of a YAML stream (documents separated by "---"), after Expand.
inline std::vector<k8s::ObjectPtr> Objects(std::string_view yaml) {
  std::istringstream in(Expand(yaml));
  yaml::StreamDecoder dec(in);
  std::vector<k8s::ObjectPtr> out;
  while (true) {
    auto doc = dec.Next();
    EXPECT_TRUE(doc.has_value()) << doc.error().Message() << "\n" << yaml;
    if (!doc || !*doc) break;
    if ((*doc)->is_null()) continue;
    auto obj = k8s::Object::FromValue(**doc);
    EXPECT_TRUE(obj.has_value());
    if (obj) out.push_back(*obj);
  }
  return out;
}

// "id sev title", followed by " | detail" when the item has a detail.
inline std::string Line(const TriageItem& it) {
  std::string s = fmt::format("{} {} {}", it.ID, it.Severity, it.Title);
  if (!it.Detail.empty()) s += " | " + it.Detail;
  return s;
}

inline std::vector<std::string> Lines(const std::vector<TriageItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(Line(it));
  return out;
}

// A fixture cluster "prod" on a manual clock at Now().
class TriageFixture : public ::testing::Test {
 protected:
  ClusterPtr Cluster(std::string_view yaml) {
    ClusterOptions opts;
    opts.clock = &clock_;
    return NewFixtureCluster("prod", FixtureObjects(Objects(yaml)), nullptr, opts);
  }
  // The board's lines for the objects.
  std::vector<std::string> Board(std::string_view yaml) { return Lines(Cluster(yaml)->TriageItems().Items); }

  base::ManualClock clock_{Now()};
};

}  // namespace torvane::kube::testing
