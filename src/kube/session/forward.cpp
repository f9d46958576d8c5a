// Port-forwards: the table, one tunnel at a time per forward, and its supervisor.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/base/threads.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/session/session.h"

namespace torvane::session {

struct ForwardManager::forwardEntry {
  ForwardInfo info;  // guarded by the manager's mu_
  // The idle clock, guarded by the manager's mu_: the current tunnel's forwarder, how many local
  // connections it had accepted when last looked at, and when a connection was last seen.
  std::shared_ptr<k8s::PortForwarder> fwd;
  std::uint64_t seenAccepted = 0;
  base::SysTime lastUsed{};
  std::shared_ptr<base::StopSignal> userStop = base::StopSignal::New();
  std::mutex connMu;  // guards connStop and the closing of done
  std::shared_ptr<base::StopSignal> connStop;
  std::shared_ptr<base::StopSignal> done = base::StopSignal::New();

  void closeDone() {
    std::lock_guard lock(connMu);
    done->Close();
  }
  // Closes the forward's stop, then its tunnel's: a supervisor that sees the tunnel end also sees
  // the stop and does not reconnect.
  void stop() {
    userStop->Close();
    // connMu pairs this with the swap in supervise: either the new tunnel's stop is already stored
    // and gets closed here, or the supervisor takes the lock later and finds userStop closed.
    std::lock_guard lock(connMu);
    if (connStop) connStop->Close();
  }
};

namespace {

// Waits until one of the signals closes or `d` passes (a negative `d` waits for ever); the index of
// a closed signal, or -1 after `d`.
int waitAny(const std::vector<std::shared_ptr<base::StopSignal>>& signals, std::chrono::nanoseconds d) {
  // The lowest index wins when several signals are closed, so callers put the one that should win
  // first. connectOnce passes ready before done, and a tunnel that became ready and ended at once
  // is reported as ready.
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (signals[i]->Closed()) return static_cast<int>(i);
  }
  // Shared with the callbacks, so one that still runs while this function returns has a live
  // signal to close.
  auto woken = base::StopSignal::New();
  std::vector<base::StopSignal::CallbackId> ids;
  for (const auto& s : signals) ids.push_back(s->OnClose([woken] { woken->Close(); }));
  if (d.count() < 0) {
    woken->Wait();
  } else {
    woken->WaitFor(d);
  }
  // Signals such as userStop outlive many waits; without the removal each reconnect would leave
  // another callback on them.
  for (std::size_t i = 0; i < signals.size(); ++i) signals[i]->RemoveCallback(ids[i]);
  // Looks at the signals themselves, not at how the wait ended, so one that closed right at the
  // timeout is still reported.
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (signals[i]->Closed()) return static_cast<int>(i);
  }
  return -1;
}

void sortForwards(std::vector<ForwardInfo>& list) {
  std::sort(list.begin(), list.end(), [](const ForwardInfo& a, const ForwardInfo& b) {
    return std::tie(a.Namespace, a.Name, a.LocalPort, a.ID) < std::tie(b.Namespace, b.Name, b.LocalPort, b.ID);
  });
}

// Ready means phase Running and a Ready condition whose status is the text "True". A pod without
// that condition counts as not ready.
bool podReady(const k8s::Pod& p) {
  if (p.Status()[k8s::keys::phase].String() != "Running") return false;
  for (k8s::Value c : p.Status()[k8s::keys::conditions].Items()) {
    if (c[k8s::keys::type].String() == "Ready") return c[k8s::keys::status].String() == "True";
  }
  return false;
}

}  // namespace

boost::json::object ToJSON(const ForwardInfo& f) {
  boost::json::object o;
  o["id"] = f.ID;
  o["context"] = f.Context;
  o["namespace"] = f.Namespace;
  o["kind"] = f.Kind;
  o["name"] = f.Name;
  o["pod"] = f.Pod;
  o["podPort"] = f.PodPort;
  o["localPort"] = f.LocalPort;
  o["status"] = f.Status;
  o["startedAt"] = f.StartedAt;
  // error and idleSince are left out when empty, so their presence alone tells a client that there
  // is something to show.
  if (!f.Error.empty()) o["error"] = f.Error;
  if (!f.IdleSince.empty()) o["idleSince"] = f.IdleSince;
  return o;
}

std::shared_ptr<ForwardManager> NewForwardManager(ForwardManagerOptions opts) {
  return std::shared_ptr<ForwardManager>(new ForwardManager(std::move(opts)));
}

