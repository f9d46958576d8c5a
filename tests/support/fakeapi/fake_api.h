// A fake Kubernetes API server for tests and benchmarks: a real HTTP/1.1 server on 127.0.0.1 (TLS with
// its own CA, or plain HTTP) that speaks the API server's wire protocol: discovery and /version, an
// object store with resource versions, list with limit/continue and label/field selectors, chunked
// watch streams with bookmarks, timeoutSeconds and "410" expiry, get/create/update/delete, merge, JSON,
// strategic-merge (approximated) and apply patches with field managers, metadata-only lists and
// watches, pod logs (tail, follow, previous, timestamps), node/pod/service proxy GETs with canned
// kubelet and Prometheus answers, and switches that inject faults.
//
// Over TLS a client may choose HTTP/2 instead (ALPN "h2"), as with the real server; see the HTTP/2
// switches below.
//
// As the real server does, items of lists of built-in types carry no kind or apiVersion (lists of
// custom resources and metadata-only lists do); single reads and watch events always carry them.
//
// Custom resource definitions are served as the API server serves them: each version the
// definition serves reads and writes the resource's one store, answering with the apiVersion the
// request named; discovery orders the group's versions by Kubernetes' version priority (the first
// is the preferred one). An update of the definition's spec changes the versions served and tears
// the resource's storage down: every watch of the resource, at any version, ends (lists and reads go
// on). A deletion goes as the API server's finalizer takes it: the DELETE answers the definition
// marked Terminating (metadata.deletionTimestamp, the cleanup finalizer, the status condition
// "Terminating"; watchers of definitions see it MODIFIED), objects of its type can no longer be
// created (405) and discovery offers only the verbs that read and delete them; then, after the
// answer, its objects are deleted one at a time (Options::crd_cleanup_pace apart; watchers see each
// DELETED), and only then does the definition go (DELETED) with its types, its group when it was the
// group's last definition, and the watches of its resource.
//
// Authentication: a request must carry one of the accepted bearer tokens or a client certificate
// signed by the server's CA (TLS only); /healthz, /livez and /readyz are open.
//
// Thread safety: every method may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace torvane::fakeapi {

class Api;  // the protocol side, independent of the transport

struct Options {
  bool tls = true;
  // 0 picks a free port.
  unsigned short port = 0;
  // Bearer tokens the server accepts.
  std::vector<std::string> tokens = {"fake-token"};
  // Watch events kept for resuming; older resource versions answer "410".
  size_t history = 10000;
  // How often watches that asked for bookmarks get one (as the API server sends them about once a
  // minute); zero sends them only on SendBookmarks.
  std::chrono::milliseconds bookmark_interval{60000};
  // The gitVersion of /version.
  std::string git_version = "v1.30.2";
  // The kubelets' counters stand still: every stats/summary and cAdvisor answer is a node's first,
  // so the usage a scrape reads is the same each time (benchmarks that change pods but not usage).
  bool steady_usage = false;
  // Over TLS, offer HTTP/2 (ALPN "h2") besides HTTP/1.1, as the API server does.
  bool http2 = true;
  // SETTINGS_MAX_CONCURRENT_STREAMS of HTTP/2 connections (the API server's default).
  uint32_t h2_max_concurrent_streams = 1000;
  // The resource version the store starts at. A server started again over a new store counts from
  // its own start, as an API server over a new etcd does: a watch from a version below this start
  // answers "410" (from before the server's history), one from a version above the current one an
  // ERROR event 504 "Too large resource version" with the cause "ResourceVersionTooLarge", and a
  // list asked for at such a version the same 504 (with Retry-After: 1).
  long long first_resource_version = 1;
  // The certificate authority to serve with (CaPem and CaKeyPem of an earlier server); empty makes
  // a new one. A server started again on its predecessor's port with its authority is reached
  // through the same kubeconfig, as an API server restarted on its host is.
  std::string ca_cert_pem;
  std::string ca_key_pem;
  // Objects (YAML or JSON documents, as LoadYaml takes them) in the store before the server takes
  // its first connection.
  std::string yaml;
  // Answer whole objects to metadata-only reads, as a server that ignores the PartialObjectMetadata
  // Accept header does (the header lets it fall back to plain JSON).
  bool ignore_metadata_only = false;
  // Ends every watch this long after it began (zero: only its timeoutSeconds ends it), as a proxy or
  // load balancer that bounds the life of a request does: abruptly, as a cut connection (HTTP/1.1
  // closes the connection before the chunked terminator, HTTP/2 resets the stream), or, with
  // `watch_lifetime_clean`, as the server's own time-out ends it (the terminator, END_STREAM).
  std::chrono::milliseconds watch_lifetime{0};
  bool watch_lifetime_clean = false;
  // The pause before each object the cleanup of a deleted custom resource definition deletes (see
  // above); a test holds a definition while it terminates with a long one (SetCrdCleanupPace).
  std::chrono::milliseconds crd_cleanup_pace{1};
};

