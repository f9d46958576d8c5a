// The one-click actions on one object: delete, rollout restart, cordon, scale and the memory raise.
#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "lib/base/goformat.h"
#include "lib/k8s/quantity.h"
#include "src/kube/actions.h"
#include "src/kube/actions_internal.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace json = boost::json;
using base::Quote;

namespace {

constexpr std::string_view kRestartedAt = "kubectl.kubernetes.io/restartedAt";
constexpr std::int64_t kMaxReplicas = 500;
constexpr std::int64_t kMinFactor = 2;
constexpr std::int64_t kMaxFactor = 8;
constexpr std::int64_t kMebibyte = 1024 * 1024;

bool IsWorkload(std::string_view kind_key) {
  return kind_key == "daemonsets" || kind_key == "deployments" || kind_key == "statefulsets";
}

base::Status patch(const k8s::ResourceClient& rc, const k8s::Context& ctx, std::string_view name, k8s::PatchType type,
                   const std::string& body) {
  auto res = rc.Patch(ctx, std::string(name), type, body);
  if (!res) return base::Fail(apierr::FromK8s(res.error()));
  return base::Ok();
}

const json::array* arrayAt(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_array()) return nullptr;
  return &it->value().get_array();
}

// ceil(factor × bytes / 1 MiB), in 128 bits so that no limit overflows on the way.
std::int64_t RaisedMebibytes(std::int64_t bytes, std::int64_t factor) {
  __int128 total = static_cast<__int128>(bytes) * factor;
  __int128 mi = total / kMebibyte;
  if (total % kMebibyte > 0) ++mi;
  return static_cast<std::int64_t>(mi);
}

// One group of containers (regular, or native sidecars): the patch entries and the summaries.
struct raised {
  json::array entries;
  std::vector<std::string> summaries;
};

void raiseGroup(const json::array& containers, bool sidecars_only, std::int64_t factor, raised& out) {
  for (const auto& item : containers) {
    if (!item.is_object()) continue;
    const json::object& c = item.get_object();
    if (sidecars_only && !isNativeSidecarSpec(c)) continue;
    const json::object* res = objectAt(c, "resources");
    const json::object* limits = res ? objectAt(*res, "limits") : nullptr;
    std::string_view old = limits ? textAt(*limits, "memory") : std::string_view();
    if (old.empty()) continue;
    auto q = k8s::Quantity::Parse(old);
    if (!q) continue;
    std::string now = fmt::format("{}Mi", RaisedMebibytes(q->Value(), factor));
    std::string name(textAt(c, "name"));
    out.entries.push_back(json::object{{"name", name}, {"resources", {{"limits", {{"memory", now}}}}}});
    out.summaries.push_back(fmt::format("{} {} → {}", name, old, now));
  }
}

}  // namespace

base::Result<k8s::ResourceClient> resource(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                                           std::string_view ns) {
  auto gvr = c.resolveGVR(ctx, kind_key);
  if (!gvr) return base::Fail(gvr.error());
  if (gvr->Namespaced && ns.empty()) return base::Fail(APIErr(400, "namespace required for {}", kind_key));
  auto client = dynamicClient(c);
  if (!client) return base::Fail(client.error());
  return (*client)->Resource(gvr->AsGVR(), gvr->Namespaced ? std::string(ns) : std::string());
}

base::Result<k8s::ResourceClient> namedResource(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                                                std::string_view ns, std::string_view name) {
  auto rc = resource(c, ctx, kind_key, ns);
  if (!rc) return base::Fail(rc.error());
  if (auto st = requireName(name); !st) return base::Fail(st.error());
  return rc;
}

base::Status Delete(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key, std::string_view ns,
                    std::string_view name) {
  auto rc = namedResource(c, ctx, kind_key, ns, name);
  if (!rc) return base::Fail(rc.error());
  k8s::DeleteOptions opts;
  opts.propagation_policy = "Background";
  return apierr::FromK8s(rc->Delete(ctx, std::string(name), opts));
}

