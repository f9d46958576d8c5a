// Muted alerts: a user mutes one triage item of one cluster for some days; the item then leaves that
// cluster's triage data, its severity no longer counts, and the data lists the mute. Mutes live in
// the store's settings under "triage.muted." + context, as a JSON object from alert id to
// {"title","until"} (Unix seconds; a mute is live while now < until), so they survive a restart.
//
// Mutes serves the API methods MuteAlert and UnmuteAlert (the RPC service forwards them) and the
// hub's live lookup (LiveMutedAlerts, installed as the hub's muted-alert lookup); filterMuted is the
// filter the hub applies when it publishes triage data.
//
// Thread safety: every method may be called from any thread. Changes of one cluster's mutes are
// applied one at a time (each reads, changes and rewrites the whole setting), so two concurrent
// changes cannot lose one another; no lock is held while the store is called.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "src/kube/dirtier.h"
#include "src/kube/rows.h"
#include "src/store/store.h"
#include "torvane/v1/torvane.pb.h"

namespace torvane::rpc {

// One mute: the item's title when it was muted and the end of the mute (Unix seconds).
struct mutedAlert {
  std::string Title;
  std::int64_t Until = 0;

  friend bool operator==(const mutedAlert&, const mutedAlert&) = default;
};

// Mutes of one cluster by alert id.
using MutedMap = std::map<std::string, mutedAlert>;

// The items left after the live mutes, their counts and the live mutes themselves.
struct FilteredTriage {
  std::vector<kube::TriageItem> items;  // in the order given
  int crit = 0;                         // kept items not recovering whose severity is exactly "crit"
  int warn = 0;                         // ... exactly "warn"
  std::vector<v1::MutedAlert> muted;    // every live mute, by id in byte order
};

// Keeps each item without a live mute (now < Until); lists every live mute, whether or not its item
// is on the board.
FilteredTriage filterMuted(const std::vector<kube::TriageItem>& items, const MutedMap& mutes, std::int64_t now);

// The settings key of a cluster's mutes.
std::string mutedKey(std::string_view ctx);

class Mutes {
 public:
  // `store` may be null (no store configured: both methods refuse, the lookup finds nothing).
  // `dirt` receives ctx + "|triage" after every change while it lives (held weakly: the hub holds
  // the lookup of these mutes); `clock` gives "now".
  Mutes(std::shared_ptr<store::Store> store, std::weak_ptr<kube::Dirtier> dirt,
        base::Clock& clock = base::SystemClock());

  // Mutes the item `id` (trimmed of white space) of `ctx` for `days` (1 to 90; 7 when 0 or less, 90
  // when more), replacing a mute of the same id and dropping the cluster's expired mutes. Refusals:
  // failed_precondition "no store configured"; invalid_argument "ctx and id are required". A failed
  // read of the stored mutes refuses the change (the other mutes stay as they are); that error and
  // a failed write come back as the store's errors, for the service's error mapping. A stored value
  // that does not decode counts as no mutes and is overwritten.
  base::Status MuteAlert(const store::Context& ctx, const v1::MuteAlertRequest& req);
  // Lifts the mute of `id` (trimmed) of `ctx` and rewrites the setting, also when nothing changed
  // (JSON null when nothing was stored); expired mutes stay. Errors as for MuteAlert, except
  // that ctx and id are not tested.
  base::Status UnmuteAlert(const store::Context& ctx, const v1::UnmuteAlertRequest& req);
  // The live mutes of a cluster; empty when nothing is stored or the store does not answer within
  // 3 s (the hub then publishes triage unfiltered).
  MutedMap LiveMutedAlerts(std::string_view ctx);

 private:
  // The stored mutes: none when nothing is stored or the value is null or does not decode; an error
  // only when the store fails.
  base::Result<std::optional<MutedMap>> mutedFor(const store::Context& ctx, std::string_view cluster);
  // Encodes the mutes (null: JSON null) and stores them under the cluster's key.
  base::Status writeMuted(const store::Context& ctx, std::string_view cluster, const MutedMap* mutes);
  // Reads the cluster's mutes, lets `change` edit them and writes what it returns, one change per
  // cluster at a time; then marks the cluster's triage dirty. A failed read changes nothing.
  base::Status changeMuted(const store::Context& ctx, const std::string& cluster,
                           const std::function<const MutedMap*(std::optional<MutedMap>&)>& change);
  // Runs `change` after every change of the same cluster queued before it has run; the caller
  // that finds none running runs the queue itself.
  base::Status serialised(const std::string& cluster, std::function<base::Status()> change);
  void markTriage(std::string_view cluster);

  std::shared_ptr<store::Store> store_;
  std::weak_ptr<kube::Dirtier> dirt_;
  base::Clock& clock_;

  std::mutex mu_;  // guards queues_
  // Changes waiting per cluster; a key is present while one of its changes runs.
  std::map<std::string, std::deque<std::function<void()>>> queues_;
};

}  // namespace torvane::rpc
