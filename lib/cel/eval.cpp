// The evaluator: walks a checked tree. Errors travel as error values so that `&&`, `||` and the
// macros built on them can absorb them as CEL requires.

#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "lib/cel/ast.h"
#include "lib/cel/eval.h"
#include "lib/cel/library.h"
#include "lib/cel/value_internal.h"

namespace torvane::cel {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool IsNum(ValueKind k) { return k == ValueKind::kInt || k == ValueKind::kUint || k == ValueKind::kDouble; }

Value Overflow() { return Value::Error("integer overflow"); }

Value TimestampFromParts(std::int64_t seconds, std::int64_t nanos) {
  // nanos may be outside 0..1e9 after arithmetic; normalise.
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds) return Value::Error("timestamp out of range");
  return ValueOps::MakeTimestamp(seconds, static_cast<std::int32_t>(nanos));
}

Value AddDurationToTimestamp(Timestamp t, std::int64_t d, bool subtract) {
  std::int64_t ds = d / kNanosPerSecond;
  std::int64_t dn = d % kNanosPerSecond;
  if (subtract) {
    ds = -ds;
    dn = -dn;
  }
  return TimestampFromParts(t.seconds + ds, t.nanos + dn);
}

Value Arith(Op op, const Value& a, const Value& b) {
  ValueKind ka = a.kind(), kb = b.kind();
  const Value args[2] = {a, b};
  static constexpr const char* kNames[] = {"", "", "", "", "", "", "", "", "", "", "", "", "", "_+_", "_-_", "_*_", "_/_", "_%_"};
  auto none = [&] { return NoMatchingOverload(kNames[static_cast<int>(op)], args); };
  if (ka == ValueKind::kInt && kb == ValueKind::kInt) {
    std::int64_t x = a.IntValue(), y = b.IntValue(), r;
    switch (op) {
      case Op::kAdd: if (__builtin_add_overflow(x, y, &r)) return Overflow(); return Value::Int(r);
      case Op::kSub: if (__builtin_sub_overflow(x, y, &r)) return Overflow(); return Value::Int(r);
      case Op::kMul: if (__builtin_mul_overflow(x, y, &r)) return Overflow(); return Value::Int(r);
      case Op::kDiv:
        if (y == 0) return Value::Error("divide by zero");
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return Overflow();
        return Value::Int(x / y);
      case Op::kMod:
        if (y == 0) return Value::Error("modulus by zero");
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return Overflow();
        return Value::Int(x % y);
      default: return none();
    }
  }
  if (ka == ValueKind::kUint && kb == ValueKind::kUint) {
    std::uint64_t x = a.UintValue(), y = b.UintValue(), r;
    switch (op) {
      case Op::kAdd: if (__builtin_add_overflow(x, y, &r)) return Overflow(); return Value::Uint(r);
      case Op::kSub: if (__builtin_sub_overflow(x, y, &r)) return Overflow(); return Value::Uint(r);
      case Op::kMul: if (__builtin_mul_overflow(x, y, &r)) return Overflow(); return Value::Uint(r);
      case Op::kDiv: if (y == 0) return Value::Error("divide by zero"); return Value::Uint(x / y);
      case Op::kMod: if (y == 0) return Value::Error("modulus by zero"); return Value::Uint(x % y);
      default: return none();
    }
  }
  if (ka == ValueKind::kDouble && kb == ValueKind::kDouble) {
    double x = a.DoubleValue(), y = b.DoubleValue();
    switch (op) {
      case Op::kAdd: return Value::Double(x + y);
      case Op::kSub: return Value::Double(x - y);
      case Op::kMul: return Value::Double(x * y);
      case Op::kDiv: return Value::Double(x / y);
      default: return none();
    }
  }
  if (op == Op::kAdd) {
    if ((ka == ValueKind::kString && kb == ValueKind::kString) || (ka == ValueKind::kBytes && kb == ValueKind::kBytes)) {
      if (a.StringValue().size() + b.StringValue().size() > kMaxBuiltBytes)
        return Errorf("string longer than {} bytes", kMaxBuiltBytes);
      std::string s;
      s.reserve(a.StringValue().size() + b.StringValue().size());
      s.append(a.StringValue());
      s.append(b.StringValue());
      return ka == ValueKind::kString ? Value::String(std::move(s)) : Value::Bytes(std::move(s));
    }
    if (ka == ValueKind::kList && kb == ValueKind::kList) {
      std::vector<Value> items;
      std::size_t na = a.Size(), nb = b.Size();
      if (na + nb > kMaxIterations) return Errorf("list longer than {} elements", kMaxIterations);
      items.reserve(na + nb);
      auto add = [&](const Value& v) {
        items.push_back(v);
        return true;
      };
      ValueOps::ForEachElement(a, add);
      ValueOps::ForEachElement(b, add);
      return Value::List(std::move(items));
    }
    if (ka == ValueKind::kTimestamp && kb == ValueKind::kDuration)
      return AddDurationToTimestamp(a.TimestampValue(), b.DurationValue().count(), false);
    if (ka == ValueKind::kDuration && kb == ValueKind::kTimestamp)
      return AddDurationToTimestamp(b.TimestampValue(), a.DurationValue().count(), false);
    if (ka == ValueKind::kDuration && kb == ValueKind::kDuration) {
      std::int64_t r;
      if (__builtin_add_overflow(a.DurationValue().count(), b.DurationValue().count(), &r))
        return Value::Error("duration out of range");
      return Value::Duration(std::chrono::nanoseconds(r));
    }
  }
  if (op == Op::kSub) {
    if (ka == ValueKind::kTimestamp && kb == ValueKind::kTimestamp) {
      Timestamp x = a.TimestampValue(), y = b.TimestampValue();
      std::int64_t secs = x.seconds - y.seconds;  // both within 0001..9999: no overflow here
      std::int64_t r;
      if (__builtin_mul_overflow(secs, kNanosPerSecond, &r) ||
          __builtin_add_overflow(r, static_cast<std::int64_t>(x.nanos) - y.nanos, &r))
        return Value::Error("duration out of range");
      return Value::Duration(std::chrono::nanoseconds(r));
    }
    if (ka == ValueKind::kTimestamp && kb == ValueKind::kDuration)
      return AddDurationToTimestamp(a.TimestampValue(), b.DurationValue().count(), true);
    if (ka == ValueKind::kDuration && kb == ValueKind::kDuration) {
      std::int64_t r;
      if (__builtin_sub_overflow(a.DurationValue().count(), b.DurationValue().count(), &r))
        return Value::Error("duration out of range");
      return Value::Duration(std::chrono::nanoseconds(r));
    }
  }
  return none();
}

