#include "src/kube/apierr/apierr.h"

#include "lib/base/threads.h"
#include "lib/k8s/client/errors.h"

namespace torvane::apierr {

base::Error New(int code, std::string message) {
  return base::Error(code, std::move(message)).WithTag(std::string(kTag));
}

const base::Error* As(const base::Error& err) {
  if (const base::Error* coded = err.Find(kTag)) return coded;
  // The API client's own refusals carry their 400 the same way, a refused thread its 503.
  if (const base::Error* invalid = err.Find(k8s::kInvalidRequestTag)) return invalid;
  return err.Find(base::kThreadRefusedTag);
}

int HTTPStatus(const base::Error& err) {
  const base::Error* e = As(err);
  return e != nullptr && e->OwnCode() != 0 ? e->OwnCode() : 500;
}

base::Error FromK8s(const base::Error& err) {
  const base::Error* status = err.Find(base::kK8sStatusTag);
  if (status == nullptr) return err;
  return New(status->OwnCode(), status->Message());
}

base::Status FromK8s(const base::Status& st) {
  if (st.has_value()) return st;
  return base::Fail(FromK8s(st.error()));
}

}  // namespace torvane::apierr
