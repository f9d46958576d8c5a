// What sessions pull: each session's ready order, the envelope each topic has for it by what it holds,
// and the memory rule (the lists' kept bytes, their histories, the streams it ends).
#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/rpc/hub.h"
#include "src/rpc/hub_internal.h"

namespace torvane::rpc {

Hub::Kind Hub::kindOf(const std::optional<parsedTopic>& p) {
  if (!p) return Kind::kOther;
  if (p->type == "list" || p->type == "cr") return Kind::kList;
  if (p->type == "timeline") return Kind::kJournal;
  if (p->type == "alerts") return Kind::kAlerts;
  return Kind::kBlob;  // triage and every blob type
}

std::int64_t Hub::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SteadyNow().time_since_epoch()).count();
}

bool Hub::stalled(const session& s) const {
  const std::int64_t since = s.writing_since.load();
  if (since == 0) return false;
  return nowNs() - std::max(since, s.taken_at.load()) >= opts_.stall_after.count();
}

void Hub::readyLocked(session& s, const std::string& topic) {
  auto it = s.topics.find(topic);
  if (it == s.topics.end() || it->second.ready != 0) return;
  it->second.ready = ++stamp_;
  it->second.ready_at = nowNs();
  s.ready.emplace(it->second.ready, topic);
  s.wake.TryPush(0);
}

void Hub::listReadyLocked(const std::string& key) {
  auto sp = spellings_.find(key);
  if (sp == spellings_.end()) return;
  for (const std::string& t : sp->second) {
    if (auto sub = subs_.find(t); sub != subs_.end()) {
      for (const SessionPtr& s : sub->second) readyLocked(*s, t);
    }
  }
}

std::size_t Hub::nextBytesLocked(const session& s, const std::string& topic) const {
  auto it = s.topics.find(topic);
  if (it == s.topics.end()) return 0;
  const session::topicInfo& info = it->second;
  switch (info.kind) {
    case Kind::kList: {
      auto l = lists_.find(info.plain);
      if (l == lists_.end() || !l->second.rows || (info.whole && info.waiting)) return 0;
      const listState& st = l->second;
      const std::size_t whole = st.rows->Size() * st.row_bytes;
      if (info.whole) return whole;
      auto from = std::lower_bound(st.history.begin(), st.history.end(), info.version,
                                   [](const auto& c, std::uint64_t v) { return c->from < v; });
      if (from == st.history.end() || (*from)->from != info.version) {
        return info.version == st.rows->Version() ? 0 : whole;
      }
      std::size_t rows = 0;
      for (; from != st.history.end() && rows * st.row_bytes <= whole; ++from) rows += (*from)->upserts.size();
      return std::min(whole, rows * st.row_bytes);
    }
    case Kind::kBlob: {
      if (info.whole && info.snapshot) return info.snapshot_bytes;
      auto b = blobs_.find(topic);
      if (b == blobs_.end() || (!info.whole && info.version == b->second.generation)) return 0;
      return b->second.bytes;
    }
    case Kind::kJournal: {
      auto j = journals_.find(topic);
      return j == journals_.end() || !info.whole ? 0 : j->second.whole_bytes;
    }
    default:
      return 0;
  }
}

bool Hub::holdingLocked(session& s) {
  const std::int64_t hold = std::chrono::duration_cast<std::chrono::nanoseconds>(kHoldForNew).count();
  if (s.named_at == 0 || nowNs() - s.named_at >= hold) return false;
  for (const auto& [topic, info] : s.topics) {
    if (!info.whole || info.error || info.ready != 0) continue;  // it has it, or it is ready
    bool making = s.snapshots.contains(topic) || info.waiting;
    if (info.kind == Kind::kList) {
      auto l = lists_.find(info.plain);
      making = making || l == lists_.end() || !l->second.rows;
    }
    if (making) {
      s.hold_until = s.named_at + hold;
      return true;
    }
  }
  return false;
}

