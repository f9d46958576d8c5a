// The Kubernetes API client: REST calls to one API server with its authentication, client-side rate
// limit, request time-out and User-Agent, and errors decoded from Status answers (errors.h).
//
//   auto cfg = k8s::LoadKubeconfig(k8s::DefaultKubeconfigPaths());
//   auto rest = k8s::BuildRestConfig(*cfg, "prod");
//   rest->qps = 50; rest->burst = 100;
//   auto client = k8s::NewClient(*rest);
//   auto pods = (*client)->Resource({"", "v1", "pods"}, "default").List(ctx, {});
//
// Objects come back as k8s::Object (immutable, shared); a Transform given in the options is applied
// while each object is built. Requests that stream (watch, followed logs) are read through their own
// objects, which any thread may cancel.
//
// Connections: every client of the process with the same server, credentials and proxy shares one
// connection pool; over TLS it speaks HTTP/2 when the server offers it, so all their requests and
// watches travel as streams of one connection (HTTP/1.1 otherwise, a connection per request in
// flight). The calls below block the calling thread only; the connections run on the client's few
// shared network threads (see transport.h).
//
// Thread safety: a Client and its ResourceClients may be used from many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/k8s/client/context.h"
#include "lib/k8s/client/errors.h"
#include "lib/k8s/client/kubeconfig.h"
#include "lib/k8s/client/rate_limiter.h"
#include "lib/k8s/client/reachability.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

class Transport;
struct TransportConfig;
struct InformerLoop;
class ResponseStream;
class ExecAuthenticator;

// Group, version and resource ("apps", "v1", "deployments"; the core group is "").
struct GVR {
  std::string group;
  std::string version;
  std::string resource;
  // "apps/v1" or "v1".
  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  friend bool operator==(const GVR&, const GVR&) = default;
};

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  int64_t limit = 0;            // page size; 0 for no paging
  std::string continue_token;   // from the previous page
  std::string resource_version;
  bool allow_watch_bookmarks = false;  // watch only
  int64_t timeout_seconds = 0;         // watch only; 0 for the server's default
  const Transform* transform = nullptr;
};

// One page of a list. The API server leaves kind and apiVersion out of the items of built-in types
// (objects from watch events and single reads have them), so readers must not rely on them.
struct ListPage {
  std::string resource_version;
  std::string continue_token;
  std::optional<int64_t> remaining_item_count;
  std::vector<ObjectPtr> items;
};

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK
  ObjectPtr object;
};

// One open watch stream (see ResourceClient::Watch).
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next event; nullopt when the server ended the stream cleanly. An ERROR event comes back as
  // its Status error (410 for an expired resource version, IsGone); a broken stream as its
  // transport error; a canceled watch as CanceledError.
  virtual base::Result<std::optional<WatchEvent>> Next() = 0;
  // Ends the watch from any thread.
  virtual void Stop() = 0;
};

enum class PatchType { kMerge, kStrategicMerge, kJson };

struct PatchOptions {
  std::string field_manager;
  std::string subresource;
};

struct ApplyOptions {
  std::string field_manager;  // required by the server
  bool force = false;
};

struct CreateOptions {
  std::string field_manager;
};

struct DeleteOptions {
  std::string propagation_policy;  // "Background", "Foreground", "Orphan" or "" (server default)
  std::optional<int64_t> grace_period_seconds;
  std::string precondition_uid;
  std::string precondition_resource_version;
};

class Client;

