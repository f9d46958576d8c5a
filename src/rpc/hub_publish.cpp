// Publishing: computing one topic, for one session (its snapshot) or for all its subscribers (a
// broadcast), and storing it as the topic's content, which the sessions then pull.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/core_kinds.h"
#include "src/rpc/convert.h"
#include "src/rpc/hub.h"
#include "src/rpc/hub_internal.h"

namespace torvane::rpc {

namespace {

using EnvelopePtr = std::shared_ptr<const v1::Envelope>;

// The envelope and all it holds live on one arena that goes with the last reference: a snapshot of
// a large list is otherwise about a million small blocks, allocated one by one on the flush and
// freed one by one after the send.
std::shared_ptr<v1::Envelope> NewEnvelope(const std::string& topic) {
  google::protobuf::ArenaOptions opts;
  opts.max_block_size = 256 << 10;
  auto arena = std::make_shared<google::protobuf::Arena>(opts);
  v1::Envelope* env = google::protobuf::Arena::CreateMessage<v1::Envelope>(arena.get());
  env->set_topic(topic);
  return std::shared_ptr<v1::Envelope>(std::move(arena), env);
}

}  // namespace

void Hub::publish(const std::string& topic, const SessionPtr& to) {
  auto p = parseTopic(topic);
  if (!p) {
    // Not reached for subscribed topics (they were vetted); not recorded as failed.
    sendErr(topic, "malformed topic", to, /*record=*/false);
    return;
  }
  const std::string& type = p->type;
  if (type == "list" || type == "cr") {
    const parsedTopic list = listOf(*p);  // a core kind's "cr" topic reads as the kind's list
    if (to) {
      joinRows(topic, list, to);
    } else {
      publishRows(list);
    }
  } else if (type == "triage") {
    publishTriage(topic, *p, to);
  } else if (type == "timeline") {
    if (to) {
      joinJournal(topic, *p, to);
    } else {
      publishJournal(topic, *p);
    }
  } else if (type != "alerts") {  // alerts reach the queues only through PushAlert
    publishBlob(topic, *p, to);
  }
}

// ---- rows

namespace {

// How the list of `p` stands at its cluster (HubCluster::Listed).
Listing ListIn(HubCluster& c, const parsedTopic& p) {
  if (p.type != "cr") return c.Listed(p.kind);
  const kube::CoreKind* core = kube::CoreKindByGVRKey(kube::canonicalGVRKey(p.gvr));
  return core != nullptr ? c.Listed(core->ID) : c.GenericListed(p.gvr);
}

// Whether a list's read failed because its type is no longer served (a custom resource's definition
// deleted, a cluster without it): the list then shows no rows, beside the error.
bool TypeGone(const parsedTopic& p, const base::Error& err) { return p.type == "cr" && err.Code() == 404; }

}  // namespace

base::Result<kube::SharedRows> Hub::topicRows(HubCluster& c, const parsedTopic& p) {
  auto rows = p.type == "cr" ? c.GenericRows(p.gvr, p.ns) : c.Rows(p.kind, p.ns);
  if (!rows) return base::Fail(rows.error());
  kube::SortRows(*rows);
  return rows;
}

bool Hub::stillCurrent(const std::string& ctx, HubCluster& c) {
  const std::shared_ptr<const void> instance = c.Instance();
  if (!instance) return true;  // the source does not tell its objects apart
  auto reg = registry();
  if (!reg) return false;
  const std::shared_ptr<const void> now = (*reg)->Current(ctx);
  return now && !now.owner_before(instance) && !instance.owner_before(now);
}

std::optional<std::string> Hub::listIn(const std::string& key, const parsedTopic& p, HubCluster& c) {
  // Until the list is in, its rows show some of its objects or none: a list's first rows, and those
  // of a context connected anew whose cluster lists the kind again, would go out as a change that
  // deletes what the list shows. It keeps its version; the mark at the listing's end brings the
  // difference as one change. Meanwhile its subscribers are told why it waits, if the cluster says.
  Listing in = ListIn(c, p);
  if (in.in) return std::move(in.error);
  if (!in.error.empty()) listFailed(key, in.error);
  return std::nullopt;
}

std::optional<kube::SharedRows> Hub::readList(const std::string& key, const parsedTopic& p, HubCluster& c,
                                              listTicket& ticket, std::string_view read_step,
                                              const std::string& standing) {
  beginRead(ticket);
  auto rows = topicRows(c, p);
  stepHook(read_step);
  if (!rows && !TypeGone(p, rows.error())) {
    listFailed(key, rows.error().Message());
    return std::nullopt;
  }
  // What was read is stored only while `c` is still the context's cluster; otherwise the list is
  // read again, from the cluster that replaced it.
  if (!stillCurrent(p.ctx, c)) {
    std::lock_guard lock(mu_);
    markKeyLocked(key);
    return std::nullopt;
  }
  if (!rows) {
    // Its type went: the list holds no rows, and says why (to those who join later too).
    listFailed(key, rows.error().Message());
    return kube::SharedRows{};
  }
  bool told = false;  // the standing error is new to the list
  {
    std::lock_guard lock(mu_);
    if (auto l = lists_.find(key); l != lists_.end()) {
      told = !standing.empty() && l->second.error != standing;
      l->second.error = standing;
    }
    failed_.erase(key);
    // Its subscribers' clients that show an error of it get a payload that supersedes it, also
    // when the rows read are those they hold.
    if (auto sp = spellings_.find(key); standing.empty() && sp != spellings_.end()) {
      for (const std::string& t : sp->second) clearErrorsLocked(t);
    }
  }
  // Why the rows may be empty or stale goes out now, and after each version from now on, until the
  // cluster no longer says it; nothing is tried again for it, as the cluster marks its changes.
  if (told) sendListErr(key, standing, /*record=*/false);
  return std::move(*rows);
}

void Hub::listFailed(const std::string& key, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (auto l = lists_.find(key); l != lists_.end()) l->second.error = text;
  }
  sendListErr(key, text);
}

