#include <fmt/format.h>

#include "lib/cel/ast.h"
#include "lib/cel/cel.h"
#include "lib/cel/checker.h"
#include "lib/cel/env_internal.h"
#include "lib/cel/eval.h"
#include "lib/cel/library.h"
#include "lib/cel/value_internal.h"

namespace torvane::cel {

struct Program::Impl {
  std::string source;
  ExprPtr root;
  Type output;
  int local_slots = 0;
  // Keeps the declarations (and so the overloads the tree points at) alive.
  std::shared_ptr<const Env::Data> env;
  // Storage of the literal strings the tree borrows.
  std::vector<Value> literals;
};

namespace {

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  bool start = true;
  for (char c : s) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (start) return false;
      start = true;
      continue;
    }
    if (start ? !alpha : !(alpha || digit)) return false;
    start = false;
  }
  return !start;
}

bool SameArgs(const Overload& a, const Overload& b) {
  if (a.receiver != b.receiver || a.args.size() != b.args.size()) return false;
  for (std::size_t i = 0; i < a.args.size(); ++i) {
    if (!(a.args[i] == b.args[i])) return false;
  }
  return true;
}

// Borrowed views of the literal strings, so that evaluations share them without touching
// reference counts; the program owns the text.
void BorrowConstants(Expr& e, std::vector<Value>& owned) {
  if (e.kind == ExprKind::kConst &&
      (e.constant.kind() == ValueKind::kString || e.constant.kind() == ValueKind::kBytes)) {
    Value view = ValueOps::Borrow(e.constant);
    owned.push_back(std::move(e.constant));
    e.constant = std::move(view);
  }
  if (e.target) BorrowConstants(*e.target, owned);
  for (auto& a : e.args) BorrowConstants(*a, owned);
}

}  // namespace

Env::Env(EnvOptions options) : data_(std::make_shared<Data>()) { data_->options = options; }
Env::~Env() = default;
Env::Env(const Env& other) : data_(other.data_) {}
Env& Env::operator=(const Env& other) {
  data_ = other.data_;
  return *this;
}

Status Env::AddVariable(std::string name, Type type) {
  if (!IsIdentifier(name)) return base::Fail(fmt::format("cel: invalid variable name {}", QuoteString(name)));
  if (data_->FindVariable(name)) return base::Fail(fmt::format("cel: variable {} declared twice", name));
  // Programs compiled earlier keep the declarations they were checked against.
  if (data_.use_count() > 1) data_ = std::make_shared<Data>(*data_);
  data_->variables.emplace_back(std::move(name), std::move(type));
  return base::Ok();
}

Status Env::AddFunction(std::string name, std::vector<Overload> overloads) {
  if (!IsIdentifier(name)) return base::Fail(fmt::format("cel: invalid function name {}", QuoteString(name)));
  const FunctionDecl* existing = data_->FindFunction(name);
  std::vector<const Overload*> seen;
  if (existing) {
    for (const auto& o : existing->overloads) seen.push_back(&o);
  }
  for (const FunctionTable* t : {&StandardLibrary(), &StringsLibrary()}) {
    auto it = t->find(name);
    if (it == t->end()) continue;
    if (t == &StringsLibrary() && !data_->options.strings_extension) continue;
    for (const auto& o : it->second.overloads) seen.push_back(&o);
  }
  for (const auto& o : overloads) {
    if (!o.impl) return base::Fail(fmt::format("cel: overload {} of {} has no implementation", o.id, name));
    if (o.receiver && o.args.empty())
      return base::Fail(fmt::format("cel: receiver overload {} of {} takes no receiver", o.id, name));
    for (const Overload* s : seen) {
      if (s->id == o.id) return base::Fail(fmt::format("cel: overload id {} declared twice", o.id));
      if (SameArgs(*s, o))
        return base::Fail(fmt::format("cel: overload {} of {} collides with overload {}", o.id, name, s->id));
    }
    seen.push_back(&o);
  }
  for (const auto& [fname, decl] : data_->functions) {
    for (const auto& o : decl.overloads) {
      for (const auto& n : overloads) {
        if (o.id == n.id) return base::Fail(fmt::format("cel: overload id {} declared twice", n.id));
      }
    }
  }
  if (data_.use_count() > 1) data_ = std::make_shared<Data>(*data_);
  auto& decl = data_->functions[name];
  decl.name = name;
  for (auto& o : overloads) decl.overloads.push_back(std::move(o));
  return base::Ok();
}

Result<Program> Env::Compile(std::string_view expr) const {
  auto parsed = Parse(expr);
  if (!parsed) return base::Fail(FormatIssues(expr, parsed.error()));
  auto impl = std::make_shared<Program::Impl>();
  impl->source = std::string(expr);
  impl->root = std::move(*parsed);
  impl->env = data_;
  CheckOutcome outcome = Check(*impl->root, *data_);
  if (!outcome.issues.empty()) return base::Fail(FormatIssues(expr, outcome.issues));
  impl->output = impl->root->type;
  impl->local_slots = outcome.local_slots;
  BorrowConstants(*impl->root, impl->literals);
  return Program(std::move(impl));
}

const Type& Program::OutputType() const {
  static const Type dyn;
  return impl_ ? impl_->output : dyn;
}

const std::string& Program::Source() const {
  static const std::string empty;
  return impl_ ? impl_->source : empty;
}

Result<Value> Program::Eval(const Activation& activation) const {
  if (!impl_) return base::Fail("cel: empty program");
  Value v = EvalTree(*impl_->root, impl_->local_slots, activation);
  if (v.IsError()) return base::Fail(v.ErrorMessage());
  return v;
}

}  // namespace torvane::cel
