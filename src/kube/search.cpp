// Search: objects of one cluster found by name in what the caches already hold (the core kinds but
// events, and every discovered type with a metadata-only watch), scored by a small fuzzy matcher,
// the best kept in a bounded heap.
#include <algorithm>

#include "lib/base/goformat.h"
#include "src/engine/userfiles.h"
#include "src/kube/cluster.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace {

constexpr int kDefaultLimit = 25;
constexpr int kMaxLimit = 100;

// The byte length of the character at the start of `s` (a code point; an invalid byte is one).
std::size_t CharWidth(std::string_view s) {
  if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
  return base::DecodeRune(s).width;
}

// fuzzyScore of texts already lower-cased.
int ScoreLower(std::string_view q, std::string_view n) {
  if (q.empty()) return 0;
  if (q == n) return 1000;
  const int extra = static_cast<int>(n.size()) - static_cast<int>(q.size());
  if (n.starts_with(q)) return 800 - extra;
  if (auto k = n.find(q); k != std::string_view::npos) return 600 - extra - static_cast<int>(k);
  // Subsequence: each query character is looked for after the previous match; every name character
  // passed over counts as a gap, those after the last match do not.
  std::size_t ni = 0;
  int gaps = 0;
  for (std::size_t qi = 0; qi < q.size();) {
    const std::size_t qw = CharWidth(q.substr(qi));
    const std::string_view qc = q.substr(qi, qw);
    qi += qw;
    bool found = false;
    while (ni < n.size()) {
      const std::size_t nw = CharWidth(n.substr(ni));
      const std::string_view nc = n.substr(ni, nw);
      ni += nw;
      if (nc == qc) {
        found = true;
        break;
      }
      ++gaps;
    }
    if (!found) return 0;
  }
  return std::max(1, 300 - extra - gaps);
}

// The order of hits: higher score first, then smaller name, namespace and kind (bytes).
bool Better(int sa, std::string_view na, std::string_view nsa, std::string_view ka, int sb, std::string_view nb,
            std::string_view nsb, std::string_view kb) {
  if (sa != sb) return sa > sb;
  if (na != nb) return na < nb;
  if (nsa != nsb) return nsa < nsb;
  return ka < kb;
}

bool BetterHit(const SearchHit& a, const SearchHit& b) {
  return Better(a.Score, a.Name, a.NS, a.Kind, b.Score, b.Name, b.NS, b.Kind);
}

// The kept hits: a heap whose top is the worst hit held.
class searchHeap {
 public:
  explicit searchHeap(std::size_t limit) : limit_(limit) { hits_.reserve(limit); }

  void Offer(int score, std::string_view name, std::string_view ns, std::string_view kind,
             std::string_view kind_label, bool generic) {
    if (hits_.size() < limit_) {
      hits_.push_back(Hit(score, name, ns, kind, kind_label, generic));
      std::push_heap(hits_.begin(), hits_.end(), BetterHit);
      return;
    }
    const SearchHit& top = hits_.front();
    if (!Better(score, name, ns, kind, top.Score, top.Name, top.NS, top.Kind)) return;
    std::pop_heap(hits_.begin(), hits_.end(), BetterHit);
    hits_.back() = Hit(score, name, ns, kind, kind_label, generic);
    std::push_heap(hits_.begin(), hits_.end(), BetterHit);
  }

  std::vector<SearchHit> Sorted() && {
    std::sort(hits_.begin(), hits_.end(), BetterHit);
    return std::move(hits_);
  }

 private:
  static SearchHit Hit(int score, std::string_view name, std::string_view ns, std::string_view kind,
                       std::string_view kind_label, bool generic) {
    return SearchHit{std::string(kind), std::string(ns), std::string(name), std::string(kind_label), generic, score};
  }
  std::size_t limit_;
  std::vector<SearchHit> hits_;
};

}  // namespace

int fuzzyScore(std::string_view query, std::string_view name) {
  return ScoreLower(lowerUnicode(query), lowerUnicode(name));
}

std::vector<SearchHit> Cluster::Search(std::string_view query_arg, int limit) const {
  const std::string_view query = engine::TrimSpace(query_arg);
  if (query.empty()) return {};
  std::string_view ns_filter, name_query = query;
  if (auto slash = query.find('/'); slash != std::string_view::npos && slash > 0) {
    ns_filter = query.substr(0, slash);
    name_query = query.substr(slash + 1);
  }
  const bool ns_only = name_query.empty() && !ns_filter.empty();
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;

  const std::string lower_filter = lowerUnicode(ns_filter);
  const std::string lower_query = lowerUnicode(name_query);
  std::string lower_ns, lower_name;  // reused for every candidate
  searchHeap heap(static_cast<std::size_t>(limit));

  auto consider = [&](const k8s::ObjectPtr& o, std::string_view kind, std::string_view kind_label, bool generic) {
    if (!o) return;
    const k8s::Value meta = o->Root()[k8s::keys::metadata];
    if (!meta.IsObject()) return;
    const std::string_view ns = meta[k8s::keys::namespace_].String();
    const std::string_view name = meta[k8s::keys::name].String();
    if (!ns_filter.empty()) {
      lowerUnicodeInto(ns, lower_ns);
      if (lower_ns.find(lower_filter) == std::string::npos) return;
    }
    int score;
    if (ns_only) {
      score = 800 - static_cast<int>(name.size());
    } else {
      lowerUnicodeInto(name, lower_name);
      score = ScoreLower(lower_query, lower_name);
    }
    if (score <= 0) return;
    heap.Offer(score, name, ns, kind, kind_label, generic);
  };

  for (const CoreKind& row : coreKinds()) {
    if (row.ID == "events") continue;
    const bool watched = testObjects_ ? testObjects_->contains(row.ID) : coreInformer(row.ID) != nullptr;
    if (!watched) continue;
    for (const k8s::ObjectPtr& o : items(row.ID)) consider(o, row.ID, row.Kind, false);
  }

  struct Watched {
    std::string key;
    std::string label;
    std::shared_ptr<k8s::Informer> inf;
  };
  std::vector<Watched> generic;
  {
    std::lock_guard lock(genericMu_);
    for (const auto& [key, w] : generic_) {
      if (CoreKindByGVRKey(key) || key.ends_with("/events")) continue;
      auto info = resources_.find(key);
      generic.push_back({key, info == resources_.end() ? key : info->second.Kind, w.inf});
    }
  }
  for (const Watched& w : generic) {
    for (const k8s::ObjectPtr& o : w.inf->GetStore().List()) consider(o, w.key, w.label, true);
  }
  return std::move(heap).Sorted();
}

}  // namespace torvane::kube
