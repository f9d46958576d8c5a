// The two readings of the kubelet's stats summary behind DecodeSummary (internal.h): not for use
// outside the module and its tests.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "src/kube/metrics/internal.h"

namespace torvane::metrics {

// The reading through a Boost.JSON tree, member by member with the path of every error: what
// DecodeSummary answers for a document its fast reading does not take, and the reference its
// results are tested against.
base::Result<StatsSummary> DecodeSummaryTree(std::string_view body);

}  // namespace torvane::metrics
