// Decoding of the kubelet's stats summary (only what the store reads).
//
// A node's summary is read on every cycle, so the document is parsed with simdjson's DOM parser,
// which validates the whole text into one flat tape and builds nothing for the members the store does
// not read. A document that the fast reading cannot take as it is (a member of the wrong type, a
// number that is no unsigned 64-bit integer, a syntax error) goes through the Boost.JSON reading,
// which gives the same result and the exact error text with its path.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#include "lib/yaml/decode.h"
#include "src/kube/metrics/internal.h"
#include "src/kube/metrics/summary.h"

namespace torvane::metrics {

namespace json = boost::json;

namespace {

// A decode failure: what was found at which path.
struct Failure {
  std::string text;
};

[[noreturn]] void Fail(const json::value& got, const std::string& path, std::string_view want) {
  throw Failure{yaml::TypeError(got, path, want).Message()};
}

using yaml::Index;
using yaml::Join;

// The member's value, or nullptr when it is absent or null.
const json::value* Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

const json::object* Object(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) Fail(*v, Join(path, key), "object");
  return &v->as_object();
}

Num Uint(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<double>(v->as_int64());
  Fail(*v, Join(path, key), "uint64");
}

std::string Text(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return "";
  if (!v->is_string()) Fail(*v, Join(path, key), "string");
  return std::string(v->as_string());
}

const json::array* Array(const json::object& o, std::string_view key, const std::string& path) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) Fail(*v, Join(path, key), "list");
  return &v->as_array();
}

std::optional<SummaryCPU> CPU(const json::object& o, const std::string& path) {
  const json::object* c = Object(o, "cpu", path);
  if (c == nullptr) return std::nullopt;
  return SummaryCPU{Uint(*c, "usageNanoCores", Join(path, "cpu"))};
}

std::optional<SummaryMem> Mem(const json::object& o, const std::string& path) {
  const json::object* m = Object(o, "memory", path);
  if (m == nullptr) return std::nullopt;
  return SummaryMem{Uint(*m, "workingSetBytes", Join(path, "memory")), Uint(*m, "rssBytes", Join(path, "memory"))};
}

std::optional<SummaryNet> Net(const json::object& o, const std::string& path) {
  const json::object* n = Object(o, "network", path);
  if (n == nullptr) return std::nullopt;
  return SummaryNet{Uint(*n, "rxBytes", Join(path, "network")), Uint(*n, "txBytes", Join(path, "network"))};
}

// An element of an array that must be an object (null reads as an empty one).
const json::object& Element(const json::value& v, const std::string& path) {
  static const json::object kEmpty;
  if (v.is_null()) return kEmpty;
  if (!v.is_object()) Fail(v, path, "object");
  return v.as_object();
}

StatsSummary Decode(const json::value& doc) {
  StatsSummary out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) Fail(doc, "", "stats summary");
  const json::object& root = doc.as_object();
  if (const json::object* node = Object(root, "node", "")) {
    out.Node.CPU = CPU(*node, "node");
    out.Node.Memory = Mem(*node, "node");
    out.Node.Network = Net(*node, "node");
    if (const json::object* fs = Object(*node, "fs", "node")) {
      out.Node.Fs = SummaryFs{Uint(*fs, "usedBytes", "node.fs"), Uint(*fs, "capacityBytes", "node.fs")};
    }
  }
  if (const json::array* pods = Array(root, "pods", "")) {
    out.Pods.reserve(pods->size());
    for (std::size_t i = 0; i < pods->size(); ++i) {
      const std::string path = Index("pods", i);
      const json::object& p = Element((*pods)[i], path);
      SummaryPod pod;
      if (const json::object* ref = Object(p, "podRef", path)) {
        pod.Name = Text(*ref, "name", Join(path, "podRef"));
        pod.Namespace = Text(*ref, "namespace", Join(path, "podRef"));
      }
      pod.CPU = CPU(p, path);
      pod.Memory = Mem(p, path);
      pod.Network = Net(p, path);
      if (const json::array* vols = Array(p, "volume", path)) {
        for (std::size_t j = 0; j < vols->size(); ++j) {
          const std::string vpath = Index(Join(path, "volume"), j);
          const json::object& v = Element((*vols)[j], vpath);
          SummaryVolume vol{Text(v, "name", vpath), Uint(v, "usedBytes", vpath), Uint(v, "capacityBytes", vpath), {}};
          if (const json::object* ref = Object(v, "pvcRef", vpath)) {
            vol.PVCRef.emplace(Text(*ref, "namespace", Join(vpath, "pvcRef")), Text(*ref, "name", Join(vpath, "pvcRef")));
          }
          pod.Volumes.push_back(std::move(vol));
        }
      }
      if (const json::array* cs = Array(p, "containers", path)) {
        for (std::size_t j = 0; j < cs->size(); ++j) {
          const std::string cpath = Index(Join(path, "containers"), j);
          const json::object& c = Element((*cs)[j], cpath);
          pod.Containers.push_back(SummaryContainer{Text(c, "name", cpath), CPU(c, cpath), Mem(c, cpath)});
        }
      }
      out.Pods.push_back(std::move(pod));
    }
  }
  return out;
}

