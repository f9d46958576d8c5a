// Topic keys of the event stream: the two global topics "contexts" and "alerts", and per-cluster
// topics "ctx|type|args..." whose context name and arguments may be percent-encoded by the rules of
// one URL path segment ("%7C" carries a "|"); the type word never is. The hub keys subscriptions by
// the topic text exactly as the client sent it, which labels the topic's envelopes; it stores a list
// once by its decoded fields (plainKey), however spelled, and computes content from them. A kind,
// resource key or namespace never holds a "|", however encoded; a context name may.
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

// A decoded field as it stands in a key: "%" written "%25" and "|" written "%7C", nothing else
// changed ("prod|blue" is "prod%7Cblue").
std::string keyField(std::string_view field);

// The list that a "list" or "cr" topic names, as the hub reads it: a "cr" topic of a core kind's
// resource ("v1/pods", "/v1/pods", "apps/v1/deployments") is that kind's list (type "list", `kind`
// set, `raw` its plain spelling), read from the same cache and marked by the same changes; any other
// topic as it is.
parsedTopic listOf(const parsedTopic& t);

// The key by which the hub stores a topic's state and matches dirty marks: the type word and each
// decoded field as keyField writes it, joined by "|" (the whole text for a global topic), a "cr"
// topic's resource key as the cluster keys its watch ("/v1/x" reads "v1/x"), and a "cr" topic of a
// core kind's resource keyed as that kind's "list" topic (listOf). No two topics that name
// different things share a key; spellings of one topic do. Equal to the raw text unless the client
// percent-encoded something or spelled a key otherwise.
std::string plainKey(const parsedTopic& t);

// The keys of the topics that a dirty mark written with plain names may stand for: the cluster
// model joins a context name, a type word and arguments by "|" as they are, and a context name may
// hold a "|" itself, its arguments do not. One key per place where a type word (with the right
// number of arguments after it) can follow the context; with `prefix`, the mark may end inside the
// type word or before the last arguments. A global topic's name is its own key; a mark with no such
// place has none.
std::vector<std::string> markKeys(std::string_view mark, bool prefix);

}  // namespace torvane::rpc
