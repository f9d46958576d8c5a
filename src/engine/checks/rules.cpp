// The 24 general rules: pod security, RBAC, resources, health, availability, images and hygiene.

#include <map>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/engine/checks/internal.h"

namespace torvane::checks {
namespace {

using base::Quote;
using engine::Workload;

constexpr std::string_view kPSSBaseline = "Pod Security Standards: baseline";
constexpr std::string_view kPSSRestricted = "Pod Security Standards: restricted";
constexpr std::string_view kRBACPractices = "Kubernetes RBAC Good Practices";

// A field that is present and true (an unset or null field is not).
bool setTrue(k8s::Value v) { return v.GetBool().value_or(false); }
// A field that is present and not null.
bool present(k8s::Value v) { return v && !v.IsNull(); }

k8s::Value specOf(const Workload& w) { return w.Template.Spec().Raw(); }
k8s::Value securityContext(const k8s::Container& c) { return c.Raw()["securityContext"]; }

// Calls `each` for every container of the workload's pod specs: all containers (init, then app)
// when `all`, else the running containers (native sidecars, then app containers).
template <typename Each>
void eachContainer(const Workload& w, bool all, Each each) {
  const std::vector<k8s::Container> cs =
      all ? w.Containers() : engine::RunningContainers(w.Template.Spec());
  for (const k8s::Container& c : cs) each(c);
}

// ---- pod security ----

void hostNetwork(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    if (!setTrue(specOf(w)["hostNetwork"])) return;
    ctx.Flag(w.Kind, w.NS, w.Name,
             "shares the node's network namespace — it can reach anything the node can, and its "
             "ports are the node's ports",
             "drop hostNetwork unless this is a CNI/monitoring agent that genuinely needs it");
  });
}

void hostNamespaces(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    const k8s::Value spec = specOf(w);
    if (!setTrue(spec["hostPID"]) && !setTrue(spec["hostIPC"])) return;
    ctx.Flag(w.Kind, w.NS, w.Name,
             "shares the node's PID/IPC namespace — it can see and signal other processes on the "
             "host",
             "drop hostPID/hostIPC");
  });
}

void hostPathVolume(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    for (k8s::Value vol : specOf(w)["volumes"].Items()) {
      const k8s::Value hp = vol["hostPath"];
      if (!present(hp)) continue;
      ctx.Flag(w.Kind, w.NS, w.Name,
               fmt::format("volume {} mounts hostPath {} — breaks isolation and portability",
                           Quote(vol[k8s::keys::name].String()), hp["path"].String()),
               "prefer PVCs, configMaps, or projected volumes");
    }
  });
}

void privilegedContainer(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    eachContainer(w, true, [&](const k8s::Container& c) {
      if (!setTrue(securityContext(c)["privileged"])) return;
      ctx.Flag(w.Kind, w.NS, w.Name,
               fmt::format("container {} runs privileged — full host access on compromise",
                           Quote(c.Name())),
               "drop privileged; grant specific capabilities instead");
    });
  });
}

void dangerousCapability(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    eachContainer(w, true, [&](const k8s::Container& c) {
      for (k8s::Value cap : securityContext(c)["capabilities"]["add"].Items()) {
        const std::string_view name = cap.String();
        if (name != "ALL" && name != "SYS_ADMIN" && name != "NET_ADMIN") continue;
        ctx.Flag(w.Kind, w.NS, w.Name,
                 fmt::format("container {} adds capability {} — close to root on the host",
                             Quote(c.Name()), name),
                 "drop the capability, or scope it to exactly what the process needs");
      }
    });
  });
}

void privilegeEscalation(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    eachContainer(w, true, [&](const k8s::Container& c) {
      if (!setTrue(securityContext(c)["allowPrivilegeEscalation"])) return;
      ctx.Flag(w.Kind, w.NS, w.Name,
               fmt::format("container {} allows privilege escalation — setuid binaries can gain "
                           "more than the container was granted",
                           Quote(c.Name())),
               "set allowPrivilegeEscalation: false");
    });
  });
}

