// The protocol side of the fake API server: turns one parsed HTTP request into an answer, owning the
// object store, watch history, logs, proxies and faults. No transport here; server.cpp feeds it.
// Thread-safe: one mutex (mu_) guards all state; streams wait on their own condition variables.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/fakeapi/fake_api.h"
#include "tests/support/fakeapi/kubelet.h"

namespace torvane::fakeapi {

class WsConn;

struct HttpRequest {
  std::string method;
  std::string path;  // decoded path, no query
  std::string raw_query;
  std::map<std::string, std::string> query;  // decoded; the last value of a repeated key wins
  std::string accept;
  std::string content_type;
  std::string user_agent;
  std::string authorization;
  std::string client_cn;  // CN of a verified client certificate, empty when none
  std::string body;
  // A WebSocket upgrade: its Sec-WebSocket-Key ("" for other requests) and offered subprotocols.
  std::string ws_key;
  std::vector<std::string> ws_protocols;
};

// A body delivered chunk by chunk (watch events, followed logs).
class StreamSource {
 public:
  enum class Step { kData, kEnd, kDrop };
  virtual ~StreamSource() = default;
  // Blocks until the next chunk (kData, in `out`), the graceful end or an abrupt drop. `alive` is
  // asked now and then whether the client is still connected; when it is not, the answer is kDrop.
  virtual Step Next(std::string& out, const std::function<bool()>& alive) = 0;
  // Wakes Next for good with kDrop.
  virtual void Abort() = 0;
};

struct HttpReply {
  int code = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<StreamSource> stream;  // when set, the body is chunked and comes from it
  std::function<std::string()> body_fn;  // when set, makes the body outside the API's lock
  std::optional<FaultAction> fault;      // kHang, kGarbage or kCloseMidBody: the transport acts
  // When set, the request is accepted as a WebSocket with this subprotocol: the transport answers
  // "101 Switching Protocols" and runs `websocket` beside the connection's I/O loop.
  std::function<void(std::shared_ptr<WsConn>)> websocket;
  std::string ws_protocol;
};

struct ResourceType {
  std::string group, version, resource, kind;
  bool namespaced = true;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> subresources;
  // False for a version that a custom resource definition no longer serves (or that went with its
  // definition): discovery leaves it out and requests find no type. (Types are never erased:
  // requests under way hold references.)
  bool served = true;
  // Added by a custom resource definition: its lists' items carry kind and apiVersion, and its
  // group's versions are ordered by Kubernetes' version priority.
  bool custom = false;
  // Its definition is being deleted: no object of it can be created, and discovery offers only
  // the verbs that read and delete.
  bool terminating = false;
  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  // The key of the resource's object store, its watch history and its list snapshots: one for all
  // of its versions, as the API server keeps one copy of an object in etcd whatever version it was
  // written at, and serves it at each version it is asked for.
  std::string Key() const { return group + "/" + resource; }
};

// A Status answer ("kind": "Status") with the code, reason and message.
HttpReply StatusReply(int code, const std::string& reason, const std::string& message,
                      boost::json::object details = {});
// The Status of a missing object of the type.
HttpReply NotFound(const ResourceType& t, const std::string& name);
// The container a log or exec request of the pod (its object) names, or its only container when
// `container` is empty (then set to it); the API server's refusal when neither holds.
std::optional<HttpReply> ChooseContainer(const boost::json::value& pod_object, const std::string& pod,
                                         std::string& container);

class Watcher;
class LogFollower;
class EchoServer;

class Api {
 public:
  explicit Api(Options opts);
  ~Api();

  void SetAddress(std::string host_port) { host_port_ = std::move(host_port); }
  HttpReply Handle(const HttpRequest& req);
  // Ends all streams (server stop).
  void Shutdown();

  base::Result<std::string> Put(const std::string& json);
  base::Status LoadYaml(const std::string& text);
  void GeneratePods(int pods, int nodes, int events = 0);
  void GenerateCustomResources(int types, int per_type);
  std::string Get(const std::string& resource, const std::string& ns, const std::string& name);
  bool Remove(const std::string& resource, const std::string& ns, const std::string& name);
  void SetCrdCleanupPace(std::chrono::milliseconds pace);
  long long ResourceVersion() const;
  void SetPodLog(const std::string& ns, const std::string& pod, const std::string& container,
                 const std::string& text, bool previous);
  void AppendPodLog(const std::string& ns, const std::string& pod, const std::string& container,
                    const std::string& text);
  void GenerateFollowedLogs(long lines, int bytes);
  void SetProxyAnswer(const std::string& kind, const std::string& name, const std::string& path,
                      int code, const std::string& content_type, const std::string& body);
  std::vector<ProxyRequest> ProxyRequests() const;
  void AddFault(Fault f);
  void ClearFaults();
  void AddDelay(Delay d);
  void ClearDelays();
  // The milliseconds a request waits before it is handled (0 for none); counts the delay's use.
  long long DelayFor(const HttpRequest& req);
  void DropWatches();
  void SetWatchLifetime(std::chrono::milliseconds lifetime, bool clean);
  void ExpireResourceVersions();
  void SendBookmarks();
  void ServeTypes(const std::vector<APIType>& types);
  void FailGroupVersion(const std::string& gv);
  void RestoreGroupVersion(const std::string& gv);
  int RequestCount(const std::string& key) const;
  std::map<std::string, int> RequestCounts() const;
  std::string LastDeleteOptions() const;
  std::string LastUserAgent() const;
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  int OpenWatches() const;
  std::string LastQuery(const std::string& key) const;
  int OpenLogFollowers() const;
  // Exec and port-forward (streaming.cpp).
  void SetExecProtocols(std::vector<std::string> protocols);
  std::vector<std::pair<int, int>> ExecResizes(const std::string& ns, const std::string& pod) const;
  int OpenExecs() const;
  int OpenTunnels() const;
  void DropTunnels();
  void SetForwardTarget(const std::string& ns, const std::string& pod, int port, const std::string& host_port);