Hub::listState& Hub::listLocked(const std::string& key) {
  auto [it, made] = lists_.try_emplace(key);
  if (made) it->second.generation = ++epoch_;
  return it->second;
}

std::optional<Hub::listTicket> Hub::ticketLocked(const std::string& key) {
  if (!spellings_.contains(key)) return std::nullopt;
  const listState& st = listLocked(key);
  return listTicket{st.generation, st.rows, 0, std::chrono::steady_clock::now()};
}

void Hub::beginRead(listTicket& ticket) {
  ticket.read = ++reads_;
  ticket.at = std::chrono::steady_clock::now();
}

std::set<connect::Codec> Hub::codecsLocked(const std::string& key) const {
  std::set<connect::Codec> codecs;
  if (auto sp = spellings_.find(key); sp != spellings_.end()) {
    for (const std::string& t : sp->second) {
      if (auto sub = subs_.find(t); sub != subs_.end()) {
        for (const SessionPtr& s : sub->second) codecs.insert(s->codec);
      }
    }
  }
  return codecs;
}

bool Hub::storeVersion(const std::string& key, listTicket& ticket, kube::SharedRows fresh,
                       std::string_view publisher) {
  std::optional<ListChange> change;
  std::vector<RetiredRow> gone;  // the base's rows the change retires, which the base keeps alive
  if (ticket.base) {
    change = DiffList(*ticket.base, fresh, &gone);
    if (change->Empty()) return false;
  }
  auto version = ListVersion::Make(++next_version_, fresh, ticket.base.get());
  // The rows that are new to the streams: the forms their codecs write are made here, not on the
  // streams' executors. Rows the base already had got theirs when they were new, or from the
  // snapshot worker of a session that joined with another codec since.
  const std::vector<kube::RowPtr>& fresh_rows = change ? change->upserts : fresh;
  std::set<connect::Codec> made;
  {
    std::lock_guard lock(mu_);
    made = codecsLocked(key);
  }
  for (connect::Codec codec : made) MakeRowForms(fresh_rows, codec);
  stepHook("list version made");
  Released released;  // what the store lets go of, freed after the lock (declared before it)
  std::unique_lock lock(mu_);
  for (;;) {
    if (!spellings_.contains(key)) return false;  // nobody left to send it to; keep no state for it
    auto it = lists_.find(key);
    if (it == lists_.end() || it->second.generation != ticket.generation || it->second.rows != ticket.base) {
      // Something was stored since the ticket was taken, or the list started anew: these rows may
      // be older than what it shows. The next flush reads the list again.
      std::string logged;
      // Said when the rows that stand were read after these began to be: the dropped rows are
      // older. A read that began later, stored after a version it did not build on, is only
      // read again.
      if (it != lists_.end() && it->second.rows && it->second.read > ticket.read) {
        logged = fmt::format(
            "rpc: {} read the rows of {} {} ago, before those of version {} that stands now; not storing "
            "them, the list is read again",
            publisher, key,
            base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - ticket.at)),
            it->second.rows->Version());
      }
      markKeyLocked(key);
      ticket.generation = 0;
      lock.unlock();
      if (!logged.empty()) base::LogLine(logged);
      return false;
    }
    // A session with another codec may have subscribed while the forms were made.
    std::vector<connect::Codec> missing;
    for (connect::Codec codec : codecsLocked(key)) {
      if (!made.contains(codec)) missing.push_back(codec);
    }
    if (missing.empty()) break;
    lock.unlock();
    for (connect::Codec codec : missing) {
      MakeRowForms(fresh_rows, codec);
      made.insert(codec);
    }
    lock.lock();
  }
  listState& st = lists_.find(key)->second;
  if (const std::size_t wire = SampleRows(fresh_rows).wire; wire > 0) st.row_bytes = wire;
  if (change) {
    change->from = ticket.base->Version();
    change->to = version->Version();
    change->before = st.retired;
    st.retired += change->retired;
    noteHeldLocked(st, key, change->to, gone);
    st.history.push_back(std::make_shared<const ListChange>(std::move(*change)));
  } else {
    for (auto& old : st.history) released.push_back(std::move(old));
    st.history.clear();  // its first version
  }
  if (st.rows) released.push_back(std::move(st.rows));
  st.rows = version;
  st.read = ticket.read;
  if (ticket.base) released.push_back(std::move(ticket.base));
  ticket.base = std::move(version);
  listReadyLocked(key);
  // The lists keep to their budget from one version to the next, not only at each flush.
  trimLocked(st, key, released);
  std::vector<std::pair<SessionPtr, std::string>> ending;
  keepToBudgetLocked(ending, released);
  releaseLocked(released);
  if (!ending.empty()) {
    lock.unlock();
    for (auto& [s, why] : ending) cut(s, std::move(why));
  }
  return true;
}