void runsAsRoot(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    const k8s::Value pod_sc = specOf(w)["securityContext"];
    eachContainer(w, true, [&](const k8s::Container& c) {
      const k8s::Value sc = securityContext(c);
      const std::optional<bool> own_non_root = sc["runAsNonRoot"].GetBool();
      const std::optional<bool> non_root =
          own_non_root ? own_non_root : pod_sc["runAsNonRoot"].GetBool();
      if (non_root.value_or(false)) return;
      const bool explicit_false = own_non_root.has_value() && !*own_non_root;
      std::optional<std::int64_t> uid = sc["runAsUser"].GetInt();
      if (!uid) uid = pod_sc["runAsUser"].GetInt();
      const std::string name = Quote(c.Name());
      if (uid && *uid == 0) {
        ctx.Flag(
            w.Kind, w.NS, w.Name,
            fmt::format("container {} sets runAsUser: 0 — that is root, declared outright", name),
            "run as a non-zero UID and set runAsNonRoot: true");
      } else if (explicit_false) {
        ctx.Flag(w.Kind, w.NS, w.Name,
                 fmt::format("container {} sets runAsNonRoot: false, which overrides the pod's "
                             "setting for this container alone — it may run as root",
                             name),
                 "drop the container-level runAsNonRoot: false; if this container genuinely needs "
                 "a different identity, give it a non-zero runAsUser instead");
      } else if (uid) {
        ctx.Flag(w.Kind, w.NS, w.Name,
                 fmt::format("container {} runs as UID {}, so not as root — but it never sets "
                             "runAsNonRoot, which restricted requires explicitly",
                             name, *uid),
                 fmt::format("add runAsNonRoot: true alongside runAsUser: {}", *uid));
      } else {
        ctx.Flag(w.Kind, w.NS, w.Name,
                 fmt::format("container {} may run as root — nothing declares otherwise", name),
                 "set runAsNonRoot: true (and a runAsUser) on the pod or container");
      }
    });
  });
}

void writableRootFS(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    eachContainer(w, true, [&](const k8s::Container& c) {
      if (setTrue(securityContext(c)["readOnlyRootFilesystem"])) return;
      ctx.Flag(w.Kind, w.NS, w.Name,
               fmt::format("container {} can write to its root filesystem — a foothold can "
                           "persist or drop tools",
                           Quote(c.Name())),
               "set readOnlyRootFilesystem: true and mount an emptyDir for scratch space");
    });
  });
}

// ---- hygiene: the service-account token ----

void automountDefaultToken(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    const k8s::Value spec = specOf(w);
    if (!spec["automountServiceAccountToken"].GetBool().value_or(true)) return;
    const std::string_view sa = w.Template.Spec().ServiceAccountName();
    if (!sa.empty() && sa != "default") return;
    ctx.Flag(w.Kind, w.NS, w.Name,
             "mounts the default ServiceAccount token — anything that compromises this pod gets "
             "the API access that token carries",
             "set automountServiceAccountToken: false; a dedicated ServiceAccount still mounts a "
             "token, so bind one as well if the pod calls the API, not instead");
  });
}

// ---- RBAC ----

