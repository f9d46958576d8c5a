// The metrics that pods publish themselves. `ParseText` reads the Prometheus text exposition format
// into metric families, leniently: a line it cannot read is dropped and parsing goes on. `Pod`
// fetches one pod's metrics endpoint through the API server's pod proxy and parses the answer.
//
// Beside them sit the pieces of the per-pod "scrape" blob that a cluster keeps: the blob itself
// (`PodMetrics`), one whole scrape of an annotated pod (`ScrapePod`: target from the pod's
// prometheus.io annotations, time limit, sorting and cutting of the result) and the cache of recent
// results (`ScrapeCache`). Which pods are scraped when, and the background tasks that do it, belong
// to the cluster object.
//
// This module knows the Kubernetes client and object form; it knows nothing of clusters or the hub.
//
// Thread safety: the free functions keep no state and may run on any number of threads at once;
// `ScrapeCache` is safe to use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/k8s/client/client.h"
#include "lib/k8s/typed.h"

namespace torvane::scrape {

// ---------------------------------------------------------------------------------------------
// The text format.

// One sample line. JSON: {"labels": {...}, "value": v}; "labels" is left out when empty. JSON has
// no form for NaN and the infinities, so those values are written as the strings "NaN", "+Inf" and
// "-Inf", the spelling of the text format itself (every other value is a JSON number). Texts are
// kept as the exposition wrote them; their JSON form has each byte of invalid UTF-8 replaced by
// U+FFFD, as Go's encoder writes it.
struct Sample {
  std::map<std::string, std::string> Labels;
  double Value = 0;
};

// One metric family: every sample line of exactly one name, with the HELP and TYPE lines of that
// name. JSON: {"name", "type", "help", "samples"}; "type" and "help" are left out when empty.
struct Metric {
  std::string Name;
  std::string Type;  // the TYPE line's word, lower-cased, whatever it is
  std::string Help;  // the HELP line's text, unescaped
  std::vector<Sample> Samples;  // in line order
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Sample& s);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Metric& m);

// A line of this many bytes or more (before its newline) ends the parse.
inline constexpr std::size_t kMaxLineBytes = 4 << 20;

// The families of a text exposition, in the order their names first appear, leaving out families
// without samples. Families are matched by exact name, so the _bucket, _sum and _count lines of a
// histogram form three families of their own. Never fails: unreadable lines are dropped, and an
// over-long line ends the parse with what was read before it.
std::vector<Metric> ParseText(std::string_view text);

// The text of a label value written between quotes: a backslash before a double quote, a backslash
// or "n" gives a double quote, a backslash or a newline; before anything else, and at the very end,
// the backslash stays as written.
std::string UnescapeLabelValue(std::string_view raw);

// Scrapes a pod's own metrics: a GET of `path` (empty means "metrics"; one leading "/" is dropped)
// on the pod's port `port` (a number or a port name, passed on unchanged) through the API server's
// pod proxy, parsed with ParseText. The client's error is returned unchanged. The path comes from a
// pod annotation, so it is sent percent-escaped segment by segment and a path with a ".." segment,
// which would climb out of the pod's proxy, is refused. The pod decides what it sends, so an answer
// over kMaxBodyBytes fails ("...: body limit exceeded") rather than being buffered; the time limit is
// the context's.
inline constexpr std::uint64_t kMaxBodyBytes = 32u << 20;
base::Result<std::vector<Metric>> Pod(const k8s::Context& ctx, k8s::Client& client, std::string_view ns,
                                      std::string_view pod, std::string_view port, std::string_view path);

// ---------------------------------------------------------------------------------------------
// The per-pod scrape blob.

inline constexpr std::size_t kMaxFamilies = 150;
inline constexpr std::size_t kMaxErrorBytes = 300;
inline constexpr std::chrono::seconds kScrapeTimeout{5};
inline constexpr std::string_view kNoPortError = "no metrics port \u2014 set the prometheus.io/port annotation";
inline constexpr std::string_view kNoClientError = "no API client for this cluster";

// The result of one scrape of one pod, and the "scrape" blob the user interface shows. JSON:
// "scraped" always; "endpoint", "at", "families", "truncated" and "error" left out when empty or 0.
struct PodMetrics {
  bool Scraped = false;        // the pod asks to be scraped, whether or not the scrape worked
  std::string Endpoint;        // port and path scraped, "9102/metrics"
  std::string At;              // RFC 3339 UTC, whole seconds
  std::vector<Metric> Families;  // sorted by name, at most kMaxFamilies
  int Truncated = 0;           // families dropped beyond kMaxFamilies
  std::string Error;           // why there is no result
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const PodMetrics& m);

// Splits a pod key at its first "/"; nullopt unless both parts are non-empty (the name may hold
// further "/").
std::optional<std::pair<std::string_view, std::string_view>> SplitPodRef(std::string_view key);

// Whether the pod asks to be scraped: its annotation "prometheus.io/scrape" is "true" in any case.
bool AsksToBeScraped(const k8s::Pod& pod);

// The first containerPort above 0 among the regular containers' ports, in declaration order, in
// decimal; "" when there is none.
std::string FirstContainerPort(const k8s::Pod& pod);

// One scrape of a pod the caller has looked up: the zero PodMetrics unless the annotation
// "prometheus.io/scrape" is "true" (any case); otherwise the port ("prometheus.io/port", else
// FirstContainerPort) and path ("prometheus.io/path", default "/metrics") are scraped through
// `client` (nullptr when the cluster has none) within kScrapeTimeout, and the families come back
// sorted by name and cut to kMaxFamilies, or the error cut to kMaxErrorBytes (at a character
// boundary) followed by "…". `At` is read from `clock`.
PodMetrics ScrapePod(const k8s::Pod& pod, k8s::Client* client, base::Clock& clock);

// A result's families as family name -> the sum of its samples' values (labels ignored); nullopt
// when there are no families.
std::optional<std::map<std::string, double>> SumFamilies(const PodMetrics& m);

// The per-cluster cache of recent pod scrapes, by pod key. A result is served for 120 s after it
// was stored; a background rescrape ("kick") is due 30 s after the last store and runs at most
// once at a time per pod. Thread-safe; the one mutex is held for map work only.
class ScrapeCache {
 public:
  static constexpr std::chrono::seconds kFresh{120};
  static constexpr std::chrono::seconds kKickAfter{30};

  explicit ScrapeCache(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // The stored result when it is at most kFresh old; the zero PodMetrics otherwise.
  PodMetrics Get(const std::string& key) const;
  // Stores a result now, first dropping every entry older than kFresh.
  void Put(const std::string& key, PodMetrics res);
  // SumFamilies of the fresh result; nullopt without one.
  std::optional<std::map<std::string, double>> Vals(const std::string& key) const;
  // Whether a background rescrape of the pod should start now: false when the stored result is
  // younger than kKickAfter or one is in flight; otherwise the pod is marked in flight and true is
  // returned, and the caller must call EndKick when its scrape is over (also after a failure).
  bool BeginKick(const std::string& key);
  void EndKick(const std::string& key);

 private:
  struct Entry {
    PodMetrics res;
    base::SysTime at;
  };
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards m_ and inflight_
  std::map<std::string, Entry> m_;
  std::set<std::string> inflight_;
};

}  // namespace torvane::scrape