void Hub::publishObjectChanges(const std::string& key, const parsedTopic& p, HubCluster& c, listTicket& ticket,
                               std::string_view publisher) {
  if (!ticket.base) return;  // its first version is the full rows
  beginRead(ticket);
  std::optional<kube::SharedRows> held = c.RowsKeepingReadings(p.kind, p.ns);
  if (!held) return;  // errors show in the full read that follows
  kube::SortRows(*held);
  stepHook("object changes read");
  if (!stillCurrent(p.ctx, c)) return;  // the full read that follows finds the same and marks the list
  storeVersion(key, ticket, std::move(*held), publisher);
}

void Hub::publishRows(const parsedTopic& p) {
  // Called by the flush only (published_ is its own).
  const std::string key = plainKey(p);
  if (!published_.insert(key).second) return;
  bool aside = false;
  {
    std::lock_guard lock(mu_);
    auto it = lists_.find(key);
    // Left to the broadcast or the read that runs, and to a flush after it for what changed meanwhile:
    // - its broadcast beside the flush still runs;
    // - a snapshot worker reads it for the first time, to store it as its base (read here as well,
    //   a list of 42,000 pods would hold every other topic of the flush for seconds).
    if (aside_.contains(key) || (it != lists_.end() && it->second.first_read)) {
      markKeyLocked(key);
      return;
    }
    aside = it != lists_.end() && it->second.cost >= opts_.slow_list && aside_.size() < kSlowListThreads;
    if (aside) aside_.insert(key);
  }
  if (!aside) {
    broadcastRows(key, p, "the flush");
    return;
  }
  const bool started = spawn("list broadcast", [this, key, p] {
    struct Ended {
      Hub* hub;
      const std::string& key;
      ~Ended() {
        std::lock_guard lock(hub->mu_);
        hub->aside_.erase(key);
      }
    } ended{this, key};
    broadcastRows(key, p, "a slow list's broadcast");
  });
  if (!started) {
    // No thread for it: the flush broadcasts it itself.
    {
      std::lock_guard lock(mu_);
      aside_.erase(key);
    }
    broadcastRows(key, p, "the flush");
  }
}

void Hub::broadcastRows(const std::string& key, const parsedTopic& p, std::string_view publisher) {
  // Every spelling of the list goes out here at once: they share the list's versions, so a change
  // of it reaches all of them or none.
  struct Timed {
    Hub* hub;
    const std::string& key;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
      const auto took = std::chrono::steady_clock::now() - start;
      std::lock_guard lock(hub->mu_);
      if (auto it = hub->lists_.find(key); it != hub->lists_.end()) it->second.cost = took;
    }
  } timed{this, key};
  std::optional<listTicket> ticket;
  {
    std::lock_guard lock(mu_);
    ticket = ticketLocked(key);
  }
  if (!ticket) return;  // nobody left to send it to
  stepHook("list ticket taken");
  // One cluster object for the whole broadcast: the listing's check, both reads and the store all
  // see the same one, whatever the context is connected to meanwhile.
  auto cluster = clusterFor(p.ctx);
  if (!cluster) {
    listFailed(key, cluster.error().Message());
    return;
  }
  HubCluster& c = **cluster;
  const std::optional<std::string> standing = listIn(key, p, c);
  if (!standing) return;
  if (p.type == "list") {
    publishObjectChanges(key, p, c, *ticket, publisher);
    if (ticket->generation == 0) return;  // dropped: the list is read again at the next flush
  }
  auto rows = readList(key, p, c, *ticket, "list rows read", *standing);
  if (!rows) return;
  storeVersion(key, *ticket, std::move(*rows), publisher);
}

void Hub::sendListErr(const std::string& key, const std::string& text, bool record) {
  std::vector<std::string> spelled;
  {
    std::lock_guard lock(mu_);
    if (auto sp = spellings_.find(key); sp != spellings_.end()) spelled.assign(sp->second.begin(), sp->second.end());
  }
  for (const std::string& t : spelled) sendErr(t, text, nullptr, record);
}