// The requests of one resource type, in one namespace ("" for all namespaces, or for
// cluster-scoped types). Cheap to copy. `metadata_only` asks for PartialObjectMetadata answers.
class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<Client> client, GVR gvr, std::string ns, bool metadata_only);

  base::Result<ObjectPtr> Get(const Context& ctx, const std::string& name,
                              const Transform* transform = nullptr) const;
  // One page (all objects when no limit is set).
  base::Result<ListPage> List(const Context& ctx, const ListOptions& opts) const;
  // Every page, following continue tokens; the result's resource version is the first page's. A
  // resource version in `opts` applies to the first page (later pages follow their token).
  base::Result<ListPage> ListAll(const Context& ctx, ListOptions opts) const;
  base::Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, const ListOptions& opts) const;
  // `body` is the object as JSON.
  base::Result<ObjectPtr> Create(const Context& ctx, const std::string& body, const CreateOptions& opts = {}) const;
  base::Result<ObjectPtr> Update(const Context& ctx, const std::string& body, const CreateOptions& opts = {}) const;
  base::Status Delete(const Context& ctx, const std::string& name, const DeleteOptions& opts = {}) const;
  base::Result<ObjectPtr> Patch(const Context& ctx, const std::string& name, PatchType type,
                                const std::string& body, const PatchOptions& opts = {}) const;
  // Server-side apply of `body` (the object as JSON or YAML).
  base::Result<ObjectPtr> Apply(const Context& ctx, const std::string& name, const std::string& body,
                                const ApplyOptions& opts) const;

  const GVR& gvr() const { return gvr_; }
  const std::string& ns() const { return ns_; }
  bool metadata_only() const { return metadata_only_; }
  // The path of the collection ("/apis/apps/v1/namespaces/x/deployments").
  std::string CollectionPath() const;

 private:
  friend class Informer;  // reaches the client to send without blocking
  // The path of the collection after ValidateGVR and the namespace's ValidatePathSegment.
  base::Result<std::string> CheckedCollectionPath() const;
  // The path of one object; a name that is not one path segment is refused (an empty one would
  // address the whole collection).
  base::Result<std::string> ItemPath(const std::string& name) const;
  std::string Accept(bool list) const;

  std::shared_ptr<Client> client_;
  GVR gvr_;
  std::string ns_;
  bool metadata_only_;
};

struct LogOptions {
  std::string container;
  bool follow = false;
  bool previous = false;
  std::optional<int64_t> tail_lines;
  bool timestamps = false;
  std::optional<int64_t> since_seconds;
  std::optional<int64_t> limit_bytes;
};

// A streamed answer body (pod logs): read until 0; Cancel from any thread.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Cancel() = 0;
};

enum class ProxyKind { kNode, kPod, kService };

struct VersionInfo {
  std::string major, minor, git_version, git_commit, build_date, go_version, platform;
};

// A raw request through the client (paths under the API server's root).
struct RawRequest {
  std::string method = "GET";
  std::string path;  // e.g. "/api/v1/pods"
  std::vector<std::pair<std::string, std::string>> query;
  std::string accept = "application/json";
  std::string content_type;
  std::string body;
  // The largest answer body taken (Do only): a longer one fails with "<what>: body limit exceeded".
  std::uint64_t max_body = kMaxBody;
  // Stream only: the unread bytes that hold the server back (ExchangeOptions::window; 0: the default).
  std::size_t window = 0;
  // Stream only: a blocked reader is woken once this many unread bytes are there (and for the first
  // bytes and the end whatever the count): a bulk reader pays one wake-up per batch rather than one
  // per piece that arrives. At most half the window, so that the server is never held back short
  // of a batch.
  std::size_t wake_bytes = 1;
};

struct RawResponse {
  int status = 0;
  std::string content_type;
  std::string body;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();

  // Sends a request; a status of 300 or more becomes the decoded API error. A 429 or 5xx answer
  // with Retry-After seconds is sent again after that wait, up to 10 times, while the context lasts.
  base::Result<RawResponse> Do(const Context& ctx, const RawRequest& req);
  // Sends a request and returns its body as a stream once the headers are in (errors and
  // Retry-After as Do).
  base::Result<std::unique_ptr<ByteStream>> Stream(const Context& ctx, const RawRequest& req);

  ResourceClient Resource(const GVR& gvr, const std::string& ns = "", bool metadata_only = false);

  // The server's /version.
  base::Result<VersionInfo> ServerVersion(const Context& ctx);
  // A pod's log as a stream.
  base::Result<std::unique_ptr<ByteStream>> PodLogs(const Context& ctx, const std::string& ns,
                                                    const std::string& pod, const LogOptions& opts);
  // GET through the API server's node, pod or service proxy. `name` may carry a port
  // ("web:8080", "https:web:443" for services); `path` is the proxied path without leading "/".
  // Answers longer than `max_body` bytes fail (see RawRequest::max_body).
  base::Result<RawResponse> ProxyGet(const Context& ctx, ProxyKind kind, const std::string& ns,
                                     const std::string& name, const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& query = {},
                                     std::uint64_t max_body = kMaxBody);
  // ProxyGet with the answer's body read as a stream once the headers are in (errors as Stream):
  // for large answers read piece by piece, and dropped (the stream destroyed) once enough was read.
  // `window` and `wake_bytes` as RawRequest's.
  base::Result<std::unique_ptr<ByteStream>> ProxyStream(const Context& ctx, ProxyKind kind, const std::string& ns,
                                                        const std::string& name, const std::string& path,
                                                        const std::vector<std::pair<std::string, std::string>>& query = {},
                                                        std::size_t window = 0, std::size_t wake_bytes = 1);

