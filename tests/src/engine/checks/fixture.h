// Small fixture clusters for the check tests: objects written as compact JSON around the one field a
// case is about, held in an in-memory view.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/engine/checks/checks.h"
#include "src/engine/memview/memview.h"

namespace torvane::checks {

inline void PrintTo(const CheckFinding& f, std::ostream* os) {
  *os << "{" << f.Rule << " | " << f.Sev << " | " << f.Kind << " | " << f.NS << " | " << f.Name
      << " | " << f.Message << " | " << f.Suggestion << "}";
}

namespace testing_fixture {

// A view of the objects in `text` (JSON values or YAML documents); fails the test on bad text.
inline engine::MemView ViewOf(std::string_view text) {
  engine::MemView v;
  auto st = v.AddText(text);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message()) << "\n" << text;
  return v;
}

// A Deployment named `name` in `ns` whose pod template has the labels {"app": name} and the given
// pod spec (a JSON object); `replicas` < 0 leaves spec.replicas unset.
inline std::string Deploy(std::string_view name, std::string_view spec, int replicas = 2,
                          std::string_view ns = "shop", std::string_view kind = "Deployment") {
  std::string reps = replicas < 0 ? "" : fmt::format(R"("replicas":{},)", replicas);
  return fmt::format(
      R"({{"kind":"{4}","metadata":{{"name":"{0}","namespace":"{2}","uid":"uid-{0}"}},)"
      R"("spec":{{{3}"template":{{"metadata":{{"labels":{{"app":"{0}"}}}},"spec":{1}}}}}}})",
      name, spec, ns, reps, kind);
}

// A pod named `name` in `ns` with the given spec, phase and owner references (a JSON list).
inline std::string Pod(std::string_view name, std::string_view spec, std::string_view ns = "shop",
                       std::string_view phase = "Running", std::string_view owners = "[]",
                       std::string_view labels = "{}") {
  return fmt::format(
      R"({{"kind":"Pod","metadata":{{"name":"{0}","namespace":"{2}","uid":"uid-{0}",)"
      R"("labels":{5},"ownerReferences":{4}}},"spec":{1},"status":{{"phase":"{3}"}}}})",
      name, spec, ns, phase, owners, labels);
}

// A container spec that no container rule reports: requests, a memory limit, a pinned image, both
// probes, a read-only root filesystem, non-root.
inline std::string CleanContainer(std::string_view name, std::string_view extra = "") {
  return fmt::format(
      R"({{"name":"{0}","image":"registry.example/{0}:1.2.3",)"
      R"("resources":{{"requests":{{"cpu":"100m","memory":"128Mi"}},"limits":{{"memory":"256Mi"}}}},)"
      R"("readinessProbe":{{"httpGet":{{"path":"/ready","port":8080}}}},)"
      R"("livenessProbe":{{"httpGet":{{"path":"/live","port":8080}}}},)"
      R"("securityContext":{{"readOnlyRootFilesystem":true,"runAsNonRoot":true,)"
      R"("allowPrivilegeEscalation":false}}{1}}})",
      name, extra);
}

// A pod spec that no pod-spec rule reports, with the given containers (a JSON list body) and extra
// spec members.
inline std::string CleanSpec(std::string_view containers = "", std::string_view extra = "") {
  const std::string cs = containers.empty() ? CleanContainer("app") : std::string(containers);
  return fmt::format(
      R"({{"serviceAccountName":"web","automountServiceAccountToken":false,)"
      R"("topologySpreadConstraints":[{{"maxSkew":1,"topologyKey":"kubernetes.io/hostname"}}],)"
      R"("containers":[{0}]{1}}})",
      cs, extra);
}

// The findings of one rule.
inline std::vector<CheckFinding> OfRule(const std::vector<CheckFinding>& all,
                                        std::string_view rule) {
  std::vector<CheckFinding> out;
  for (const CheckFinding& f : all) {
    if (f.Rule == rule) out.push_back(f);
  }
  return out;
}

}  // namespace testing_fixture
}  // namespace torvane::checks