void Hub::joinRows(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  // The session's snapshot is whatever version the list has when it pulls; this only makes sure
  // the list has one, and that its rows have the forms the session's stream writes.
  const std::string key = plainKey(p);
  std::shared_ptr<const ListVersion> rows;
  std::optional<listTicket> ticket;
  {
    std::lock_guard lock(mu_);
    auto info = to->topics.find(topic);
    if (to->dead || info == to->topics.end()) return;
    listState& st = listLocked(key);  // the session subscribes a spelling of it: kept until that goes
    rows = st.rows;
    if (!rows) {
      // The list's first version gets the forms of every codec its subscribers read from whoever
      // stores it: this worker, or another that reads it first, whose store readies this session too.
      info->second.waiting = false;
      if (st.first_read) return;
      ticket = ticketLocked(key);
      if (!ticket) return;
      st.first_read = true;
    }
  }
  if (rows) {
    rows->ForEach([&](const kube::RowPtr& row) { (void)RowForm(*row, to->codec); });
    // The list's standing error (why its version may be stale, or shows no rows) follows the
    // snapshot when the session pulls it.
    stepHook("snapshot forms made");
    std::lock_guard lock(mu_);
    auto info = to->topics.find(topic);
    if (to->dead || info == to->topics.end()) return;
    info->second.waiting = false;
    readyLocked(*to, topic);
    return;
  }
  // The list's first read, once for the spellings and sessions that join it meanwhile.
  struct Done {
    Hub* hub;
    const std::string& key;
    std::uint64_t generation;
    ~Done() {
      std::lock_guard lock(hub->mu_);
      if (auto it = hub->lists_.find(key); it != hub->lists_.end() && it->second.generation == generation) {
        it->second.first_read = false;
      }
    }
  } done{this, key, ticket->generation};
  // The session waits for the list to be in: the flush that the mark of its listing's end brings
  // stores and sends it.
  auto cluster = clusterFor(p.ctx);
  if (!cluster) {
    listFailed(key, cluster.error().Message());
    return;
  }
  const std::optional<std::string> standing = listIn(key, p, **cluster);
  if (!standing) return;
  const auto start = std::chrono::steady_clock::now();
  auto read = readList(key, p, **cluster, *ticket, "first rows read", *standing);
  if (!read) return;
  if (storeVersion(key, *ticket, std::move(*read), "a snapshot worker")) {
    std::lock_guard lock(mu_);
    if (auto it = lists_.find(key); it != lists_.end() && it->second.generation == ticket->generation) {
      it->second.cost = std::chrono::steady_clock::now() - start;  // the flush knows a slow list from its start
    }
  }
}

// ---- triage

Hub::wholeTicket Hub::wholeTicketLocked(const std::string& topic) const {
  wholeTicket out;
  if (auto e = subscribed_.find(topic); e != subscribed_.end()) out.epoch = e->second.epoch;
  if (auto b = blobs_.find(topic); b != blobs_.end() && b->second.env) out.generation = b->second.generation;
  return out;
}

void Hub::publishTriage(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  wholeTicket ticket;
  {
    std::lock_guard lock(mu_);
    ticket = wholeTicketLocked(topic);
  }
  if (ticket.epoch == 0) return;  // nobody left to send it to
  auto cluster = clusterFor(p.ctx);
  if (!cluster) {
    sendErr(topic, cluster.error().Message(), to);
    return;
  }
  HubCluster& c = **cluster;
  std::optional<viewRead> view = viewIn(topic, c, "triage", to);
  if (!view) return;
  ticket.read = ++reads_;
  auto got = c.TriageWithRecovering();
  if (!got) {
    sendErr(topic, got.error().Message(), to);
    return;
  }
  if (!stillCurrentFor(topic, p, c, to)) return;
  TriageBoard board = std::move(*got);
  auto env = NewEnvelope(topic);
  v1::TriageData* data = env->mutable_triage();
  MutedMap mutes;
  if (muted_) mutes = muted_(p.ctx);
  if (!mutes.empty()) {
    FilteredTriage kept = filterMuted(board.items, mutes, base::UnixSeconds(clock_.Now()));
    for (const kube::TriageItem& item : kept.items) triageToProto(item, data->add_items());
    data->set_crit(kept.crit);
    data->set_warn(kept.warn);
    for (v1::MutedAlert& m : kept.muted) *data->add_muted() = std::move(m);
  } else {
    for (const kube::TriageItem& item : board.items) triageToProto(item, data->add_items());
    data->set_crit(board.crit);
    data->set_warn(board.warn);
  }
  storeWhole(topic, std::move(env), to, ticket, std::move(*view));
}

// ---- journal

namespace {

std::shared_ptr<v1::Envelope> JournalEnvelope(const std::string& topic, const std::string& ctx,
                                              const std::vector<timeline::TimelineEntry>& entries, bool snapshot) {
  auto env = NewEnvelope(topic);
  v1::TimelineBatch* batch = env->mutable_timeline();
  batch->mutable_entries()->Reserve(static_cast<int>(entries.size()));
  for (const timeline::TimelineEntry& e : entries) timelineToProto(e, ctx, batch->add_entries());
  batch->set_snapshot(snapshot);
  return env;
}

// Whether `held` stands for the cluster object `now` (both unset: nothing told apart).
bool SameInstance(bool has, const std::weak_ptr<const void>& held, const std::shared_ptr<const void>& now) {
  if (!has || !now) return true;
  return !held.owner_before(now) && !now.owner_before(held);
}

}  // namespace