ForwardManager::ForwardManager(ForwardManagerOptions opts) : opts_(std::move(opts)) {}

// Nothing is stopped here. Each supervisor holds a shared pointer to the manager, so this cannot
// run while one is alive; forwards have to be ended through Stop, StopCluster or StopAll.
ForwardManager::~ForwardManager() = default;

bool ForwardManager::sleepFor(std::chrono::nanoseconds d, const std::shared_ptr<base::StopSignal>& stop) const {
  if (opts_.sleep) return opts_.sleep(d, stop);
  return !stop->WaitFor(d);
}

base::SysTime ForwardManager::now() const { return (opts_.clock ? *opts_.clock : base::SystemClock()).Now(); }

std::vector<ForwardInfo> ForwardManager::List() const {
  // The forwarders are asked outside the lock, then the idle clocks are moved under it.
  std::vector<std::pair<std::shared_ptr<forwardEntry>, std::shared_ptr<k8s::PortForwarder>>> entries;
  {
    std::lock_guard lock(mu_);
    // Copying the forwarder pointer keeps it alive for the calls below, even if a reconnect
    // replaces it in the entry.
    for (const auto& [id, e] : active_) entries.emplace_back(e, e->fwd);
  }
  std::vector<k8s::ForwardConnections> conns;
  for (const auto& [e, fwd] : entries) conns.push_back(fwd ? fwd->Connections() : k8s::ForwardConnections{});
  const base::SysTime t = now();
  std::vector<ForwardInfo> out;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      forwardEntry& e = *entries[i].first;
      // The forward may have been stopped while the lock was free; it is then left out.
      if (!active_.contains(e.info.ID)) continue;
      // The counts are used only if the entry still has the forwarder they came from, because a
      // reconnect starts counting from zero. With seenAccepted 3 and 5 accepted now, two
      // connections came and went since the last look, which is use even if none is open.
      if (e.fwd == entries[i].second && (conns[i].open > 0 || conns[i].accepted != e.seenAccepted)) {
        e.seenAccepted = conns[i].accepted;
        // Use is noticed only when List runs, so this is the time of the look and not of the
        // connection.
        e.lastUsed = t;
      }
      ForwardInfo info = e.info;
      if (t - e.lastUsed > opts_.idle_after) info.IdleSince = base::FormatRFC3339(e.lastUsed);
      out.push_back(std::move(info));
    }
  }
  sortForwards(out);
  return out;
}

// A pod is used under its own name. For a workload the first ready pod is taken, or the first one
// when none is ready. supervise calls this again for each attempt, so a workload whose pod was
// replaced moves to another pod, while a single pod must come back under its name.
base::Result<std::string> ForwardManager::resolveForwardPod(const Target& target, const std::string& kind,
                                                            const std::string& ns, const std::string& name) const {
  if (kind.empty() || kind == "pods" || kind == "Pod") {
    if (target.PodByName(ns, name)) return name;
    return base::Fail(apierr::New(404, fmt::format("pod {}/{} not found", ns, name)));
  }
  std::vector<k8s::Pod> pods = target.WorkloadPods(kind, ns, name);
  if (pods.empty()) return base::Fail(apierr::New(404, fmt::format("no pods behind {} {}/{}", kind, ns, name)));
  for (const k8s::Pod& p : pods) {
    if (podReady(p)) return std::string(p.Name());
  }
  return std::string(pods.front().Name());
}

// A local port of 0 means the number is not known: the caller let the system choose and no bound
// port was read back.
std::string ForwardManager::stillBound(std::int64_t local_port) const {
  const std::string wait = base::FormatDuration(opts_.exit_wait);
  if (local_port != 0) {
    return fmt::format("127.0.0.1:{} may still be bound (the tunnel did not finish within {})", local_port, wait);
  }
  return fmt::format("its local port may still be bound (it did not finish within {})", wait);
}

bool ForwardManager::awaitTunnelExit(const std::shared_ptr<exitSlot>& exit) const {
  // A tunnel without an exit slot has nothing to wait for and counts as ended. False means
  // exit_wait ran out.
  return !exit || exit->done->WaitFor(opts_.exit_wait);
}

std::string ForwardManager::abandonTunnel(const tunnel& t, std::int64_t local_port) const {
  t.stop->Close();
  if (awaitTunnelExit(t.exit)) return "";
  return ", and " + stillBound(local_port);
}

