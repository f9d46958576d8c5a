// Alerts from triage boards: the `Notifier` turns the successive boards of every connected cluster
// into a sparse stream of alerts (one when a critical problem shows up, one when an alerted problem
// goes away, no repeats while it persists, at most one per repeat window for a problem that flaps),
// and `PostWebhook` delivers one alert to the user's webhook URL. Error texts that mention the URL
// show only its scheme and host: a token carried in its path, query, fragment or user information
// never reaches a log line.
//
// This module knows the engine's triage item and an HTTP client; nothing of clusters or the hub.
//
// Thread safety: one Notifier serves all clusters; its mutex serialises each Observe call whole
// (pruning included), so any thread may call it. A WebhookQueue is safe for concurrent use. The
// free functions share nothing and may run on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/fwd.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "src/engine/vocabulary.h"

namespace torvane::notify {

// One alert. Its JSON form (MarshalJson) is the webhook body: {"cluster", "item", "at", "resolved"}
// in that order, compact; "item" is the engine item's JSON and "resolved" is always written.
struct Alert {
  std::string Cluster;        // the context name
  engine::TriageItem Item;    // the item as handed to Observe (for a resolution: as last seen)
  std::int64_t At = 0;        // Unix seconds
  bool Resolved = false;

  friend bool operator==(const Alert&, const Alert&) = default;
};

boost::json::value ToJson(const Alert& alert);
// Compact, with Go's HTML-safe string escapes.
std::string MarshalJson(const Alert& alert);

// The repeat window of the daemon's one notifier.
inline constexpr std::chrono::minutes kDefaultWindow{30};

class Notifier {
 public:
  // `window`: an item is alerted at most once per window; a cluster not observed for 4 windows is
  // forgotten.
  explicit Notifier(std::chrono::nanoseconds window);

  // One board of one cluster at `now`. Only items of severity "crit" count, keyed by id (a later item
  // with the same id replaces an earlier one). Returns the firing alerts in ascending id order, then
  // the resolutions in ascending id order, all at `now`. Never fails.
  std::vector<Alert> Observe(std::string_view cluster, const std::vector<engine::TriageItem>& items, base::SysTime now);

 private:
  struct activeEntry {
    engine::TriageItem item;
    bool alerted = false;
  };

  const std::chrono::nanoseconds window_;
  std::mutex mu_;  // guards the three maps
  std::map<std::string, std::map<std::string, base::SysTime>, std::less<>> lastAlert_;  // cluster -> id -> last firing
  std::map<std::string, std::map<std::string, activeEntry>, std::less<>> active_;       // cluster -> critical items
  std::map<std::string, base::SysTime, std::less<>> lastSeen_;                          // cluster -> last Observe
};

std::shared_ptr<Notifier> NewNotifier(std::chrono::nanoseconds window);

// Posts the alert's JSON to `url` (content type "application/json") with a fresh HTTP client whose
// whole exchange is limited to `timeout`; reads and discards at most 64 KiB of the answer, whatever
// its status. Success is a status below 300. Errors: "webhook: post to %s: %s" (safeEndpoint of the
// url, redactURL of the transport cause; a malformed URL and the time limit are transport
// failures) and "webhook: status %d". Never retries.
base::Status PostWebhook(std::string_view url, std::chrono::nanoseconds timeout, const Alert& alert);

// The daemon's one way to the webhook: alerts wait in one bounded queue and a small pool of posting
// threads sends them in queue order (each with PostWebhook and its time limit), so neither a board
// with hundreds of new critical items nor a slow receiver starts more threads or makes the caller
// wait. Safe for concurrent use.
class WebhookQueue {
 public:
  virtual ~WebhookQueue() = default;
  // Queues each alert that is not a resolution and returns at once, never waiting. An alert that
  // finds the queue full is dropped and counted; the 1st and every 100th drop are logged as
  // "webhook: the post queue is full (%d alerts), dropped %d alerts so far". Alerts after Close are
  // dropped and counted as well. A failed post is logged as "webhook: %v" and not retried. Every
  // call, one with no alerts included, also starts the posting threads that could not be started
  // before (a pids limit): queued alerts wait for one, and are posted once a call, or a try of the
  // queue's own (WebhookQueueOptions::retry), has started it; those still waiting at Close are
  // dropped, counted and logged there.
  virtual void Post(const std::vector<Alert>& alerts) = 0;
  // Alerts dropped since the queue was made.
  virtual std::int64_t Dropped() const = 0;
  // Stops taking alerts, lets the posts under way end (each within its time limit), drops what is
  // still queued (logged with its count) and waits for the posting threads. Safe to call more than
  // once; destroying the queue closes it.
  virtual void Close() = 0;
};

struct WebhookQueueOptions {
  std::size_t capacity = 256;  // alerts waiting
  int workers = 2;             // posting threads
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // per post
  // Where the queue's timer tries again, every kStartRetry, to start the posting threads that could
  // not be started, for as long as alerts wait for one: an executor of threads that run already
  // (the HTTP front's), since a timer of its own would need a thread just when none can be had. A
  // Post before Close may set a timer there, so its io_context must outlive those Posts; a timer
  // left pending holds the queue weakly and nothing waits for it. None: only the next Post tries
  // again.
  boost::asio::any_io_executor retry;
};

// How often the queue's timer tries again to start missing posting threads while alerts wait.
inline constexpr std::chrono::seconds kStartRetry{1};

// A queue posting to `url` (not empty), its threads started.
std::shared_ptr<WebhookQueue> NewWebhookQueue(std::string url, WebhookQueueOptions opts = {});

// "scheme://host[:port]" when the URL parses and has a host, else "the configured webhook".
std::string safeEndpoint(std::string_view url);
// The cause of a failed exchange without the client's "METHOD URL: " wrapping: the wrapped error's
// text when there is one, else the error's own.
std::string causeOf(const base::Error& err);
// `text` with every trace of `url` replaced: the whole URL by safeEndpoint, then its escaped path,
// raw query, fragment and user information ("user" or "user:password") by "[redacted]" wherever
// they occur (each only when it is not empty once "/" is trimmed from its ends). An empty url
// changes nothing; a url that does not parse gets only the first replacement.
std::string redactURL(std::string_view text, std::string_view url);

}  // namespace torvane::notify