bool Hub::storeJournalWhole(const std::string& topic, const parsedTopic& p, HubCluster& cluster) {
  std::uint64_t last = 0;
  wholeTicket ticket;
  {
    std::lock_guard lock(mu_);
    auto j = journals_.find(topic);
    if (j == journals_.end()) return false;
    last = j->second.last;
    ticket = wholeTicketLocked(topic);
  }
  const std::shared_ptr<const void> instance = cluster.Instance();
  auto [latest, newest] = cluster.TimelineSince(0);
  auto env = JournalEnvelope(topic, p.ctx, latest, true);
  const std::size_t bytes = env->ByteSizeLong();
  const WirePtr wire = wireOf(std::move(env));
  stepHook("journal whole made");
  // Entries of a cluster the context no longer has are numbered by a journal that leads nowhere:
  // the entries of the one it has now are read at the next flush.
  if (!stillCurrent(p.ctx, cluster)) {
    std::lock_guard lock(mu_);
    markTopicLocked(topic);
    return false;
  }
  std::lock_guard lock(mu_);
  auto j = journals_.find(topic);
  if (j == journals_.end() || j->second.last != last || wholeTicketLocked(topic).epoch != ticket.epoch) return false;
  journalState& js = j->second;
  if (!SameInstance(js.has_instance, js.instance, instance) || newest < js.last) {
    // The context was connected anew, and its journal numbers anew: what the hub kept of the old
    // one, and what each subscriber holds of it, no longer lead anywhere. The journal starts over
    // from these entries, whole for everyone.
    js = journalState{};
    js.last = newest;
    js.whole = wire;
    js.whole_seq = newest;
    js.whole_bytes = bytes;
    js.instance = instance;
    js.has_instance = instance != nullptr;
    if (auto sub = subs_.find(topic); sub != subs_.end()) {
      for (const SessionPtr& s : sub->second) {
        auto info = s->topics.find(topic);
        if (info == s->topics.end()) continue;
        info->second.whole = true;
        info->second.seq = 0;
        info->second.waiting = false;
        readyLocked(*s, topic);
      }
    }
    return true;
  }
  if (!js.has_instance && instance) {
    js.instance = instance;
    js.has_instance = true;
  }
  if (!js.whole || newest >= js.whole_seq) {
    js.whole = wire;
    js.whole_seq = newest;
    js.whole_bytes = bytes;
  }
  return true;
}

void Hub::publishJournal(const std::string& topic, const parsedTopic& p) {
  std::uint64_t last = 0;
  wholeTicket ticket;
  {
    std::lock_guard lock(mu_);
    if (!subs_.contains(topic)) return;
    last = journals_[topic].last;
    ticket = wholeTicketLocked(topic);
  }
  auto cluster = clusterFor(p.ctx);
  if (!cluster) {
    sendErr(topic, cluster.error().Message(), nullptr);
    return;
  }
  const std::shared_ptr<const void> instance = (*cluster)->Instance();
  bool anew = false;
  {
    std::lock_guard lock(mu_);
    auto j = journals_.find(topic);
    if (j == journals_.end()) return;
    anew = !SameInstance(j->second.has_instance, j->second.instance, instance);
    // The journal can be read again: what its last failure said no longer stands.
    j->second.error.clear();
    clearErrorsLocked(topic);
  }
  std::vector<timeline::TimelineEntry> entries;
  std::uint64_t newest = 0;
  if (!anew) {
    std::tie(entries, newest) = (*cluster)->TimelineSince(last);
    anew = newest < last;  // a journal numbered anew, behind the position the hub holds
  }
  if (anew) {
    // The whole of the new journal, for everyone; should the position have moved meanwhile, the
    // next flush looks again.
    if (!storeJournalWhole(topic, p, **cluster)) {
      std::lock_guard lock(mu_);
      markTopicLocked(topic);
    }
    return;
  }
  stepHook("journal read");
  if (!entries.empty() && !stillCurrent(p.ctx, **cluster)) {
    std::lock_guard lock(mu_);
    markTopicLocked(topic);
    return;
  }
  if (!entries.empty()) {
    // The first broadcast is itself a snapshot, for everyone; after it, a batch of the new entries.
    auto env = JournalEnvelope(topic, p.ctx, entries, last == 0);
    const std::size_t bytes = env->ByteSizeLong();
    const WirePtr wire = wireOf(std::move(env));
    std::lock_guard lock(mu_);
    auto sub = subs_.find(topic);
    auto j = journals_.find(topic);
    if (sub == subs_.end() || j == journals_.end() || j->second.last != last ||
        wholeTicketLocked(topic).epoch != ticket.epoch ||
        !SameInstance(j->second.has_instance, j->second.instance, instance)) {
      return;
    }
    journalState& js = j->second;
    if (!js.has_instance && instance) {
      js.instance = instance;
      js.has_instance = true;
    }
    if (last == 0) {
      js.whole = wire;
      js.whole_seq = newest;
      js.whole_bytes = bytes;
      js.batches.clear();
    } else {
      js.batches.push_back({last, newest, wire});
      while (js.batches.size() > kJournalBatches) js.batches.pop_front();
    }
    js.last = newest;
    failed_.erase(keyLocked(topic));
    for (const SessionPtr& s : sub->second) {
      if (auto info = s->topics.find(topic); info != s->topics.end()) {
        if (last == 0) {
          // The latest entries, for everyone: also for a session that got them as its snapshot.
          info->second.waiting = false;
          info->second.whole = true;
        }
        readyLocked(*s, topic);
      }
    }
  }
  // A subscriber whose entry is older than the batches kept gets the latest entries whole: built
  // here when the kept ones no longer serve.
  bool needed = false;
  {
    std::lock_guard lock(mu_);
    auto sub = subs_.find(topic);
    auto j = journals_.find(topic);
    if (sub == subs_.end() || j == journals_.end()) return;
    const journalState& js = j->second;
    const bool usable =
        js.whole && (js.whole_seq >= js.last || (!js.batches.empty() && js.batches.front().from <= js.whole_seq));
    for (const SessionPtr& s : sub->second) {
      auto info = s->topics.find(topic);
      if (usable || info == s->topics.end() || info->second.waiting) continue;
      const bool kept = !js.batches.empty() && js.batches.front().from <= info->second.seq;
      if (info->second.whole || (info->second.seq < js.last && !kept)) needed = true;
    }
  }
  if (needed && storeJournalWhole(topic, p, **cluster)) {
    std::lock_guard lock(mu_);
    if (auto sub = subs_.find(topic); sub != subs_.end()) {
      for (const SessionPtr& s : sub->second) readyLocked(*s, topic);
    }
  }
}

