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
  // No kind, resource key or namespace holds a "|"; one that does names nothing the daemon lists.
  if ((type->args == Args::kKindNs || type->args == Args::kGvrNs) &&
      ((*args)[0].find('|') != std::string::npos || (*args)[1].find('|') != std::string::npos)) {
    return std::nullopt;
  }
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

std::string keyField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    if (c == '%') {
      out += "%25";
    } else if (c == '|') {
      out += "%7C";
    } else {
      out += c;
    }
  }
  return out;
}

parsedTopic listOf(const parsedTopic& t) {
  if (t.type != "cr") return t;
  const kube::CoreKind* core = kube::CoreKindByGVRKey(kube::canonicalGVRKey(t.gvr));
  if (core == nullptr) return t;
  parsedTopic list = t;
  list.type = "list";
  list.kind = core->ID;
  list.gvr.clear();
  list.raw = keyField(list.ctx) + "|list|" + keyField(list.kind) + "|" + keyField(list.ns);  // its plain spelling
  return list;
}

std::string plainKey(const parsedTopic& t) {
  if (t.ctx.empty()) return t.raw;
  if (t.type == "cr") {
    if (const parsedTopic list = listOf(t); list.type == "list") return list.raw;
  }
  // The topic parsed, so it splits into its type's fields and each of them decodes.
  const std::vector<std::string_view> fields = SplitBars(t.raw);
  std::string key = keyField(t.ctx);
  key.append("|").append(t.type);
  for (std::size_t i = 2; i < fields.size(); ++i) {
    std::string field = std::move((*unescape({fields[i]}))[0]);
    if (i == 2 && t.type == "cr") field = kube::canonicalGVRKey(field);  // as the watch marks it
    key.append("|").append(keyField(field));
  }
  return key;
}

std::vector<std::string> markKeys(std::string_view mark, bool prefix) {
  if (mark == "contexts" || mark == "alerts") return {std::string(mark)};
  const std::vector<std::string_view> pieces = SplitBars(mark);
  std::vector<std::string> out;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view word = pieces[i];
    const std::size_t args = pieces.size() - i - 1;
    if (prefix && args == 0) {  // the mark may end inside the type word
      bool begins_one = false;
      for (const TopicType& t : kTypes) begins_one = begins_one || t.word.starts_with(word);
      if (!begins_one) continue;
    } else {
      const TopicType* type = FindType(word);
      if (type == nullptr || args > type->fields - 2 || (!prefix && args != type->fields - 2)) continue;
    }
    std::string key = keyField(mark.substr(0, static_cast<std::size_t>(word.data() - mark.data()) - 1));
    key.append("|").append(word);
    for (std::size_t j = i + 1; j < pieces.size(); ++j) key.append("|").append(keyField(pieces[j]));
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace torvane::rpc
