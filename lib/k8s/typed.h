// Typed read views over shared k8s::Object values, for the kinds the daemon reads.
//
// A top-level view (`Pod`, `Deployment`, ...) holds a `std::shared_ptr<const Object>`, so it keeps its
// object alive and is cheap to copy (the lists of the cluster view are vectors of these). Sub-views
// (`PodSpec`, `Container`, `ContainerStatus`, `OwnerReferenceView`) are cursors into an object and,
// like `k8s::Value`, are valid only while some view or pointer keeps that object alive.
//
// Accessors read the JSON form (field names as the API sends them); an absent field reads as the
// zero value ("" / 0 / false / empty list), exactly as a typed Go object would after decoding.
// Anything without an accessor is one cursor away: `pod.Root()["spec"]["hostNetwork"]`.
//
// Views never modify objects; any number of threads may read them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

// An owner reference read from metadata.ownerReferences (a cursor).
class OwnerReferenceView {
 public:
  OwnerReferenceView() = default;
  explicit OwnerReferenceView(Value v) : v_(v) {}
  std::string_view APIVersion() const { return v_[keys::apiVersion].String(); }
  std::string_view Kind() const { return v_[keys::kind].String(); }
  std::string_view Name() const { return v_[keys::name].String(); }
  std::string_view UID() const { return v_[keys::uid].String(); }
  // True only when "controller" is present and true.
  bool Controller() const { return v_[keys::controller].Bool(); }
  Value Raw() const { return v_; }

 private:
  Value v_;
};

// An owner reference as an owned value (for records that outlive the object).
struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  bool controller = false;
  bool block_owner_deletion = false;

  static OwnerReference From(OwnerReferenceView v);
  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};

// The metadata every object has, and access to the whole object.
class TypedObject {
 public:
  TypedObject() = default;
  explicit TypedObject(ObjectPtr obj) : obj_(std::move(obj)) {}

  const ObjectPtr& object() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // The root of the object (missing for an empty view).
  Value Root() const { return obj_ ? obj_->Root() : Value(); }

  std::string_view APIVersion() const { return Root()[keys::apiVersion].String(); }
  std::string_view Kind() const { return Root()[keys::kind].String(); }
  Value Metadata() const { return Root()[keys::metadata]; }
  std::string_view Name() const { return Metadata()[keys::name].String(); }
  std::string_view Namespace() const { return Metadata()[keys::namespace_].String(); }
  std::string_view UID() const { return Metadata()[keys::uid].String(); }
  std::string_view ResourceVersion() const { return Metadata()[keys::resourceVersion].String(); }
  std::int64_t Generation() const { return Metadata()[keys::generation].Int(); }
  // RFC 3339 texts as stored ("" when absent).
  std::string_view CreationTimestamp() const {
    return Metadata()[keys::creationTimestamp].String();
  }
  std::string_view DeletionTimestamp() const {
    return Metadata()[keys::deletionTimestamp].String();
  }
  bool HasDeletionTimestamp() const {
    Value v = Metadata()[keys::deletionTimestamp];
    return v && !v.IsNull();
  }
  // The labels and annotations objects (missing when absent).
  Value Labels() const { return Metadata()[keys::labels]; }
  Value Annotations() const { return Metadata()[keys::annotations]; }
  // One label or annotation; nullopt when absent.
  std::optional<std::string_view> Label(std::string_view key) const {
    return Labels()[key].GetString();
  }
  std::optional<std::string_view> Annotation(std::string_view key) const {
    return Annotations()[key].GetString();
  }
  std::vector<OwnerReferenceView> OwnerReferences() const;

  Value Spec() const { return Root()[keys::spec]; }
  Value Status() const { return Root()[keys::status]; }

 private:
  ObjectPtr obj_;
};

