// User rules: CEL expressions over one kind of object, loaded from a directory of YAML files.

#include <filesystem>
#include <map>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/files.h"
#include "lib/base/goformat.h"
#include "lib/yaml/decode.h"
#include "lib/yaml/yaml.h"
#include "src/engine/celobj/celobj.h"
#include "src/engine/checks/internal.h"
#include "src/engine/userfiles.h"

namespace torvane::checks {
namespace {

using base::Quote;

using ObjectsOf = std::vector<k8s::TypedObject> (*)(const engine::View&);

template <typename T>
std::vector<k8s::TypedObject> asObjects(std::vector<T> items) {
  std::vector<k8s::TypedObject> out;
  out.reserve(items.size());
  for (T& item : items) out.emplace_back(item.object());
  return out;
}

// The kinds a user rule may judge and the view's list of each (all namespaces, every owner and
// phase: Jobs of CronJobs and pods of every phase included).
const std::map<std::string_view, ObjectsOf>& customKinds() {
  static const std::map<std::string_view, ObjectsOf> kinds = {
      {"CronJob", [](const engine::View& v) { return asObjects(v.CronJobs()); }},
      {"DaemonSet", [](const engine::View& v) { return asObjects(v.DaemonSets()); }},
      {"Deployment", [](const engine::View& v) { return asObjects(v.Deployments()); }},
      {"Ingress", [](const engine::View& v) { return asObjects(v.Ingresses()); }},
      {"Job", [](const engine::View& v) { return asObjects(v.Jobs()); }},
      {"Pod", [](const engine::View& v) { return asObjects(v.Pods()); }},
      {"Service", [](const engine::View& v) { return asObjects(v.Services()); }},
      {"StatefulSet", [](const engine::View& v) { return asObjects(v.StatefulSets()); }},
  };
  return kinds;
}

// The rule text cut into documents: at every line break followed by "---" (whatever follows the
// dashes on that line starts the next piece); blank pieces are dropped.
std::vector<std::string_view> splitDocuments(std::string_view text) {
  std::vector<std::string_view> docs;
  for (;;) {
    const std::size_t cut = text.find("\n---");
    const std::string_view piece = text.substr(0, cut);
    if (!engine::TrimSpace(piece).empty()) docs.push_back(piece);
    if (cut == std::string_view::npos) return docs;
    text.remove_prefix(cut + 4);
  }
}

base::Status decodeRule(std::string_view doc, CustomRule& r) {
  auto v = yaml::ToJSON(doc, yaml::Keys::kRefuseRepeat);
  if (!v) return base::Fail(v.error());
  return yaml::DecodeObject(*v, "", "CustomRule",
                            {{"id", yaml::Str(r.ID)},
                             {"title", yaml::Str(r.Title)},
                             {"severity", yaml::Str(r.Severity)},
                             {"kind", yaml::Str(r.Kind)},
                             {"cel", yaml::Str(r.CEL)},
                             {"message", yaml::Str(r.Message)},
                             {"suggestion", yaml::Str(r.Suggestion)}});
}

// The environment of user rules: the one variable `object` of any type, nothing else.
base::Result<cel::Env> newEnv() {
  cel::Env env(cel::EnvOptions{.strings_extension = false});
  if (auto st = env.AddVariable("object", cel::Type::Dyn()); !st) return base::Fail(st.error());
  return env;
}

}  // namespace

const std::string& customKindNames() {
  static const std::string names = [] {
    std::string out;
    for (const auto& [kind, list] : customKinds()) {  // the map is sorted by name
      if (!out.empty()) out += ", ";
      out += kind;
    }
    return out;
  }();
  return names;
}

base::Status CustomRule::compile(const cel::Env& env) {
  if (ID.empty()) return base::Fail("id is required");
  if (Severity != "crit" && Severity != "warn" && Severity != "info") {
    return base::Fail(fmt::format("severity {} is not crit|warn|info", Quote(Severity)));
  }
  if (!customKinds().contains(Kind)) {
    return base::Fail(
        fmt::format("kind {} is not supported (want one of {})", Quote(Kind), customKindNames()));
  }
  if (Message.empty()) return base::Fail("message is required");
  auto program = env.Compile(CEL);
  if (!program) return base::Fail(base::Wrap("cel", program.error()));
  if (program->OutputType().kind() != cel::Type::Kind::kBool) {
    return base::Fail(
        fmt::format("cel: expression yields {}, want bool", program->OutputType().Name()));
  }
  prog = std::move(*program);
  return base::Ok();
}

base::Result<std::vector<CustomRule>> LoadCustomRules(const std::string& dir) {
  auto names = engine::ListYAMLFiles(dir);
  if (!names) return base::Fail(names.error());
  auto env = newEnv();
  if (!env) return base::Fail(env.error());

  std::vector<CustomRule> rules;
  std::map<std::string, std::string, std::less<>> defined_in;  // rule id -> file name
  for (const std::string& name : *names) {
    auto text =
        base::ReadFile((std::filesystem::path(dir) / name).lexically_normal().string());
    if (!text) return base::Fail(text.error());
    for (std::string_view doc : splitDocuments(*text)) {
      CustomRule r;
      if (auto st = decodeRule(doc, r); !st) return base::Fail(base::Wrap(name, st.error()));
      if (auto st = r.compile(*env); !st) {
        return base::Fail(base::Wrap(fmt::format("{}: rule {}", name, Quote(r.ID)), st.error()));
      }
      if (auto it = defined_in.find(r.ID); it != defined_in.end()) {
        return base::Fail(
            fmt::format("{}: rule {} already defined in {}", name, Quote(r.ID), it->second));
      }
      defined_in.emplace(r.ID, name);
      rules.push_back(std::move(r));
    }
  }
  std::sort(rules.begin(), rules.end(),
            [](const CustomRule& a, const CustomRule& b) { return a.ID < b.ID; });
  return rules;
}

void runCustom(const engine::View& view, std::string_view ns, std::span<const CustomRule> rules,
               std::vector<CheckFinding>& out) {
  for (const CustomRule& rule : rules) {
    if (!rule.prog) continue;
    auto kind = customKinds().find(rule.Kind);
    if (kind == customKinds().end()) continue;
    std::vector<k8s::TypedObject> objects = kind->second(view);
    if (!ns.empty()) {
      std::erase_if(objects, [ns](const k8s::TypedObject& o) { return o.Namespace() != ns; });
    }
    engine::SortByNamespaceName(objects);
    const std::string id = "custom." + rule.ID;
    bool failed = false;  // this rule has reported an evaluation failure in this run
    for (const k8s::TypedObject& obj : objects) {
      const std::string_view obj_ns = obj.Namespace();
      cel::MapActivation act;
      act.Set("object", celobj::FromObject(obj.Root()));
      auto result = rule.prog->Eval(act);
      if (!result) {
        if (failed) continue;
        failed = true;
        out.push_back(CheckFinding{id, "info", rule.Kind, std::string(obj_ns),
                                   std::string(obj.Name()),
                                   "rule error on this object: " + result.error().Message(),
                                   "guard optional fields with has(); the rule is skipped where it "
                                   "errors"});
        continue;
      }
      if (result->kind() == cel::ValueKind::kBool && result->BoolValue()) {
        out.push_back(CheckFinding{id, rule.Severity, rule.Kind, std::string(obj_ns),
                                   std::string(obj.Name()), rule.Message, rule.Suggestion});
      }
    }
  }
}

}  // namespace torvane::checks