std::optional<Hub::pulled> Hub::pullLocked(session& s) {
  s.hold_until = 0;  // set again below while it holds
  const std::int64_t overdue =
      nowNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(kLargeWaitsAtMost).count();
  for (;;) {
    const std::uint64_t alert_at = s.alerts.empty() ? UINT64_MAX : s.alerts.front().first;
    // The first topic in its order whose next envelope is small goes before large ones, alerts
    // among them; a large one waits while a topic it just named is still being made. A large one
    // that has waited kLargeWaitsAtMost goes in its place in the order: small topics that change at
    // every flush never starve it.
    auto first = s.ready.end();
    for (auto r = s.ready.begin(); r != s.ready.end() && r->first < alert_at; ++r) {
      auto info = s.topics.find(r->second);
      const bool waited = info != s.topics.end() && info->second.ready_at <= overdue;
      if (waited || nextBytesLocked(s, r->second) <= connect::kProgressBytes) {
        first = r;
        break;
      }
    }
    if (first == s.ready.end()) {
      if (alert_at != UINT64_MAX) {
        pulled out{"alerts", std::move(s.alerts.front().second), nullptr, {}};
        s.alerts.pop_front();
        return out;
      }
      if (s.ready.empty() || holdingLocked(s)) return std::nullopt;
      first = s.ready.begin();
    }
    const std::string topic = first->second;
    s.ready.erase(first);
    auto it = s.topics.find(topic);
    if (it == s.topics.end()) continue;
    session::topicInfo& info = it->second;
    info.ready = 0;
    if (std::optional<pulled> out = contentLocked(s, topic)) {
      // The reason follows its content: a pending error, else the topic's standing one.
      info.supersede = false;
      info.shown_error.clear();
      if (!info.error) {
        if (std::string standing = standingLocked(s, topic); !standing.empty()) {
          info.error = errorWire(topic, standing);
          info.error_text = std::move(standing);
        }
      }
      if (info.error) readyLocked(s, topic);
      return out;
    }
    if (info.error) {
      pulled out{topic, std::move(info.error), nullptr, {}};
      info.error = nullptr;
      info.shown_error = std::move(info.error_text);
      info.error_text.clear();
      info.supersede = false;
      return out;
    }
    if (info.supersede) {
      info.supersede = false;
      if (std::optional<pulled> out = supersedingLocked(s, topic)) {
        info.shown_error.clear();
        return out;
      }
    }
  }
}

