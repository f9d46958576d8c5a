// The user's writes to one connected cluster: server-side apply of a manifest, delete, rollout
// restart, cordon, scale, raising a workload's memory limits, and the install bundles of resource
// packs (their state, install and uninstall). The RPC service calls these after its read-only guard
// admitted the write; the API server is the only source of truth, so nothing here keeps state, and
// the caches see every result through their own watches.
//
// Rules every operation keeps: the kind and range checks run before any API call; one API write per
// action (a memory raise reads once and writes once; a pack install applies one document at a
// time, in order); nothing is retried; refusals of this code are status-coded errors (apierr) and
// API refusals keep the API server's own code and message (apierr::FromK8s); failures of the
// transport pass through unchanged. Kind keys are core kind ids ("deployments") or resource keys
// ("apps/v1/deployments", "v1/pods"), compared exactly.
//
// Every server-side apply uses the field manager "torvane".
//
// Thread safety: every function may be called from any thread; each runs on its caller's thread
// under the caller's Context (cancelling it cancels the requests) and takes only the cluster's
// catalogue lock, briefly, for type lookups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/error.h"
#include "lib/k8s/client/client.h"
#include "src/engine/pack/pack.h"
#include "src/kube/cluster.h"

namespace torvane::kube {

// The field manager of every server-side apply of the daemon.
inline constexpr std::string_view kFieldManager = "torvane";
// The labels a pack install puts on every object it applies: managed by the daemon, and the pack id
// under packLabelKey. The key is read wherever the daemon looks for a pack's objects.
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view packLabelKey = "torvane.dev/pack";

// ---------------------------------------------------------------------------------------------
// Server-side apply.

// The object the API server returned after an apply: its kind, metadata.namespace (empty for a
// cluster-scoped object) and metadata.name.
struct ApplyResult {
  std::string Kind;
  std::string NS;
  std::string Name;

  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

// Splits a manifest into its documents: a line that, without trailing blanks and tabs, is "---" or
// begins with "--- " ends a document (the rest of that line is dropped); a document whose lines are
// all blank or "#" comments is dropped; kept documents keep their text exactly.
std::vector<std::string> yamlDocs(std::string_view text);

// The useful tail of a field-conflict error: its text from the first "conflicts with" on (the whole
// text when it has none), cut after 300 bytes with "…".
std::string conflictSummary(const base::Error& err);

// The resource that serves a kind: the cluster's catalogue first, then live discovery of the group
// version. Errors: 400 "unknown apiVersion %q: %v" (discovery failed), 400 "kind %q not found in %q"
// (the group version serves no such kind; subresources never count).
base::Result<ResolvedGVR> gvrForGVK(const Cluster& c, const k8s::Context& ctx, std::string_view group,
                                    std::string_view version, std::string_view kind);

// Server-side apply of one decoded object, sent as it is. Errors: 400 "manifest needs apiVersion,
// kind and metadata.name"; gvrForGVK's; 400 "%s %q is namespaced but the manifest sets no
// metadata.namespace — ..."; 409 "field conflict: %s — apply with force to take ownership" when the
// API server reports a field-ownership conflict; any other API refusal with its own code.
base::Result<ApplyResult> applyObject(const Cluster& c, const k8s::Context& ctx, const boost::json::object& obj,
                                      bool force);

// Applies a manifest of exactly one document. Errors: 400 "the manifest is empty", 400 "apply one
// document at a time (multi-document manifests are not supported here)", 400 "invalid YAML: %v",
// then applyObject's.
base::Result<ApplyResult> ApplyYAML(const Cluster& c, const k8s::Context& ctx, std::string_view yaml, bool force);

// ---------------------------------------------------------------------------------------------
// Object actions.

// The dynamic client's handle of a kind key's resource: scoped to `ns` for a namespaced type (an
// empty `ns` is 400 "namespace required for %s"), unscoped otherwise (`ns` ignored). Errors:
// resolveGVR's (400 "malformed gvr %q"; for a type the server does not serve 404, or 503 while that
// cannot be told); 500 when the cluster has no API client (fixture clusters).
base::Result<k8s::ResourceClient> resource(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                                           std::string_view ns);

// Deletes the object with propagation policy "Background".
base::Status Delete(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key, std::string_view ns,
                    std::string_view name);
// Stamps the pod template of a daemonset, deployment or statefulset with the annotation
// "kubectl.kubernetes.io/restartedAt" (the cluster clock's now, RFC 3339 in UTC), so that its
// controller rolls every pod. Other kinds: 400 "restart not supported for %q".
base::Status RolloutRestart(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key, std::string_view ns,
                            std::string_view name);
// Sets spec.unschedulable of the node to `cordon` (pods are not evicted).
base::Status Cordon(const Cluster& c, const k8s::Context& ctx, std::string_view node, bool cordon);
// Sets spec.replicas of a deployment or statefulset. Errors: 400 "scale not supported for %q", 400
// "replicas must be between 0 and 500".
base::Status Scale(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key, std::string_view ns,
                   std::string_view name, std::int64_t replicas);
// Multiplies the memory limit of every container (and native sidecar) of a daemonset, deployment or
// statefulset that sets one by `factor` (2 to 8), rounded up to whole mebibytes, in one strategic
// merge patch. Returns "Raised: app 512Mi → 1024Mi, ... — the workload is rolling out now".
// Errors: 400 for another kind, a factor out of range, an unreadable container list, or no
// container with a memory limit.
base::Result<std::string> BumpMemoryLimit(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                                          std::string_view ns, std::string_view name, std::int64_t factor);
// The container map's restartPolicy is exactly "Always" (an init container that runs as a sidecar).
bool isNativeSidecarSpec(const boost::json::object& container);

// ---------------------------------------------------------------------------------------------
// Pack install bundles.

// One declared or applied object of a bundle.
using pack::InstallObject;

// A bundle's state on one cluster. Present counts the declared objects that exist now; Error is the
// text of the last existence check that failed ("" when none did). JSON: {"pack","name",
// "description","privileges","objects","manifests","present","total","error"}, error left out when
// empty.
struct InstallInfo {
  std::string Pack;
  std::string Name;
  std::string Description;
  std::vector<std::string> Privileges;
  std::vector<InstallObject> Objects;
  std::string Manifests;
  int Present = 0;
  int Total = 0;
  std::string Error;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const InstallInfo& info);

// The install bundle of a pack. Errors: 404 "no packs are loaded", 404 "unknown pack %q", 400
// "pack %q declares no install bundle". The bundle lives as long as the cluster's pack registry.
base::Result<const pack::Install*> packInstall(const Cluster& c, std::string_view pack_id);
// The handle of a declared object's resource (gvrForGVK's errors).
base::Result<k8s::ResourceClient> resolveInstall(const Cluster& c, const k8s::Context& ctx,
                                                 std::string_view api_version, std::string_view kind,
                                                 std::string_view ns);
// Whether the object exists: "not found" is false without error; other failures are errors.
base::Result<bool> installObjectExists(const Cluster& c, const k8s::Context& ctx, const InstallObject& obj);
// Deletes the object with the server's default propagation; "not found" counts as success.
base::Status deleteInstallObject(const Cluster& c, const k8s::Context& ctx, const InstallObject& obj);

// The bundle's fields with Present, Total and Error; a failed check does not stop the others.
base::Result<InstallInfo> InstallInfoFor(const Cluster& c, const k8s::Context& ctx, std::string_view pack_id);
// Applies the bundle's documents in order (force on, the two labels added). On failure the objects
// applied before the failing document come back with the error: 400 "install %q: invalid YAML: %v",
// or "install %q: applying %s %q: <cause>" wrapping the cause (whose status code stays findable).
struct InstallOutcome {
  std::vector<InstallObject> Applied;
  std::optional<base::Error> Err;
};
InstallOutcome InstallPack(const Cluster& c, const k8s::Context& ctx, std::string_view pack_id);
// Deletes every declared object (not the manifest's); goes on after a failure and returns the first.
base::Status UninstallPack(const Cluster& c, const k8s::Context& ctx, std::string_view pack_id);

}  // namespace torvane::kube
