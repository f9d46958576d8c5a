// What the user reads about one object of a connected cluster: its YAML (field-ownership records
// left out, Secret values withheld unless revealed), the events about it as event rows, and the
// describe sections of pods, deployments and nodes. Also the last-exit cell that the live lists
// share. Event rows are event_rows.h's.
//
// The watch caches answer wherever they can: only Secrets (never served from the cache, whose values
// are redacted), resource types without a core watch and cache misses cost a live read.
//
// Thread safety: every function may be called from any thread; none takes a lock of its own (the
// cluster's catalogue lock is taken briefly by kind resolution), and cached objects are only read:
// the YAML view works on converted copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/k8s/client/context.h"
#include "lib/k8s/typed.h"
#include "src/kube/cluster.h"
#include "src/kube/event_rows.h"
#include "src/kube/rows.h"

namespace torvane::kube {

// ---------------------------------------------------------------------------------------------
// YAML view.

// The size in bytes of what a base64 text decodes to, from its length alone: len / 4 × 3 minus the
// "=" at its end (whether or not the text decodes).
std::int64_t base64Len(std::string_view text);

// The cached object of a core kind id other than "secrets" as a JSON object with "apiVersion" and
// "kind" filled in from the core kind table; nullopt when the kind is not cached or has no such
// object. The key is "namespace/name", or the name alone when `ns` is empty.
std::optional<boost::json::object> cachedFull(const Cluster& c, std::string_view kind_key, std::string_view ns,
                                              std::string_view name);

// The object as YAML (keys sorted at every level), without metadata.managedFields. Secrets (the
// resource "secrets" of any group) are always read live; without `reveal` every data value shows as
// "«redacted %d bytes»", stringData is dropped and a last-applied annotation shows as "«redacted
// (contains secret values)»"; with `reveal`, data values that decode to UTF-8 text without NUL move
// to stringData as text and the rest stay base64 under data. Errors: resolveGVR's 400; 400
// "namespace required for %s" for a namespaced kind read live without namespace; the API's code
// and message (404 for a missing object).
base::Result<std::string> YAML(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                               std::string_view ns, std::string_view name, bool reveal);
// The object as the AI assistant is shown it (the explain prompt, the assistant's object reads): the
// YAML above without reveal, with the secrets written inline in it redacted as in Helm values
// (redactForAssistant: a secret's value in a command line, an argument list, a config text, a URL or
// a header, an environment entry or a member whose name names a secret), the last-applied annotation
// included. Errors as YAML's.
base::Result<std::string> AssistantYAML(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                                        std::string_view ns, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Events of one object.

// The Kind name events use for a kind given as a core id in any case ("pods", "Pods"), a core Kind
// ("Pod") or a core resource key ("apps/v1/deployments"); anything else unchanged ("" stays "").
std::string involvedKind(std::string_view kind);

// The cached events about the object (engine::EventIsAbout with involvedKind(kind)), newest first
// by eventTime, at most 100, as event rows. Never fails: nothing known gives an empty list.
std::vector<Row> EventsFor(const Cluster& c, std::string_view kind, std::string_view ns, std::string_view name);

// "%s (exit %d)" of a terminated state (reason, else "Terminated"), followed by " · " and the short
// age of finishedAt and " ago" when that is known; tone "err" for a non-zero exit code, "muted"
// for 0.
Cell lastExitCell(k8s::Value terminated, const base::Clock& clock = base::SystemClock());

// ---------------------------------------------------------------------------------------------
// Describe.

// One line of a describe section. Tone is "ok", "warn", "err", "muted" or empty; Mono asks for a
// fixed-width font. JSON: {"key","value","tone","mono"}, tone left out when empty, mono when false.
struct DescribeField {
  std::string Key;
  std::string Value;
  std::string Tone;
  bool Mono = false;

  friend bool operator==(const DescribeField&, const DescribeField&) = default;
};

// JSON: {"title","fields"}.
struct DescribeSection {
  std::string Title;
  std::vector<DescribeField> Fields;

  friend bool operator==(const DescribeSection&, const DescribeSection&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const DescribeField& f);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const DescribeSection& s);

// The sections of a cached pod ("pods"), deployment ("deployments") or node ("nodes", looked up by
// name alone); every other kind key, and an object the cache does not hold, give none. No request
// is made.
std::vector<DescribeSection> Describe(const Cluster& c, std::string_view kind_key, std::string_view ns,
                                      std::string_view name);

std::vector<DescribeSection> describePod(const k8s::Pod& pod, const base::Clock& clock = base::SystemClock());
std::vector<DescribeSection> describeDeployment(const k8s::Deployment& d);
std::vector<DescribeSection> describeNode(const k8s::Node& n);

// Label lines sorted by key (mono), at most `max`, then one line with an empty key reading "…and
// %d more" when there are more.
std::vector<DescribeField> labelFields(k8s::Value labels, std::size_t max);
// "k=v" entries sorted by key joined by ","; "–" when empty.
std::string mapString(k8s::Value map);
// "cpu Q · mem Q · ephemeral Q" first, then the other resources by name ("nvidia.com/gpu 1"), with
// canonical quantities; "" for an empty list.
std::string resourceString(k8s::Value resources);
// The probes a container sets: "liveness, readiness, startup" in that order; "none".
std::string probeSummary(const k8s::Container& c);
// The ConfigMaps and Secrets a container's environment comes from ("ConfigMap/x", "Secret/y:key"),
// first occurrences only, joined by ", ".
std::string envSummary(const k8s::Container& c);

}  // namespace torvane::kube