 private:
  struct Stored {
    // Compact JSON as served at the version it was written at, beginning with "kind" and
    // "apiVersion" (AtVersion serves it at another).
    std::string text;
    std::map<std::string, std::string> labels;
    std::vector<std::string> owners;  // uids of its ownerReferences
    long long rv = 0;
    size_t type_meta = 0;  // bytes of text up to and including the "," after kind and apiVersion
  };
  // The state of one type at a list's resource version, kept while its pages are read so that
  // every page of a paged list comes from the same moment (as from etcd's snapshot). The objects are
  // copied only when the type changes while the snapshot is kept (Preserve); until then the pages
  // come from the store itself.
  struct Snapshot {
    long long rv;
    std::string type_key;
    std::optional<std::map<std::string, Stored>> items;
  };
  struct Event {
    long long rv;
    std::string type_key;
    std::string ns;
    std::string type;  // ADDED, MODIFIED, DELETED
    std::string text;
  };
  struct Proxy {
    int code;
    std::string content_type;
    std::string body;
  };
  struct LogKey {
    std::string ns, pod, container;
    bool previous;
    auto operator<=>(const LogKey&) const = default;
  };
  struct LogLine {
    std::string ts;
    std::string text;
  };

  // Whether a read asked for the metadata-only form `as` (and the server honours such requests).
  bool WantsMeta(const HttpRequest& req, const char* as) const;
  // All below: called with mu_ held.
  const ResourceType* FindType(const std::string& group, const std::string& version,
                               const std::string& resource) const;
  const ResourceType* TypeOfObject(const boost::json::object& obj) const;
  // Handle's answer before a kTrickle fault slows its body down.
  HttpReply Answer(const HttpRequest& req);
  HttpReply Discovery(const HttpRequest& req, bool* handled);
  HttpReply Resource(const HttpRequest& req, const ResourceType& type, const std::string& ns,
                     const std::string& name, const std::string& sub, const std::string& tail);
  HttpReply List(const HttpRequest& req, const ResourceType& type, const std::string& ns);
  HttpReply StartWatch(const HttpRequest& req, const ResourceType& type, const std::string& ns);
  HttpReply Create(const HttpRequest& req, const ResourceType& type, const std::string& ns);
  HttpReply Update(const HttpRequest& req, const ResourceType& type, const std::string& ns,
                   const std::string& name);
  HttpReply PatchObject(const HttpRequest& req, const ResourceType& type, const std::string& ns,
                        const std::string& name);
  HttpReply DeleteObject(const HttpRequest& req, const ResourceType& type, const std::string& ns,
                         const std::string& name);
  HttpReply Logs(const HttpRequest& req, const std::string& ns, const std::string& pod);
  // exec and portforward of a pod (streaming.cpp); the runners run outside mu_.
  HttpReply PodStream(const HttpRequest& req, const std::string& ns, const std::string& pod, const std::string& sub);
  void RunExec(WsConn& ws, const std::vector<std::string>& command, bool v5, const std::string& key);
  void RunForward(const std::shared_ptr<WsConn>& ws, const std::vector<int>& ports,
                  const std::vector<std::string>& targets, const std::string& pod);
  void StopStreams();
  HttpReply ProxyGet(const HttpRequest& req, const std::string& kind, const std::string& ns,
                     const std::string& name, const std::string& tail);
  // The kubelet's view of the pods scheduled on a node, rebuilt when the store has changed.
  std::vector<KubeletPod> NodePodsLocked(const std::string& node);
  // Stores `obj` (a complete object) with a new resource version and records the event.
  std::string Commit(const ResourceType& type, boost::json::object obj, const std::string& event);
  // Deletes an object (a custom resource definition: begins its termination instead).
  void Erase(const ResourceType& type, const std::string& key, const std::string& propagation);
  // Deletes an object now: DELETED to its watchers, then what the garbage collector and the
  // namespace controller would delete with it.
  void EraseNow(const ResourceType& type, const std::string& key, const std::string& propagation);
  // Takes the object's owners out of owned_by_ (before it is replaced or erased).
  void ForgetOwners(const Stored& s);
  void Record(const ResourceType& type, const std::string& ns, const std::string& event_type,
              const std::string& text, long long rv);
  std::string PutLocked(boost::json::object obj, const std::string& manager);
  // Copies the objects of a type into the snapshots that still read them from the store (call before
  // the type changes).
  void Preserve(const std::string& type_key);
  // Serves the versions a definition serves now (new ones appear, those it stops serving go); a
  // definition whose spec changed (`spec_changed`) has its resource's storage torn down, which ends
  // every watch of the resource. RemoveCrdTypes, when the definition goes, takes its types, any
  // object left and their watches away.
  void AddCrdTypes(const boost::json::object& crd, bool spec_changed);
  void RemoveCrdTypes(const boost::json::object& crd);
  // The DELETE of a definition (store key `key`): marks it Terminating (once) and queues its cleanup;
  // returns the definition as stored then.
  std::string BeginCrdTermination(const std::string& key);
  // The cleanup of deleted definitions (the finalizer's work), on cleaner_: one object at a time,
  // crd_cleanup_pace_ apart, then the definition.
  void RunCrdCleanup();
  // One step of the cleanup of the definition `name`, with mu_ held through `lock`: false once the
  // definition is gone.
  bool CrdCleanupStep(std::unique_lock<std::mutex>& lock, const std::string& name);
  // Ends the watches of a store at `api_version` (all of them when empty) gracefully, as the API
  // server ends those of a resource it stops serving.
  void EndWatches(const std::string& type_key, const std::string& api_version);
  bool Authorized(const HttpRequest& req) const;

