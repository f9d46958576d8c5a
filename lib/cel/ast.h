// The parsed form of an expression, annotated by the checker and read by the evaluator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/cel/cel.h"

namespace re2 {
class RE2;
}

namespace torvane::cel {

struct BuiltinFn;

enum class ExprKind : std::uint8_t {
  kConst,
  kIdent,
  kSelect,  // target.name; with test_only it is has(target.name)
  kCall,    // operators, global calls (no target) and receiver calls (target set)
  kList,
  kMap,     // args hold key, value, key, value, ...
  kStruct,  // Name{field: value}: parsed, refused by the checker (no message types here)
  kComprehension,
};

enum class MacroKind : std::uint8_t { kAll, kExists, kExistsOne, kMap, kMapFilter, kFilter };

// Operators, resolved by name at parse time so the evaluator switches on them directly.
enum class Op : std::uint8_t {
  kNone,  // an ordinary function call
  kAnd,
  kOr,
  kNot,
  kNeg,
  kCond,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kIn,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kIndex,
};

// What an identifier names, decided by the checker.
enum class IdentRef : std::uint8_t { kUnresolved, kLocal, kVariable, kTypeName };

struct Expr {
  ExprKind kind = ExprKind::kConst;
  Op op = Op::kNone;
  MacroKind macro = MacroKind::kAll;
  bool test_only = false;     // has()
  bool parenthesized = false;  // written inside ( ): never part of a qualified name below it
  bool quoted = false;         // a select whose field name was written in backticks: a field
                               // selection, never part of a qualified name
  IdentRef ref = IdentRef::kUnresolved;
  std::uint32_t pos = 0;      // byte offset of the node in the source
  std::int32_t slot = -1;     // local slot of an identifier or of a comprehension's variable
  Value constant;             // literal value; type value of a type name
  std::string name;           // identifier, field, function, iteration variable or struct name
  std::unique_ptr<Expr> target;  // select operand, call receiver, comprehension range
  std::vector<std::unique_ptr<Expr>> args;
  Type type;  // static type, set by the checker

  // Set by the checker for calls that are not operators: the overloads that can apply, in order.
  std::vector<const Overload*> overloads;
  // A constant pattern of matches(), compiled once.
  std::shared_ptr<const re2::RE2> regex;
};

using ExprPtr = std::unique_ptr<Expr>;

// The parser's result: the tree, or every syntax error.
struct ParseIssue {
  std::uint32_t pos;
  std::string message;
};

// Parses `source`; on failure returns the issues found (at least one).
std::expected<ExprPtr, std::vector<ParseIssue>> Parse(std::string_view source);

// "ERROR: <input>:L:C: message" plus the source line and a caret, for each issue.
std::string FormatIssues(std::string_view source, const std::vector<ParseIssue>& issues);

}  // namespace torvane::cel
