#include "lib/base/error.h"

namespace torvane::base {

int Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

const Error* Error::Find(std::string_view tag) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->tag_ == tag) return e;
  }
  return nullptr;
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix);
  text.append(": ");
  text.append(cause.Message());
  return Error(std::move(text)).WithCause(std::move(cause));
}

}  // namespace torvane::base
