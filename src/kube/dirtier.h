// The change sink: how a cluster reports that something in it changed, without knowing who listens
// (the streaming hub implements it and republishes the affected topics). A cluster only names what
// changed: by cluster name, core kind id, resource key or topic key ("ctx|list|pods|ns", see the
// hub's topic grammar).
//
// Implementations must be safe to call from any thread at any time, must not block and must never
// call back into a cluster; callers hold no cluster lock while calling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvane::kube {

class Dirtier {
 public:
  virtual ~Dirtier() = default;
  // Everything about this cluster may have changed (its core caches have just synced).
  virtual void MarkAllDirty(std::string_view cluster) = 0;
  // Exactly these topics changed; an empty list does nothing.
  virtual void MarkDirty(const std::vector<std::string>& topics) = 0;
  // Objects of one generic resource type (resource key "group/version/resource") changed.
  virtual void MarkGVRDirty(std::string_view cluster, std::string_view gvr_key) = 0;
  // Objects of one core kind (kind id, "pods") changed.
  virtual void MarkKindDirty(std::string_view cluster, std::string_view kind_id) = 0;
  // Every topic whose key begins with the prefix changed.
  virtual void MarkPrefixDirty(std::string_view prefix) = 0;
};

// The sink of a cluster built without one: drops every report.
class NopDirtier final : public Dirtier {
 public:
  void MarkAllDirty(std::string_view) override {}
  void MarkDirty(const std::vector<std::string>&) override {}
  void MarkGVRDirty(std::string_view, std::string_view) override {}
  void MarkKindDirty(std::string_view, std::string_view) override {}
  void MarkPrefixDirty(std::string_view) override {}
};

}  // namespace torvane::kube