base::Result<ForwardManager::tunnel> ForwardManager::connectOnce(const Target& target, const std::string& ns,
                                                                 const std::string& pod, std::int64_t pod_port,
                                                                 std::int64_t local_port) const {
  // The client is needed only by the built-in forwarder; one supplied through the options can do
  // without.
  if (!opts_.forwarder && !target.Clientset()) {
    return base::Fail(apierr::New(500, "port-forward transport: this cluster has no API client"));
  }
  tunnel t;
  t.stop = base::StopSignal::New();
  auto ready = base::StopSignal::New();
  std::vector<std::string> addresses = {"127.0.0.1"};
  // Local port first: 8080 to pod port 80 gives "8080:80". With 0 as the local port the system
  // picks one, which is why the bound port is read back below.
  std::vector<std::string> ports = {fmt::format("{}:{}", local_port, pod_port)};
  base::Result<std::unique_ptr<k8s::PortForwarder>> made =
      opts_.forwarder ? opts_.forwarder(target, ns, pod, addresses, ports, t.stop, ready)
                      : k8s::NewPortForwarder(target.Clientset(), ns, pod, addresses, ports, t.stop, ready);
  if (!made) {  // a bad port, pod or namespace is the caller's mistake
    const int code = made.error().Is(k8s::kInvalidRequestTag) ? 400 : 500;
    return base::Fail(apierr::New(code, "port-forward: " + made.error().Message()));
  }
  std::shared_ptr<k8s::PortForwarder> fwd = std::move(*made);
  t.fwd = fwd;
  t.exit = std::make_shared<exitSlot>();
  // The pump holds the forwarder and the exit slot itself, so a tunnel given up after a timeout
  // can still wind down after this function has returned.
  auto pump = base::TrySpawnThread("port-forward pump", base::Context::Background(),
                                   [fwd, exit = t.exit](const std::shared_ptr<base::Context>&) {
                                     struct Close {
                                       exitSlot& e;
                                       // Closes done after result has been written, also when
                                       // ForwardPorts throws. Whoever sees done closed may
                                       // therefore read result without a lock.
                                       ~Close() { e.done->Close(); }
                                     } closer{*exit};
                                     // Stays as the result if ForwardPorts throws.
                                     exit->result = base::Fail("the port-forward pump failed");
                                     exit->result = fwd->ForwardPorts();
                                   });
  if (!pump) return base::Fail(apierr::New(pump.error().Code(), "port-forward: " + pump.error().Message()));
  switch (waitAny({ready, t.exit->done}, opts_.ready_wait)) {
    case 0: {
      auto bound = fwd->GetPorts();
      if (bound && !bound->empty()) {
        t.local_port = bound->front().local;
        return t;
      }
      return base::Fail(apierr::New(500, "port-forward: no bound port" + abandonTunnel(t, local_port)));
    }
    case 1: {
      // The tunnel has already ended, so there is nothing to abandon. Even a result without an
      // error is a failure here, because the tunnel never became ready.
      const base::Status& r = t.exit->result;
      return base::Fail(apierr::New(
          502, "port-forward failed: " +
                   (r ? std::string("the tunnel ended before it was ready") : apierr::FromK8s(r.error()).Message())));
    }
    default:
      return base::Fail(apierr::New(504, "port-forward timed out" + abandonTunnel(t, local_port)));
  }
}

