// CPU throttling from cAdvisor: the CFS counter reader, the fold into percentages and the back-off
// after failed requests.
#include <cstring>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/k8s/client/errors.h"
#include "src/kube/metrics/internal.h"
#include "src/kube/scrape/scrape.h"

namespace torvane::metrics {

namespace {

constexpr std::string_view kPeriods = "container_cpu_cfs_periods_total{";
constexpr std::string_view kThrottled = "container_cpu_cfs_throttled_periods_total{";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool CFSCounters::measurableAgainst(const CFSCounters& prev) const {
  if (!complete() || !prev.complete() || prev.at == base::SysTime{}) return false;
  const auto d = at - prev.at;
  return d > base::SysTime::duration::zero() && d <= std::chrono::seconds(45);
}

std::string promUnescape(std::string_view s) { return scrape::UnescapeLabelValue(s); }

std::optional<std::size_t> promWalk(std::string_view line,
                                    const std::function<void(std::string_view, std::string_view)>& label) {
  std::size_t i = line.find('{');
  if (i == std::string_view::npos) return std::nullopt;
  ++i;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == ',')) ++i;
    if (i >= line.size()) return std::nullopt;
    if (line[i] == '}') return i;
    const std::size_t eq = line.find_first_of("=}", i);
    if (eq == std::string_view::npos || line[eq] == '}') return std::nullopt;
    const std::string_view name = line.substr(i, eq - i);
    i = eq + 1;
    if (i >= line.size() || line[i] != '"') return std::nullopt;
    const std::size_t start = ++i;
    while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
    if (i >= line.size()) return std::nullopt;
    label(name, line.substr(start, i - start));
    ++i;
  }
}

std::optional<PromLine> promSample(std::string_view line) {
  PromLine out;
  // A kubelet's line carries about ten labels (id, image, name...), of which three are read: only
  // those are unescaped into strings.
  auto close = promWalk(line, [&](std::string_view name, std::string_view raw) {
    if (name == "namespace") {
      out.ns = promUnescape(raw);
    } else if (name == "pod") {
      out.pod = promUnescape(raw);
    } else if (name == "container") {
      out.container = promUnescape(raw);
    }
  });
  if (!close || *close + 1 >= line.size()) return std::nullopt;
  std::string_view rest = line.substr(*close + 1);
  std::size_t b = 0;
  while (b < rest.size() && IsSpace(rest[b])) ++b;
  std::size_t e = b;
  while (e < rest.size() && !IsSpace(rest[e])) ++e;
  if (e == b) return std::nullopt;
  auto v = base::ParseFloat(rest.substr(b, e - b));
  if (!v) return std::nullopt;
  out.value = *v;
  return out;
}

bool CFSReader::Overlong() {
  out_.err = base::Error(
      fmt::format("cadvisor payload has a line over {}KB \u2014 the rest was not read", kMaxCadvisorLine / 1024));
  settled_ = true;
  return false;
}

bool CFSReader::Line(std::string_view line) {
  if (line.size() >= kMaxCadvisorLine) return Overlong();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return true;
  if (line.front() == '#') {
    if (!seen_periods_ || !seen_throttled_) return true;
    std::string_view rest = line.substr(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with("HELP") && !rest.starts_with("TYPE")) return true;
    rest.remove_prefix(4);
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) return true;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const std::string_view name = rest.substr(0, rest.find_first_of(" \t"));
    if (name.empty() || name == kPeriods.substr(0, kPeriods.size() - 1) ||
        name == kThrottled.substr(0, kThrottled.size() - 1)) {
      return true;
    }
    settled_ = true;  // another family began after both counter families
    return false;
  }
  const bool periods = line.starts_with(kPeriods);
  if (!periods && !line.starts_with(kThrottled)) return true;
  (periods ? seen_periods_ : seen_throttled_) = true;
  auto s = promSample(line);
  if (!s || s->container.empty() || s->container == "POD") return true;
  CFSCounters& c = out_.counters[s->ns + "/" + s->pod + "/" + s->container];
  if (periods) {
    c.periods = s->value;
    c.havePeriods = true;
  } else {
    c.throttled = s->value;
    c.haveThrottled = true;
  }
  return true;
}

bool CFSReader::Feed(std::string_view piece) {
  if (settled_) return false;
  consumed_ += piece.size();
  const char* p = piece.data();
  const char* const end = p + piece.size();
  if (!carry_.empty()) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* stop = nl == nullptr ? end : static_cast<const char*>(nl);
    if (carry_.size() + static_cast<std::size_t>(stop - p) >= kMaxCadvisorLine) return Overlong();
    carry_.append(p, stop);
    if (nl == nullptr) return true;
    p = stop + 1;
    const bool go_on = Line(carry_);
    carry_.clear();
    if (!go_on) return false;
  }
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) {
      if (static_cast<std::size_t>(end - p) >= kMaxCadvisorLine) return Overlong();
      carry_.assign(p, end);
      return true;
    }
    const char* stop = static_cast<const char*>(nl);
    if (!Line(std::string_view(p, static_cast<std::size_t>(stop - p)))) return false;
    p = stop + 1;
  }
  return true;
}

ParsedCFS CFSReader::Finish() {
  if (!settled_ && !carry_.empty()) Line(carry_);
  carry_.clear();
  settled_ = true;
  return std::move(out_);
}

ParsedCFS parseCFSCounters(std::string_view body) {
  CFSReader reader;
  reader.Feed(body);
  return reader.Finish();
}

std::map<std::string, double> FoldCounters(const CounterMap* prev, CounterMap& reading, base::SysTime now) {
  std::map<std::string, double> out;
  for (auto& [key, cur] : reading) {
    cur.at = now;
    if (prev == nullptr) continue;
    auto p = prev->find(key);
    if (p == prev->end() || !cur.measurableAgainst(p->second)) continue;
    const double dp = cur.periods - p->second.periods;
    if (dp <= 0) continue;
    const double dt = cur.throttled - p->second.throttled;
    if (dt >= 0 && dt <= dp) out[key] = dt / dp * 100;
  }
  return out;
}

std::chrono::nanoseconds cadvisorBackoff(const k8s::Context& ctx, const base::Error& err) {
  if (ctx.Canceled() || ctx.Expired() || err.Is(k8s::kTimeoutTag) || err.Is(k8s::kCanceledTag)) {
    return std::chrono::nanoseconds::zero();
  }
  if (k8s::IsForbidden(err) || k8s::IsUnauthorized(err) || k8s::IsNotFound(err) || k8s::IsMethodNotSupported(err)) {
    return std::chrono::minutes(10);
  }
  return std::chrono::seconds(30);
}

}  // namespace torvane::metrics