// A resource type that an aggregated API server brings (Server::ServeTypes).
struct APIType {
  std::string group, version, resource, kind;
  bool namespaced = true;
  std::vector<std::string> verbs = {"get", "list"};
};

// What a fault does to matching requests.
enum class FaultAction {
  kStatus,        // answer a Status with `code` and `message`
  kHang,          // never answer (until the server stops)
  kGarbage,       // answer bytes that are not HTTP
  kCloseMidBody,  // announce a body and close the connection after a few bytes of it
  // answer 200 with the head of a stream and then nothing, neither data nor an end (until the client
  // leaves or the server stops), as a proxy that passes a watch's answer and then holds it
  kSilentStream,
  // answer as usual, but send the body in pieces of `trickle_bytes`, one every `trickle_every` (a
  // slow link): the answer's bytes keep arriving, however long it takes
  kTrickle,
};

struct Fault {
  Fault() = default;
  Fault(std::string path, std::string m, FaultAction a, int c, std::string msg, int n = -1, std::string query = "")
      : path_contains(std::move(path)), method(std::move(m)), action(a), code(c), message(std::move(msg)), times(n),
        query_contains(std::move(query)) {}

  std::string path_contains;  // matched against the request path (without query); empty matches all
  std::string method;         // "GET", ...; empty matches all
  FaultAction action = FaultAction::kStatus;
  int code = 500;
  std::string message = "injected fault";
  int times = -1;  // how many requests it hits; -1 for all
  std::string query_contains;  // matched against the raw query text; empty matches all
  // The Retry-After header of a kStatus answer ("" for none); unset: "1" on a 429, as API
  // priority and fairness sends, none otherwise.
  std::optional<std::string> retry_after;
  // kTrickle: the size of each piece of the body and the pause before each but the first.
  std::size_t trickle_bytes = 1024;
  std::chrono::milliseconds trickle_every{100};
};

// Requests whose path contains `path_contains` wait `delay` before they are handled (a slow
// kubelet behind the node proxy, for example); the wait ends early when the server stops.
struct Delay {
  Delay() = default;
  Delay(std::string path, std::chrono::milliseconds d, int n = -1, std::string query = "")
      : path_contains(std::move(path)), delay(d), times(n), query_contains(std::move(query)) {}

  std::string path_contains;
  std::chrono::milliseconds delay{0};
  int times = -1;  // how many requests it holds up; -1 for all
  std::string query_contains;  // matched against the raw query text; empty matches all
};

// One request that reached a node, pod or service proxy.
struct ProxyRequest {
  std::string kind;  // "nodes", "pods" or "services"
  std::string ns;
  std::string name;  // as in the path, e.g. "web:http" for a service port
  std::string path;  // the proxied path after ".../proxy"
  std::string query; // the raw query text
};

// One request as the server received it (see Server::Requests).
struct RecordedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // the raw query text
  std::string content_type;
  std::string body;
};