base::Result<ForwardInfo> ForwardManager::Start(std::shared_ptr<Target> target, std::string_view kind_in,
                                                std::string_view ns_in, std::string_view name_in,
                                                std::int64_t pod_port, std::int64_t local_port) {
  const std::string kind = kind_in.empty() ? std::string("pods") : std::string(kind_in);
  const std::string ns(ns_in), name(name_in);
  {
    std::lock_guard lock(mu_);
    // Starts in progress count too, because connecting happens outside the lock. With a limit of
    // 10, 8 open forwards and 2 being opened, the next call is refused.
    if (active_.size() + starting_ >= opts_.max_forwards) {
      return base::Fail(apierr::New(
          429, fmt::format("too many port-forwards: {} are open, the most this daemon keeps at once — stop one and "
                           "try again",
                           opts_.max_forwards)));
    }
    ++starting_;
  }
  // The place taken above is given back on every way out, or turns into the entry.
  struct Starting {
    ForwardManager& m;
    bool entered = false;  // set under mu_ when the entry took the place
    ~Starting() {
      if (entered) return;
      std::lock_guard lock(m.mu_);
      --m.starting_;
    }
  } starting{*this};
  auto pod = resolveForwardPod(*target, kind, ns, name);
  if (!pod) return base::Fail(pod.error());
  auto t = connectOnce(*target, ns, *pod, pod_port, local_port);
  if (!t) return base::Fail(t.error());
  auto e = std::make_shared<forwardEntry>();
  // Set before the entry is in the table, so a Stop that finds the entry also finds a tunnel to
  // close.
  e->connStop = t->stop;
  ForwardInfo copy;
  {
    std::lock_guard lock(mu_);
    // The reservation turns into the entry under one lock, so another Start cannot see the place
    // as free in between. Setting entered keeps the destructor from giving it back a second time.
    --starting_;
    starting.entered = true;
    e->fwd = t->fwd;
    e->lastUsed = now();
    e->info = ForwardInfo{std::to_string(++seq_),
                          target->ClusterName(),
                          ns,
                          kind,
                          name,
                          *pod,
                          pod_port,
                          t->local_port,
                          "active",
                          base::FormatRFC3339(e->lastUsed),
                          "",
                          ""};
    active_.emplace(e->info.ID, e);
    // Copied under the lock, because the supervisor may change the entry's status before this
    // function returns.
    copy = e->info;
  }
  auto supervisor = base::TrySpawnThread("port-forward supervisor", base::Context::Background(),
                                         [self = shared_from_this(), target, e, t = *t](
                                             const std::shared_ptr<base::Context>&) { self->supervise(target, e, t); });
  if (!supervisor) {
    // No thread to keep it (a pids limit): the forward ends as Stop would end it, and the caller
    // learns why.
    {
      std::lock_guard lock(mu_);
      // A concurrent Stop may already have removed the entry.
      if (auto it = active_.find(copy.ID); it != active_.end() && it->second == e) active_.erase(it);
    }
    e->stop();
    const std::string bound = abandonTunnel(*t, t->local_port);
    // No supervisor will close done, so it is closed here for a Stop that may be waiting on it.
    e->closeDone();
    return base::Fail(apierr::New(supervisor.error().Code(), "port-forward: " + supervisor.error().Message() + bound));
  }
  return copy;
}

void ForwardManager::supervise(std::shared_ptr<Target> target, std::shared_ptr<forwardEntry> e, tunnel cur) {
  // Closes done on each way out, also by an exception; the three stop methods wait for it.
  struct Done {
    forwardEntry& e;
    ~Done() { e.closeDone(); }
  } closer{*e};
  std::string id, kind, ns, name;
  std::int64_t pod_port = 0, local_port = 0;
  {
    std::lock_guard lock(mu_);
    id = e->info.ID;
    kind = e->info.Kind;
    ns = e->info.Namespace;
    name = e->info.Name;
    pod_port = e->info.PodPort;
    // This is the port that was really bound, so a forward started with local port 0 keeps its
    // number across reconnects.
    local_port = e->info.LocalPort;
  }
  while (true) {
    waitAny({cur.exit->done, e->userStop}, std::chrono::nanoseconds(-1));
    // Asked directly instead of through waitAny's index: a stopped forward usually has both
    // signals closed, and the tunnel's has the lower index.
    if (e->userStop->Closed()) {
      awaitTunnelExit(cur.exit);
      return;
    }
    setStatus(id, "reconnecting", "");
    // Must follow setStatus, which clears the error text. A tunnel that ended without an error
    // leaves no reason.
    if (const base::Status& r = cur.exit->result; !r) noteReason(id, apierr::FromK8s(r.error()), "tunnel dropped");

    // Starts afresh after each dropped tunnel, so a forward that reconnected well does not inherit
    // a long pause.
    std::chrono::nanoseconds pause = opts_.pause_first;
    tunnel next;
    std::string pod;
    while (true) {
      // Pauses before the first try as well. On a stop it can return at once, since the old tunnel
      // has already ended and no new one exists.
      if (!sleepFor(pause, e->userStop)) return;
      auto found = resolveForwardPod(*target, kind, ns, name);
      if (!found) {
        noteReason(id, found.error(), "cannot reconnect");
      } else {
        auto t = connectOnce(*target, ns, *found, pod_port, local_port);
        if (t) {
          next = *t;
          pod = *found;
          break;
        }
        noteReason(id, t.error(), "cannot reconnect");
      }
      // With a first pause of 1s and doubling below 30s, the pauses run 1, 2, 4, 8, 16 and 32
      // seconds and then stay at 32.
      if (pause < opts_.pause_doubling_below) pause *= 2;
    }
    {
      std::unique_lock lock(e->connMu);
      // A stop that came while connecting closed only the old tunnel's signal, so the new tunnel
      // has to be closed here.
      if (e->userStop->Closed()) {
        // Released before the wait, so that stop() is not held up on connMu for as long as the
        // tunnel takes to end.
        lock.unlock();
        next.stop->Close();
        awaitTunnelExit(next.exit);
        return;
      }
      e->connStop = next.stop;
    }
    setStatus(id, "active", pod, next.fwd);
    cur = next;
  }
}

