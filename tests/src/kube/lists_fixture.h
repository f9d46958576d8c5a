// Shared pieces of the live-list tests: objects from JSON and YAML, a pack directory, golden JSON
// files (written with TORVANE_UPDATE_GOLDEN=1), and a JSON printer whose numbers read as Go writes
// them.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "lib/base/goformat.h"
#include "lib/k8s/object.h"
#include "src/engine/pack/pack.h"
#include "src/kube/event_rows.h"
#include "tests/src/kube/triage_fixture.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::kube::testing {

namespace fs = std::filesystem;
namespace json = boost::json;

// The "now" of the list tests: the triage fixture's, 2026-03-01T12:00:00Z.
inline const base::SysTime kNow = Now();

inline k8s::ObjectPtr Obj(std::string_view text) {
  auto o = k8s::Object::Parse(text);
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().Message()) << "\n" << text;
  return o ? *o : nullptr;
}

inline fs::path TestData() {
  const char* s = std::getenv("TORVANE_SOURCE_DIR");
  return fs::path(s ? s : ".") / "tests/src/kube/testdata";
}

// Every document of a YAML file as an object (the triage fixture's reader).
inline std::vector<k8s::ObjectPtr> YamlObjects(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return Objects(text.str());
}

// Indented JSON with members in their order; doubles in Go's shortest form.
inline void Pretty(const json::value& v, std::string& out, int indent = 0) {
  auto pad = [&](int n) { out.append(static_cast<std::size_t>(n) * 2, ' '); };
  switch (v.kind()) {
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      std::size_t i = 0;
      for (const auto& m : o) {
        pad(indent + 1);
        out += json::serialize(json::value(m.key())) + ": ";
        Pretty(m.value(), out, indent + 1);
        out += ++i < o.size() ? ",\n" : "\n";
      }
      pad(indent);
      out += "}";
      return;
    }
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < a.size(); ++i) {
        pad(indent + 1);
        Pretty(a[i], out, indent + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      pad(indent);
      out += "]";
      return;
    }
    case json::kind::double_: {
      // As Go's encoder writes a float64: the shortest digits, without exponent from 1e-6 to 1e21.
      const double d = v.get_double();
      const double a = std::fabs(d);
      if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out += base::FormatFloatG(d);
      } else {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        out.append(buf, res.ptr);
      }
      return;
    }
    default:
      out += json::serialize(v);
  }
}

inline std::string Pretty(const json::value& v) {
  std::string out;
  Pretty(v, out);
  return out + "\n";
}

// The rows of a list as one JSON object, by row id.
inline json::value RowsJSON(const RowMap& rows) {
  json::object o;
  for (const auto& [id, r] : rows) o[id] = ToJson(r);
  return o;
}

// Compares `got` with the golden file, or rewrites the file when TORVANE_UPDATE_GOLDEN is set.
inline void ExpectGolden(const std::string& got, const fs::path& file) {
  if (std::getenv("TORVANE_UPDATE_GOLDEN")) {
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << file << " (run with TORVANE_UPDATE_GOLDEN=1)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden file " << file;
}

// A pack directory holding the given files, loaded.
class PackDir {
 public:
  explicit PackDir(const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) std::ofstream(dir_.File(name), std::ios::binary) << text;
  }
  std::shared_ptr<const pack::Registry> Load() const {
    auto r = pack::Load(dir_.path());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : nullptr;
  }

 private:
  base::testing::TempDir dir_;
};

}  // namespace torvane::kube::testing