std::optional<Hub::pulled> Hub::contentLocked(session& s, const std::string& topic) {
  session::topicInfo& info = s.topics.find(topic)->second;
  switch (info.kind) {
    case Kind::kList: {
      auto l = lists_.find(info.plain);
      if (l == lists_.end() || !l->second.rows || (info.whole && info.waiting)) break;
      listState& st = l->second;
      const std::shared_ptr<const ListVersion>& now = st.rows;
      if (!info.whole && info.version == now->Version()) break;
      pulled out{topic, nullptr, nullptr, {}};
      bool whole = info.whole;
      if (!whole) {
        // The step from the version it holds, and every one after it.
        auto from = std::lower_bound(st.history.begin(), st.history.end(), info.version,
                                     [](const auto& c, std::uint64_t v) { return c->from < v; });
        if (from == st.history.end() || (*from)->from != info.version) {
          whole = true;
          if (!s.fell_behind) {
            s.fell_behind = true;
            base::Logf("rpc: session {} is behind: the version of {} it holds is no longer kept; it gets the "
                       "list whole",
                       s.id, topic);
          }
        } else if (from + 1 == st.history.end()) {
          out.list = ListEnvelope::Delta(topic, *from);  // the broadcast step, shared
        } else {
          out.chain.assign(from, st.history.end());
        }
      }
      if (whole) out.list = ListEnvelope::Snapshot(topic, now);
      // The rows it shows: a snapshot's, put up to now; a delta's, put by the steps it brings.
      s.writing_lo = whole ? 0 : info.version;
      s.writing_hi = now->Version();
      info.whole = false;
      info.version = now->Version();
      info.mark = st.retired;
      s.writing_list = info.plain;
      s.writing_mark = st.retired;
      s.writing_generation = st.generation;
      // Its own estimate, for when the list's state no longer measures it: the rows it writes, by
      // a sample of them as they are now, their forms for its codec made.
      if (whole) {
        s.writing_bytes = now->Size() * MeanRowCharge(*now);
      } else {
        const std::vector<std::shared_ptr<const ListChange>> steps =
            out.chain.empty() ? std::vector<std::shared_ptr<const ListChange>>{st.history.back()} : out.chain;
        std::size_t rows = 0;
        for (const auto& change : steps) rows += change->upserts.size();
        s.writing_bytes = rows * SampleRows(steps.back()->upserts).charge;
      }
      return out;
    }
    case Kind::kBlob: {
      auto b = blobs_.find(topic);
      const std::uint64_t now = b == blobs_.end() || !b->second.env ? 0 : b->second.generation;
      if (info.whole && info.snapshot) {
        // Its own snapshot, computed after the broadcast it would otherwise get.
        pulled out{topic, std::move(info.snapshot), nullptr, {}};
        info.snapshot = nullptr;
        info.whole = false;
        info.version = info.snapshot_generation;
        if (info.version != now) readyLocked(s, topic);  // a broadcast since goes to it too
        return out;
      }
      if (now == 0 || (info.whole && info.waiting)) break;
      if (!info.whole && info.version == now) break;
      // What the topic holds was read before what its client shows (its own snapshot, computed
      // when the stored content had been read already; named again meanwhile, or not): that would
      // take the client back. It gets the content read after it once that is stored.
      if (b->second.read < info.read) break;
      info.whole = false;
      info.version = now;
      info.read = std::max(info.read, b->second.read);
      return pulled{topic, b->second.env, nullptr, {}};
    }
    case Kind::kJournal: {
      auto j = journals_.find(topic);
      if (info.waiting || j == journals_.end()) break;
      journalState& js = j->second;
      const bool kept = !js.batches.empty() && js.batches.front().from <= info.seq;
      if (info.whole || (info.seq < js.last && !kept)) {
        const bool usable =
            js.whole && (js.whole_seq >= js.last || (!js.batches.empty() && js.batches.front().from <= js.whole_seq));
        if (!usable) {
          markTopicLocked(topic);  // the next flush builds the latest entries again
          break;
        }
        info.whole = false;
        info.seq = js.whole_seq;
        if (info.seq < js.last) readyLocked(s, topic);
        return pulled{topic, js.whole, nullptr, {}};
      }
      if (info.seq >= js.last) break;
      auto b = std::find_if(js.batches.begin(), js.batches.end(), [&](const auto& x) { return x.to > info.seq; });
      if (b == js.batches.end()) break;
      info.seq = b->to;
      if (info.seq < js.last) readyLocked(s, topic);
      return pulled{topic, b->env, nullptr, {}};
    }
    default:
      break;
  }
  return std::nullopt;
}

std::optional<Hub::pulled> Hub::supersedingLocked(session& s, const std::string& topic) {
  const session::topicInfo& info = s.topics.find(topic)->second;
  if (info.whole) return std::nullopt;  // its next payload is the topic whole, once there is one
  switch (info.kind) {
    case Kind::kList:
      if (info.version == 0) return std::nullopt;
      return pulled{topic, nullptr, ListEnvelope::Delta(topic, std::make_shared<const DeltaRows>()), {}};
    case Kind::kBlob: {
      auto b = blobs_.find(topic);
      if (b == blobs_.end() || !b->second.env || b->second.generation != info.version) return std::nullopt;
      return pulled{topic, b->second.env, nullptr, {}};
    }
    case Kind::kJournal:
      return pulled{topic, emptyBatch(topic), nullptr, {}};
    default:
      return std::nullopt;
  }
}

