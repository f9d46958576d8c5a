#include "lib/k8s/client/base_context.h"

#include "lib/k8s/client/errors.h"

namespace torvane::k8s {

static_assert(kCanceledTag == base::kCanceledTag, "the client's cancellation is the daemon's");
static_assert(kTimeoutTag == base::kDeadlineTag, "the client's time-outs are deadline errors");

BoundContext::BoundContext(const std::shared_ptr<base::Context>& scope) : signal_(scope->DoneSignal()) {
  std::stop_source source;
  ctx_.stop = source.get_token();
  if (auto d = scope->Deadline()) ctx_.deadline = *d;
  id_ = signal_->OnClose([source]() mutable { source.request_stop(); });
}

BoundContext::~BoundContext() {
  if (id_ != 0) signal_->RemoveCallback(id_);
}

}  // namespace torvane::k8s
