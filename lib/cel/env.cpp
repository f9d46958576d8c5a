#include "lib/cel/cel.h"
#include "lib/cel/env_internal.h"

namespace torvane::cel {

struct Program::Impl {
  std::string source;
  Type output;
};

Env::Env(EnvOptions options) : data_(std::make_shared<Data>()) { data_->options = options; }
Env::~Env() = default;
Env::Env(const Env& other) : data_(std::make_shared<Data>(*other.data_)) {}
Env& Env::operator=(const Env& other) {
  if (this != &other) data_ = std::make_shared<Data>(*other.data_);
  return *this;
}

Status Env::AddVariable(std::string name, Type type) {
  if (data_->FindVariable(name)) return base::Fail("cel: variable " + name + " declared twice");
  data_->variables.emplace_back(std::move(name), std::move(type));
  return base::Ok();
}

Status Env::AddFunction(std::string name, std::vector<Overload> overloads) {
  auto& decl = data_->functions[name];
  decl.name = name;
  for (auto& o : overloads) decl.overloads.push_back(std::move(o));
  return base::Ok();
}

Result<Program> Env::Compile(std::string_view expr) const {
  (void)expr;
  return base::Fail("cel: compiler not built yet");
}

const Type& Program::OutputType() const { return impl_->output; }
const std::string& Program::Source() const { return impl_->source; }
Result<Value> Program::Eval(const Activation&) const { return base::Fail("cel: evaluator not built yet"); }

}  // namespace torvane::cel