bool refersTo(const k8s::TypedObject& binding, std::string_view kind, std::string_view name) {
  const k8s::Value ref = binding.Root()["roleRef"];
  return ref[k8s::keys::kind].String() == kind && ref[k8s::keys::name].String() == name;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void clusterAdminBinding(Ctx& ctx) {
  std::vector<k8s::ClusterRoleBinding> crbs = ctx.View().ClusterRoleBindings();
  engine::SortByNamespaceName(crbs);
  for (const auto& b : crbs) {
    if (!refersTo(b, "ClusterRole", "cluster-admin")) continue;
    for (k8s::Value s : b.Root()["subjects"].Items()) {
      const std::string_view kind = s[k8s::keys::kind].String();
      if (kind == "Group" && s[k8s::keys::name].String() == "system:masters") continue;
      if (kind == "ServiceAccount" && !ctx.Scope().empty() &&
          s[k8s::keys::namespace_].String() != ctx.Scope()) {
        continue;
      }
      ctx.Flag("ClusterRoleBinding", "", b.Name(),
               fmt::format("grants cluster-admin to {} {} — that is full control of the cluster, "
                           "including every secret in it",
                           lowerASCII(kind), Quote(subjectName(s))),
               "bind a role scoped to what this subject actually needs");
    }
  }
  std::vector<k8s::RoleBinding> rbs = ctx.View().RoleBindings();
  engine::SortByNamespaceName(rbs);
  for (const auto& b : rbs) {
    if (!ctx.InScope(b.Namespace()) || !refersTo(b, "ClusterRole", "cluster-admin")) continue;
    for (k8s::Value s : b.Root()["subjects"].Items()) {
      ctx.Flag("RoleBinding", b.Namespace(), b.Name(),
               fmt::format("grants cluster-admin to {} {} inside {} — every secret, workload and "
                           "ServiceAccount in that namespace",
                           lowerASCII(s[k8s::keys::kind].String()), Quote(subjectName(s)),
                           b.Namespace()),
               "bind the namespace-scoped role this subject actually needs, or a ClusterRole "
               "narrower than cluster-admin");
    }
  }
}

// One role as rules 11 and 12 see it.
struct RoleRef {
  std::string_view kind;  // "ClusterRole" or "Role"
  std::string_view ns;    // empty for a ClusterRole
  std::string_view name;
  k8s::Value rules;
};

// Calls `each` for the ClusterRoles that are not built in, then the Roles in scope, each kind by
// namespace and name.
template <typename Each>
void eachRole(const Ctx& ctx, Each each) {
  std::vector<k8s::ClusterRole> crs = ctx.View().ClusterRoles();
  engine::SortByNamespaceName(crs);
  for (const auto& r : crs) {
    if (builtinClusterRole(r.Name())) continue;
    each(RoleRef{"ClusterRole", "", r.Name(), r.Root()["rules"]});
  }
  std::vector<k8s::Role> roles = ctx.View().Roles();
  engine::SortByNamespaceName(roles);
  for (const auto& r : roles) {
    if (!ctx.InScope(r.Namespace())) continue;
    each(RoleRef{"Role", r.Namespace(), r.Name(), r.Root()["rules"]});
  }
}

void wildcardPermissions(Ctx& ctx) {
  eachRole(ctx, [&](const RoleRef& role) {
    for (k8s::Value rule : role.rules.Items()) {
      if (!has(rule["verbs"], "*") || !has(rule["resources"], "*") ||
          !has(rule["apiGroups"], "*")) {
        continue;
      }
      std::string message =
          role.ns.empty()
              ? std::string(
                    "allows every verb on every resource in every API group — this is "
                    "cluster-admin by another name, and it silently grows as new APIs are "
                    "installed")
              : fmt::format(
                    "allows every verb on every resource in every API group within "
                    "namespace {} — total control of that namespace, and it silently "
                    "widens as new APIs are installed",
                    Quote(role.ns));
      ctx.Flag(role.kind, role.ns, role.name, std::move(message),
               "list the API groups, resources and verbs this actually needs");
      return;
    }
  });
}

void escalatingVerbs(Ctx& ctx) {
  eachRole(ctx, [&](const RoleRef& role) {
    for (k8s::Value rule : role.rules.Items()) {
      const k8s::Value verbs = rule["verbs"];
      std::string_view verb;
      for (std::string_view v : {"escalate", "bind", "impersonate"}) {
        if (has(verbs, v)) {
          verb = v;
          break;
        }
      }
      if (verb.empty() && has(verbs, "*") && has(rule["resources"], "*") &&
          (has(rule["apiGroups"], "*") || has(rule["apiGroups"], "rbac.authorization.k8s.io"))) {
        verb = "escalate";
      }
      if (verb.empty()) continue;
      ctx.Flag(
          role.kind, role.ns, role.name,
          fmt::format("can {} — a subject with this can hand itself permissions it was never "
                      "granted",
                      verb),
          fmt::format("remove {} unless this is a controller that provisions RBAC", Quote(verb)));
      return;
    }
  });
}

void clusterWideSecretRead(Ctx& ctx) {
  // ClusterRole name -> the first binding by name that grants it to at least one subject.
  std::vector<k8s::ClusterRoleBinding> crbs = ctx.View().ClusterRoleBindings();
  engine::SortByNamespaceName(crbs);
  std::map<std::string, std::string, std::less<>> bound_by;
  for (const auto& b : crbs) {
    const k8s::Value ref = b.Root()["roleRef"];
    if (ref[k8s::keys::kind].String() != "ClusterRole") continue;
    if (b.Root()["subjects"].empty()) continue;
    bound_by.emplace(std::string(ref[k8s::keys::name].String()), std::string(b.Name()));
  }
  std::vector<k8s::ClusterRole> crs = ctx.View().ClusterRoles();
  engine::SortByNamespaceName(crs);
  for (const auto& r : crs) {
    if (builtinClusterRole(r.Name())) continue;
    auto it = bound_by.find(r.Name());
    if (it == bound_by.end()) continue;
    for (k8s::Value rule : r.Root()["rules"].Items()) {
      const k8s::Value verbs = rule["verbs"];
      const bool reads =
          has(verbs, "get") || has(verbs, "list") || has(verbs, "watch") || has(verbs, "*");
      const bool secrets = has(rule["resources"], "secrets") || has(rule["resources"], "*");
      const bool core = has(rule["apiGroups"], "") || has(rule["apiGroups"], "*");
      if (!reads || !secrets || !core) continue;
      ctx.Flag("ClusterRole", "", r.Name(),
               fmt::format("can read Secrets across every namespace — that is every credential, "
                           "token and key in the cluster. Bound cluster-wide by ClusterRoleBinding "
                           "{}",
                           Quote(it->second)),
               "scope it to a Role in the namespaces that need it, or name the specific secrets");
      break;
    }
  }
}

// ---- resources, images, health ----

void noResourceRequests(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    eachContainer(w, false, [&](const k8s::Container& c) {
      const engine::CPUMem req = engine::quantities(c.Requests());
      if (req.CPUMilli != 0 || req.MemBytes != 0) return;
      ctx.Flag(w.Kind, w.NS, w.Name,
               fmt::format("container {} has no CPU/memory requests — it schedules as BestEffort "
                           "and is first to be evicted",
                           Quote(c.Name())),
               "set resources.requests for cpu and memory");
    });
  });
}