// ---- the fast reading: false whenever the document is not what the store expects ----

namespace sj = simdjson::dom;

constexpr std::size_t kMaxDepth = 32;  // boost::json::parse_options{}.max_depth

bool FastNum(sj::element v, Num& out) {
  switch (v.type()) {
    case sj::element_type::NULL_VALUE:
      out.reset();
      return true;
    case sj::element_type::UINT64:
      out = static_cast<double>(v.get_uint64().value_unsafe());
      return true;
    case sj::element_type::INT64: {
      const std::int64_t i = v.get_int64().value_unsafe();
      if (i < 0) return false;
      out = static_cast<double>(i);
      return true;
    }
    default:
      return false;
  }
}

bool FastText(sj::element v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

// Reads an object member into `out` through `fill`, which sees a fresh value: a later duplicate of
// the key replaces an earlier one and null makes it absent, as in the Boost.JSON reading.
template <typename T, typename Fill>
bool FastObject(sj::element v, std::optional<T>& out, Fill fill) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  sj::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return false;
  T t{};
  for (auto field : o) {
    if (!fill(t, field.key, field.value)) return false;
  }
  out = std::move(t);
  return true;
}

bool FastCPU(sj::element v, std::optional<SummaryCPU>& out) {
  return FastObject(v, out, [](SummaryCPU& c, std::string_view k, sj::element e) {
    return k != "usageNanoCores" || FastNum(e, c.UsageNanoCores);
  });
}

bool FastMem(sj::element v, std::optional<SummaryMem>& out) {
  return FastObject(v, out, [](SummaryMem& m, std::string_view k, sj::element e) {
    if (k == "workingSetBytes") return FastNum(e, m.WorkingSetBytes);
    if (k == "rssBytes") return FastNum(e, m.RSSBytes);
    return true;
  });
}

bool FastNet(sj::element v, std::optional<SummaryNet>& out) {
  return FastObject(v, out, [](SummaryNet& n, std::string_view k, sj::element e) {
    if (k == "rxBytes") return FastNum(e, n.RxBytes);
    if (k == "txBytes") return FastNum(e, n.TxBytes);
    return true;
  });
}

// Each element of an array that must hold objects (null reads as an empty one) through `fill`; an
// absent or null array gives none.
template <typename T, typename Fill>
bool FastArray(sj::element v, std::vector<T>& out, Fill fill) {
  out.clear();
  if (v.is_null()) return true;
  sj::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return false;
  out.reserve(a.size());
  for (sj::element e : a) {
    T t{};
    if (!e.is_null()) {
      sj::object o;
      if (e.get_object().get(o) != simdjson::SUCCESS) return false;
      for (auto field : o) {
        if (!fill(t, field.key, field.value)) return false;
      }
    }
    out.push_back(std::move(t));
  }
  return true;
}

bool FastVolume(SummaryVolume& vol, std::string_view k, sj::element e) {
  if (k == "name") return FastText(e, vol.Name);
  if (k == "usedBytes") return FastNum(e, vol.UsedBytes);
  if (k == "capacityBytes") return FastNum(e, vol.CapacityBytes);
  if (k == "pvcRef") {
    struct Ref {
      std::string ns, name;
    };
    std::optional<Ref> ref;
    if (!FastObject(e, ref, [](Ref& r, std::string_view rk, sj::element re) {
          if (rk == "namespace") return FastText(re, r.ns);
          if (rk == "name") return FastText(re, r.name);
          return true;
        })) {
      return false;
    }
    vol.PVCRef.reset();
    if (ref) vol.PVCRef.emplace(std::move(ref->ns), std::move(ref->name));
  }
  return true;
}

bool FastContainer(SummaryContainer& c, std::string_view k, sj::element e) {
  if (k == "name") return FastText(e, c.Name);
  if (k == "cpu") return FastCPU(e, c.CPU);
  if (k == "memory") return FastMem(e, c.Memory);
  return true;
}

bool FastPod(SummaryPod& pod, std::string_view k, sj::element e) {
  if (k == "podRef") {
    // A null or absent podRef leaves the name and namespace empty; a later podRef replaces both.
    pod.Name.clear();
    pod.Namespace.clear();
    if (e.is_null()) return true;
    sj::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return false;
    for (auto f : o) {
      if (f.key == "name" && !FastText(f.value, pod.Name)) return false;
      if (f.key == "namespace" && !FastText(f.value, pod.Namespace)) return false;
    }
    return true;
  }
  if (k == "cpu") return FastCPU(e, pod.CPU);
  if (k == "memory") return FastMem(e, pod.Memory);
  if (k == "network") return FastNet(e, pod.Network);
  if (k == "volume") return FastArray(e, pod.Volumes, FastVolume);
  if (k == "containers") return FastArray(e, pod.Containers, FastContainer);
  return true;
}

