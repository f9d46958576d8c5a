#include "lib/cel/checker.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "lib/cel/library.h"

namespace torvane::cel {
namespace {

using Subst = std::vector<std::pair<std::string, Type>>;

bool IsDynLike(const Type& t) {
  return t.kind() == Type::Kind::kDyn || t.kind() == Type::Kind::kError || t.kind() == Type::Kind::kParam;
}

bool IsNumeric(const Type& t) {
  return t.kind() == Type::Kind::kInt || t.kind() == Type::Kind::kUint || t.kind() == Type::Kind::kDouble;
}

const Type* Bound(const Subst& s, const std::string& name) {
  for (const auto& [n, t] : s) {
    if (n == name) return &t;
  }
  return nullptr;
}

bool Assignable(const Type& param, const Type& arg, Subst& s) {
  if (param.kind() == Type::Kind::kParam) {
    // A free argument type (from `[]`) tells nothing about the parameter.
    if (arg.kind() == Type::Kind::kParam) return true;
    const Type* b = Bound(s, param.ParamName());
    if (!b) {
      s.emplace_back(param.ParamName(), arg);
      return true;
    }
    if (b->kind() == Type::Kind::kDyn || IsDynLike(arg)) return true;
    Type bound = *b;
    return Assignable(bound, arg, s);
  }
  if (param.kind() == Type::Kind::kDyn || IsDynLike(arg)) return true;
  if (param.kind() != arg.kind()) return false;
  switch (param.kind()) {
    case Type::Kind::kList: return Assignable(param.Elem(), arg.Elem(), s);
    case Type::Kind::kMap: return Assignable(param.Key(), arg.Key(), s) && Assignable(param.MapValue(), arg.MapValue(), s);
    case Type::Kind::kType: return true;
    case Type::Kind::kOpaque: return param.ParamName() == arg.ParamName();
    default: return true;
  }
}

Type Substitute(const Type& t, const Subst& s) {
  switch (t.kind()) {
    case Type::Kind::kParam: {
      const Type* b = Bound(s, t.ParamName());
      return b && b->kind() != Type::Kind::kParam ? *b : Type::Dyn();
    }
    case Type::Kind::kList: return Type::List(Substitute(t.Elem(), s));
    case Type::Kind::kMap: return Type::Map(Substitute(t.Key(), s), Substitute(t.MapValue(), s));
    case Type::Kind::kType: return Type::TypeOf(Substitute(t.Elem(), s));
    default: return t;
  }
}

// Whether values of the two static types may be compared for equality without a type error.
bool Comparable(const Type& a, const Type& b) {
  if (IsDynLike(a) || IsDynLike(b)) return true;
  if (IsNumeric(a) && IsNumeric(b)) return true;
  if (a.kind() == Type::Kind::kNull || b.kind() == Type::Kind::kNull) return true;
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Type::Kind::kList) return Comparable(a.Elem(), b.Elem());
  if (a.kind() == Type::Kind::kMap) return Comparable(a.Key(), b.Key()) && Comparable(a.MapValue(), b.MapValue());
  if (a.kind() == Type::Kind::kOpaque) return a.ParamName() == b.ParamName();
  return true;
}

// A type with its free parameters (the element type of `[]`, unbound results) made dyn.
Type Concrete(const Type& t) {
  switch (t.kind()) {
    case Type::Kind::kParam: return Type::Dyn();
    case Type::Kind::kList: return Type::List(Concrete(t.Elem()));
    case Type::Kind::kMap: return Type::Map(Concrete(t.Key()), Concrete(t.MapValue()));
    case Type::Kind::kType: return Type::TypeOf(Concrete(t.Elem()));
    default: return t;
  }
}

// The element type of an empty list or map literal: compatible with anything, and replaced by the
// first concrete type it is joined with.
Type Free() { return Type::Param("_free"); }

// The most specific type covering both (dyn when they differ).
Type Join(const Type& a, const Type& b) {
  if (a == b) return a;
  if (a.kind() == Type::Kind::kError || a.kind() == Type::Kind::kParam) return b;
  if (b.kind() == Type::Kind::kError || b.kind() == Type::Kind::kParam) return a;
  if (a.kind() == b.kind() && a.kind() == Type::Kind::kList) return Type::List(Join(a.Elem(), b.Elem()));
  if (a.kind() == b.kind() && a.kind() == Type::Kind::kMap)
    return Type::Map(Join(a.Key(), b.Key()), Join(a.MapValue(), b.MapValue()));
  return Type::Dyn();
}

const Type* TypeName(std::string_view name) {
  static const std::vector<std::pair<std::string, Type>> names = {
      {"int", Type::Int()},
      {"uint", Type::Uint()},
      {"double", Type::Double()},
      {"bool", Type::Bool()},
      {"string", Type::String()},
      {"bytes", Type::Bytes()},
      {"list", Type::List(Type::Dyn())},
      {"map", Type::Map(Type::Dyn(), Type::Dyn())},
      {"null_type", Type::Null()},
      {"type", Type::TypeOf(Type::Dyn())},
      {"google.protobuf.Timestamp", Type::Timestamp()},
      {"google.protobuf.Duration", Type::Duration()},
  };
  for (const auto& [n, t] : names) {
    if (n == name) return &t;
  }
  return nullptr;
}

// Whether `e` is a chain of identifiers and selections (`a.b.c`). Parentheses inside the chain
// end it: `(a.b).c` selects c from a.b.
bool IsQualifiedName(const Expr& e) {
  if (e.kind == ExprKind::kIdent) return true;
  return e.kind == ExprKind::kSelect && !e.test_only && !e.quoted && !e.target->parenthesized &&
         IsQualifiedName(*e.target);
}

std::string QualifiedName(const Expr& e) {
  if (e.kind == ExprKind::kIdent) return e.name;
  return QualifiedName(*e.target) + "." + e.name;
}

const Expr& RootIdent(const Expr& e) { return e.kind == ExprKind::kIdent ? e : RootIdent(*e.target); }

class Checker {
 public:
  explicit Checker(const Env::Data& env) : env_(env) {}