// A container of a pod spec (app, init or ephemeral).
class Container {
 public:
  Container() = default;
  explicit Container(Value v) : v_(v) {}
  std::string_view Name() const { return v_[keys::name].String(); }
  std::string_view Image() const { return v_[keys::image].String(); }
  // The container-level restart policy; nullopt when unset (only init containers may set it).
  std::optional<std::string_view> RestartPolicy() const {
    return v_[keys::restartPolicy].GetString();
  }
  // The resources object and its "requests" and "limits" maps (missing when absent).
  Value Resources() const { return v_[keys::resources]; }
  Value Requests() const { return Resources()[keys::requests]; }
  Value Limits() const { return Resources()[keys::limits]; }
  Value Raw() const { return v_; }

 private:
  Value v_;
};

// One entry of a pod's containerStatuses / initContainerStatuses.
class ContainerStatus {
 public:
  ContainerStatus() = default;
  explicit ContainerStatus(Value v) : v_(v) {}
  std::string_view Name() const { return v_[keys::name].String(); }
  bool Ready() const { return v_[keys::ready].Bool(); }
  std::int32_t RestartCount() const { return static_cast<std::int32_t>(v_[keys::restartCount].Int()); }
  std::string_view Image() const { return v_[keys::image].String(); }
  // The current and last states: objects with at most one of "waiting", "running", "terminated".
  Value State() const { return v_[keys::state]; }
  Value LastState() const { return v_[keys::lastState]; }
  // The current state's waiting member (missing when not waiting) and its reason ("" when none).
  Value Waiting() const { return State()[keys::waiting]; }
  Value Running() const { return State()[keys::running]; }
  Value Terminated() const { return State()[keys::terminated]; }
  std::string_view WaitingReason() const { return Waiting()[keys::reason].String(); }
  // The reason of the last termination ("" when none).
  std::string_view LastTerminationReason() const {
    return LastState()[keys::terminated][keys::reason].String();
  }
  Value Raw() const { return v_; }

 private:
  Value v_;
};

// A pod spec (of a pod or of a pod template).
class PodSpec {
 public:
  PodSpec() = default;
  explicit PodSpec(Value v) : v_(v) {}
  std::vector<Container> InitContainers() const;
  std::vector<Container> Containers() const;
  std::string_view NodeName() const { return v_[keys::nodeName].String(); }
  std::string_view RestartPolicy() const { return v_[keys::restartPolicy].String(); }
  std::string_view ServiceAccountName() const { return v_["serviceAccountName"].String(); }
  // The pod overhead map (missing when absent).
  Value Overhead() const { return v_[keys::overhead]; }
  // Pod-level resources (missing when the pod has none).
  Value Resources() const { return v_[keys::resources]; }
  Value Raw() const { return v_; }

 private:
  Value v_;
};

// A pod template: {metadata, spec}. Holds its object, so it outlives the workload view it came from.
class PodTemplateSpec {
 public:
  PodTemplateSpec() = default;
  PodTemplateSpec(ObjectPtr owner, Value v) : owner_(std::move(owner)), v_(v) {}
  Value Metadata() const { return v_[keys::metadata]; }
  Value Labels() const { return Metadata()[keys::labels]; }
  PodSpec Spec() const { return PodSpec(v_[keys::spec]); }
  Value Raw() const { return v_; }
  const ObjectPtr& owner() const { return owner_; }

 private:
  ObjectPtr owner_;
  Value v_;
};

// Checks that an object read as a Pod has the JSON types the Pod type gives the fields the daemon
// reads (metadata, containers and their resources and ports, conditions and container statuses):
// strings, booleans, whole numbers, label maps, quantity maps, lists of objects. Unknown fields are
// ignored, absent and null fields read as zero values. Errors name the field and quote the value:
// cannot convert to Pod: status.containerStatuses[0].restartCount must be an integer, got "3".
base::Status CheckPodShape(Value pod);

class Pod : public TypedObject {
 public:
  using TypedObject::TypedObject;
  PodSpec Spec() const { return PodSpec(TypedObject::Spec()); }
  std::string_view Phase() const { return Status()[keys::phase].String(); }
  std::string_view Reason() const { return Status()[keys::reason].String(); }
  std::string_view NodeName() const { return Spec().NodeName(); }
  std::string_view PodIP() const { return Status()["podIP"].String(); }
  Value Conditions() const { return Status()[keys::conditions]; }
  std::vector<ContainerStatus> ContainerStatuses() const;
  std::vector<ContainerStatus> InitContainerStatuses() const;
  // The pod itself as a template (its metadata and spec).
  PodTemplateSpec AsTemplate() const { return PodTemplateSpec(object(), Root()); }
};