void noMemoryLimit(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    eachContainer(w, false, [&](const k8s::Container& c) {
      if (engine::quantities(c.Limits()).MemBytes != 0) return;
      ctx.Flag(w.Kind, w.NS, w.Name,
               fmt::format("container {} has no memory limit — a leak can take down the node",
                           Quote(c.Name())),
               "set resources.limits.memory");
    });
  });
}

void latestImageTag(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    eachContainer(w, false, [&](const k8s::Container& c) {
      if (!floatingTag(c.Image())) return;
      ctx.Flag(w.Kind, w.NS, w.Name,
               fmt::format("container {} uses a floating tag ({}) — rollbacks and "
                           "reproducibility break",
                           Quote(c.Name()), c.Image()),
               "pin an immutable tag or digest");
    });
  });
}

void noReadinessProbe(Ctx& ctx) {
  ctx.Workloads([&](const Workload& w) {
    if (IsBatch(w.Kind)) return;
    eachContainer(w, false, [&](const k8s::Container& c) {
      if (present(c.Raw()["readinessProbe"])) return;
      ctx.Flag(w.Kind, w.NS, w.Name,
               fmt::format("container {} has no readiness probe — traffic reaches it before it "
                           "can serve",
                           Quote(c.Name())),
               "add a readinessProbe");
    });
  });
}