base::Status RolloutRestart(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key, std::string_view ns,
                            std::string_view name) {
  if (!IsWorkload(kind_key)) return base::Fail(APIErr(400, "restart not supported for {}", Quote(kind_key)));
  auto rc = namedResource(c, ctx, kind_key, ns, name);
  if (!rc) return base::Fail(rc.error());
  std::string stamp = base::FormatRFC3339(c.clock().Now());
  std::string body = fmt::format(R"({{"spec":{{"template":{{"metadata":{{"annotations":{{"{}":{}}}}}}}}}}})",
                                 kRestartedAt, Quote(stamp));
  return patch(*rc, ctx, name, k8s::PatchType::kStrategicMerge, body);
}

base::Status Cordon(const Cluster& c, const k8s::Context& ctx, std::string_view node, bool cordon) {
  auto rc = namedResource(c, ctx, "nodes", "", node);
  if (!rc) return base::Fail(rc.error());
  std::string body = fmt::format(R"({{"spec":{{"unschedulable":{}}}}})", cordon ? "true" : "false");
  return patch(*rc, ctx, node, k8s::PatchType::kMerge, body);
}

base::Status Scale(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key, std::string_view ns,
                   std::string_view name, std::int64_t replicas) {
  if (kind_key != "deployments" && kind_key != "statefulsets") {
    return base::Fail(APIErr(400, "scale not supported for {}", Quote(kind_key)));
  }
  if (replicas < 0 || replicas > kMaxReplicas) return base::Fail(APIErr(400, "replicas must be between 0 and 500"));
  auto rc = namedResource(c, ctx, kind_key, ns, name);
  if (!rc) return base::Fail(rc.error());
  return patch(*rc, ctx, name, k8s::PatchType::kMerge, fmt::format(R"({{"spec":{{"replicas":{}}}}})", replicas));
}

bool isNativeSidecarSpec(const json::object& container) { return textAt(container, "restartPolicy") == "Always"; }

base::Result<std::string> BumpMemoryLimit(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                                          std::string_view ns, std::string_view name, std::int64_t factor) {
  if (!IsWorkload(kind_key)) {
    return base::Fail(APIErr(400, "memory limits can only be raised on a deployment, statefulset or daemonset (got {})",
                             Quote(kind_key)));
  }
  if (factor < kMinFactor || factor > kMaxFactor) return base::Fail(APIErr(400, "factor must be between 2 and 8"));
  auto rc = namedResource(c, ctx, kind_key, ns, name);
  if (!rc) return base::Fail(rc.error());
  auto live = rc->Get(ctx, std::string(name));
  if (!live) return base::Fail(apierr::FromK8s(live.error()));
  json::value obj = (*live)->ToValue();
  const json::object* pod_spec = nullptr;
  if (obj.is_object()) {
    const json::object* spec = objectAt(obj.get_object(), "spec");
    const json::object* tmpl = spec ? objectAt(*spec, "template") : nullptr;
    pod_spec = tmpl ? objectAt(*tmpl, "spec") : nullptr;
  }
  const json::array* containers = pod_spec ? arrayAt(*pod_spec, "containers") : nullptr;
  if (!containers) return base::Fail(APIErr(400, "could not read the container list"));
  raised regular, sidecars;
  raiseGroup(*containers, false, factor, regular);
  if (const json::array* init = arrayAt(*pod_spec, "initContainers")) raiseGroup(*init, true, factor, sidecars);
  if (regular.entries.empty() && sidecars.entries.empty()) {
    return base::Fail(
        APIErr(400, "no container on this workload sets a memory limit, so there is nothing to raise — set one first"));
  }
  json::object template_spec;
  if (!regular.entries.empty()) template_spec["containers"] = std::move(regular.entries);
  if (!sidecars.entries.empty()) template_spec["initContainers"] = std::move(sidecars.entries);
  json::object body{{"spec", {{"template", {{"spec", std::move(template_spec)}}}}}};
  if (auto st = patch(*rc, ctx, name, k8s::PatchType::kStrategicMerge, json::serialize(body)); !st) {
    return base::Fail(st.error());
  }
  std::vector<std::string> all = std::move(regular.summaries);
  all.insert(all.end(), sidecars.summaries.begin(), sidecars.summaries.end());
  return fmt::format("Raised: {} — the workload is rolling out now", fmt::join(all, ", "));
}

}  // namespace torvane::kube