// Workloads with a pod template under spec.template.
class WorkloadObject : public TypedObject {
 public:
  using TypedObject::TypedObject;
  PodTemplateSpec Template() const {
    return PodTemplateSpec(object(), TypedObject::Spec()[keys::template_]);
  }
  // spec.replicas; nullopt when absent.
  std::optional<std::int32_t> Replicas() const;
  // spec.selector (a structured label selector; missing when absent).
  Value Selector() const { return TypedObject::Spec()[keys::selector]; }
};

class Deployment : public WorkloadObject {
 public:
  using WorkloadObject::WorkloadObject;
};
class ReplicaSet : public WorkloadObject {
 public:
  using WorkloadObject::WorkloadObject;
};
class StatefulSet : public WorkloadObject {
 public:
  using WorkloadObject::WorkloadObject;
};
class DaemonSet : public WorkloadObject {
 public:
  using WorkloadObject::WorkloadObject;
};
class Job : public WorkloadObject {
 public:
  using WorkloadObject::WorkloadObject;
  // spec.parallelism; nullopt when absent.
  std::optional<std::int32_t> Parallelism() const;
};

class CronJob : public TypedObject {
 public:
  using TypedObject::TypedObject;
  // spec.jobTemplate.spec.template.
  PodTemplateSpec Template() const {
    return PodTemplateSpec(object(), TypedObject::Spec()["jobTemplate"][keys::spec][keys::template_]);
  }
  std::string_view Schedule() const { return TypedObject::Spec()["schedule"].String(); }
  bool Suspended() const { return TypedObject::Spec()["suspend"].Bool(); }
};

class Event : public TypedObject {
 public:
  using TypedObject::TypedObject;
  Value InvolvedObject() const { return Root()[keys::involvedObject]; }
  std::string_view Reason() const { return Root()[keys::reason].String(); }
  std::string_view Message() const { return Root()[keys::message].String(); }
  std::string_view Type() const { return Root()[keys::type].String(); }
  std::int32_t Count() const { return static_cast<std::int32_t>(Root()[keys::count].Int()); }
  // series.count; nullopt when the event has no series.
  std::optional<std::int32_t> SeriesCount() const;
};

class Secret : public TypedObject {
 public:
  using TypedObject::TypedObject;
  std::string_view Type() const { return Root()[keys::type].String(); }
  Value Data() const { return Root()[keys::data]; }
};

class ConfigMap : public TypedObject {
 public:
  using TypedObject::TypedObject;
  Value Data() const { return Root()[keys::data]; }
  Value BinaryData() const { return Root()["binaryData"]; }
};

class Service : public TypedObject {
 public:
  using TypedObject::TypedObject;
  std::string_view Type() const { return TypedObject::Spec()[keys::type].String(); }
  // spec.selector: a plain label map (missing when absent).
  Value Selector() const { return TypedObject::Spec()[keys::selector]; }
};

class Node : public TypedObject {
 public:
  using TypedObject::TypedObject;
  bool Unschedulable() const { return TypedObject::Spec()["unschedulable"].Bool(); }
  Value Conditions() const { return Status()[keys::conditions]; }
  Value Allocatable() const { return Status()["allocatable"]; }
  Value Capacity() const { return Status()["capacity"]; }
};

class ClusterRoleBinding : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class ClusterRole : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class RoleBinding : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class Role : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class HorizontalPodAutoscaler : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class Ingress : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class PodDisruptionBudget : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class PersistentVolumeClaim : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class PersistentVolume : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class StorageClass : public TypedObject {
 public:
  using TypedObject::TypedObject;
};
class Namespace : public TypedObject {
 public:
  using TypedObject::TypedObject;
};

}  // namespace torvane::k8s
