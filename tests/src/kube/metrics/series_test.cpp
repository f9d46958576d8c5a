// The compact series against the plain layout it replaced: random series (usage that drifts, counters
// that grow, memory that steps, any bit pattern, NaN payloads, infinities, signed zeros, time gaps,
// time going back, counter resets) pushed through both, at and around the 960-sample edge, must hold
// the same samples bit for bit and make every query of the store answer the same.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/kube/metrics/metrics.h"
#include "src/kube/metrics/series.h"
#include "tests/src/kube/metrics/test_peer.h"

namespace torvane::metrics {
namespace {

namespace json = boost::json;

// The plain layout: 960 slots allocated whole, overwritten in a circle.
template <typename P>
class PlainRing {
 public:
  static constexpr std::size_t kSize = 960;
  void Push(const P& p) {
    buf_[head_] = p;
    head_ = (head_ + 1) % kSize;
    if (n_ < kSize) ++n_;
  }
  std::size_t Size() const { return n_; }
  const P& At(std::size_t i) const { return buf_[(i + (head_ + kSize - n_) % kSize) % kSize]; }

 private:
  std::vector<P> buf_ = std::vector<P>(kSize);
  std::size_t head_ = 0, n_ = 0;
};

std::uint64_t B(double v) { return std::bit_cast<std::uint64_t>(v); }

// Bit-for-bit equality of samples (== would call NaN unequal to itself and -0 equal to 0).
bool Same(const Point& a, const Point& b) {
  return a.T == b.T && B(a.CPU) == B(b.CPU) && B(a.Mem) == B(b.Mem) && B(a.RSS) == B(b.RSS) && B(a.Thr) == B(b.Thr) &&
         a.ThrOK == b.ThrOK && a.CPUOK == b.CPUOK && a.MemOK == b.MemOK && a.RSSOK == b.RSSOK;
}
bool Same(const NetPoint& a, const NetPoint& b) { return a.T == b.T && B(a.Rx) == B(b.Rx) && B(a.Tx) == B(b.Tx); }

// ---- random series ----

enum class Shape { kDrift, kCounter, kSteps, kRate, kAnyBits, kMixed, kSwitch, kShare };

class Gen {
 public:
  Gen(std::uint64_t seed, Shape shape) : rng_(seed), shape_(shape) {}

  std::int64_t Time() {
    const int r = Pick(100);
    if (r < 2) t_ += 3600 * (1 + Pick(5));  // a gap
    else if (r < 3) t_ -= 1 + Pick(5000);    // the clock went back
    else if (r < 5) t_ += 0;                 // the same second
    else if (r == 5) t_ = Pick(2) == 0 ? std::numeric_limits<std::int64_t>::max() - Pick(100)
                                        : std::numeric_limits<std::int64_t>::min() + Pick(100);
    else t_ += 15 + Pick(3);
    return t_;
  }

  // The next value of column `c` (each column keeps its own level); `dt` is the sample's interval.
  double Value(int c, std::int64_t dt) {
    double& level = level_[c];
    Shape s = shape_;
    if (s == Shape::kMixed) s = static_cast<Shape>(Pick(5));
    if (s == Shape::kSwitch) return Switch(c);
    if (s == Shape::kShare) return Share();
    if (Pick(40) == 0) return Special();
    switch (s) {
      case Shape::kDrift: {  // millicores read from nanocores
        nano_[c] = std::max<std::int64_t>(0, nano_[c] + static_cast<std::int64_t>(Pick(4000001)) - 2000000);
        return static_cast<double>(nano_[c]) / 1000000;
      }
      case Shape::kCounter:
        if (Pick(200) == 0) level = 0;  // a reset
        level += static_cast<double>(Pick(100000));
        return level;
      case Shape::kSteps:
        if (Pick(20) == 0) level = static_cast<double>(4096 * static_cast<std::int64_t>(Pick(200000)));
        return level;
      case Shape::kRate: {
        const double d = static_cast<double>(dt >= 1 && dt <= 100 ? dt : 15);
        return static_cast<double>(Pick(5000000)) / d;
      }
      default:
        return std::bit_cast<double>(rng_());
    }
  }

  unsigned Flags() {
    if (Pick(10) == 0) flags_ = static_cast<unsigned>(Pick(16));
    return flags_;
  }

