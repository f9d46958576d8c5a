#include "src/rpc/topic.h"

#include <set>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/net/http.h"
#include "src/kube/core_kinds.h"
#include "src/rpc/refusal.h"

namespace torvane::rpc {

namespace {

// What the argument fields of a type hold.
enum class Args { kNone, kKindNs, kGvrNs, kArg, kTab };

struct TopicType {
  std::string_view word;
  std::size_t fields;  // in all, context and type word included
  Args args;
};

constexpr TopicType kTypes[] = {
    {"list", 4, Args::kKindNs},  {"cr", 4, Args::kGvrNs},   {"triage", 2, Args::kNone},
    {"timeline", 2, Args::kNone}, {"overview", 2, Args::kNone}, {"crds", 2, Args::kNone},
    {"node", 3, Args::kArg},     {"ppage", 3, Args::kArg},  {"ptab", 4, Args::kTab},
    {"scrape", 3, Args::kArg},   {"series", 3, Args::kArg},
};

const TopicType* FindType(std::string_view word) {
  for (const TopicType& t : kTypes) {
    if (t.word == word) return &t;
  }
  return nullptr;
}

std::vector<std::string_view> SplitBars(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto bar = s.find('|');
    out.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    s.remove_prefix(bar + 1);
  }
}

}  // namespace

std::optional<std::vector<std::string>> unescape(const std::vector<std::string_view>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (std::string_view f : fields) {
    auto decoded = net::Unescape(f, /*plus_is_space=*/false);
    if (!decoded) return std::nullopt;
    out.push_back(std::move(*decoded));
  }
  return out;
}

std::optional<parsedTopic> parseTopic(std::string_view topic) {
  parsedTopic t;
  t.raw = std::string(topic);
  if (topic == "contexts" || topic == "alerts") {
    t.type = t.raw;
    return t;
  }
  std::vector<std::string_view> fields = SplitBars(topic);
  if (fields.size() < 2 || fields[0].empty()) return std::nullopt;
  auto ctx = unescape({fields[0]});
  if (!ctx) return std::nullopt;
  t.ctx = std::move((*ctx)[0]);
  const TopicType* type = FindType(fields[1]);
  if (type == nullptr || fields.size() != type->fields) return std::nullopt;
  t.type = std::string(fields[1]);
  auto args = unescape(std::vector<std::string_view>(fields.begin() + 2, fields.end()));
  if (!args) return std::nullopt;
  switch (type->args) {
    case Args::kNone:
      break;
    case Args::kKindNs:
      t.kind = std::move((*args)[0]);
      t.ns = std::move((*args)[1]);
      break;
    case Args::kGvrNs:
      t.gvr = std::move((*args)[0]);
      t.ns = std::move((*args)[1]);
      break;
    case Args::kArg:
      t.arg = std::move((*args)[0]);
      break;
    case Args::kTab:
      t.arg = (*args)[0] + "|" + (*args)[1];
      break;
  }
  return t;
}

base::Status checkTopicCount(const std::vector<std::string>& topics) {
  if (topics.size() > kMaxTopics) {
    return base::Fail(Refusal(connect::Code::kInvalidArgument, 400,
                              fmt::format("{} topics in one request, limit {}", topics.size(), kMaxTopics)));
  }
  std::set<std::string> contexts;
  for (const std::string& topic : topics) {
    auto t = parseTopic(topic);
    if (!t) {
      return base::Fail(Refusal(
          connect::Code::kInvalidArgument, 400,
          fmt::format("topic {} is malformed — it cannot be resolved to anything the daemon can compute, so "
                      "subscribing to it would register state that only ever produces an error",
                      base::Quote(topic))));
    }
    if (!t->ctx.empty()) contexts.insert(std::move(t->ctx));
  }
  if (contexts.size() > kMaxContexts) {
    return base::Fail(Refusal(
        connect::Code::kInvalidArgument, 400,
        fmt::format("{} distinct contexts in one request, limit {} — each one the daemon does not already have "
                    "starts informers, watches and a metrics scraper that nothing evicts",
                    contexts.size(), kMaxContexts)));
  }
  return base::Ok();
}

std::string plainKey(const parsedTopic& t) {
  if (t.ctx.empty()) return t.raw;
  std::string key = t.ctx + "|" + t.type;
  if (t.type == "list") return key + "|" + t.kind + "|" + t.ns;
  if (t.type == "cr") return key + "|" + kube::canonicalGVRKey(t.gvr) + "|" + t.ns;  // as the watch marks it
  if (FindType(t.type)->fields > 2) return key + "|" + t.arg;  // node, ppage, ptab, scrape, series
  return key;
}

}  // namespace torvane::rpc