std::string Hub::standingLocked(const session& s, const std::string& topic) const {
  const session::topicInfo& info = s.topics.find(topic)->second;
  switch (info.kind) {
    case Kind::kList: {
      auto l = lists_.find(info.plain);
      return l == lists_.end() ? std::string() : l->second.error;
    }
    case Kind::kBlob: {
      auto b = blobs_.find(topic);
      return b == blobs_.end() ? std::string() : b->second.error;
    }
    case Kind::kJournal: {
      auto j = journals_.find(topic);
      return j == journals_.end() ? std::string() : j->second.error;
    }
    default:
      return {};
  }
}

// ---- the memory rule

std::size_t Hub::historyMark(const listState& st) {
  // The rows the history's first change replaced are held by whoever holds its `from`, not by the
  // history, which holds the rows put from its `to` on.
  return st.history.empty() ? st.retired : st.history.front()->before + st.history.front()->retired;
}

bool Hub::anchoredLocked(const session& s, const std::string& key) const {
  auto l = lists_.find(key);
  return l != lists_.end() && l->second.generation == s.writing_generation;
}

std::vector<Hub::SessionPtr> Hub::oldestStalledLocked(const listState& st, const std::string& key) const {
  std::vector<SessionPtr> out;
  std::size_t oldest = historyMark(st);
  for (const auto& [id, s] : sessions_) {
    if (s->writing_list != key || s->writing_generation != st.generation || s->cut.load() ||
        s->writing_mark > oldest || !stalled(*s)) {
      continue;
    }
    if (s->writing_mark < oldest) out.clear();
    oldest = s->writing_mark;
    out.push_back(s);
  }
  return out;
}

std::size_t Hub::looseLocked(const std::string& key, bool stalled_ones, std::vector<SessionPtr>* writers) const {
  std::size_t bytes = 0;
  for (const auto& [id, s] : sessions_) {
    if (s->writing_list != key || s->cut.load() || anchoredLocked(*s, key) || stalled(*s) != stalled_ones) continue;
    bytes += s->writing_bytes;
    if (writers != nullptr) writers->push_back(s);
  }
  return bytes;
}

std::size_t Hub::keptLocked(const listState& st, const std::string& key, bool* reader_older) const {
  const std::vector<SessionPtr> stalled_writers = oldestStalledLocked(st, key);
  const std::size_t anchor = stalled_writers.empty() ? historyMark(st) : stalled_writers.front()->writing_mark;
  if (reader_older != nullptr) {
    *reader_older = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
      const session& s = *entry.second;
      return s.writing_list == key && s.writing_generation == st.generation && !s.cut.load() &&
             s.writing_mark < anchor && !stalled(s);
    });
  }
  return st.retired - std::min(anchor, st.retired) + looseLocked(key, /*stalled_ones=*/true, nullptr);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Hub::writesLocked(const listState& st, const std::string& key,
                                                                         bool reading_only) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [id, s] : sessions_) {
    if (s->writing_list != key || s->writing_generation != st.generation || s->cut.load()) continue;
    if (reading_only && stalled(*s)) continue;
    out.emplace_back(s->writing_lo, s->writing_hi);
  }
  return out;
}

namespace {

// Whether a write that shows the rows put after `lo` up to `hi` holds rows put by `put` and retired
// by `gone`: it showed them (put in its span) and they went after it was pulled.
bool Holds(const std::pair<std::uint64_t, std::uint64_t>& write, std::uint64_t put, std::uint64_t gone) {
  return write.first < put && put <= write.second && write.second < gone;
}

}  // namespace

std::size_t Hub::readersLocked(const listState& st, const std::string& key) const {
  std::size_t bytes = 0;
  if (!st.held.empty()) {
    const auto writes = writesLocked(st, key, /*reading_only=*/true);
    for (const listState::heldRows& h : st.held) {
      if (std::any_of(writes.begin(), writes.end(), [&](const auto& w) { return Holds(w, h.put, h.gone); })) {
        bytes += h.bytes;
      }
    }
  }
  return bytes + looseLocked(key, /*stalled_ones=*/false, nullptr);
}

