// Calls that block, made from the front's request coroutines: base::RunBlocking (lib/base/blocking.h).
// Internal to src/httpsrv.
#pragma once

#include "lib/base/blocking.h"

namespace torvane::httpsrv::detail {

using base::RunBlocking;

}  // namespace torvane::httpsrv::detail