 private:
  std::uint64_t Pick(std::uint64_t n) { return rng_() % n; }
  double Special() {
    static const double kSpecial[] = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),  // a signalling NaN
        std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beef}),  // a NaN with a payload
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        0.0,
        -0.0,
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(),
        9007199254740993.0,   // beyond 2^53
        4.7e18,               // beyond 2^62
        -1.5,
    };
    return kSpecial[Pick(std::size(kSpecial))];
  }

  // A column that changes how it is written from one sample to the next: the same bits, an integer
  // step that fits the last width or needs a new one, bits that fit the last XOR window or not.
  double Switch(int c) {
    double& v = switch_[c];
    switch (Pick(6)) {
      case 0:
        break;
      case 1:
        v = std::round(v) + static_cast<double>(Pick(7)) - 3;
        break;
      case 2:
        v = std::round(v) + static_cast<double>(Pick(1u << 30));
        break;
      case 3:
        v = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ (Pick(256) << 20));
        break;
      case 4:
        v = std::bit_cast<double>(rng_());
        break;
      default:
        v = Special();
    }
    if (!(std::fabs(v) < 1e15)) v = static_cast<double>(Pick(1000));
    return Pick(3) == 0 ? v / 3 : v;
  }

  // A share in percent of two counts, as throttling is read: mostly over about the same count of
  // periods, now and then over counts beyond what a share is looked for over, or not a share at all.
  double Share() {
    switch (Pick(8)) {
      case 0:
        den_ = 1 + static_cast<double>(Pick(1u << 22));
        break;
      case 1:
        return static_cast<double>(Pick(10000)) / 7.3;
      case 2:
        return Special();
      default:
        if (Pick(4) == 0) den_ = 140 + static_cast<double>(Pick(40));
    }
    return static_cast<double>(Pick(static_cast<std::uint64_t>(den_) + 1)) / den_ * 100;
  }

  std::mt19937_64 rng_;
  Shape shape_;
  double den_ = 150;
  double switch_[4] = {0, 1, 2, 3};
  std::int64_t t_ = 1796400000;
  double level_[4] = {1e9, 2e9, 3e9, 0};
  std::int64_t nano_[4] = {50000000, 1000000, 7, 0};
  unsigned flags_ = 15;
};

Point NextPoint(Gen& g, std::int64_t& prev_t) {
  Point p;
  p.T = g.Time();
  const std::int64_t dt = static_cast<std::int64_t>(static_cast<std::uint64_t>(p.T) - static_cast<std::uint64_t>(prev_t));
  prev_t = p.T;
  p.CPU = g.Value(0, dt);
  p.Mem = g.Value(1, dt);
  p.RSS = g.Value(2, dt);
  p.Thr = g.Value(3, dt);
  const unsigned f = g.Flags();
  p.ThrOK = (f & 1u) != 0;
  p.CPUOK = (f & 2u) != 0;
  p.MemOK = (f & 4u) != 0;
  p.RSSOK = (f & 8u) != 0;
  return p;
}

NetPoint NextNetPoint(Gen& g, std::int64_t& prev_t) {
  NetPoint p;
  p.T = g.Time();
  const std::int64_t dt = static_cast<std::int64_t>(static_cast<std::uint64_t>(p.T) - static_cast<std::uint64_t>(prev_t));
  prev_t = p.T;
  p.Rx = g.Value(0, dt);
  p.Tx = g.Value(1, dt);
  return p;
}

// Sample counts at and around the chunk and retention edges.
const std::vector<int> kCounts = {0, 1, 2, 3, 119, 120, 121, 239, 240, 241, 959, 960, 961, 962, 1079, 1080, 1081, 1199, 1200, 2000, 3333};
const Shape kShapes[] = {Shape::kDrift, Shape::kCounter, Shape::kSteps, Shape::kRate, Shape::kAnyBits, Shape::kMixed, Shape::kSwitch, Shape::kShare};

template <typename P>
void ExpectSameSamples(const Series<P>& got, const PlainRing<P>& want, const std::string& what) {
  ASSERT_EQ(got.Size(), want.Size()) << what;
  std::vector<P> points = got.Points();
  ASSERT_EQ(points.size(), want.Size()) << what;
  for (std::size_t i = 0; i < points.size(); ++i) {
    ASSERT_TRUE(Same(points[i], want.At(i))) << what << ": sample " << i;
  }
  if (want.Size() > 0) {
    EXPECT_TRUE(Same(got.Newest(), want.At(want.Size() - 1))) << what;
  }
}

