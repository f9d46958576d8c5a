// What the blocking calls of client.h and the informers share (internal to the client): the requests
// of lists and watches, the Retry-After rule and the decoding of watch events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/k8s/client/client.h"

namespace torvane::k8s {

// GET of one page of the collection, with the options' selectors, limit, continue token and
// resource version.
RawRequest ListRequest(const ResourceClient& rc, const ListOptions& opts);
// GET of the collection's watch from the options' resource version (limit and continue ignored).
RawRequest WatchRequest(const ResourceClient& rc, const ListOptions& opts);

// An answer with Retry-After is sent again at most this many times.
inline constexpr int kMaxRetries = 10;
// The seconds a 429 or 5xx answer asks the client to wait before sending again: a whole number of
// seconds in Retry-After (as API priority and fairness rejects requests); nullopt otherwise.
std::optional<int> RetryAfter(int status, const std::string& value);

// Decodes one line of a watch stream: nullopt for a blank line; an ERROR event as its Status error.
base::Result<std::optional<WatchEvent>> DecodeWatchEvent(std::string_view line, const Transform* transform);

}  // namespace torvane::k8s
