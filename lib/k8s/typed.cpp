#include "lib/k8s/typed.h"

#include <limits>

namespace torvane::k8s {
namespace {

template <typename T>
std::vector<T> ViewsOf(Value list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (Value v : list.Items()) out.emplace_back(v);
  return out;
}

std::optional<std::int32_t> Int32Field(Value v) {
  auto i = v.GetInt();
  if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
      *i > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*i);
}

}  // namespace

OwnerReference OwnerReference::From(OwnerReferenceView v) {
  OwnerReference r;
  r.api_version = std::string(v.APIVersion());
  r.kind = std::string(v.Kind());
  r.name = std::string(v.Name());
  r.uid = std::string(v.UID());
  r.controller = v.Controller();
  r.block_owner_deletion = v.Raw()["blockOwnerDeletion"].Bool();
  return r;
}

std::vector<OwnerReferenceView> TypedObject::OwnerReferences() const {
  return ViewsOf<OwnerReferenceView>(Metadata()[keys::ownerReferences]);
}

std::vector<Container> PodSpec::InitContainers() const {
  return ViewsOf<Container>(v_[keys::initContainers]);
}

std::vector<Container> PodSpec::Containers() const {
  return ViewsOf<Container>(v_[keys::containers]);
}

std::vector<ContainerStatus> Pod::ContainerStatuses() const {
  return ViewsOf<ContainerStatus>(Status()[keys::containerStatuses]);
}

std::vector<ContainerStatus> Pod::InitContainerStatuses() const {
  return ViewsOf<ContainerStatus>(Status()[keys::initContainerStatuses]);
}

std::optional<std::int32_t> WorkloadObject::Replicas() const {
  return Int32Field(TypedObject::Spec()[keys::replicas]);
}

std::optional<std::int32_t> Job::Parallelism() const {
  return Int32Field(TypedObject::Spec()["parallelism"]);
}

std::optional<std::int32_t> Event::SeriesCount() const {
  Value series = Root()[keys::series];
  if (!series || series.IsNull()) return std::nullopt;
  return Int32Field(series[keys::count]).value_or(0);
}

}  // namespace torvane::k8s