TEST(CompactSeries, HoldsTheLast960SamplesBitForBit) {
  std::uint64_t seed = 1;
  for (Shape shape : kShapes) {
    for (int count : kCounts) {
      ++seed;
      const std::string what = fmt::format("shape {} count {} seed {}", static_cast<int>(shape), count, seed);
      Gen g(seed, shape), gn(seed + 1000, shape);
      Series<Point> series;
      PlainRing<Point> plain;
      Series<NetPoint> net;
      PlainRing<NetPoint> plain_net;
      std::int64_t prev_t = 0, prev_net_t = 0;
      for (int i = 0; i < count; ++i) {
        const Point p = NextPoint(g, prev_t);
        series.Push(p);
        plain.Push(p);
        const NetPoint n = NextNetPoint(gn, prev_net_t);
        net.Push(n);
        plain_net.Push(n);
        if (i == count / 2 || i + 1 == count) {
          ExpectSameSamples(series, plain, what);
          ExpectSameSamples(net, plain_net, what + " (network)");
        }
      }
      ExpectSameSamples(series, plain, what);
      ExpectSameSamples(net, plain_net, what + " (network)");
      // Memory follows what is held: a short series holds little.
      if (count <= 2) {
        EXPECT_LE(series.HeapBytes(), 256u) << what;
      }
      // A series moved elsewhere holds the same samples and goes on from them; the one it left is
      // empty and usable.
      Series<Point> moved;
      moved = std::move(series);
      ExpectSameSamples(moved, plain, what + " (moved)");
      EXPECT_EQ(series.Size(), 0u) << what;
      EXPECT_TRUE(series.Points().empty()) << what;
      const Point next = NextPoint(g, prev_t);
      moved.Push(next);
      plain.Push(next);
      ExpectSameSamples(moved, plain, what + " (moved, then pushed)");
      series.Push(next);
      ASSERT_EQ(series.Size(), 1u) << what;
      EXPECT_TRUE(Same(series.Points()[0], next)) << what;
    }
  }
}

// Times whose delta-of-delta sits at and around the edge of every class of its code, in both
// directions, in a chunk's first samples and after.
TEST(CompactSeries, TimesAtEveryCodeEdge) {
  std::vector<std::int64_t> dods = {0, 1, 2, 3, 4, 5, 63, 64, 65, 8191, 8192, 8193};
  for (int w : {31, 32, 33, 62}) {
    dods.push_back((std::int64_t{1} << w) - 1);
    dods.push_back(std::int64_t{1} << w);
  }
  dods.push_back(std::numeric_limits<std::int64_t>::max());
  for (std::int64_t dod : dods) {
    for (const std::int64_t sign : {1, -1}) {
      for (int at : {1, 2, 119, 120, 121, 500}) {
        const std::string what = fmt::format("delta-of-delta {} at sample {}", sign * dod, at);
        Series<NetPoint> series;
        PlainRing<NetPoint> plain;
        std::uint64_t t = 1796400000, delta = 15;
        for (int i = 0; i < 1100; ++i) {
          if (i == at) delta += static_cast<std::uint64_t>(sign * dod);
          if (i == at + 1) delta = 16;
          t += delta;
          const NetPoint p{static_cast<std::int64_t>(t), static_cast<double>(i), 0.5};
          series.Push(p);
          plain.Push(p);
          if (i == at + 2) ExpectSameSamples(series, plain, what);
        }
        ExpectSameSamples(series, plain, what);
      }
    }
  }
}

// Any value at the head of a chunk, where values are written whole: integers over each column's
// divisor, and what is not one.
TEST(CompactSeries, ChunkHeadsHoldAnyValue) {
  const double kHeads[] = {0.0, -0.0, 1.0, -1.0, 0.000001, 1234.567891, 1234.5678912, 1e300, -4.7e18, 9007199254740993.0,
                           std::numeric_limits<double>::quiet_NaN(), std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beef}),
                           std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::lowest()};
  for (double head : kHeads) {
    for (int col = 0; col < 4; ++col) {
      const std::string what = fmt::format("{} in column {}", head, col);
      Series<Point> series;
      PlainRing<Point> plain;
      Series<NetPoint> net;
      PlainRing<NetPoint> plain_net;
      for (int i = 0; i < 1000; ++i) {
        Point p;
        p.T = 1796400000 + 15 * i;
        p.CPU = static_cast<double>(i) / 1000;
        p.Mem = 4096.0 * i;
        p.RSS = p.Mem / 2;
        p.CPUOK = true;
        NetPoint n{p.T, static_cast<double>(i) / 15, static_cast<double>(i)};
        if (i % 120 == 0) {
          (col == 0 ? p.CPU : col == 1 ? p.Mem : col == 2 ? p.RSS : p.Thr) = head;
          (col % 2 == 0 ? n.Rx : n.Tx) = head;
        }
        series.Push(p);
        plain.Push(p);
        net.Push(n);
        plain_net.Push(n);
      }
      ExpectSameSamples(series, plain, what);
      ExpectSameSamples(net, plain_net, what + " (network)");
    }
  }
}

