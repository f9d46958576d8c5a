// Evaluating compiled pack expressions against one object. Nothing here reports an error: a failed
// expression gives its neutral value.

#include "src/engine/pack/pack.h"

namespace torvane::pack {
using cel::Value;
using cel::ValueKind;

namespace {

// The variables of one evaluation, shared by every expression of the call.
cel::MapActivation activation(const EvalContext& ctx, const Value& object) {
  cel::MapActivation act;
  act.Set("object", object);
  if (ctx.now != base::SysTime{}) act.Set("now", Value::TimestampOf(ctx.now));
  bool prom = false, scrape = false;
  for (const auto& [name, v] : ctx.vars) {
    act.Set(name, v);
    prom = prom || name == "prom";
    scrape = scrape || name == "scrape";
  }
  if (!prom) act.Set("prom", Value::Map({}));
  if (!scrape) act.Set("scrape", Value::Map({}));
  return act;
}

std::string evalStr(const std::optional<cel::Program>& prog, const cel::Activation& act) {
  if (!prog) return "";
  auto r = prog->Eval(act);
  if (!r) return "";
  return celString(*r);
}

std::optional<double> evalNum(const std::optional<cel::Program>& prog,
                              const cel::Activation& act) {
  if (!prog) return std::nullopt;
  auto r = prog->Eval(act);
  if (!r) return std::nullopt;
  return celNumber(*r);
}

std::optional<bool> evalBool(const cel::Program& prog, const cel::Activation& act) {
  auto r = prog.Eval(act);
  if (!r || r->kind() != ValueKind::kBool) return std::nullopt;
  return r->BoolValue();
}

std::vector<ColumnValue> cellsOf(const std::vector<const Column*>& cols, const Value& object,
                                 const EvalContext& ctx) {
  auto act = activation(ctx, object);
  std::vector<ColumnValue> out;
  out.reserve(cols.size());
  for (const Column* c : cols) {
    ColumnValue cv;
    cv.key = c->key;
    cv.name = c->name;
    cv.text = evalStr(c->value_prog, act);
    if (c->tone_prog) cv.tone = evalStr(c->tone_prog, act);
    if (c->use_prog) {
      if (auto use = evalNum(c->use_prog, act)) {
        cv.bar = true;
        cv.use = *use;
        cv.cap = evalNum(c->cap_prog, act).value_or(0);
      }
    }
    out.push_back(std::move(cv));
  }
  return out;
}

}  // namespace

std::vector<ColumnValue> Descriptor::CellsOf(const std::vector<const Column*>& cols,
                                             const Value& object, const EvalContext& ctx) const {
  return cellsOf(cols, object, ctx);
}

std::vector<ColumnValue> Descriptor::Cells(const Value& object, const EvalContext& ctx) const {
  std::vector<const Column*> cols;
  cols.reserve(columns.size());
  for (const auto& c : columns) cols.push_back(&c);
  return cellsOf(cols, object, ctx);
}

std::vector<ColumnValue> RenderCells(const std::vector<const Column*>& cols, const Value& object,
                                     const EvalContext& ctx) {
  return cellsOf(cols, object, ctx);
}

std::optional<HealthResult> Descriptor::Assess(const Value& object, const EvalContext& ctx) const {
  if (!health || !health->ok_prog) return std::nullopt;
  auto act = activation(ctx, object);
  auto ok = evalBool(*health->ok_prog, act);
  if (!ok) return std::nullopt;
  HealthResult r;
  r.ok = *ok;
  r.severity = health->severity;
  r.category = health->category.empty() ? pack_id : health->category;
  r.message = evalStr(health->message_prog, act);
  return r;
}

std::vector<Edge> Descriptor::Edges(const Value& object, const EvalContext& ctx) const {
  std::vector<Edge> out;
  if (related.empty()) return out;
  auto act = activation(ctx, object);
  for (const auto& r : related) {
    std::string name = evalStr(r.name_prog, act);
    if (name.empty()) continue;
    out.push_back(Edge{r.to, std::move(name), evalStr(r.namespace_prog, act), r.rel});
  }
  return out;
}

std::string Descriptor::Summarize(const Value& object, const EvalContext& ctx) const {
  if (!summary_prog) return "";
  return evalStr(summary_prog, activation(ctx, object));
}

std::vector<MatchRelation> Descriptor::MatchRelations() const {
  std::vector<MatchRelation> out;
  for (const auto& r : related) {
    if (r.match_prog) out.push_back(MatchRelation{r.to, r.rel, *r.match_prog});
  }
  return out;
}

bool MatchRelation::Matches(const Value& object, const Value& owner) const {
  cel::MapActivation act;
  act.Set("object", object);
  act.Set("owner", owner);
  return evalBool(program, act).value_or(false);
}

std::string EvalString(const cel::Program* prog, const Value& object, const EvalContext& ctx) {
  if (prog == nullptr) return "";
  auto r = prog->Eval(activation(ctx, object));
  return r ? celString(*r) : "";
}

bool EvalBool(const cel::Program* prog, const Value& object, const EvalContext& ctx) {
  if (prog == nullptr) return true;
  return evalBool(*prog, activation(ctx, object)).value_or(false);
}

}  // namespace torvane::pack
