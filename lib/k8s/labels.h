// Kubernetes label selectors: the string syntax ("app=web,tier in (a,b),!canary,release"), the
// structured form of objects (matchLabels and matchExpressions), exact-match selectors from a label
// map, and matching against the labels of an object.
//
// Semantics follow the API machinery: requirements are sorted by key; an empty selector matches
// everything, the `Nothing` selector matches nothing (what a missing or null structured selector
// converts to); label keys and values are validated as Kubernetes validates them.
//
// Selectors are immutable values; safe to share between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

enum class SelectorOp : std::uint8_t {
  kIn,
  kNotIn,
  kEquals,
  kDoubleEquals,
  kNotEquals,
  kExists,
  kDoesNotExist,
  kGreaterThan,
  kLessThan,
};

// Looks up one label: its value, or nullopt when the object has no such label.
class LabelSource {
 public:
  virtual ~LabelSource() = default;
  virtual std::optional<std::string_view> Get(std::string_view key) const = 0;
};

// One requirement of a selector.
struct Requirement {
  std::string key;
  SelectorOp op = SelectorOp::kExists;
  std::vector<std::string> values;  // sorted, without duplicates

  bool Matches(const LabelSource& labels) const;
  // The requirement in the string syntax ("tier in (a,b)", "!canary", "app=web").
  std::string String() const;
};

class LabelSelector {
 public:
  // The empty selector: matches everything.
  LabelSelector() = default;
  static LabelSelector Everything() { return LabelSelector(); }
  // Matches nothing.
  static LabelSelector Nothing();

  // Parses the string syntax. Errors quote the offending part, e.g.
  // unable to parse requirement: found '(', expected: identifier.
  static base::Result<LabelSelector> Parse(std::string_view text);
  // The selector that matches exactly these labels (the empty map gives the empty selector).
  static base::Result<LabelSelector> FromSet(const std::map<std::string, std::string>& labels);
  // Converts a structured selector ({"matchLabels": {...}, "matchExpressions": [...]}): a missing
  // or null value gives `Nothing`, an empty one gives everything. Errors name the bad operator,
  // key or value.
  static base::Result<LabelSelector> FromValue(Value selector);

  bool Matches(const LabelSource& labels) const;
  // Matches the labels object of an object's metadata (a missing value has no labels).
  bool Matches(Value labels) const;
  bool Matches(const std::map<std::string, std::string>& labels) const;

  // True for a selector that matches everything (not for `Nothing`).
  bool Empty() const { return !nothing_ && requirements_.empty(); }
  bool IsNothing() const { return nothing_; }
  // The selector in the string syntax ("" for the empty selector and for Nothing).
  std::string String() const;
  const std::vector<Requirement>& requirements() const { return requirements_; }

 private:
  void Add(Requirement r);
  std::vector<Requirement> requirements_;  // sorted by key
  bool nothing_ = false;
};

// Validates and builds a requirement as the API machinery does; errors quote the bad key or value.
base::Result<Requirement> NewRequirement(std::string_view key, SelectorOp op,
                                         std::vector<std::string> values);

// Validation of label keys (qualified names with an optional DNS subdomain prefix) and values.
// Ok, or an error quoting the text and saying what is wrong.
base::Status ValidateLabelKey(std::string_view key);
base::Status ValidateLabelValue(std::string_view value);

}  // namespace torvane::k8s