// ---- the queries, as the plain layout answered them ----

struct Model {
  std::map<std::string, PlainRing<Point>> containers;  // of the one pod "shop/web"
  PlainRing<NetPoint> pod_net, node_net;
  PlainRing<Point> node, cluster;
};

json::array NetJSON(const PlainRing<NetPoint>& ring) {
  json::array out;
  for (std::size_t i = 0; i < ring.Size(); ++i) {
    const NetPoint& p = ring.At(i);
    out.push_back(json::array{p.T, p.Rx, p.Tx});
  }
  return out;
}

std::optional<Peak> ModelPeak(const PlainRing<Point>& ring) {
  Peak peak;
  for (std::size_t i = 0; i < ring.Size(); ++i) {
    const Point& p = ring.At(i);
    if (p.CPUOK) {
      if (peak.CPUSamples++ == 0) peak.CPUFirstT = p.T;
      peak.CPUMilli = std::max(peak.CPUMilli, p.CPU);
      peak.CPULastT = p.T;
    }
    if (p.MemOK) {
      if (peak.MemSamples++ == 0) peak.MemFirstT = p.T;
      peak.MemBytes = std::max(peak.MemBytes, p.Mem);
      peak.MemLastT = p.T;
    }
  }
  if (peak.CPUSamples == 0 && peak.MemSamples == 0) return std::nullopt;
  return peak;
}

std::vector<std::pair<std::int64_t, double>> ModelSummed(const Model& m, int which) {
  std::map<std::int64_t, double> sums;
  if (which >= 1 && which <= 3) {
    for (const auto& [name, ring] : m.containers) {
      for (std::size_t i = 0; i < ring.Size(); ++i) {
        const Point& p = ring.At(i);
        const bool ok = which == 1 ? p.CPUOK : which == 2 ? p.MemOK : p.RSSOK;
        if (ok) sums[p.T] += which == 1 ? p.CPU : which == 2 ? p.Mem : p.RSS;
      }
    }
  }
  return {sums.begin(), sums.end()};
}

json::array ModelContainers(const Model& m) {
  json::array out;
  for (const auto& [name, ring] : m.containers) {
    json::array points;
    for (std::size_t i = 0; i < ring.Size(); ++i) {
      const Point& p = ring.At(i);
      points.push_back(json::array{p.T, p.CPU, p.Mem, p.RSS, p.Thr, p.ThrOK ? 1 : 0, p.CPUOK ? 1 : 0, p.MemOK ? 1 : 0,
                                   p.RSSOK ? 1 : 0});
    }
    out.push_back(json::object{{"name", name},
                               {"reqCpu", 0.0},
                               {"limCpu", 0.0},
                               {"reqMem", 0.0},
                               {"limMem", 0.0},
                               {"points", std::move(points)}});
  }
  return out;
}

json::array ModelNodePoints(const PlainRing<Point>& ring) {
  json::array out;
  for (std::size_t i = 0; i < ring.Size(); ++i) {
    const Point& p = ring.At(i);
    out.push_back(json::array{p.T, p.CPU, p.Mem, p.RSS, p.Thr});
  }
  return out;
}

bool SamePeak(const std::optional<Peak>& a, const std::optional<Peak>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return B(a->CPUMilli) == B(b->CPUMilli) && B(a->MemBytes) == B(b->MemBytes) && a->CPUSamples == b->CPUSamples &&
         a->CPUFirstT == b->CPUFirstT && a->CPULastT == b->CPULastT && a->MemSamples == b->MemSamples &&
         a->MemFirstT == b->MemFirstT && a->MemLastT == b->MemLastT;
}