void Hub::joinJournal(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  // The latest entries, stored only while the broadcast position is where it was before they were
  // read: the batches after that position then carry every entry after them (and maybe some of them
  // again; entries are told apart by their sequence number).
  {
    std::lock_guard lock(mu_);
    if (to->dead || !to->topics.contains(topic) || !subs_.contains(topic)) return;
    journals_.try_emplace(topic);
  }
  // Each attempt reads the context's cluster of the moment: one connected anew meanwhile has a
  // journal of its own.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto cluster = clusterFor(p.ctx);
    if (!cluster) {
      sendErr(topic, cluster.error().Message(), to);
      return;
    }
    if (storeJournalWhole(topic, p, **cluster)) break;
  }
  std::lock_guard lock(mu_);
  if (to->dead) return;
  auto info = to->topics.find(topic);
  if (info == to->topics.end()) return;
  failed_.erase(keyLocked(topic));
  info->second.waiting = false;  // what it cannot be served from yet, the next flush builds
  readyLocked(*to, topic);
}

// ---- blobs

base::Result<boost::json::value> Hub::topicBlob(const std::string& topic, const parsedTopic& p,
                                                const std::shared_ptr<HubCluster>& c) {
  if (p.type == "contexts") {
    auto reg = registry();
    if (!reg) return base::Fail(reg.error());
    auto list = (*reg)->ListContexts();
    if (!list) return base::Fail(list.error());
    return boost::json::value{{"contexts", std::move(list->contexts)}, {"kubeCurrent", list->current}};
  }
  if (p.type == "overview") return c->OverviewSnapshot();
  if (p.type == "crds") return c->CRDsSnapshot();
  if (p.type == "node") return c->NodeSeriesSnapshot(p.arg);
  // The refresh starts before the cached value is read: this publish sends what the cache held, the
  // refreshed value goes out with a later one.
  if (p.type == "ppage") {
    refreshInBackground(topic, [c, ref = p.arg] { c->RefreshPage(ref); });
    return c->PageCached(p.arg);
  }
  if (p.type == "ptab") {
    refreshInBackground(topic, [c, arg = p.arg] { c->RefreshTab(arg); });
    return c->TabCached(p.arg);
  }
  if (p.type == "scrape") {
    refreshInBackground(topic, [c, pod = p.arg] { c->RefreshPodScrape(pod); });
    return c->PodMetricsCached(p.arg);
  }
  if (p.type == "series") {
    refreshInBackground(topic, [c, pod = p.arg] { c->ScrapePodUsage(pod); });
    return c->SeriesFor(p.arg);
  }
  return base::Fail(apierr::New(400, fmt::format("unknown blob topic {}", base::Quote(p.type))));
}

void Hub::publishBlob(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  wholeTicket ticket;
  {
    std::lock_guard lock(mu_);
    ticket = wholeTicketLocked(topic);
  }
  if (ticket.epoch == 0) return;  // nobody left to send it to
  std::shared_ptr<HubCluster> cluster;  // one for the whole publish; none for "contexts"
  viewRead view;                         // the overview's kinds
  if (p.type != "contexts") {
    auto got = clusterFor(p.ctx);
    if (!got) {
      sendErr(topic, got.error().Message(), to);
      return;
    }
    cluster = std::move(*got);
    if (p.type == "overview") {
      std::optional<viewRead> in = viewIn(topic, *cluster, "overview", to);
      if (!in) return;
      view = std::move(*in);
    }
  }
  ticket.read = ++reads_;
  auto value = topicBlob(topic, p, cluster);
  if (!value) {
    sendErr(topic, value.error().Message(), to);
    return;
  }
  auto blob = toStruct(*value);
  if (!blob) {
    sendErr(topic, blob.error().Message(), to);
    return;
  }
  if (cluster && !stillCurrentFor(topic, p, *cluster, to)) return;
  auto env = NewEnvelope(topic);
  *env->mutable_blob() = std::move(*blob);
  storeWhole(topic, std::move(env), to, ticket, std::move(view));
}

