// The rows a cluster keeps between reads of a list: a row is built again only when its object (a new
// version is a new object), its usage readings or its time-dependent cells changed; otherwise the
// row of the read before is handed out again, the same pointer.
#include <algorithm>

#include "src/kube/cluster.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

// The rows of one list as its last read left them.
struct rowMemo {
  struct entry {
    k8s::ObjectPtr obj;  // held: its address identifies the version the row was built from
    rowInputs in;
    RowPtr row;
  };
  std::vector<entry> entries;  // in row id order, each id once
  base::SysTime read_at{};
};

namespace {

using Entry = rowMemo::entry;
using MemoMap = std::map<std::string, std::shared_ptr<const rowMemo>, std::less<>>;

// Moves the memos of lists not read since t - idle out of the map (into `dropped`, which the
// caller frees once it let go of the lock).
void DropIdle(MemoMap& memos, base::SysTime t, std::chrono::nanoseconds idle,
              std::vector<std::shared_ptr<const rowMemo>>& dropped) {
  for (auto m = memos.begin(); m != memos.end();) {
    if (t - m->second->read_at > idle) {
      dropped.push_back(std::move(m->second));
      m = memos.erase(m);
    } else {
      ++m;
    }
  }
}

}  // namespace

SharedRows Cluster::memoRows(std::string_view kind_id, std::string_view ns, const std::vector<k8s::ObjectPtr>& objs,
                             const rowRecipe& recipe, bool hold_readings) {
  std::string memo_key;
  memo_key.append(kind_id).append("|").append(ns);
  std::shared_ptr<const rowMemo> old;
  {
    std::lock_guard lock(rowMemoMu_);
    if (auto it = rowMemos_.find(memo_key); it != rowMemos_.end()) old = it->second;
  }

  auto next = std::make_shared<rowMemo>();
  next->entries.reserve(objs.size());
  std::string id;
  std::size_t at = 0;  // just past the entry found last: objects come in id order, so that is the next one
  for (const k8s::ObjectPtr& o : objs) {
    const k8s::Value meta = o->Root()[k8s::keys::metadata];
    id.clear();
    if (recipe.namespaced) id.append(meta[k8s::keys::namespace_].String());
    id.append("/").append(meta[k8s::keys::name].String());
    const Entry* e = nullptr;
    if (old) {
      const std::vector<Entry>& es = old->entries;
      if (at < es.size() && es[at].row->ID == id) {
        e = &es[at];
      } else {
        auto it = std::lower_bound(es.begin(), es.end(), id,
                                   [](const Entry& x, const std::string& k) { return x.row->ID < k; });
        if (it != es.end() && it->row->ID == id) e = &*it;
      }
      if (e) at = static_cast<std::size_t>(e - es.data()) + 1;
    }
    if (e && e->obj != o) e = nullptr;  // a new version of the object
    if (e && hold_readings) {
      // The row as it was, with the readings it was built from: the next read compares those.
      next->entries.push_back(*e);
      continue;
    }
    const rowInputs in = recipe.inputs ? recipe.inputs(o) : rowInputs{};
    RowPtr row;
    if (e && e->in == in && (!recipe.current || recipe.current(o, *e->row))) row = e->row;
    if (!row) row = std::make_shared<const Row>(recipe.build(o, in));
    next->entries.push_back(Entry{o, in, std::move(row)});
  }

  // A builder whose id is not "namespace/name" may leave them out of id order: sorted, and of equal
  // ids the last kept, as a map filled in read order would.
  std::vector<Entry>& es = next->entries;
  SortByRowID(es, [](const Entry& e) -> const std::string& { return e.row->ID; });

  SharedRows rows;
  rows.reserve(es.size());
  for (const Entry& e : es) rows.push_back(e.row);

  const base::SysTime t = now();
  next->read_at = t;
  std::vector<std::shared_ptr<const rowMemo>> dropped;  // freed after the lock
  {
    std::lock_guard lock(rowMemoMu_);
    auto [it, added] = rowMemos_.try_emplace(memo_key);
    if (!added) dropped.push_back(std::move(it->second));
    it->second = std::move(next);
    DropIdle(rowMemos_, t, kRowMemoIdle, dropped);
  }
  return rows;
}

void Cluster::pruneRowMemos(base::SysTime t) {
  std::vector<std::shared_ptr<const rowMemo>> dropped;  // freed after the lock
  std::lock_guard lock(rowMemoMu_);
  DropIdle(rowMemos_, t, kRowMemoIdle, dropped);
}

}  // namespace torvane::kube