  CheckOutcome Run(Expr& root) {
    Check(root);
    root.type = Concrete(root.type);
    return CheckOutcome{std::move(issues_), max_slots_};
  }

 private:
  Type Fail(const Expr& e, std::string msg) {
    issues_.push_back({e.pos, std::move(msg)});
    return Type::ErrorType();
  }

  bool IsLocal(std::string_view name) const {
    for (const auto& [n, t] : locals_) {
      if (n == name) return true;
    }
    return false;
  }

  Type Check(Expr& e) {
    Type t = CheckNode(e);
    e.type = t;
    return t;
  }

  Type CheckNode(Expr& e) {
    switch (e.kind) {
      case ExprKind::kConst: return ConstType(e.constant);
      case ExprKind::kIdent: return CheckIdent(e);
      case ExprKind::kSelect: return CheckSelect(e);
      case ExprKind::kCall: return e.op == Op::kNone ? CheckFunction(e) : CheckOperator(e);
      case ExprKind::kList: {
        Type elem;
        bool first = true;
        for (auto& a : e.args) {
          Type t = Check(*a);
          elem = first ? t : Join(elem, t);
          first = false;
        }
        return Type::List(first ? Free() : elem);
      }
      case ExprKind::kMap: {
        Type key = Free(), val = Free();
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
          Type k = Check(*e.args[i]);
          Type v = Check(*e.args[i + 1]);
          switch (k.kind()) {
            case Type::Kind::kInt: case Type::Kind::kUint: case Type::Kind::kBool: case Type::Kind::kString:
            case Type::Kind::kDyn: case Type::Kind::kError: break;
            default: Fail(*e.args[i], fmt::format("unsupported map key type: {}", k.Name()));
          }
          key = i == 0 ? k : Join(key, k);
          val = i == 0 ? v : Join(val, v);
        }
        return Type::Map(key, val);
      }
      case ExprKind::kStruct:
        for (std::size_t i = 1; i < e.args.size(); i += 2) Check(*e.args[i]);
        return Fail(e, fmt::format("undeclared reference to '{}' (in container '')", e.name));
      case ExprKind::kComprehension: return CheckComprehension(e);
    }
    return Type::Dyn();
  }

  static Type ConstType(const Value& v) {
    switch (v.kind()) {
      case ValueKind::kNull: return Type::Null();
      case ValueKind::kBool: return Type::Bool();
      case ValueKind::kInt: return Type::Int();
      case ValueKind::kUint: return Type::Uint();
      case ValueKind::kDouble: return Type::Double();
      case ValueKind::kString: return Type::String();
      case ValueKind::kBytes: return Type::Bytes();
      default: return v.RuntimeType();
    }
  }

  Type CheckIdent(Expr& e) {
    std::string_view name = e.name;
    bool root = !name.empty() && name[0] == '.';
    if (root) name.remove_prefix(1);
    if (!root) {
      for (std::size_t i = locals_.size(); i-- > 0;) {
        if (locals_[i].first == name) {
          e.ref = IdentRef::kLocal;
          e.slot = static_cast<std::int32_t>(i);
          return locals_[i].second;
        }
      }
    }
    if (const Type* t = env_.FindVariable(name)) {
      e.ref = IdentRef::kVariable;
      e.name = std::string(name);
      return *t;
    }
    if (const Type* t = TypeName(name)) {
      e.ref = IdentRef::kTypeName;
      e.constant = Value::TypeValue(*t);
      return Type::TypeOf(*t);
    }
    return Fail(e, fmt::format("undeclared reference to '{}' (in container '')", name));
  }