void ForwardManager::setStatus(const std::string& id, const std::string& status, const std::string& pod,
                               std::shared_ptr<k8s::PortForwarder> fwd) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  // The forward was stopped meanwhile; a late update from its supervisor is dropped.
  if (it == active_.end()) return;
  it->second->info.Status = status;
  it->second->info.Error.clear();
  // An empty pod keeps the last known name, which is what a reconnecting forward shows.
  if (!pod.empty()) it->second->info.Pod = pod;
  if (fwd) {
    // A new tunnel counts its connections from zero; the idle clock goes on.
    it->second->fwd = std::move(fwd);
    it->second->seenAccepted = 0;
  }
}

void ForwardManager::noteReason(const std::string& id, const base::Error& err, const std::string& what) {
  const std::string text = err.Message();
  bool changed = false;
  ForwardInfo f;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    // Only a changed text is logged, so retries that keep failing in the same way give one line
    // instead of one per attempt.
    changed = it->second->info.Error != text;
    it->second->info.Error = text;
    f = it->second->info;
  }
  if (changed) {
    base::Logf("port-forward {}: {} {}/{} → 127.0.0.1:{} {}: {}", id, f.Kind, f.Namespace, f.Name, f.LocalPort, what,
               text);
  }
}

bool ForwardManager::Stop(std::string_view id) {
  std::shared_ptr<forwardEntry> e;
  std::int64_t local_port = 0;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return false;
    e = it->second;
    local_port = e->info.LocalPort;
    // Removed before the tunnel has ended, so the forward leaves the list and frees its place at
    // once, and a second Stop gets false.
    active_.erase(it);
  }
  e->stop();
  // A late tunnel is only logged; the result is still true because the forward was found and told
  // to stop.
  if (!e->done->WaitFor(opts_.exit_wait)) {
    base::Logf("port-forward {}: stopped, but {}", id, stillBound(local_port));
  }
  return true;
}

std::vector<ForwardInfo> ForwardManager::StopCluster(std::string_view context) {
  std::vector<std::pair<std::shared_ptr<forwardEntry>, ForwardInfo>> hit;
  {
    std::lock_guard lock(mu_);
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->second->info.Context == context) {
        hit.emplace_back(it->second, it->second->info);
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Signals the whole list before the first wait, so the tunnels close side by side.
  for (auto& [e, info] : hit) e->stop();
  std::vector<ForwardInfo> out;
  for (auto& [e, info] : hit) {
    if (!e->done->WaitFor(opts_.exit_wait)) {
      // Tells the caller, in the returned copy, which local port may still be in use.
      info.Error = stillBound(info.LocalPort);
      base::Logf("port-forward {}: revoked, but {}", info.ID, info.Error);
    }
    out.push_back(std::move(info));
  }
  sortForwards(out);
  return out;
}

void ForwardManager::StopAll() {
  std::map<std::string, std::shared_ptr<forwardEntry>, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    // Empties the table in one step, so supervisors that are still running no longer find their
    // entries to update.
    all.swap(active_);
  }
  for (auto& [id, e] : all) e->stop();
  // One wait for them all: forwards that do not end must not add up to the end of the process.
  const auto deadline = std::chrono::steady_clock::now() + opts_.exit_wait;
  for (auto& [id, e] : all) {
    // Once the shared deadline has passed, the remaining forwards are only checked, not waited
    // for.
    if (!e->done->WaitUntil(deadline)) {
      std::int64_t port = 0;
      {
        std::lock_guard lock(mu_);
        port = e->info.LocalPort;
      }
      base::Logf("port-forward {}: shutting down, but {}", id, stillBound(port));
    }
  }
}

}  // namespace torvane::session