bool SameSums(const std::vector<std::pair<std::int64_t, double>>& a, const std::vector<std::pair<std::int64_t, double>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || B(a[i].second) != B(b[i].second)) return false;
  }
  return true;
}

TEST(CompactSeries, EveryQueryAnswersAsThePlainLayoutDid) {
  std::uint64_t seed = 77;
  for (Shape shape : kShapes) {
    for (int count : {1, 2, 120, 959, 960, 961, 1081, 2000}) {
      ++seed;
      const std::string what = fmt::format("shape {} count {} seed {}", static_cast<int>(shape), count, seed);
      auto store = New(Opts{});
      Model m;
      Gen g(seed, shape);
      std::int64_t prev_t = 0, prev_net_t = 0;
      // Two containers of one pod that share sample times (as one scrape records them), and a third
      // that starts late.
      for (int i = 0; i < count; ++i) {
        Point app = NextPoint(g, prev_t);
        Point side = NextPoint(g, prev_t);
        side.T = app.T;
        prev_t = app.T;
        for (const auto& [name, p] : {std::pair<std::string, Point>{"app", app}, {"side", side}}) {
          MetricsStoreTestPeer::PushContainer(*store, "shop/web", name, p);
          m.containers[name].Push(p);
        }
        if (i >= count / 2) {
          MetricsStoreTestPeer::PushContainer(*store, "shop/web", "late", side);
          m.containers["late"].Push(side);
        }
        MetricsStoreTestPeer::PushNode(*store, "node-a", app);
        m.node.Push(app);
        MetricsStoreTestPeer::PushCluster(*store, side);
        m.cluster.Push(side);
        const NetPoint n = NextNetPoint(g, prev_net_t);
        MetricsStoreTestPeer::PushPodNet(*store, "shop/web", n);
        m.pod_net.Push(n);
        MetricsStoreTestPeer::PushNodeNet(*store, "node-a", n);
        m.node_net.Push(n);
      }

      for (const auto& [name, ring] : m.containers) {
        EXPECT_TRUE(SamePeak(store->ContainerPeak("shop", "web", name), ModelPeak(ring))) << what << " " << name;
      }
      for (int which = 0; which <= 4; ++which) {
        EXPECT_TRUE(SameSums(store->PodSummedSeries("shop/web", which), ModelSummed(m, which))) << what << " " << which;
      }
      const json::object blob = store->SeriesFor("shop/web");
      EXPECT_EQ(json::serialize(blob.at("containers")), json::serialize(ModelContainers(m))) << what;
      EXPECT_EQ(json::serialize(blob.at("network")), json::serialize(NetJSON(m.pod_net))) << what;
      const json::object node = store->NodeSeriesFor("node-a");
      EXPECT_EQ(json::serialize(node.at("points")), json::serialize(ModelNodePoints(m.node))) << what;
      EXPECT_EQ(json::serialize(node.at("network")), json::serialize(NetJSON(m.node_net))) << what;
      const ClusterUsage u = store->ClusterSeries();
      ASSERT_EQ(u.Points.size(), m.cluster.Size()) << what;
      for (std::size_t i = 0; i < u.Points.size(); ++i) {
        const Point& p = m.cluster.At(i);
        ASSERT_TRUE(u.Points[i].T == p.T && B(u.Points[i].CPU) == B(p.CPU) && B(u.Points[i].Mem) == B(p.Mem))
            << what << ": cluster point " << i;
      }
    }
  }
}

// A store of many pods is freed on a thread of its own; the store's life ends at once either way and
// nothing of it outlives that thread (the sanitizers watch the free).
TEST(CompactSeries, LargeStoresAreFreedAside) {
  for (int pods : {10, 1500}) {
    auto store = New(Opts{});
    for (int i = 0; i < pods; ++i) {
      const std::string key = fmt::format("ns/pod-{}", i);
      for (int t = 0; t < 3; ++t) {
        Point p;
        p.T = 1796400000 + 15 * t;
        p.CPU = i;
        p.CPUOK = true;
        MetricsStoreTestPeer::PushContainer(*store, key, "app", p);
        MetricsStoreTestPeer::PushPodNet(*store, key, NetPoint{p.T, 1, 2});
      }
    }
    EXPECT_EQ(store->ContainerPeak("ns", fmt::format("pod-{}", pods - 1), "app")->CPUSamples, 3);
    store.reset();
  }
}

}  // namespace
}  // namespace torvane::metrics