  // Turns a select chain that names a declared variable or type (`a.b` declared as one name) into
  // an identifier. Returns false when the chain is a field selection.
  bool ResolveQualified(Expr& e) {
    if (e.test_only || !IsQualifiedName(e)) return false;
    const Expr& root = RootIdent(e);
    bool rooted = !root.name.empty() && root.name[0] == '.';
    if (!rooted && IsLocal(root.name)) return false;
    std::string name = QualifiedName(e);
    std::string_view bare = rooted ? std::string_view(name).substr(1) : std::string_view(name);
    if (!env_.FindVariable(bare) && !TypeName(bare)) return false;
    e.kind = ExprKind::kIdent;
    e.name = name;
    e.target.reset();
    return true;
  }

  Type CheckSelect(Expr& e) {
    if (ResolveQualified(e)) return CheckIdent(e);
    Type t = Check(*e.target);
    switch (t.kind()) {
      case Type::Kind::kDyn:
      case Type::Kind::kError: return e.test_only ? Type::Bool() : Type::Dyn();
      case Type::Kind::kMap:
        if (t.Key().kind() == Type::Kind::kString || IsDynLike(t.Key()))
          return e.test_only ? Type::Bool() : t.MapValue();
        [[fallthrough]];
      default:
        return Fail(e, fmt::format("type '{}' does not support field selection", t.Name()));
    }
  }

  static std::string ArgList(const std::vector<Type>& types, bool receiver) {
    std::string out;
    for (std::size_t i = receiver ? 1 : 0; i < types.size(); ++i) {
      if (!out.empty()) out += ", ";
      out += Concrete(types[i]).Name();
    }
    if (receiver) return Concrete(types[0]).Name() + ".(" + out + ")";
    return "(" + out + ")";
  }

  static bool BoolLike(const Type& t) { return t.kind() == Type::Kind::kBool || IsDynLike(t); }

  Type CheckOperator(Expr& e) {
    std::vector<Type> types;
    for (auto& a : e.args) types.push_back(Check(*a));
    for (const auto& t : types) {
      if (t.kind() == Type::Kind::kError) return Type::ErrorType();
    }
    auto no_overload = [&] {
      return Fail(e, fmt::format("found no matching overload for '{}' applied to '{}'", e.name, ArgList(types, false)));
    };
    switch (e.op) {
      case Op::kAnd:
      case Op::kOr:
        if (!BoolLike(types[0]) || !BoolLike(types[1])) return no_overload();
        return Type::Bool();
      case Op::kCond:
        if (!BoolLike(types[0])) return no_overload();
        return Join(types[1], types[2]);
      case Op::kEq:
      case Op::kNe:
        if (!Comparable(types[0], types[1])) return no_overload();
        return Type::Bool();
      case Op::kIn:
        switch (types[1].kind()) {
          case Type::Kind::kDyn: return Type::Bool();
          case Type::Kind::kList:
            if (!Comparable(types[0], types[1].Elem())) return no_overload();
            return Type::Bool();
          case Type::Kind::kMap:
            if (!Comparable(types[0], types[1].Key())) return no_overload();
            return Type::Bool();
          default: return no_overload();
        }
      case Op::kIndex:
        if (types[0].kind() == Type::Kind::kList && IsNumeric(types[1]) && types[1].kind() != Type::Kind::kUint &&
            types[1].kind() != Type::Kind::kInt)
          return types[0].Elem();  // an integral double index is accepted at run time
        // Numeric keys of any kind find an equal key of another numeric kind.
        if (types[0].kind() == Type::Kind::kMap && IsNumeric(types[0].Key()) && IsNumeric(types[1]))
          return types[0].MapValue();
        break;
      default: break;
    }
    const FunctionDecl* decl = StandardLibrary().count(e.name) ? &StandardLibrary().at(e.name) : nullptr;
    if (!decl) return no_overload();
    std::optional<Type> result;
    for (const auto& o : decl->overloads) {
      if (o.args.size() != types.size()) continue;
      Subst s;
      bool ok = true;
      for (std::size_t i = 0; i < types.size() && ok; ++i) ok = Assignable(o.args[i], types[i], s);
      if (!ok) continue;
      Type r = Substitute(o.result, s);
      result = result ? Join(*result, r) : r;
    }
    if (!result) return no_overload();
    return *result;
  }

