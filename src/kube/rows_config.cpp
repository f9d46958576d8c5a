// Rows of services, networking, configuration and access: Services, Ingresses, IngressClasses,
// NetworkPolicies, ConfigMaps, Secrets (key names only, never values), ServiceAccounts, Roles and
// ClusterRoles, their bindings, ResourceQuotas, LimitRanges and Namespaces.
#include <fmt/format.h>

#include "lib/k8s/labels.h"
#include "lib/k8s/quantity.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace {

std::vector<std::string> KeysOf(k8s::Value obj) {
  std::vector<std::string> keys;
  for (auto [k, v] : obj.Members()) keys.emplace_back(k);
  return keys;
}

k8s::Quantity QuantityOf(k8s::Value v) {
  auto q = k8s::Quantity::FromValue(v);
  return q ? std::move(*q) : k8s::Quantity();
}

}  // namespace

Row serviceRow(const k8s::Service& s) {
  Row r = baseRow(s.Name(), s.Namespace(), s.CreationTimestamp());
  const std::string_view type = s.Type();
  r.Cells["type"] = cell(type, type == "LoadBalancer" ? kToneAccent : "");
  r.Cells["clusterip"] = cell(s.Spec()["clusterIP"].String(), "");
  std::vector<std::string> ports;
  for (k8s::Value p : s.Spec()["ports"].Items()) {
    const std::int64_t port = p["port"].Int();
    const std::int64_t node_port = p["nodePort"].Int();
    const std::string_view proto = p["protocol"].String();
    ports.push_back(node_port <= 0 ? fmt::format("{}/{}", port, proto)
                                   : fmt::format("{}:{}/{}", port, node_port, proto));
  }
  r.Cells["ports"] = joinedCell(ports, "");
  return r;
}

Row ingressRow(const k8s::Ingress& i) {
  Row r = baseRow(i.Name(), i.Namespace(), i.CreationTimestamp());
  r.Cells["class"] = cell(i.Spec()["ingressClassName"].String(), "");
  std::vector<std::string> hosts;
  for (k8s::Value rule : i.Spec()["rules"].Items()) {
    std::string_view host = rule["host"].String();
    hosts.emplace_back(host.empty() ? "*" : host);
  }
  r.Cells["hosts"] = joinedCell(hosts, "");
  std::vector<std::string> addresses;
  for (k8s::Value in : i.Status()["loadBalancer"]["ingress"].Items()) {
    std::string_view a = in["ip"].String();
    if (a.empty()) a = in["hostname"].String();
    if (!a.empty()) addresses.emplace_back(a);
  }
  r.Cells["address"] = joinedCell(addresses, addresses.empty() ? kToneMuted : kToneOK);
  return r;
}

Row ingressClassRow(const k8s::TypedObject& ic) {
  Row r = baseRow(ic.Name(), "", ic.CreationTimestamp());
  r.Cells["controller"] = cell(ic.Spec()["controller"].String(), "");
  const bool def = ic.Annotation("ingressclass.kubernetes.io/is-default-class") == "true";
  r.Cells["default"] = cell(def ? "default" : "", kToneAccent);
  return r;
}

Row networkPolicyRow(const k8s::TypedObject& np) {
  Row r = baseRow(np.Name(), np.Namespace(), np.CreationTimestamp());
  // The standard form: "<error>" for a selector that does not convert, "<none>" for an empty one,
  // which selects every pod of the namespace.
  std::string sel = "<error>";
  if (auto s = k8s::LabelSelector::FromValue(np.Spec()["podSelector"])) sel = s->String();
  if (sel.empty()) sel = "all pods";
  r.Cells["selector"] = cell(sel, "");
  std::string types;
  for (k8s::Value t : np.Spec()["policyTypes"].Items()) {
    if (!types.empty()) types += ",";
    types += t.String();
  }
  r.Cells["types"] = cell(types, kToneMuted);
  return r;
}

Row configMapRow(const k8s::ConfigMap& cm) {
  Row r = baseRow(cm.Name(), cm.Namespace(), cm.CreationTimestamp());
  std::vector<std::string> keys = KeysOf(cm.Data());
  for (std::string& k : KeysOf(cm.BinaryData())) keys.push_back(std::move(k));
  r.Cells["keys"] = keysCell(std::move(keys));
  return r;
}

Row secretRow(const k8s::Secret& s) {
  Row r = baseRow(s.Name(), s.Namespace(), s.CreationTimestamp());
  r.Cells["type"] = cell(s.Type(), "");
  r.Cells["keys"] = keysCell(KeysOf(s.Data()));
  return r;
}

Row serviceAccountRow(const k8s::TypedObject& sa) {
  Row r = baseRow(sa.Name(), sa.Namespace(), sa.CreationTimestamp());
  r.Cells["secrets"] = cell(fmt::format("{}", sa.Root()["secrets"].size()), kToneMuted);
  r.Cells["pullsecrets"] = cell(fmt::format("{}", sa.Root()["imagePullSecrets"].size()), kToneMuted);
  return r;
}

Row resourceQuotaRow(const k8s::TypedObject& rq) {
  Row r = baseRow(rq.Name(), rq.Namespace(), rq.CreationTimestamp());
  const k8s::Value hard = rq.Status()["hard"];
  const k8s::Value used = rq.Status()["used"];
  std::string text;
  bool reached = false;
  for (std::string_view name : {"pods", "requests.cpu", "requests.memory"}) {
    const k8s::Value h = hard[name];
    if (!h || h.IsNull()) continue;
    const k8s::Quantity hq = QuantityOf(h);
    const k8s::Quantity uq = QuantityOf(used[name]);
    if (!text.empty()) text += " \u00b7 ";
    text += fmt::format("{} {}/{}", name, uq.String(), hq.String());
    if (hq.Cmp(uq) <= 0) reached = true;
  }
  r.Cells["usage"] = cell(text, reached ? kToneWarn : kToneMuted);
  return r;
}

Row limitRangeRow(const k8s::TypedObject& lr) {
  Row r = baseRow(lr.Name(), lr.Namespace(), lr.CreationTimestamp());
  r.Cells["limits"] = cell(fmt::format("{}", lr.Spec()["limits"].size()), kToneMuted);
  return r;
}

Row namespaceRow(const k8s::TypedObject& ns) {
  Row r = baseRow(ns.Name(), "", ns.CreationTimestamp());
  const std::string_view phase = ns.Status()[k8s::keys::phase].String();
  r.Cells["status"] = cell(phase, phase == "Active" ? kToneOK : kToneWarn);
  return r;
}

Row roleRow(std::string_view name, std::string_view ns, std::string_view created, std::size_t rules) {
  Row r = baseRow(name, ns, created);
  r.Cells["rules"] = cell(fmt::format("{}", rules), kToneMuted);
  return r;
}

Row bindingRow(std::string_view name, std::string_view ns, std::string_view created, std::string_view role_ref,
               std::size_t subjects) {
  Row r = baseRow(name, ns, created);
  r.Cells["roleref"] = cell(role_ref, "");
  r.Cells["subjects"] = cell(fmt::format("{}", subjects), kToneMuted);
  return r;
}

}  // namespace torvane::kube