void Hub::noteHeldLocked(listState& st, const std::string& key, std::uint64_t to,
                         const std::vector<RetiredRow>& gone) {
  const auto writes = writesLocked(st, key, /*reading_only=*/false);
  if (writes.empty()) return;
  // By the version that put them; what a row holds is taken now, with every form made of it before
  // a stream that writes it pulled (a session's snapshot worker makes its codec's forms first).
  std::map<std::uint64_t, std::size_t> held;
  std::map<std::uint64_t, bool> shown;  // whether a write shows the rows put by that version
  for (const RetiredRow& r : gone) {
    auto [it, fresh] = shown.try_emplace(r.put);
    if (fresh) {
      it->second = std::any_of(writes.begin(), writes.end(), [&](const auto& w) { return Holds(w, r.put, to); });
    }
    if (it->second) held[r.put] += RetiredCharge(r);
  }
  for (const auto& [put, bytes] : held) st.held.push_back({put, to, bytes});
}

void Hub::forgetHeldLocked(listState& st, const std::string& key) {
  if (st.held.empty()) return;
  const auto writes = writesLocked(st, key, /*reading_only=*/false);
  std::erase_if(st.held, [&](const listState::heldRows& h) {
    return std::none_of(writes.begin(), writes.end(), [&](const auto& w) { return Holds(w, h.put, h.gone); });
  });
}

std::set<std::string> Hub::orphansLocked() const {
  std::set<std::string> out;
  for (const auto& [id, s] : sessions_) {
    if (!s->writing_list.empty() && !lists_.contains(s->writing_list)) out.insert(s->writing_list);
  }
  return out;
}

void Hub::dropOldestLocked(listState& st, Released& released) {
  if (st.history.empty()) return;
  released.push_back(std::move(st.history.front()));
  st.history.pop_front();
}

void Hub::trimLocked(listState& st, const std::string& key, Released& released) {
  std::uint64_t oldest = UINT64_MAX;  // the oldest version a subscriber holds
  if (auto sp = spellings_.find(key); sp != spellings_.end()) {
    for (const std::string& t : sp->second) {
      auto sub = subs_.find(t);
      if (sub == subs_.end()) continue;
      for (const SessionPtr& s : sub->second) {
        auto info = s->topics.find(t);
        if (info != s->topics.end() && !info->second.whole && info->second.version != 0) {
          oldest = std::min(oldest, info->second.version);
        }
      }
    }
  }
  while (!st.history.empty() && st.history.front()->to <= oldest) dropOldestLocked(st, released);
  forgetHeldLocked(st, key);
}

void Hub::keepToBudgetLocked(std::vector<std::pair<SessionPtr, std::string>>& ending, Released& released) {
  // What each list keeps, and what the streams keep that write lists gone or started anew since.
  auto keptOf = [&](const std::string& key) {
    auto l = lists_.find(key);
    return l != lists_.end() ? keptLocked(l->second, key) : looseLocked(key, /*stalled_ones=*/true, nullptr);
  };
  std::map<std::string, std::size_t> kept;
  std::size_t total = 0;
  for (const auto& [key, st] : lists_) total += kept[key] = keptLocked(st, key);
  for (const std::string& key : orphansLocked()) total += kept[key] = keptOf(key);
  auto end = [&](const SessionPtr& writer, std::size_t bytes) {
    ending.emplace_back(writer, fmt::format("its stream has taken no bytes for {} or more while the version of a list "
                                            "it writes keeps {} bytes that the list no longer shows (the lists' "
                                            "budget is {} bytes)",
                                            base::FormatDuration(opts_.stall_after), bytes, opts_.history_bytes));
    writer->writing_list.clear();  // ended: it anchors nothing from now on
  };
  std::set<std::string> done;  // lists that cannot keep less now
  while (total > opts_.history_bytes) {
    auto most = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (!done.contains(it->first) && (most == kept.end() || it->second > most->second)) most = it;
    }
    if (most == kept.end()) break;
    const std::string key = most->first;
    auto l = lists_.find(key);
    // First the streams that stopped reading while they write a version of the list that its
    // current state does not know; then its anchor: the oldest of the version after its history's
    // first change and the versions that its streams which stopped reading write.
    std::vector<SessionPtr> loose;
    looseLocked(key, /*stalled_ones=*/true, &loose);
    const std::vector<SessionPtr> stalled_writers =
        loose.empty() && l != lists_.end() ? oldestStalledLocked(l->second, key) : std::vector<SessionPtr>();
    if (!loose.empty() || !stalled_writers.empty()) {
      for (const SessionPtr& writer : loose.empty() ? stalled_writers : loose) end(writer, most->second);
    } else if (l != lists_.end() && !l->second.history.empty()) {
      dropOldestLocked(l->second, released);
    } else {
      done.insert(key);
      continue;
    }
    total -= most->second;
    most->second = keptOf(key);
    total += most->second;
  }
}