void noLivenessProbe(Ctx& ctx) {
  ctx.PodSpecs([&](const Workload& w) {
    eachContainer(w, false, [&](const k8s::Container& c) {
      if (present(c.Raw()["livenessProbe"])) return;
      ctx.Flag(w.Kind, w.NS, w.Name,
               fmt::format("container {} has no liveness probe — hung processes are never "
                           "restarted",
                           Quote(c.Name())),
               "add a livenessProbe (careful: aggressive probes cause restart storms)");
    });
  });
}

// ---- availability ----

void singleReplica(Ctx& ctx) {
  ctx.Workloads([&](const Workload& w) {
    if (w.Kind == "DaemonSet" || IsBatch(w.Kind) || w.Replicas != 1) return;
    ctx.Flag(w.Kind, w.NS, w.Name, "single replica — any pod restart is downtime",
             "run at least 2 replicas for anything user-facing");
  });
}

void barePod(Ctx& ctx) {
  std::vector<k8s::Pod> bare;
  for (k8s::Pod& pod : ctx.View().Pods()) {
    if (!ctx.InScope(pod.Namespace()) || !pod.Metadata()[k8s::keys::ownerReferences].empty() ||
        pod.Phase() == "Succeeded") {
      continue;
    }
    bare.push_back(std::move(pod));
  }
  engine::SortByNamespaceName(bare);
  for (const k8s::Pod& pod : bare) {
    ctx.Flag("Pod", pod.Namespace(), pod.Name(),
             "pod has no controller — it will not be rescheduled if the node dies",
             "run it under a Deployment, Job, or StatefulSet");
  }
}

void defaultNamespace(Ctx& ctx) {
  ctx.Workloads([&](const Workload& w) {
    if (w.NS != "default") return;
    ctx.Flag(w.Kind, w.NS, w.Name,
             "workload lives in the default namespace — no isolation, quotas, or RBAC boundaries",
             "give applications their own namespace");
  });
}

void noPDB(Ctx& ctx) {
  if (!CanReadKind(ctx.View(), "pdbs")) return;
  ctx.Workloads([&](const Workload& w) {
    if (w.Replicas <= 1 || w.Kind == "DaemonSet") return;
    if (pdbCovers(ctx.PDBsByNS(), w.NS, w.Template.Labels())) return;
    ctx.Flag(w.Kind, w.NS, w.Name,
             fmt::format("{} replicas but no PodDisruptionBudget — a node drain can take all of "
                         "them down at once",
                         w.Replicas),
             "add a PDB with minAvailable (or maxUnavailable) matching these pods");
  });
}

void noSpread(Ctx& ctx) {
  ctx.Workloads([&](const Workload& w) {
    if (w.Replicas <= 1 || w.Kind == "DaemonSet") return;
    const k8s::Value spec = specOf(w);
    if (present(spec["affinity"]["podAntiAffinity"])) return;
    if (!spec["topologySpreadConstraints"].empty()) return;
    ctx.Flag(w.Kind, w.NS, w.Name,
             fmt::format("{} replicas with no anti-affinity or topologySpreadConstraints — they "
                         "can all land on one node",
                         w.Replicas),
             "add topologySpreadConstraints on kubernetes.io/hostname (or zone)");
  });
}

void pdbZeroDisruptions(Ctx& ctx) {
  std::vector<k8s::PodDisruptionBudget> pdbs = ctx.View().PDBs();
  engine::SortByNamespaceName(pdbs);
  for (const auto& pdb : pdbs) {
    if (!ctx.InScope(pdb.Namespace())) continue;
    const k8s::Value st = pdb.Status();
    const std::int64_t expected = st["expectedPods"].Int();
    if (expected <= 0 || st["disruptionsAllowed"].Int() != 0) continue;
    ctx.Flag("PodDisruptionBudget", pdb.Namespace(), pdb.Name(),
             fmt::format("allows 0 disruptions right now ({}/{} pods healthy) — node drains and "
                         "evictions will hang on it",
                         st["currentHealthy"].Int(), expected),
             "heal the pods it protects, or relax minAvailable/maxUnavailable");
  }
}

}  // namespace

