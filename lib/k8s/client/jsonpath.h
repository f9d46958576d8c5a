// Kubernetes JSONPath, as kubectl's -o jsonpath and the printer columns of custom resource
// definitions use it: templates of text and {actions}; fields (.a, ['a.b'], escaped \. in names),
// wildcards (.* and [*]), indexes and slices ([0], [-1], [1:3], [::2]), unions ([0,2], ['a','b']),
// filters ([?(@.type=="Ready")], [?(@.n > 2)], [?(@.x)]), recursive descent (..name), string
// literals ({"\n"}) and {range ...}{end}.
//
// Evaluated on k8s::Object values without copying them. Thread-safe once parsed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

class JsonPath {
 public:
  // Parses a template such as "{.metadata.name}" or "{range .items[*]}{.name}{\"\\n\"}{end}".
  static base::Result<JsonPath> Parse(std::string_view text);
  // Missing fields and indexes yield nothing instead of an error (printer columns use this).
  void AllowMissingKeys(bool allow) { allow_missing_ = allow; }

  // The values found by each action of the template, in order (literals and text excluded; a
  // range contributes the values of its body per item).
  base::Result<std::vector<std::vector<Value>>> FindResults(Value root) const;
  // The template printed as kubectl prints it: each value as JsonPathValueText, the values of one
  // action separated by single spaces.
  base::Result<std::string> Execute(Value root) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<std::shared_ptr<Node>>> nodes_;
  bool allow_missing_ = false;
};

// A printer-column path (".spec.replicas") in the template form JsonPath parses ("{.spec.replicas}");
// text already in braces is kept.
std::string RelaxedJsonPathExpression(std::string_view path);

// How a value prints: strings raw, numbers as written, the rest as JSON with object keys sorted (as
// Go's encoder writes maps).
std::string JsonPathValueText(Value v);

}  // namespace torvane::k8s