  // Every overload of `name` in the environment, the standard library and the enabled extensions.
  std::vector<const Overload*> Overloads(std::string_view name, bool* known) const {
    std::vector<const Overload*> out;
    *known = false;
    auto add = [&](const FunctionTable& t) {
      auto it = t.find(name);
      if (it == t.end()) return;
      *known = true;
      for (const auto& o : it->second.overloads) out.push_back(&o);
    };
    add(StandardLibrary());
    if (env_.options.strings_extension) add(StringsLibrary());
    if (const FunctionDecl* d = env_.FindFunction(name)) {
      *known = true;
      for (const auto& o : d->overloads) out.push_back(&o);
    }
    return out;
  }

  Type CheckFunction(Expr& e) {
    // `ns.fn(x)` may name a global function with a qualified name.
    if (e.target && IsQualifiedName(*e.target)) {
      const Expr& root = RootIdent(*e.target);
      if (!IsLocal(root.name) && !env_.FindVariable(root.name)) {
        std::string qualified = QualifiedName(*e.target) + "." + e.name;
        bool known = false;
        auto overloads = Overloads(qualified, &known);
        if (known) {
          e.name = qualified;
          e.target.reset();
        }
      }
    }
    if (!e.target && e.name.starts_with('.')) e.name.erase(0, 1);  // `.f()` names the root scope
    bool receiver = e.target != nullptr;
    std::vector<Type> types;
    if (receiver) types.push_back(Check(*e.target));
    for (auto& a : e.args) types.push_back(Check(*a));
    for (const auto& t : types) {
      if (t.kind() == Type::Kind::kError) return Type::ErrorType();
    }
    bool known = false;
    auto all = Overloads(e.name, &known);
    if (!known) return Fail(e, fmt::format("undeclared reference to '{}' (in container '')", e.name));
    std::optional<Type> result;
    for (const Overload* o : all) {
      if (o->receiver != receiver || o->args.size() != types.size()) continue;
      Subst s;
      bool ok = true;
      for (std::size_t i = 0; i < types.size() && ok; ++i) ok = Assignable(o->args[i], types[i], s);
      if (!ok) continue;
      e.overloads.push_back(o);
      Type r = Substitute(o->result, s);
      result = result ? Join(*result, r) : r;
    }
    if (!result) {
      return Fail(e, fmt::format("found no matching overload for '{}' applied to '{}'", e.name,
                                 ArgList(types, receiver)));
    }
    if (e.name == "matches") {
      const Expr& pattern = receiver ? *e.args[0] : *e.args[1];
      if (pattern.kind == ExprKind::kConst && pattern.constant.kind() == ValueKind::kString) {
        RE2::Options opts;
        opts.set_log_errors(false);
        std::string_view p = pattern.constant.StringValue();
        auto re = std::make_shared<const RE2>(re2::StringPiece(p.data(), p.size()), opts);
        if (!re->ok()) return Fail(pattern, fmt::format("invalid regular expression: {}", re->error()));
        e.regex = std::move(re);
      }
    }
    return *result;
  }

  Type CheckComprehension(Expr& e) {
    Type range = Check(*e.target);
    Type var;
    switch (range.kind()) {
      case Type::Kind::kList: var = range.Elem(); break;
      case Type::Kind::kMap: var = range.Key(); break;
      case Type::Kind::kDyn:
      case Type::Kind::kError: var = Type::Dyn(); break;
      default:
        Fail(*e.target, fmt::format("expression of type '{}' cannot be range of a comprehension (must be list, map, or dynamic)",
                                    range.Name()));
        var = Type::Dyn();
    }
    e.slot = static_cast<std::int32_t>(locals_.size());
    locals_.emplace_back(e.name, var);
    max_slots_ = std::max(max_slots_, static_cast<int>(locals_.size()));
    std::vector<Type> types;
    for (auto& a : e.args) types.push_back(Check(*a));
    locals_.pop_back();
    auto need_bool = [&](std::size_t i) {
      if (!BoolLike(types[i]) && types[i].kind() != Type::Kind::kError)
        Fail(*e.args[i], fmt::format("predicate must be bool, found {}", types[i].Name()));
    };
    switch (e.macro) {
      case MacroKind::kAll:
      case MacroKind::kExists:
      case MacroKind::kExistsOne: need_bool(0); return Type::Bool();
      case MacroKind::kFilter: need_bool(0); return Type::List(var);
      case MacroKind::kMap: return Type::List(types[0]);
      case MacroKind::kMapFilter: need_bool(0); return Type::List(types[1]);
    }
    return Type::Dyn();
  }

  const Env::Data& env_;
  std::vector<std::pair<std::string, Type>> locals_;
  int max_slots_ = 0;
  std::vector<ParseIssue> issues_;
};

}  // namespace

CheckOutcome Check(Expr& root, const Env::Data& env) { return Checker(env).Run(root); }

}  // namespace torvane::cel