  Options opts_;
  std::string host_port_;
  mutable std::mutex mu_;
  std::deque<ResourceType> types_;  // a deque: references stay valid as CRDs add types
  // type key (ResourceType::Key) -> "ns/name" -> object, stored at the version it was last written at
  std::map<std::string, std::map<std::string, Stored>> objects_;
  // uid -> how many stored objects name it in their ownerReferences: a delete of an object no one
  // owns skips the garbage collector's scan of every object.
  std::map<std::string, int> owned_by_;
  long long rv_ = 1;
  long long compacted_ = 0;  // watches from versions below this get 410
  std::deque<Event> history_;
  std::deque<std::shared_ptr<Snapshot>> snapshots_;  // the newest few
  std::vector<std::weak_ptr<Watcher>> watchers_;
  std::map<LogKey, std::vector<LogLine>> logs_;
  std::vector<std::weak_ptr<LogFollower>> followers_;
  std::vector<std::string> followed_chunks_;  // the generated log every new follower gets before its end
  std::map<std::string, Proxy> proxy_answers_;  // "kind|name|path"
  std::vector<ProxyRequest> proxy_requests_;
  std::map<std::string, long long> proxy_ticks_;  // "kind|name|path" -> kubelet answers given
  // The kubelet's view of each pod ("ns/name"), parsed again only when the pod's resource version
  // changed: the store changes many times between two scrapes of a node, and parsing every pod of
  // the store under mu_ for each scrape held every other request back for seconds under churn.
  struct NodePod {
    long long rv = 0;
    std::string node;  // spec.nodeName; empty for a pod that is not scheduled
    KubeletPod pod;    // index unset
  };
  std::map<std::string, NodePod> node_pod_cache_;
  std::map<std::string, std::set<std::string>> node_members_;  // node -> the keys of its pods
  // node -> its pods, built again when the node is scraped after its pods changed (stale_nodes_):
  // copying every pod of a large store for each scrape held the other requests back as well.
  std::map<std::string, std::vector<KubeletPod>> node_pods_;
  std::set<std::string> stale_nodes_;
  long long node_pods_rv_ = -1;
  std::vector<Delay> delays_;
  std::vector<Fault> faults_;
  std::set<std::string> failed_gvs_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> last_queries_;  // "METHOD path" -> the raw query last seen
  std::vector<std::string> exec_protocols_ = {"v5.channel.k8s.io", "v4.channel.k8s.io"};
  std::map<std::string, std::vector<std::pair<int, int>>> exec_sizes_;  // "ns/pod" -> terminal sizes
  int open_execs_ = 0;
  std::vector<std::weak_ptr<WsConn>> tunnels_;
  std::map<std::string, std::string> forward_targets_;  // "ns/pod:port" -> "host:port"
  std::shared_ptr<EchoServer> echo_;
  std::string last_delete_;
  std::string last_user_agent_;
  std::deque<RecordedRequest> requests_;  // the newest 2000 (see Handle)
  bool shut_ = false;
  long long uid_seq_ = 0;
  // Deleted definitions whose cleanup is under way or waiting, by name, in the order of their
  // deletion; cleaner_ works through them, started with the first.
  std::deque<std::string> terminating_;
  std::chrono::milliseconds crd_cleanup_pace_;
  std::uint64_t pace_changes_ = 0;  // a change ends the cleanup's pause under way
  std::condition_variable cleanup_cv_;  // with mu_: a definition to clean up, a new pace, shut_
  std::thread cleaner_;
};

}  // namespace torvane::fakeapi