namespace {

// Whether every kind of `lacking` is in `held` (both in a view's order).
bool Among(const std::vector<std::string>& lacking, const std::vector<std::string>& held) {
  return std::all_of(lacking.begin(), lacking.end(),
                     [&](const std::string& k) { return std::find(held.begin(), held.end(), k) != held.end(); });
}

}  // namespace

bool Hub::showsMoreLocked(const std::string& topic, const std::vector<std::string>& lacking) const {
  auto b = blobs_.find(topic);
  return b != blobs_.end() && b->second.env && !Among(lacking, b->second.lacking);
}

std::optional<Hub::viewRead> Hub::viewIn(const std::string& topic, HubCluster& c, std::string_view view,
                                         const SessionPtr& to) {
  ViewListing in = c.KindsListed(view);
  bool compute = in.in || in.hold_over;
  if (!compute && in.overdue) {
    // Past the bound, a view is computed without the kinds that have not listed only while what it
    // shows lacks them too (the first connection's), or once the hold of what a context connected
    // anew showed is over.
    std::lock_guard lock(mu_);
    compute = !showsMoreLocked(topic, in.lacking);
  }
  if (compute) return viewRead{std::move(in.error), std::move(in.lacking), in.hold_over};
  if (!in.error.empty()) {
    sendErr(topic, in.error, to);
  } else if (to) {
    std::lock_guard lock(mu_);
    joinStoredLocked(to, topic);  // the mark at the listings' end brings the rest
  }
  return std::nullopt;
}

void Hub::joinStoredLocked(const SessionPtr& to, const std::string& topic) {
  auto info = to->topics.find(topic);
  if (to->dead || info == to->topics.end()) return;
  info->second.waiting = false;
  readyLocked(*to, topic);
}

bool Hub::stillCurrentFor(const std::string& topic, const parsedTopic& p, HubCluster& c, const SessionPtr& to) {
  if (stillCurrent(p.ctx, c)) return true;
  // Computed from a cluster the context no longer has: computed again from the one it has now, for
  // everyone at the next flush (a session that joined meanwhile gets what the topic holds until then).
  std::lock_guard lock(mu_);
  markTopicLocked(topic);
  if (to) joinStoredLocked(to, topic);
  return false;
}

void Hub::storeWhole(const std::string& topic, EnvelopePtr env, const SessionPtr& to, wholeTicket ticket,
                     viewRead view) {
  const std::string& error = view.error;
  std::optional<std::uint64_t> hash;
  std::size_t bytes = 0;  // of its deterministic encoding
  {
    std::string encoded;
    bool ok = false;
    {
      google::protobuf::io::StringOutputStream out(&encoded);
      google::protobuf::io::CodedOutputStream coded(&out);
      coded.SetSerializationDeterministic(true);  // map entries in key order
      ok = env->SerializeToCodedStream(&coded);
    }
    if (ok) hash = Fnv1a64(encoded);
    bytes = ok ? encoded.size() : env->ByteSizeLong();
  }
  if (!hash && !to) {
    base::Logf("rpc: hashing {} for dedupe: {} — sending it anyway", topic, "the envelope could not be encoded");
  }
  const WirePtr wire = wireOf(std::move(env));
  const WirePtr error_wire = error.empty() ? nullptr : errorWire(topic, error);
  stepHook("whole made");
  std::lock_guard lock(mu_);
  auto sub = subs_.find(topic);
  if (sub == subs_.end()) return;  // nobody left to send it to; keep no state for it
  if (auto e = subscribed_.find(topic); e == subscribed_.end() || e->second.epoch != ticket.epoch) {
    // Everyone left the topic and someone named it again while it was computed: the new
    // subscribers' snapshots are computed afresh, and a broadcast goes out again at the next flush.
    if (!to) markTopicLocked(topic);
    return;
  }
  failed_.erase(keyLocked(topic));
  if (!view.hold_over && showsMoreLocked(topic, view.lacking)) {
    // Computed without a kind that what the topic holds shows (stored since the check): it keeps
    // that, with the reason, and the session that asked gets it.
    if (to) joinStoredLocked(to, topic);
    return;
  }
  if (to) {
    // A snapshot goes to its session alone, unless a broadcast sent it the topic meanwhile; the
    // broadcasts' hash is left alone.
    auto info = to->topics.find(topic);
    if (to->dead || info == to->topics.end() || !info->second.whole) return;
    info->second.snapshot = wire;
    info->second.snapshot_bytes = bytes;
    // What the topic holds was read before this snapshot (also when it was stored after the ticket
    // was taken): the snapshot stands for it, and it never follows.
    const auto held = blobs_.find(topic);
    const bool supersedes = held != blobs_.end() && held->second.env && held->second.read <= ticket.read;
    info->second.snapshot_generation = supersedes ? held->second.generation : ticket.generation;
    info->second.read = ticket.read;
    info->second.waiting = false;
    // Why the snapshot may lack objects follows it; a stale pending error goes.
    info->second.error = error_wire;
    info->second.error_text = error;
    readyLocked(*to, topic);
    if (blobState& b = blobs_[topic]; !b.env) {
      // Nothing broadcast yet: the topic holds this from now on, for the sessions that join while
      // it cannot be computed (a cluster that has not listed what it reads). The session holds it
      // already. The broadcasts' hash is left alone: the first broadcast goes out whatever it holds.
      b.generation = ++generation_;
      b.env = wire;
      b.bytes = bytes;
      b.read = ticket.read;
      b.error = error;
      b.lacking = view.lacking;
      info->second.snapshot_generation = b.generation;
      for (const SessionPtr& s : sub->second) {
        auto other = s->topics.find(topic);
        if (s != to && other != s->topics.end() && other->second.whole && !other->second.waiting) readyLocked(*s, topic);
      }
    }
    return;
  }
  blobState& b = blobs_[topic];
  // A broadcast never stores what was read before the content that stands, nor before a snapshot
  // that a subscriber holds or is to get: its content would go back. The next flush reads again.
  const bool older = (b.env && ticket.read < b.read) ||
                     std::any_of(sub->second.begin(), sub->second.end(), [&](const SessionPtr& s) {
                       auto info = s->topics.find(topic);
                       return info != s->topics.end() && info->second.read > ticket.read;
                     });
  if (older) {
    markTopicLocked(topic);
    return;
  }
  if (!b.env || !hash || !b.hash || *b.hash != *hash) {
    b.generation = ++generation_;
    b.hash = hash;
    b.env = wire;
    b.bytes = bytes;
  }
  b.read = ticket.read;
  b.error = error;
  b.lacking = std::move(view.lacking);
  if (error.empty()) clearErrorsLocked(topic);
  for (const SessionPtr& s : sub->second) {
    auto info = s->topics.find(topic);
    if (info == s->topics.end()) continue;
    session::topicInfo& held = info->second;
    held.waiting = false;  // the topic's content is fresh
    // A reason it has yet to pull that is no longer the topic's gives way to the one that is.
    if (error_wire && held.error && held.error_text != error) {
      held.error = error_wire;
      held.error_text = error;
    }
    if (held.whole || held.version != b.generation) {
      readyLocked(*s, topic);  // the standing error follows the content it pulls
    } else if (error_wire && !held.error && held.shown_error != error) {
      held.error = error_wire;  // it holds the content: only the reason is new to it
      held.error_text = error;
      readyLocked(*s, topic);
    }
  }
}

