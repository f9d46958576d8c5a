// Binding the daemon's cancellable scopes (base::Context) to the API client's Context: calls made
// with `BoundContext::get()` end when the scope is cancelled or its deadline passes.
#pragma once

#include <memory>
#include <stop_token>

#include "lib/base/runtime.h"
#include "lib/k8s/client/context.h"

namespace torvane::k8s {

// Holds the binding for its own lifetime; create it on the stack around the client calls. Not
// copyable; `get()` may be handed to other threads while this object lives.
class BoundContext {
 public:
  explicit BoundContext(const std::shared_ptr<base::Context>& scope);
  ~BoundContext();
  BoundContext(const BoundContext&) = delete;
  BoundContext& operator=(const BoundContext&) = delete;

  const Context& get() const { return ctx_; }

 private:
  std::shared_ptr<base::StopSignal> signal_;
  base::StopSignal::CallbackId id_ = 0;
  Context ctx_;
};

}  // namespace torvane::k8s
