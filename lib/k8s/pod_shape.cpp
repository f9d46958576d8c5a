// The shape check behind "read this map as a Pod": the fields the daemon reads from pods must have
// the JSON types the Pod type gives them.
#include <fmt/format.h>

#include "lib/k8s/quantity.h"
#include "lib/k8s/typed.h"

namespace torvane::k8s {
namespace {

enum class Shape { kString, kBool, kInt, kStringMap, kQuantityMap, kStringList, kObject, kObjectList };

struct FieldSpec {
  std::string_view name;
  Shape shape;
  const FieldSpec* children = nullptr;  // for kObject and kObjectList; ends with an empty name
};

constexpr FieldSpec kEnd{"", Shape::kString};

constexpr FieldSpec kOwnerRef[] = {{"apiVersion", Shape::kString}, {"kind", Shape::kString},
                                   {"name", Shape::kString},       {"uid", Shape::kString},
                                   {"controller", Shape::kBool},   {"blockOwnerDeletion", Shape::kBool},
                                   kEnd};
constexpr FieldSpec kMetadata[] = {{"name", Shape::kString},
                                   {"generateName", Shape::kString},
                                   {"namespace", Shape::kString},
                                   {"uid", Shape::kString},
                                   {"resourceVersion", Shape::kString},
                                   {"generation", Shape::kInt},
                                   {"creationTimestamp", Shape::kString},
                                   {"deletionTimestamp", Shape::kString},
                                   {"deletionGracePeriodSeconds", Shape::kInt},
                                   {"labels", Shape::kStringMap},
                                   {"annotations", Shape::kStringMap},
                                   {"ownerReferences", Shape::kObjectList, kOwnerRef},
                                   {"finalizers", Shape::kStringList},
                                   kEnd};
constexpr FieldSpec kResources[] = {{"requests", Shape::kQuantityMap},
                                    {"limits", Shape::kQuantityMap}, kEnd};
constexpr FieldSpec kPort[] = {{"name", Shape::kString}, {"containerPort", Shape::kInt},
                               {"hostPort", Shape::kInt}, {"protocol", Shape::kString}, kEnd};
constexpr FieldSpec kContainer[] = {{"name", Shape::kString},
                                    {"image", Shape::kString},
                                    {"imagePullPolicy", Shape::kString},
                                    {"restartPolicy", Shape::kString},
                                    {"workingDir", Shape::kString},
                                    {"command", Shape::kStringList},
                                    {"args", Shape::kStringList},
                                    {"resources", Shape::kObject, kResources},
                                    {"ports", Shape::kObjectList, kPort},
                                    kEnd};
constexpr FieldSpec kSpec[] = {{"containers", Shape::kObjectList, kContainer},
                               {"initContainers", Shape::kObjectList, kContainer},
                               {"ephemeralContainers", Shape::kObjectList, kContainer},
                               {"nodeName", Shape::kString},
                               {"restartPolicy", Shape::kString},
                               {"serviceAccountName", Shape::kString},
                               {"nodeSelector", Shape::kStringMap},
                               {"overhead", Shape::kQuantityMap},
                               {"resources", Shape::kObject, kResources},
                               {"priority", Shape::kInt},
                               {"hostNetwork", Shape::kBool},
                               kEnd};
constexpr FieldSpec kWaiting[] = {{"reason", Shape::kString}, {"message", Shape::kString}, kEnd};
constexpr FieldSpec kRunning[] = {{"startedAt", Shape::kString}, kEnd};
constexpr FieldSpec kTerminated[] = {{"exitCode", Shape::kInt},      {"signal", Shape::kInt},
                                     {"reason", Shape::kString},     {"message", Shape::kString},
                                     {"startedAt", Shape::kString},  {"finishedAt", Shape::kString},
                                     {"containerID", Shape::kString}, kEnd};
constexpr FieldSpec kState[] = {{"waiting", Shape::kObject, kWaiting},
                                {"running", Shape::kObject, kRunning},
                                {"terminated", Shape::kObject, kTerminated}, kEnd};
constexpr FieldSpec kContainerStatus[] = {{"name", Shape::kString},
                                          {"image", Shape::kString},
                                          {"imageID", Shape::kString},
                                          {"containerID", Shape::kString},
                                          {"ready", Shape::kBool},
                                          {"started", Shape::kBool},
                                          {"restartCount", Shape::kInt},
                                          {"state", Shape::kObject, kState},
                                          {"lastState", Shape::kObject, kState},
                                          kEnd};
constexpr FieldSpec kCondition[] = {{"type", Shape::kString},
                                    {"status", Shape::kString},
                                    {"reason", Shape::kString},
                                    {"message", Shape::kString},
                                    {"lastTransitionTime", Shape::kString},
                                    {"lastProbeTime", Shape::kString},
                                    kEnd};
constexpr FieldSpec kStatus[] = {{"phase", Shape::kString},
                                 {"reason", Shape::kString},
                                 {"message", Shape::kString},
                                 {"podIP", Shape::kString},
                                 {"hostIP", Shape::kString},
                                 {"qosClass", Shape::kString},
                                 {"startTime", Shape::kString},
                                 {"conditions", Shape::kObjectList, kCondition},
                                 {"containerStatuses", Shape::kObjectList, kContainerStatus},
                                 {"initContainerStatuses", Shape::kObjectList, kContainerStatus},
                                 {"ephemeralContainerStatuses", Shape::kObjectList, kContainerStatus},
                                 kEnd};
constexpr FieldSpec kPod[] = {{"apiVersion", Shape::kString}, {"kind", Shape::kString},
                              {"metadata", Shape::kObject, kMetadata},
                              {"spec", Shape::kObject, kSpec},
                              {"status", Shape::kObject, kStatus}, kEnd};

std::string_view ShapeName(Shape s) {
  switch (s) {
    case Shape::kString:
      return "a string";
    case Shape::kBool:
      return "a boolean";
    case Shape::kInt:
      return "an integer";
    case Shape::kStringMap:
      return "a map of strings";
    case Shape::kQuantityMap:
      return "a map of quantities";
    case Shape::kStringList:
      return "a list of strings";
    case Shape::kObject:
      return "an object";
    case Shape::kObjectList:
      return "a list of objects";
  }
  return "";
}

base::Status Mismatch(const std::string& path, Shape want, Value got) {
  std::string text = got.ToJson();
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return base::Fail(fmt::format("cannot convert to Pod: {} must be {}, got {}", path,
                                ShapeName(want), text));
}

bool IsWholeNumber(Value v) {
  if (v.GetInt()) return true;
  const auto d = v.GetDouble();
  return d && *d == static_cast<double>(static_cast<std::int64_t>(*d));
}

base::Status CheckFields(Value obj, const FieldSpec* fields, const std::string& path);

base::Status CheckField(Value v, const FieldSpec& f, const std::string& path) {
  if (!v || v.IsNull()) return base::Ok();  // absent and null read as the zero value
  switch (f.shape) {
    case Shape::kString:
      if (!v.IsString()) return Mismatch(path, f.shape, v);
      return base::Ok();
    case Shape::kBool:
      if (!v.IsBool()) return Mismatch(path, f.shape, v);
      return base::Ok();
    case Shape::kInt:
      if (!v.IsNumber() || !IsWholeNumber(v)) return Mismatch(path, f.shape, v);
      return base::Ok();
    case Shape::kStringMap:
      if (!v.IsObject()) return Mismatch(path, f.shape, v);
      for (auto [k, item] : v.Members()) {
        if (!item.IsString() && !item.IsNull()) return Mismatch(path + "." + std::string(k), Shape::kString, item);
      }
      return base::Ok();
    case Shape::kQuantityMap:
      if (!v.IsObject()) return Mismatch(path, f.shape, v);
      for (auto [k, item] : v.Members()) {
        if (item.IsNull()) continue;
        auto q = Quantity::FromValue(item);
        if (!q) {
          return base::Fail(fmt::format("cannot convert to Pod: {}.{}: {}", path, k,
                                        q.error().Message()));
        }
      }
      return base::Ok();
    case Shape::kStringList:
      if (!v.IsArray()) return Mismatch(path, f.shape, v);
      for (Value item : v.Items()) {
        if (!item.IsString() && !item.IsNull()) return Mismatch(path, f.shape, v);
      }
      return base::Ok();
    case Shape::kObject:
      if (!v.IsObject()) return Mismatch(path, f.shape, v);
      return CheckFields(v, f.children, path);
    case Shape::kObjectList: {
      if (!v.IsArray()) return Mismatch(path, f.shape, v);
      std::size_t i = 0;
      for (Value item : v.Items()) {
        const std::string item_path = fmt::format("{}[{}]", path, i++);
        if (item.IsNull()) continue;
        if (!item.IsObject()) return Mismatch(item_path, Shape::kObject, item);
        if (auto st = CheckFields(item, f.children, item_path); !st) return st;
      }
      return base::Ok();
    }
  }
  return base::Ok();
}

base::Status CheckFields(Value obj, const FieldSpec* fields, const std::string& path) {
  for (const FieldSpec* f = fields; !f->name.empty(); ++f) {
    const std::string field_path = path.empty() ? std::string(f->name) : path + "." + std::string(f->name);
    if (auto st = CheckField(obj[f->name], *f, field_path); !st) return st;
  }
  return base::Ok();
}

}  // namespace

base::Status CheckPodShape(Value pod) {
  if (!pod.IsObject()) return base::Fail(std::string("cannot convert to Pod: not an object"));
  return CheckFields(pod, kPod, "");
}

}  // namespace torvane::k8s