  // A request that does not go through Do or Stream (a WebSocket upgrade on a connection of its
  // own): the transport to dial, the target (path and query under the server's root) and the
  // request's headers (authentication, impersonation, user agent).
  struct Prepared {
    std::shared_ptr<Transport> transport;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  base::Result<Prepared> Prepare(const Context& ctx, const RawRequest& req);

  const RestConfig& config() const { return cfg_; }
  RateLimiter& limiter() { return limiter_; }
  const std::string& user_agent() const { return user_agent_; }
  // What the probes found of the server: shared by every client of the process with the same
  // server address and proxy, so that the waits of all their informers end together and the
  // server is probed once however many clients (and informers) wait for it.
  Reachability& reachability() { return *reachability_; }

 private:
  friend base::Result<std::shared_ptr<Client>> NewClient(const RestConfig& cfg, base::Clock& clock);
  friend struct InformerLoop;  // sends an informer's lists and watches without blocking
  Client(RestConfig cfg, std::shared_ptr<Transport> transport, base::Clock& clock);
  // The request's headers and the transport to send it on (a new one when an exec plugin hands out
  // a new client certificate).
  base::Result<std::vector<std::pair<std::string, std::string>>> Headers(const RawRequest& req,
                                                                         std::shared_ptr<Transport>* transport,
                                                                         Context::TimePoint deadline);
  std::string Target(const RawRequest& req) const;
  Context::TimePoint Deadline() const;

  RestConfig cfg_;
  std::string path_prefix_;
  std::string user_agent_;
  std::unique_ptr<TransportConfig> transport_cfg_;  // the settings of the first transport
  std::mutex transport_mu_;                         // guards transport_ and exec_cert_
  std::shared_ptr<Transport> transport_;
  std::string exec_cert_;  // the exec plugin's certificate the transport uses, "" when none
  RateLimiter limiter_;
  std::unique_ptr<ExecAuthenticator> exec_;
  std::shared_ptr<Reachability> reachability_;
};

// Builds a client for the configuration. The rate limiter reads `clock` (tests pass a ManualClock).
base::Result<std::shared_ptr<Client>> NewClient(const RestConfig& cfg, base::Clock& clock = base::SystemClock());

// Whether a group version has the form Kubernetes gives it: the group empty or a lower-case DNS
// subdomain ("apps", "cert-manager.io"), the version a lower-case DNS label ("v1beta1"). Anything
// else ("..", "%2e%2e", "V1", a line break) is an InvalidRequestError (code 400). Every group
// version that goes into a request path passes this check, whoever named it (a manifest, a
// resource key, the server's own discovery answer).
base::Status ValidateGroupVersion(std::string_view group, std::string_view version);
// The same for a group version written as text: "apps/v1", or "v1" for the core group ("/v1" is
// refused).
base::Status ValidateGroupVersionText(std::string_view group_version);
// Whether the parts of a resource type have the form Kubernetes gives them: ValidateGroupVersion,
// and the resource a lower-case DNS label ("deployments"). Anything else ("pods?", "..", "Pods", a
// line break) is an InvalidRequestError (code 400), and no request is built from it.
base::Status ValidateGVR(const GVR& gvr);
// Whether `value` may stand as one segment of a request path, as the API server requires of every
// object name: not empty, not "." or "..", without "/" or "%". `what` names the part in the error
// ("resource name", "namespace"); a refusal is an InvalidRequestError.
base::Status ValidatePathSegment(std::string_view what, std::string_view value);
// The last check before a request leaves (every request of the client passes it): a method of
// upper-case letters, and a path made only of the bytes a percent-encoded path may hold ("/",
// letters, digits, "-._~!$&'()*+,;=:@" and "%" with two hex digits), starting with "/", with no "."
// or ".." segment, and no encoded ".", "/" or backslash (%2e, %2f, %5c in either case) inside a
// segment; so a query, a fragment or a line break can never enter through the path, and neither
// can a segment that a server or proxy which decodes before it resolves would read as another path.
// A refusal is an InvalidRequestError.
base::Status CheckRequest(const RawRequest& req);

// Query-escaping of one value (RFC 3986 unreserved characters kept).
std::string QueryEscape(std::string_view s);
// Path-segment escaping.
std::string PathEscape(std::string_view s);

}  // namespace torvane::k8s