Value Index(const Value& c, const Value& key) {
  if (c.kind() == ValueKind::kList) {
    std::int64_t i;
    switch (key.kind()) {
      case ValueKind::kInt: i = key.IntValue(); break;
      case ValueKind::kUint:
        if (key.UintValue() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return Errorf("index out of range: {}", key.UintValue());
        i = static_cast<std::int64_t>(key.UintValue());
        break;
      case ValueKind::kDouble: {
        double d = key.DoubleValue();
        if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0) || std::trunc(d) != d)
          return Errorf("invalid list index: {}", FormatDouble(d));
        i = static_cast<std::int64_t>(d);
        break;
      }
      default: {
        const Value args[2] = {c, key};
        return NoMatchingOverload("_[_]", args);
      }
    }
    if (i < 0 || static_cast<std::uint64_t>(i) >= c.Size()) return Errorf("index out of range: {}", i);
    return c.Element(static_cast<std::size_t>(i));
  }
  if (c.kind() == ValueKind::kMap) {
    switch (key.kind()) {
      case ValueKind::kString:
      case ValueKind::kInt:
      case ValueKind::kUint:
      case ValueKind::kBool:
      case ValueKind::kDouble: break;
      default: {
        const Value args[2] = {c, key};
        return NoMatchingOverload("_[_]", args);
      }
    }
    auto v = c.Find(key);
    if (!v) return Errorf("no such key: {}", key.kind() == ValueKind::kString ? std::string(key.StringValue()) : key.DebugString());
    return std::move(*v);
  }
  const Value args[2] = {c, key};
  return NoMatchingOverload("_[_]", args);
}