bool FastNode(sj::element v, SummaryNode& node) {
  node = SummaryNode{};
  if (v.is_null()) return true;
  sj::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return false;
  for (auto f : o) {
    bool ok = true;
    if (f.key == "cpu") {
      ok = FastCPU(f.value, node.CPU);
    } else if (f.key == "memory") {
      ok = FastMem(f.value, node.Memory);
    } else if (f.key == "network") {
      ok = FastNet(f.value, node.Network);
    } else if (f.key == "fs") {
      ok = FastObject(f.value, node.Fs, [](SummaryFs& fs, std::string_view k, sj::element e) {
        if (k == "usedBytes") return FastNum(e, fs.UsedBytes);
        if (k == "capacityBytes") return FastNum(e, fs.CapacityBytes);
        return true;
      });
    }
    if (!ok) return false;
  }
  return true;
}

static_assert(kSummaryPadding >= simdjson::SIMDJSON_PADDING);

// The fast reading's parsers, lent to one document at a time. A parser's buffers grow to about 14
// bytes per byte of the largest document it read (about 1.7 MiB for a node of 40 pods): one parser
// per scrape worker held 32 of them at once by the end of every cycle with 500 nodes, allocated,
// faulted in and freed again every cycle. A document takes a fraction of a millisecond, so kParsers
// serve every worker (a worker that finds them all lent waits for one), and they are kept from one
// cycle to the next, so that their buffers stay warm. Buffers never shrink, so a parser that grew
// past kKeptParserCapacity is freed when it comes back (one 50 MB summary would otherwise keep
// 700 MB for the life of the process); the next borrower starts a small one.
class ParserPool {
 public:
  static constexpr std::size_t kParsers = 2;

  struct Lease {
    ParserPool* pool;
    std::unique_ptr<sj::parser> parser;
    Lease(ParserPool* p, std::unique_ptr<sj::parser> q) : pool(p), parser(std::move(q)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool->Return(std::move(parser)); }
  };

  std::size_t KeptCapacity() {
    std::lock_guard lock(mu_);
    std::size_t sum = 0;
    for (const auto& p : idle_) sum += p->capacity();
    return sum;
  }

  Lease Borrow() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lent_ < kParsers; });
    ++lent_;
    if (idle_.empty()) {
      lock.unlock();
      auto p = std::make_unique<sj::parser>();
      // Nesting is held to Boost.JSON's default depth, so that both readings refuse the same
      // documents. Failing here leaves the parser to allocate on its first document, with its own
      // depth limit.
      if (p->allocate(1 << 16, kMaxDepth) != simdjson::SUCCESS) p = std::make_unique<sj::parser>();
      return Lease(this, std::move(p));
    }
    std::unique_ptr<sj::parser> p = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(p));
  }

 private:
  void Return(std::unique_ptr<sj::parser> p) {
    if (p->capacity() > kKeptParserCapacity) p.reset();  // freed outside the lock
    {
      std::lock_guard lock(mu_);
      if (p) idle_.push_back(std::move(p));
      --lent_;
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<sj::parser>> idle_;  // guarded by mu_
  std::size_t lent_ = 0;                           // guarded by mu_
};

ParserPool& Parsers() {
  static ParserPool* pool = new ParserPool();  // never destroyed: scrapes may run at exit
  return *pool;
}

std::optional<StatsSummary> FastDecode(std::string_view body, bool padded) {
  // The elements read below point into the parser's buffers: it stays lent until the end.
  const ParserPool::Lease lease = Parsers().Borrow();
  sj::parser& parser = *lease.parser;
  sj::element doc;
  // Unpadded text is copied into the parser's own padded buffer first.
  if (parser.parse(body.data(), body.size(), !padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
  StatsSummary out;
  if (doc.is_null()) return out;
  sj::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
  for (auto f : root) {
    if (f.key == "node" && !FastNode(f.value, out.Node)) return std::nullopt;
    if (f.key == "pods" && !FastArray(f.value, out.Pods, FastPod)) return std::nullopt;
  }
  return out;
}

}  // namespace

std::size_t KeptParserCapacity() { return Parsers().KeptCapacity(); }

base::Result<StatsSummary> DecodeSummary(std::string_view body, bool padded) {
  if (auto fast = FastDecode(body, padded)) return std::move(*fast);
  return DecodeSummaryTree(body);
}

base::Result<StatsSummary> DecodeSummaryTree(std::string_view body) {
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec) return base::Fail(fmt::format("json: {}", ec.message()));
  try {
    return Decode(doc);
  } catch (const Failure& f) {
    return base::Fail(f.text);
  }
}

}  // namespace torvane::metrics