struct KubeconfigSpec {
  std::string context = "fake";
  // "token", "cert" or "exec" (the exec command then is `exec_command` with `exec_args`).
  std::string auth = "token";
  std::string exec_command;
  std::vector<std::string> exec_args;
  std::string exec_api_version = "client.authentication.k8s.io/v1";
  bool exec_provide_cluster_info = false;
  std::string user = "admin";
  std::string token;  // empty uses the first accepted token
  std::string ns;     // the context's namespace, empty for none
};

class Server {
 public:
  // Starts the server on 127.0.0.1; its threads run until Stop or destruction.
  static base::Result<std::unique_ptr<Server>> Start(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection (hung and streaming ones too) and joins the threads.
  void Stop();

  // "https://127.0.0.1:PORT" (or http://).
  std::string Url() const;
  unsigned short Port() const;
  // The CA certificate (PEM) that signed the serving and client certificates, and its key (for
  // Options::ca_key_pem of a server started again).
  const std::string& CaPem() const;
  const std::string& CaKeyPem() const;
  // A client certificate for `user` (subject CN) in `groups` (subject O), signed by the CA.
  base::Result<std::pair<std::string, std::string>> IssueClientCert(
      const std::string& user, const std::vector<std::string>& groups = {"system:masters"});
  // A kubeconfig text that reaches this server as described.
  base::Result<std::string> Kubeconfig(const KubeconfigSpec& spec = {});
  base::Status WriteKubeconfig(const std::string& path, const KubeconfigSpec& spec = {});

  // --- store ---
  // Adds or replaces one object given as JSON (apiVersion and kind pick its resource).
  base::Result<std::string> Put(const std::string& json);
  // Loads every document of a YAML (or JSON) text; "List" documents are unpacked.
  base::Status LoadYaml(const std::string& text);
  base::Status LoadYamlFile(const std::string& path);
  // Generates a cluster of `pods` realistic pods (about 6.8 KB of JSON each) over up to 50
  // namespaces, with their nodes, deployments, replica sets and services. Without `nodes` the pods
  // spread over one node per 100 pods (at least 3, at most 200). `events` Events about the pods
  // come with them (Scheduled, Pulled, Created, Started, Unhealthy, BackOff).
  void GeneratePods(int pods, int nodes = 0, int events = 0);
  // Generates `types` custom resource types (their definitions, "widgetNNNs" in groups
  // "gNN.example.com") with `per_type` objects each, spread over the generated namespaces.
  void GenerateCustomResources(int types, int per_type);
  // The stored object as JSON, empty when absent. `resource` is "pods", "deployments", ...
  std::string Get(const std::string& resource, const std::string& ns, const std::string& name);
  // Deletes an object directly (watchers see DELETED). A custom resource definition is deleted as
  // a DELETE deletes it: marked Terminating now, gone once its objects are (see above).
  bool Remove(const std::string& resource, const std::string& ns, const std::string& name);
  // Options::crd_cleanup_pace from now on; a pause under way starts over with the new one.
  void SetCrdCleanupPace(std::chrono::milliseconds pace);
  // The current resource version.
  long long ResourceVersion() const;

  // Serves these types from now on, as the API server does once an APIService for their group
  // version is registered: discovery lists them (a new group after the others, a new version after
  // its group's versions, so that preferred versions stay) and their objects can be stored and read.
  // A type served already stays as it is.
  void ServeTypes(const std::vector<APIType>& types);

  // --- logs ---
  void SetPodLog(const std::string& ns, const std::string& pod, const std::string& container,
                 const std::string& text, bool previous = false);
  // Appends lines to a log; followers receive them.
  void AppendPodLog(const std::string& ns, const std::string& pod, const std::string& container,
                    const std::string& text);
  // Every followed pod log that starts afterwards gets `lines` generated lines of `bytes` bytes
  // each (without the "\n", at least 30) after its stored lines, and then ends; 0 lines (the
  // default) turns this off.
  void GenerateFollowedLogs(long lines, int bytes = 100);

  // --- proxies ---
  // Overrides the answer of a proxied path: kind "nodes"/"pods"/"services", name "" for any.
  void SetProxyAnswer(const std::string& kind, const std::string& name, const std::string& path,
                      int code, const std::string& content_type, const std::string& body);
  std::vector<ProxyRequest> ProxyRequests() const;

  // --- faults ---
  void AddFault(Fault f);
  void ClearFaults();
  void AddDelay(Delay d);
  // Removes every Delay and lets the requests waiting one out go on at once.
  void ReleaseDelays();
  // Lets the requests waiting out a Delay now go on at once; the delays stay for later requests.
  void ReleaseHeld();
  // The number of requests waiting out a Delay right now.
  int HeldRequests() const;
  // Ends every open watch stream abruptly (no chunked terminator), as a dropped connection would.
  void DropWatches();
  // Options::watch_lifetime and watch_lifetime_clean from now on, for watches that begin afterwards.
  void SetWatchLifetime(std::chrono::milliseconds lifetime, bool clean = false);
  // Forgets the watch history: watches and continue tokens from older versions get "410".
  void ExpireResourceVersions();
  // Sends a BOOKMARK now on every watch that asked for bookmarks.
  void SendBookmarks();
  // Makes discovery of one group version ("metrics.k8s.io/v1beta1") answer 503.
  void FailGroupVersion(const std::string& group_version);
  // Makes a group version failed by FailGroupVersion answer again.
  void RestoreGroupVersion(const std::string& group_version);
  // The number of requests served, by "METHOD path" without query.
  int RequestCount(const std::string& method_and_path) const;
  // Every such number so far, by "METHOD path" (watches count once each, when they begin).
  std::map<std::string, int> RequestCounts() const;
  // The last DeleteOptions body (or propagationPolicy query) seen, "" when none.
  std::string LastDeleteOptions() const;
  // The last 2000 requests that passed the faults and the token check, oldest first; ClearRequests
  // starts the log afresh.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // The User-Agent of the last request.
  std::string LastUserAgent() const;
  // The number of watch streams open right now.
  int OpenWatches() const;
  // The raw query of the last request of "METHOD path" ("" when none came).
  std::string LastQuery(const std::string& method_and_path) const;
  // The number of followed pod logs being streamed right now.
  int OpenLogFollowers() const;

  // --- exec and port-forward (WebSocket) ---
  // The subprotocols exec accepts, in the server's order ("v5.channel.k8s.io" and
  // "v4.channel.k8s.io" at start).
  void SetExecProtocols(std::vector<std::string> protocols);
  // The terminal sizes (width, height) exec streams of the pod received, in order.
  std::vector<std::pair<int, int>> ExecResizes(const std::string& ns, const std::string& pod) const;
  // Exec streams running now.
  int OpenExecs() const;
  // Port-forward WebSockets open now.
  int OpenTunnels() const;
  // Breaks every open port-forward WebSocket without a close frame, as a dropped connection would.
  void DropTunnels();
  // Where the pod's port leads ("127.0.0.1:PORT"); by default to the server's own echo server.
  void SetForwardTarget(const std::string& ns, const std::string& pod, int port, const std::string& host_port);
  // The number of connections accepted so far.
  int Connections() const;
  // The number of connections open right now.
  int OpenConnections() const;

  // --- HTTP/2 (over TLS) ---
  // Whether new connections may choose HTTP/2; false makes the server refuse it, as a server without
  // HTTP/2 does (Options::http2 is the start value).
  void SetHttp2(bool on);
  // Sends GOAWAY on every HTTP/2 connection, as a draining API server does: the connection takes no
  // new request, those already started go on (watches until they end) and it closes once none is
  // left. With `refuse_next` the GOAWAY waits for each connection's next request and names the stream
  // before it as the last one processed, so that this request is refused unprocessed.
  void SendGoaway(bool refuse_next = false);
  // Stops (false) or resumes answering HTTP/2 PING frames, as a server that went silent.
  void SetPingAnswers(bool on);
  // Closes every open connection (HTTP/1.1 and HTTP/2) at once, as a network failure would.
  void CutConnections();
  // The number of connections that chose HTTP/2 so far.
  int Http2Connections() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvane::fakeapi