class Evaluator {
 public:
  Evaluator(const Activation& act, Value* locals) : act_(act), locals_(locals) {}

  Value Eval(const Expr& e) {
    switch (e.kind) {
      case ExprKind::kConst: return e.constant;
      case ExprKind::kIdent: return EvalIdent(e);
      case ExprKind::kSelect: return EvalSelect(e);
      case ExprKind::kCall: return e.op == Op::kNone ? EvalCall(e) : EvalOp(e);
      case ExprKind::kList: {
        std::vector<Value> items;
        items.reserve(e.args.size());
        for (const auto& a : e.args) {
          Value v = Eval(*a);
          if (v.IsError()) return v;
          items.push_back(std::move(v));
        }
        return Value::List(std::move(items));
      }
      case ExprKind::kMap: {
        std::vector<std::pair<Value, Value>> entries;
        entries.reserve(e.args.size() / 2);
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
          Value k = Eval(*e.args[i]);
          if (k.IsError()) return k;
          Value v = Eval(*e.args[i + 1]);
          if (v.IsError()) return v;
          switch (k.kind()) {
            case ValueKind::kString: case ValueKind::kInt: case ValueKind::kUint: case ValueKind::kBool: break;
            default: return Errorf("unsupported map key type: {}", KindName(k));
          }
          for (const auto& [ek, ev] : entries) {
            if (ek.Equals(k)) return Errorf("repeated key in map literal: {}", k.DebugString());
          }
          entries.emplace_back(std::move(k), std::move(v));
        }
        return ValueOps::MapUnchecked(std::move(entries));
      }
      case ExprKind::kStruct: return Errorf("unknown type {}", e.name);
      case ExprKind::kComprehension: return EvalComprehension(e);
    }
    return Value::Error("unknown expression");
  }

 private:
  Value EvalIdent(const Expr& e) {
    switch (e.ref) {
      case IdentRef::kLocal: return locals_[e.slot];
      case IdentRef::kTypeName: return e.constant;
      default: {
        const Value* v = act_.Find(e.name);
        if (!v) return Errorf("no such attribute: {}", e.name);
        return *v;
      }
    }
  }

  Value EvalSelect(const Expr& e) {
    Value t = Eval(*e.target);
    if (t.IsError()) return t;
    if (t.kind() != ValueKind::kMap) {
      return Errorf("type '{}' does not support field selection", KindName(t));
    }
    auto v = t.FindField(e.name);
    if (e.test_only) return Value::Bool(v.has_value());
    if (!v) return Errorf("no such key: {}", e.name);
    return std::move(*v);
  }

  // Result of one operand of && or ||: true, false, or not a bool (an error to report).
  Value EvalLogic(const Expr& e, bool is_and) {
    Value l = Eval(*e.args[0]);
    bool decisive = !is_and;  // false decides &&, true decides ||
    if (l.kind() == ValueKind::kBool && l.BoolValue() == decisive) return l;
    Value r = Eval(*e.args[1]);
    if (r.kind() == ValueKind::kBool && r.BoolValue() == decisive) return r;
    if (l.kind() == ValueKind::kBool && r.kind() == ValueKind::kBool) return Value::Bool(!decisive);
    // At least one side is an error or not a bool, and neither decides.
    const Value& bad = l.kind() != ValueKind::kBool ? l : r;
    if (bad.IsError()) return bad;
    const Value args[2] = {l, r};
    return NoMatchingOverload(is_and ? "_&&_" : "_||_", args);
  }

  Value EvalOp(const Expr& e) {
    switch (e.op) {
      case Op::kAnd: return EvalLogic(e, true);
      case Op::kOr: return EvalLogic(e, false);
      case Op::kCond: {
        Value c = Eval(*e.args[0]);
        if (c.IsError()) return c;
        if (c.kind() != ValueKind::kBool) return NoMatchingOverload("_?_:_", std::span<const Value>(&c, 1));
        return Eval(*e.args[c.BoolValue() ? 1 : 2]);
      }
      case Op::kNot: {
        Value v = Eval(*e.args[0]);
        if (v.IsError()) return v;
        if (v.kind() != ValueKind::kBool) return NoMatchingOverload("!_", std::span<const Value>(&v, 1));
        return Value::Bool(!v.BoolValue());
      }
      case Op::kNeg: {
        Value v = Eval(*e.args[0]);
        if (v.IsError()) return v;
        if (v.kind() == ValueKind::kInt) {
          if (v.IntValue() == std::numeric_limits<std::int64_t>::min()) return Overflow();
          return Value::Int(-v.IntValue());
        }
        if (v.kind() == ValueKind::kDouble) return Value::Double(-v.DoubleValue());
        return NoMatchingOverload("-_", std::span<const Value>(&v, 1));
      }
      default: break;
    }
    Value a = Eval(*e.args[0]);
    if (a.IsError()) return a;
    Value b = Eval(*e.args[1]);
    if (b.IsError()) return b;
    switch (e.op) {
      case Op::kEq: return Value::Bool(a.Equals(b));
      case Op::kNe: return Value::Bool(!a.Equals(b));
      case Op::kLt:
      case Op::kLe:
      case Op::kGt:
      case Op::kGe: {
        auto c = CompareValues(a, b);
        if (!c) {
          // NaN is unordered: every ordering test with it is false.
          if (IsNum(a.kind()) && IsNum(b.kind())) return Value::Bool(false);
          const Value args[2] = {a, b};
          return NoMatchingOverload(e.name, args);
        }
        switch (e.op) {
          case Op::kLt: return Value::Bool(*c < 0);
          case Op::kLe: return Value::Bool(*c <= 0);
          case Op::kGt: return Value::Bool(*c > 0);
          default: return Value::Bool(*c >= 0);
        }
      }
      case Op::kIn: {
        if (b.kind() == ValueKind::kList) {
          bool found = false;
          ValueOps::ForEachElement(b, [&](const Value& v) { return !(found = v.Equals(a)); });
          return Value::Bool(found);
        }
        if (b.kind() == ValueKind::kMap) return Value::Bool(b.Find(a).has_value());
        const Value args[2] = {a, b};
        return NoMatchingOverload("@in", args);
      }
      case Op::kIndex: return Index(a, b);
      default: return Arith(e.op, a, b);
    }
  }

  Value EvalCall(const Expr& e) {
    // Receiver first, then the arguments; the first error wins.
    Value inline_args[4];
    std::vector<Value> heap_args;
    std::size_t n = e.args.size() + (e.target ? 1 : 0);
    Value* args = inline_args;
    if (n > 4) {
      heap_args.resize(n);
      args = heap_args.data();
    }
    std::size_t k = 0;
    if (e.target) {
      args[k] = Eval(*e.target);
      if (args[k].IsError()) return args[k];
      ++k;
    }
    for (const auto& a : e.args) {
      args[k] = Eval(*a);
      if (args[k].IsError()) return args[k];
      ++k;
    }
    std::span<const Value> span(args, n);
    if (e.regex) {
      // A constant pattern compiled by the checker; the text is the receiver or the first argument.
      const Value& text = args[0];
      if (text.kind() == ValueKind::kString) {
        std::string_view s = text.StringValue();
        return Value::Bool(RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *e.regex));
      }
    }
    for (const Overload* o : e.overloads) {
      if (RuntimeMatches(*o, span)) return o->impl(span);
    }
    return NoMatchingOverload(e.name, span);
  }

  Value EvalComprehension(const Expr& e) {
    Value range = Eval(*e.target);
    if (range.IsError()) return range;
    bool is_map = range.kind() == ValueKind::kMap;
    if (range.kind() != ValueKind::kList && !is_map)
      return Errorf("expression of type '{}' cannot be range of a comprehension", KindName(range));
    Value& var = locals_[e.slot];
    Value first_error;
    bool have_error = false;
    std::int64_t count = 0;
    std::vector<Value> out;
    // One step of the macro with `var` bound; returns false to stop at `result`.
    Value result;
    auto step = [&]() -> bool {
      if (++steps_ > kMaxIterations) {
        result = Errorf("evaluation stopped after {} macro iterations", kMaxIterations);
        return false;
      }
      switch (e.macro) {
        case MacroKind::kAll:
        case MacroKind::kExists: {
          bool decisive = e.macro == MacroKind::kExists;
          Value p = Eval(*e.args[0]);
          if (p.kind() == ValueKind::kBool) {
            if (p.BoolValue() == decisive) {
              result = std::move(p);
              return false;
            }
          } else if (!have_error) {
            have_error = true;
            first_error = p.IsError() ? p : NoMatchingOverload(decisive ? "_||_" : "_&&_", std::span<const Value>(&p, 1));
          }
          return true;
        }
        case MacroKind::kExistsOne: {
          Value p = Eval(*e.args[0]);
          if (p.IsError() || p.kind() != ValueKind::kBool) {
            result = p.IsError() ? p : NoMatchingOverload("exists_one", std::span<const Value>(&p, 1));
            return false;
          }
          if (p.BoolValue()) ++count;
          return true;
        }
        case MacroKind::kFilter: {
          Value p = Eval(*e.args[0]);
          if (p.IsError() || p.kind() != ValueKind::kBool) {
            result = p.IsError() ? p : NoMatchingOverload("filter", std::span<const Value>(&p, 1));
            return false;
          }
          if (p.BoolValue()) out.push_back(var);
          return true;
        }
        case MacroKind::kMap: {
          Value t = Eval(*e.args[0]);
          if (t.IsError()) {
            result = std::move(t);
            return false;
          }
          out.push_back(std::move(t));
          return true;
        }
        case MacroKind::kMapFilter: {
          Value p = Eval(*e.args[0]);
          if (p.IsError() || p.kind() != ValueKind::kBool) {
            result = p.IsError() ? p : NoMatchingOverload("map", std::span<const Value>(&p, 1));
            return false;
          }
          if (!p.BoolValue()) return true;
          Value t = Eval(*e.args[1]);
          if (t.IsError()) {
            result = std::move(t);
            return false;
          }
          out.push_back(std::move(t));
          return true;
        }
      }
      return true;
    };
    bool stopped = false;
    if (is_map) {
      ValueOps::ForEachEntry(range, [&](const Value& k, const Value&) {
        var = k;
        stopped = !step();
        return !stopped;
      });
    } else {
      ValueOps::ForEachElement(range, [&](const Value& v) {
        var = v;
        stopped = !step();
        return !stopped;
      });
    }
    if (stopped) return result;
    switch (e.macro) {
      case MacroKind::kAll:
      case MacroKind::kExists:
        if (have_error) return first_error;
        return Value::Bool(e.macro == MacroKind::kAll);
      case MacroKind::kExistsOne: return Value::Bool(count == 1);
      default: return Value::List(std::move(out));
    }
  }

  const Activation& act_;
  Value* locals_;
  std::uint64_t steps_ = 0;  // macro iterations so far, against kMaxIterations
};

}  // namespace

Value EvalTree(const Expr& root, int local_slots, const Activation& activation) {
  if (local_slots <= 8) {
    Value locals[8];
    return Evaluator(activation, locals).Eval(root);
  }
  std::vector<Value> locals(static_cast<std::size_t>(local_slots));
  return Evaluator(activation, locals.data()).Eval(root);
}

}  // namespace torvane::cel