std::vector<Rule> generalRules() {
  return {
      makeRule("host-network", "Shares the node's network", "security", "warn", kPSSBaseline,
               docs::kPSS, hostNetwork),
      makeRule("host-namespaces", "Shares the node's PID/IPC namespace", "security", "crit",
               kPSSBaseline, docs::kPSS, hostNamespaces),
      makeRule("hostpath-volume", "Mounts a host path", "security", "warn", kPSSBaseline,
               docs::kPSS, hostPathVolume),
      makeRule("privileged-container", "Privileged container", "security", "crit", kPSSBaseline,
               docs::kPSS, privilegedContainer),
      makeRule("dangerous-capability", "Adds a dangerous capability", "security", "crit",
               kPSSBaseline, docs::kPSS, dangerousCapability),
      makeRule("privilege-escalation", "Allows privilege escalation", "security", "warn",
               kPSSRestricted, docs::kPSS, privilegeEscalation),
      makeRule("runs-as-root", "Runs as root", "security", "warn", kPSSRestricted, docs::kPSS,
               runsAsRoot),
      makeRule("writable-root-fs", "Writable root filesystem", "security", "info", kPSSRestricted,
               docs::kPSS, writableRootFS),
      makeRule("automount-default-token", "Mounts the default ServiceAccount token", "security",
               "info", "", docs::kServiceAccount, automountDefaultToken),
      makeRule("cluster-admin-binding", "cluster-admin granted", "security", "crit", kRBACPractices,
               docs::kRBAC, clusterAdminBinding),
      makeRule("wildcard-permissions", "Wildcard verbs on wildcard resources", "security", "crit",
               kRBACPractices, docs::kRBAC, wildcardPermissions),
      makeRule("escalating-verbs", "Can escalate, bind, or impersonate", "security", "crit",
               kRBACPractices, docs::kRBAC, escalatingVerbs),
      makeRule("cluster-wide-secret-read", "Can read every Secret in the cluster", "security",
               "warn", kRBACPractices, docs::kRBAC, clusterWideSecretRead),
      makeRule("no-resource-requests", "No CPU/memory requests", "reliability", "warn", "",
               docs::kResources, noResourceRequests),
      makeRule("no-memory-limit", "No memory limit", "reliability", "warn", "", docs::kResources,
               noMemoryLimit),
      makeRule("latest-image-tag", "Floating image tag", "reliability", "warn", "", docs::kImages,
               latestImageTag),
      makeRule("no-readiness-probe", "No readiness probe", "reliability", "warn", "", docs::kProbes,
               noReadinessProbe),
      makeRule("no-liveness-probe", "No liveness probe", "reliability", "info", "", docs::kProbes,
               noLivenessProbe),
      makeRule("single-replica", "Single replica", "reliability", "info", "", docs::kDisruptions,
               singleReplica),
      makeRule("bare-pod", "Pod with no controller", "reliability", "info", "", docs::kNakedPods,
               barePod),
      makeRule("default-namespace", "Workload in the default namespace", "reliability", "info", "",
               docs::kNamespaces, defaultNamespace),
      makeRule("no-pdb", "No PodDisruptionBudget", "reliability", "info", "", docs::kPDB, noPDB,
               false, "pdbs"),
      makeRule("no-spread", "Replicas can share one node", "reliability", "info", "", docs::kSpread,
               noSpread),
      makeRule("pdb-zero-disruptions", "PDB currently blocks all disruptions", "reliability",
               "warn", "", docs::kPDB, pdbZeroDisruptions),
  };
}

}  // namespace torvane::checks