Hub::Memory Hub::Held() const {
  Memory out;
  std::lock_guard lock(mu_);
  for (const auto& [key, st] : lists_) {
    out.kept += keptLocked(st, key);
    out.changes += st.history.size();
    out.history += st.retired - historyMark(st);
    out.readers += readersLocked(st, key);
  }
  for (const std::string& key : orphansLocked()) {
    out.kept += looseLocked(key, /*stalled_ones=*/true, nullptr);
    out.readers += looseLocked(key, /*stalled_ones=*/false, nullptr);
  }
  return out;
}

// ---- ending streams

void Hub::cut(const SessionPtr& s, std::string why) {
  {
    std::lock_guard lock(mu_);
    if (s->dead || s->cut.load()) return;
    s->cut_why = why;
    s->cut.store(true);
    s->writing_list.clear();
  }
  base::Logf("rpc: session {} stopped reading: {} — ending its stream; its client gets its topics whole when it "
             "reconnects",
             s->id, why);
  s->wake.Close();  // wakes its Events call
  boost::asio::post(s->executor, [s] {
    if (s->abort) s->abort();
  });
}

Hub::Audit Hub::Inspect() const {
  Audit out;
  {
    std::lock_guard lock(tasks_mu_);
    out.tasks = static_cast<std::size_t>(tasks_ - ending_);
  }
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) {
    Audit::Session& a = out.sessions.emplace_back();
    a.id = id;
    a.reads = !stalled(*s);
    a.writing = s->encoding.load() || s->writing_since.load() != 0;
    a.ended = s->cut.load();
    a.holding = s->hold_until != 0 && nowNs() < s->hold_until;
    for (const auto& [at, topic] : s->ready) a.ready.push_back(topic);
    for (const auto& [topic, info] : s->topics) {
      if (info.whole) a.whole.push_back(topic);
    }
    a.alerts = s->alerts.size();
    a.held_alerts = s->held_alerts.size();
  }
  for (const auto& [key, st] : lists_) {
    Audit::List& l = out.lists.emplace_back();
    l.key = key;
    l.version = st.rows ? st.rows->Version() : 0;
    l.rows = st.rows ? st.rows->Size() : 0;
    l.changes = st.history.size();
    l.kept = keptLocked(st, key, &l.reader_older);
    l.readers = readersLocked(st, key);
    l.loose_readers = looseLocked(key, /*stalled_ones=*/false, nullptr);
    l.current = st.rows;
    out.kept += l.kept;
    out.readers += l.readers;
  }
  for (const std::string& key : orphansLocked()) {
    out.kept += looseLocked(key, /*stalled_ones=*/true, nullptr);
    out.readers += looseLocked(key, /*stalled_ones=*/false, nullptr);
  }
  return out;
}

}  // namespace torvane::rpc
