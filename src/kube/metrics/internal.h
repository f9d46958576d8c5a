// Pieces of the metrics store shared between its source files and its tests; not for use outside
// the module: the kubelet stats summary as the store reads it, and the cAdvisor CFS counters behind
// the throttling reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/k8s/client/context.h"

namespace torvane::metrics {

// Splits a pod key at its first "/": a key without one has an empty namespace and is all name.
std::pair<std::string_view, std::string_view> SplitNSName(std::string_view key);

// ---------------------------------------------------------------------------------------------
// The kubelet's stats summary: only the keys the store reads. Every number is an unsigned 64-bit
// integer in the document, may be absent (or null) and is kept as a double.

using Num = std::optional<double>;

struct SummaryCPU {
  Num UsageNanoCores;
};
struct SummaryMem {
  Num WorkingSetBytes, RSSBytes;
};
struct SummaryNet {
  Num RxBytes, TxBytes;
};
struct SummaryFs {
  Num UsedBytes, CapacityBytes;
};
struct SummaryVolume {
  std::string Name;
  Num UsedBytes, CapacityBytes;
  std::optional<std::pair<std::string, std::string>> PVCRef;  // (namespace, name)
};
struct SummaryContainer {
  std::string Name;
  std::optional<SummaryCPU> CPU;
  std::optional<SummaryMem> Memory;
};
struct SummaryPod {
  std::string Name, Namespace;
  std::optional<SummaryCPU> CPU;
  std::optional<SummaryMem> Memory;
  std::optional<SummaryNet> Network;
  std::vector<SummaryVolume> Volumes;
  std::vector<SummaryContainer> Containers;
};
struct SummaryNode {
  std::optional<SummaryCPU> CPU;
  std::optional<SummaryMem> Memory;
  std::optional<SummaryNet> Network;
  std::optional<SummaryFs> Fs;
};
struct StatsSummary {
  SummaryNode Node;
  std::vector<SummaryPod> Pods;  // document order
};

// Decodes a stats summary document. Unknown keys are ignored; a number that is no unsigned 64-bit
// integer, or a member of the wrong type, fails with a text naming its path. `padded`: at least
// kSummaryPadding readable bytes (of any value) follow the text, as after k8s::Padded, which spares
// copying the text before it is parsed.
inline constexpr std::size_t kSummaryPadding = 64;
base::Result<StatsSummary> DecodeSummary(std::string_view body, bool padded = false);
// The fast reading's parsers are kept between documents while they hold room for at most this many
// bytes of text (their buffers take about 14 bytes per byte of it); one that grew past it for a
// larger document is freed once that document is read.
inline constexpr std::size_t kKeptParserCapacity = 2u << 20;
// The text capacity of the parsers kept for the next documents, summed (for tests).
std::size_t KeptParserCapacity();

// ---------------------------------------------------------------------------------------------
// CFS throttling from cAdvisor.

// One container's CFS counters.
struct CFSCounters {
  double periods = 0;    // container_cpu_cfs_periods_total
  double throttled = 0;  // container_cpu_cfs_throttled_periods_total
  bool havePeriods = false, haveThrottled = false;
  base::SysTime at{};    // when the reading was folded; the epoch in a fresh parse
  bool complete() const { return havePeriods && haveThrottled; }
  // Both readings complete, `prev` stamped, and this one 0 < (at - prev.at) <= 45 s after it.
  bool measurableAgainst(const CFSCounters& prev) const;
};

// How far the server may send the cAdvisor text ahead of the counter reader: what arrives in vain
// once the reader is done (the text runs to megabytes, the reader needs its first few hundred KB).
inline constexpr std::size_t kCadvisorWindow = 128u << 10;
// The batch the cAdvisor reader is woken for: a few wake-ups per node rather than one per piece that
// arrives (a kubelet's text comes in pieces of about 16 KB).
inline constexpr std::size_t kCadvisorWake = 32u << 10;

// Container key "namespace/pod/container" -> counters.
using CounterMap = std::unordered_map<std::string, CFSCounters>;

// A line of this many bytes or more ends the parse with an error.
inline constexpr std::size_t kMaxCadvisorLine = 1 << 20;

struct ParsedCFS {
  CounterMap counters;           // what was read (dropped by the caller when err is set)
  std::optional<base::Error> err;
};

// Reads the two CFS counter families of a cAdvisor text, by container (lines of the pod sandbox
// "POD" and lines without a container are skipped). Stops where CFSReader is done.
ParsedCFS parseCFSCounters(std::string_view body);

// parseCFSCounters over a text that arrives piece by piece, with the same answer however the text is
// split; it holds only the unfinished last line. The exposition format keeps a family's lines in one
// group, its HELP and TYPE comments first: once lines of both counter families were read and a HELP
// or TYPE comment of another family follows, nothing later can add to them, and the reader is done
// (a kubelet lists these two families near the start of its megabytes of cAdvisor text).
class CFSReader {
 public:
  // Reads the next piece; false once the answer is settled (done, or the overlong-line error), when
  // the rest of the text need not be read.
  bool Feed(std::string_view piece);
  // The answer; call once, at the end of the text or after Feed returned false.
  ParsedCFS Finish();
  // The body bytes read so far (for the benchmark and tests: where the reading stopped).
  std::size_t consumed() const { return consumed_; }

 private:
  // One whole line (without its "\n"); false when it settled the answer.
  bool Line(std::string_view line);
  bool Overlong();

  ParsedCFS out_;
  std::string carry_;  // the unfinished last line
  std::size_t consumed_ = 0;
  bool seen_periods_ = false, seen_throttled_ = false;
  bool settled_ = false;
};

// The throttled percent of each container measurable against its previous reading; stamps every
// counter of `reading` with `now` (it then replaces the previous readings).
std::map<std::string, double> FoldCounters(const CounterMap* prev, CounterMap& reading, base::SysTime now);

// How long a node's cAdvisor is left alone after a failed request: 0 for a context that ended and
// for time-outs and cancellations, 10 minutes for refusals (forbidden, unauthorized, not found,
// method not supported), 30 s for anything else.
std::chrono::nanoseconds cadvisorBackoff(const k8s::Context& ctx, const base::Error& err);

// One CFS counter line: its namespace, pod and container labels and its value.
struct PromLine {
  std::string ns, pod, container;
  double value = 0;
};
std::optional<PromLine> promSample(std::string_view line);
// Walks the label set of a line, handing each name and value to `label`, the value as written
// (escaped: promUnescape reads it); the index of the closing "}", or nullopt when the set does not
// read.
std::optional<std::size_t> promWalk(std::string_view line,
                                    const std::function<void(std::string_view, std::string_view)>& label);
std::string promUnescape(std::string_view s);

}  // namespace torvane::metrics
