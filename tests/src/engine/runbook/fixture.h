// A small cluster in memory for the runbook tests: objects from YAML documents, known-ness answers,
// seeded log tails and usage, a fixed clock, and a compact text form of a report to compare whole.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "src/engine/runbook/runbook.h"
#include "src/engine/vocabulary.h"
#include "src/engine/memview/memview.h"

namespace torvane::runbook::fixture {

// The fixed "now" of every fixture: 2026-03-01T12:00:00Z.
base::SysTime FixtureNow();
// FixtureNow() minus `seconds`, as RFC 3339 text (for timestamps in fixtures).
std::string Ago(std::int64_t seconds);

// A view over objects loaded from YAML that answers every known-ness question (true unless told
// otherwise).
class FixtureView : public engine::MemView,
                    public engine::PodKnower,
                    public engine::NodeKnower,
                    public engine::EventKnower,
                    public engine::ConfigMapKnower,
                    public engine::SecretKnower,
                    public engine::StorageClassKnower {
 public:
  FixtureView() = default;
  explicit FixtureView(std::string_view yaml) { Load(yaml); }

  // Adds the objects of a YAML stream (documents separated by "---"). A document that does not
  // parse, or of a kind the view does not hold, fails the test.
  void Load(std::string_view yaml);

  bool pods_known = true, nodes_known = true, events_known = true, config_maps_known = true,
       secrets_known = true, storage_classes_known = true;

  bool PodsKnown() const override { return pods_known; }
  bool NodesKnown() const override { return nodes_known; }
  bool EventsKnown() const override { return events_known; }
  bool ConfigMapsKnown() const override { return config_maps_known; }
  bool SecretsKnown() const override { return secrets_known; }
  bool StorageClassesKnown() const override { return storage_classes_known; }
};

// A certificate made with OpenSSL, as PEM: subject CN `cn` (none when empty), DNS names `dns`, valid
// until `not_after`; issued by a fresh CA named `issuer_cn`, or self-signed when that is empty.
std::string CertPem(const std::string& cn, const std::vector<std::string>& dns,
                    base::SysTime not_after, const std::string& issuer_cn = "");

// Log tails by "namespace/pod/container/previous" ("previous" is "1" or "0"), and the requests made.
struct FixtureLogs {
  std::map<std::string, std::string> tails;
  std::vector<std::string> asked;
  void Set(std::string_view ns, std::string_view pod, std::string_view container, bool previous,
           std::string text);
  engine::LogTailer Tailer();
};

// Usage by "namespace/pod/container".
struct FixtureUsage {
  std::map<std::string, engine::ContainerUsage> usage;
  void Set(std::string_view ns, std::string_view pod, std::string_view container,
           engine::ContainerUsage u);
  engine::UsageFor For();
};

// A trusted peak (120 samples over 1800 s).
engine::ContainerUsage TrustedPeak(double bytes);

engine::TriageItem Item(std::string cat, std::string kind, std::string ns, std::string name,
                        std::string container = "", std::string title = "");

// Runs DiagnoseWithUsage at FixtureNow().
engine::Report Diagnose(const engine::View& view, const engine::TriageItem& item,
                   engine::LogTailer logs = nullptr, engine::UsageFor usage = nullptr);

// Runs one probe of the catalogue for the item at FixtureNow(), after learning `known` (facts that
// earlier probes would have written). The facts as "key=value" lines in key order (texts quoted,
// booleans and numbers bare), or "error: " and the probe's error.
std::string ProbeFacts(const engine::View& view, const engine::TriageItem& item, std::string_view id,
                       const std::vector<std::pair<std::string, FactValue>>& known = {},
                       engine::LogTailer logs = nullptr, engine::UsageFor usage = nullptr);

// A compact text of a report: one line each for the headline, every finding (severity, title,
// evidence lines joined by " ; "), command, advice line, link and trace entry. Finding details are
// left out (tests that care about one check it on its own).
std::string Summary(const engine::Report& r);

// The finding with this title; fails the test when there is none.
const engine::Finding& FindingTitled(const engine::Report& r, std::string_view title);
bool HasFinding(const engine::Report& r, std::string_view title);

}  // namespace torvane::runbook::fixture
