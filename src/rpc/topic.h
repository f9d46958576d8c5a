// Topic keys of the event stream: the two global topics "contexts" and "alerts", and per-cluster
// topics "ctx|type|args..." whose context name and arguments may be percent-encoded by the rules of
// one URL path segment ("%7C" carries a "|"); the type word never is. The hub keys subscriptions by
// the topic text exactly as the client sent it, which labels the topic's envelopes; it stores a list
// once by its decoded fields (plainKey), however spelled, and computes content from them.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace torvane::rpc {

// Limits of one request's topics (and, in the hub, of one session's).
inline constexpr std::size_t kMaxTopics = 512;
inline constexpr std::size_t kMaxContexts = 8;

// One topic split into decoded fields. Fields a type does not use stay empty.
struct parsedTopic {
  std::string raw;   // the text as the client sent it
  std::string ctx;   // decoded context name; empty for the global topics
  std::string type;  // the type word as sent; the whole text of a global topic
  std::string kind;  // "list": decoded core kind id
  std::string gvr;   // "cr": decoded resource key
  std::string ns;    // "list" and "cr": decoded namespace (empty for all)
  std::string arg;   // "node", "ppage", "scrape", "series": the decoded argument;
                     // "ptab": decoded tab reference + "|" + decoded object
};

// The topic's fields, or nullopt when it is malformed (an unknown type word, the wrong number of
// fields, an empty context, a bad escape).
std::optional<parsedTopic> parseTopic(std::string_view topic);

// Decodes each field ("%" and two hex digits become that byte; "+" stays); nullopt as soon as one
// field holds a "%" not followed by two hex digits.
std::optional<std::vector<std::string>> unescape(const std::vector<std::string_view>& fields);

// Vets the topics of one request: at most kMaxTopics, every one well-formed, at most kMaxContexts
// distinct decoded context names. A refusal is a Connect invalid_argument error (status 400).
base::Status checkTopicCount(const std::vector<std::string>& topics);

// The key against which the cluster model's dirty marks are matched: the decoded fields joined by
// "|" (the whole text for a global topic), a "cr" topic's resource key as the cluster keys its
// watch ("/v1/x" reads "v1/x"). Equal to the raw text unless the client percent-encoded something
// or spelled a key otherwise; the cluster model builds its marks from plain names, so a mark
// reaches such a topic only through this key.
std::string plainKey(const parsedTopic& t);

}  // namespace torvane::rpc
