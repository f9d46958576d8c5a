// libFuzzer target: any input, taken as a Prometheus text exposition (a pod's metrics or a node's
// cAdvisor answer), is read by the family parser and by the CFS counter reader. The families must
// be well formed (valid sample names, every family with samples), their JSON must parse, and writing
// them back in the text format must read back to the same families. Nothing may crash, hang or read
// out of bounds.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "lib/base/goformat.h"
#include "src/engine/userfiles.h"
#include "src/kube/metrics/internal.h"
#include "src/kube/scrape/scrape.h"

namespace {

using torvane::scrape::Metric;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool NameChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return alpha || (!first && c >= '0' && c <= '9');
}

void CheckName(const std::string& name) {
  if (name.empty()) Fail("empty name", name);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0)) Fail("bad name", name);
  }
}

std::string EscapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) out += c == '\\' ? std::string("\\\\") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// The families written back in the text format.
std::string Render(const std::vector<Metric>& families) {
  std::string out;
  for (const auto& f : families) {
    if (!f.Help.empty()) out += "# HELP " + f.Name + " " + EscapeHelp(f.Help) + "\n";
    if (!f.Type.empty()) out += "# TYPE " + f.Name + " " + f.Type + "\n";
    for (const auto& s : f.Samples) {
      out += f.Name + "{";
      for (const auto& [k, v] : s.Labels) out += k + "=\"" + EscapeValue(v) + "\",";
      out += "} " + torvane::base::FormatFloatG(s.Value) + "\n";
    }
  }
  return out;
}

bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

bool Same(const std::vector<Metric>& a, const std::vector<Metric>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A type word ending in white space other than blanks loses that end when its line is trimmed.
    const std::string type_end_trimmed(torvane::engine::TrimSpace("x" + a[i].Type).substr(1));
    if (a[i].Name != b[i].Name || type_end_trimmed != b[i].Type || a[i].Help != b[i].Help) {
      return false;
    }
    if (a[i].Samples.size() != b[i].Samples.size()) return false;
    for (std::size_t j = 0; j < a[i].Samples.size(); ++j) {
      if (a[i].Samples[j].Labels != b[i].Samples[j].Labels) return false;
      if (!SameValue(a[i].Samples[j].Value, b[i].Samples[j].Value)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::vector<Metric> families = torvane::scrape::ParseText(input);
  for (const auto& f : families) {
    CheckName(f.Name);
    if (f.Samples.empty()) Fail("family without samples", f.Name);
    for (const auto& s : f.Samples) {
      for (const auto& [k, v] : s.Labels) CheckName(k);
    }
  }
  const std::string json = boost::json::serialize(boost::json::value_from(families));
  boost::system::error_code ec;
  (void)boost::json::parse(json, ec);
  if (ec) Fail("JSON does not parse", json);
  const std::string text = Render(families);
  if (const auto again = torvane::scrape::ParseText(text); !Same(families, again)) {
    Fail("text does not read back", json + "\n" + boost::json::serialize(boost::json::value_from(again)));
  }

  // The cAdvisor reader: its own lines, and the whole input.
  (void)torvane::metrics::parseCFSCounters(input);
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t nl = input.find('\n', pos);
    if (nl == std::string_view::npos) nl = input.size();
    if (auto line = torvane::metrics::promSample(input.substr(pos, nl - pos))) {
      (void)torvane::metrics::promUnescape(line->container);
    }
    pos = nl + 1;
  }
  return 0;
}
