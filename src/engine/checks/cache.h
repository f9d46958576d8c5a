// The checks cache: one check pass per scope shared by every request that asks within a short
// window, so that panels asking for findings and for the catalogue at once, or again and again,
// cost one pass.
//
// An entry is created running by the first caller for a key, who runs the pass on its own thread;
// callers that arrive meanwhile wait for it, and callers up to the window after it finished get its
// result without a pass. A finished entry older than the window is removed by the next `Get` (of
// any key); nothing sweeps the map in the background. A pass that fails (throws) still completes
// its entry, with an empty result, so waiters never hang; the exception goes on to the first
// caller.
//
// Thread-safe: `mu_` guards the map and every entry's result and time; passes run outside it, and
// passes for different keys run in parallel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "src/engine/checks/checks.h"

namespace torvane::base {
class StopSignal;
}

namespace torvane::checks {

// The result of one pass over a scope.
struct ChecksRun {
  std::vector<CheckFinding> findings;
  std::int32_t scanned = 0;  // objects scanned (CountScanned narrowed to 32 bits)
  bool usage_ready = false;  // UsageReady

  friend bool operator==(const ChecksRun&, const ChecksRun&) = default;
};

// One pass: RunChecksWith, then CountScanned, then UsageReady, over the same view and scope.
ChecksRun RunPass(const engine::View& view, std::string_view ns, const engine::UsageFor& usage,
                  const DisabledGroups& disabled, std::span<const CustomRule> custom);

// The cache key of a scope: the context name, the namespace ("" for all) and the disabled group
// names in ascending order, joined by the byte 0x1F. Custom rules and suppressions are not part of
// it: suppressions are applied per request, and a new disabled set is a new key.
std::string ChecksKey(std::string_view context, std::string_view ns,
                      const DisabledGroups& disabled);

class ChecksCache {
 public:
  // The default window.
  static constexpr std::chrono::seconds kDefaultWindow{2};

  // `window` of zero or less means kDefaultWindow. `clock` must outlive the cache.
  explicit ChecksCache(const base::Clock& clock, std::chrono::nanoseconds window = {});
  ~ChecksCache();
  ChecksCache(const ChecksCache&) = delete;
  ChecksCache& operator=(const ChecksCache&) = delete;

  // The result for `key`: that of a pass running for it (blocks until it ends), or of one that
  // finished no longer than the window ago; otherwise runs `pass` on the calling thread, keeps and
  // returns its result. When `pass` throws, the entry completes with an empty result (what waiters
  // receive) and the exception propagates.
  ChecksRun Get(const std::string& key, const std::function<ChecksRun()>& pass);

  // How many passes have actually run.
  std::int64_t Runs() const { return runs_.load(); }

 private:
  struct Entry;

  const base::Clock& clock_;
  const std::chrono::nanoseconds window_;
  std::mutex mu_;  // guards entries_ and each entry's run and at
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  std::atomic<std::int64_t> runs_{0};
};

}  // namespace torvane::checks