// ---- sending

Hub::WirePtr Hub::wireOf(EnvelopePtr env) { return std::make_shared<const connect::SharedMessage>(std::move(env)); }

Hub::WirePtr Hub::errorWire(const std::string& topic, const std::string& text) {
  auto env = NewEnvelope(topic);
  env->set_error(text);
  return wireOf(std::move(env));
}

Hub::WirePtr Hub::emptyBatch(const std::string& topic) {
  auto env = NewEnvelope(topic);
  env->mutable_timeline()->set_snapshot(false);
  return wireOf(std::move(env));
}

void Hub::clearErrorsLocked(const std::string& topic) {
  auto sub = subs_.find(topic);
  if (sub == subs_.end()) return;
  for (const SessionPtr& s : sub->second) {
    auto info = s->topics.find(topic);
    if (s->dead || info == s->topics.end()) continue;
    info->second.error = nullptr;
    info->second.error_text.clear();
    if (!info->second.shown_error.empty()) {
      info->second.supersede = true;
      readyLocked(*s, topic);
    }
  }
}

std::string Hub::keyLocked(const std::string& topic) const {
  auto it = subscribed_.find(topic);
  return it == subscribed_.end() ? topic : it->second.key;
}

void Hub::sendErr(const std::string& topic, const std::string& text, const SessionPtr& to, bool record) {
  // An error carries no content: a session's next envelope of the topic still builds on what it
  // holds, and the topic is tried again for everyone retry_after later (by what it names, so that a
  // spelling that takes a list over still has it tried).
  const WirePtr wire = errorWire(topic, text);
  const Kind kind = kindOf(parseTopic(topic));
  std::lock_guard lock(mu_);
  if (record) failed_[keyLocked(topic)] = clock_.SteadyNow();
  if (!to && subs_.contains(topic)) {
    // The topic's content (if any) stays, and why goes with it from now on.
    if (kind == Kind::kBlob) blobs_[topic].error = text;
    if (auto j = journals_.find(topic); kind == Kind::kJournal && j != journals_.end()) j->second.error = text;
  }
  auto mark = [&](session& s) {
    auto info = s.topics.find(topic);
    if (s.dead || info == s.topics.end()) return;
    info->second.error = wire;
    info->second.error_text = text;
    // A list's snapshot waits for the forms its snapshot worker makes; but a failure of the session's
    // own snapshot (`to`) ends that wait: its next envelope is the list whole, once there is one.
    if (to || kind != Kind::kList) info->second.waiting = false;
    readyLocked(s, topic);
  };
  if (to) {
    mark(*to);
  } else if (auto it = subs_.find(topic); it != subs_.end()) {
    for (const SessionPtr& s : it->second) mark(*s);
  }
}

}  // namespace torvane::rpc
