// The RPC service: the object behind every method of the API (the generated TorvaneServiceHandler).
// Most methods are adapters that resolve a context name to a connected cluster (frame.h's
// `cluster`), call one operation of the cluster, the analysis code, the runbooks, the AI runner or
// the store, and copy the result into the API message; the service's own refusals carry their
// Connect code, every other failure passes through `connErr`.
//
// The service embeds the streaming hub: Events, UpdateTopics, PushAlert, Run, SetRegistry and the
// five dirty marks are the hub's (its errors pass through unchanged). MuteAlert and UnmuteAlert are
// those of the mutes (mutes.h), whose live lookup the hub uses.
//
// Method groups (files): watch list and contexts (service_contexts.cpp), preferences and cluster
// settings with the read-only audit (service_prefs.cpp), checks with the checks cache
// (service_checks.cpp), Diagnose, GetRelated, GetAtlas and Fleet (service_analysis.cpp), the AI and
// chat methods (service_ai.cpp), Stats, Shutdown, the login item and the update channel
// (service_daemon.cpp).
//
// Every method runs its blocking work (store reads, registry builds, Kubernetes requests, check
// passes, diagnoses, AI runs) on a thread of its own, bounded by the request's scope: its deadline,
// and its cancellation when the client leaves; never on the I/O thread that serves the call. A
// method that cannot have that thread (a pids limit) answers unavailable "cannot start a thread:
// ..." (the error's chain carries base::kThreadRefusedTag). A method that throws answers internal
// "internal error" and the daemon goes on.
//
// Thread safety: any number of calls at once. `watchMu_` guards the watched list, `prefsMu_` the
// count of refused GetPrefs calls; the checks cache has its own lock; nothing else is shared mutable
// state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "src/ai/runner.h"
#include "src/engine/checks/cache.h"
#include "src/engine/checks/checks.h"
#include "src/kube/registry.h"
#include "src/loginitem/loginitem.h"
#include "src/rpc/frame.h"
#include "src/rpc/hub.h"
#include "src/rpc/mutes.h"
#include "src/rpc/object_methods.h"
#include "src/store/store.h"
#include "torvane/v1/torvane.connect.h"

namespace torvane::rpc {

// One port-forward stopped by a read-only switch.
struct ForwardInfo {
  std::string Kind;
  std::string Namespace;
  std::string Name;
  std::int64_t PodPort = 0;
  std::int64_t LocalPort = 0;
  std::string Error;  // why the forward had failed, if it had
};

// The port-forwards as the service sees them: stopping every forward of a context.
class Tunnels {
 public:
  virtual ~Tunnels() = default;
  // Stops the context's forwards and returns them.
  virtual std::vector<ForwardInfo> StopCluster(std::string_view context) = 0;
};

// One shell stopped by a read-only switch.
struct ExecInfo {
  std::string Namespace;
  std::string Pod;
  std::string Container;
};

// The interactive shells as the service sees them: stopping every shell of a context.
class Shells {
 public:
  virtual ~Shells() = default;
  // Cancels the context's shells and returns them.
  virtual std::vector<ExecInfo> StopCluster(std::string_view context) = 0;
};

// What start-up hands the service. Every pointer may be null unless said otherwise.
struct ServiceOptions {
  std::shared_ptr<Hub> hub;  // required
  std::shared_ptr<kube::Registry> reg;  // required
  std::shared_ptr<ai::AIRunner> ai;
  std::shared_ptr<store::Store> store;
  // The daemon's figures for Stats (text keys; numbers, texts, booleans, nested objects).
  std::function<boost::json::object()> stats;
  std::shared_ptr<Tunnels> fwd;
  std::shared_ptr<Shells> shells;
  // Ends the process with a status after Shutdown's 300 ms; empty: std::_Exit. It may be called on
  // an I/O thread (when no thread could be had for the timer), so it must not wait for work that
  // needs the I/O threads.
  std::function<void(int status)> exit;
  // The loaded custom check rules, handed to every check pass.
  std::vector<checks::CustomRule> custom_rules;
  std::shared_ptr<loginitem::LoginItemManager> login_item;
  std::string login_item_unsupported;
  std::string update_channel_dir;
  // "now" of journal records, suppressions and the checks cache; the system clock when null.
  base::Clock* clock = nullptr;
  // The checks cache's window; zero means its default (2 s).
  std::chrono::nanoseconds checks_window{0};
  // How long a streamed answer's run is held back, waiting for a client that stopped reading, before
  // the call fails; zero means its default (60 s).
  std::chrono::nanoseconds answer_hold{0};
};

class Service final : public v1::TorvaneServiceHandler, public std::enable_shared_from_this<Service> {
 public:
  using Scope = std::shared_ptr<base::Context>;
  template <typename T>
  using Reply = boost::asio::awaitable<base::Result<T>>;

  // The daemon's preference names kept under "ui." + name, in this order.
  static const std::vector<std::string>& daemonPrefKeys();
  // The accepted atlas node budgets (0 also means the default).
  static constexpr int kAtlasBudgets[] = {200, 350, 500};

  explicit Service(ServiceOptions opts);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- the embedded hub
  Hub& hub() const { return *hub_; }
  void PushAlert(const v1::Alert& alert) { hub_->PushAlert(alert); }
  void Run(const std::shared_ptr<base::StopSignal>& stop) { hub_->Run(stop); }
  void SetRegistry(std::shared_ptr<HubSource> source) { hub_->SetRegistry(std::move(source)); }
  void MarkAllDirty(std::string_view cluster) { hub_->MarkAllDirty(cluster); }
  void MarkDirty(const std::vector<std::string>& topics) { hub_->MarkDirty(topics); }
  void MarkGVRDirty(std::string_view cluster, std::string_view gvr) { hub_->MarkGVRDirty(cluster, gvr); }
  void MarkKindDirty(std::string_view cluster, std::string_view kind) { hub_->MarkKindDirty(cluster, kind); }
  void MarkPrefixDirty(std::string_view prefix) { hub_->MarkPrefixDirty(prefix); }
  // The hub's muted-alert lookup (installed by start-up with Hub::SetMuted).
  MutedMap LiveMutedAlerts(std::string_view ctx) { return mutes_.LiveMutedAlerts(ctx); }

  // ---- the read-only guard (the HTTP front calls GuardWrite before shells and forwards)
  bool ReadOnly(const Scope& ctx, std::string_view context_name) const;
  base::Status GuardWrite(const Scope& ctx, std::string_view context_name) const;

  // ---- the watched list (start-up)
  // Replaces the list by a copy of `names`; not saved.
  void SetWatched(std::vector<std::string> names);
  std::vector<std::string> watchedList() const;
  // Merges the saved list into the watched list and connects each saved context, one after
  // another; logs "resumed watching %d cluster(s)".
  void ResumeWatched(const Scope& ctx);

  // How many check passes have run (tests).
  std::int64_t checksRuns() const { return checks_cache_.Runs(); }

  // ---- TorvaneServiceHandler
  boost::asio::awaitable<base::Status> Events(connect::CallContext& ctx, const v1::EventsRequest& request,
                                              connect::ServerStream<v1::Envelope>& stream) override;
  Reply<v1::UpdateTopicsResponse> UpdateTopics(connect::CallContext& ctx, const v1::UpdateTopicsRequest& r) override;
  Reply<v1::ListContextsResponse> ListContexts(connect::CallContext& ctx, const v1::ListContextsRequest& r) override;
  Reply<v1::PingResponse> Ping(connect::CallContext& ctx, const v1::PingRequest& r) override;
  Reply<v1::NamespacesResponse> Namespaces(connect::CallContext& ctx, const v1::NamespacesRequest& r) override;
  Reply<v1::GetYamlResponse> GetYaml(connect::CallContext& ctx, const v1::GetYamlRequest& r) override;
  Reply<v1::DeleteObjectResponse> DeleteObject(connect::CallContext& ctx, const v1::DeleteObjectRequest& r) override;
  Reply<v1::RolloutRestartResponse> RolloutRestart(connect::CallContext& ctx,
                                                   const v1::RolloutRestartRequest& r) override;
  Reply<v1::ScaleResponse> Scale(connect::CallContext& ctx, const v1::ScaleRequest& r) override;
  Reply<v1::BumpMemoryLimitResponse> BumpMemoryLimit(connect::CallContext& ctx,
                                                     const v1::BumpMemoryLimitRequest& r) override;
  Reply<v1::CordonResponse> Cordon(connect::CallContext& ctx, const v1::CordonRequest& r) override;
  Reply<v1::DescribeResponse> Describe(connect::CallContext& ctx, const v1::DescribeRequest& r) override;
  Reply<v1::WatchClusterResponse> WatchCluster(connect::CallContext& ctx, const v1::WatchClusterRequest& r) override;
  Reply<v1::ForgetClusterResponse> ForgetCluster(connect::CallContext& ctx,
                                                 const v1::ForgetClusterRequest& r) override;
  Reply<v1::EventsForResponse> EventsFor(connect::CallContext& ctx, const v1::EventsForRequest& r) override;
  Reply<v1::ApplyYamlResponse> ApplyYaml(connect::CallContext& ctx, const v1::ApplyYamlRequest& r) override;
  Reply<v1::GetPackInstallResponse> GetPackInstall(connect::CallContext& ctx,
                                                   const v1::GetPackInstallRequest& r) override;
  Reply<v1::InstallPackResponse> InstallPack(connect::CallContext& ctx, const v1::InstallPackRequest& r) override;
  Reply<v1::UninstallPackResponse> UninstallPack(connect::CallContext& ctx,
                                                 const v1::UninstallPackRequest& r) override;
  Reply<v1::SearchResponse> Search(connect::CallContext& ctx, const v1::SearchRequest& r) override;
  Reply<v1::HelmReleasesResponse> HelmReleases(connect::CallContext& ctx, const v1::HelmReleasesRequest& r) override;
  Reply<v1::GetHelmReleaseResponse> GetHelmRelease(connect::CallContext& ctx,
                                                   const v1::GetHelmReleaseRequest& r) override;
  Reply<v1::GetChecksResponse> GetChecks(connect::CallContext& ctx, const v1::GetChecksRequest& r) override;
  Reply<v1::SuppressCheckResponse> SuppressCheck(connect::CallContext& ctx,
                                                 const v1::SuppressCheckRequest& r) override;
  Reply<v1::UnsuppressCheckResponse> UnsuppressCheck(connect::CallContext& ctx,
                                                     const v1::UnsuppressCheckRequest& r) override;
  Reply<v1::ListSuppressionsResponse> ListSuppressions(connect::CallContext& ctx,
                                                       const v1::ListSuppressionsRequest& r) override;
  Reply<v1::GetCheckCatalogResponse> GetCheckCatalog(connect::CallContext& ctx,
                                                     const v1::GetCheckCatalogRequest& r) override;
  Reply<v1::GetClusterSettingsResponse> GetClusterSettings(connect::CallContext& ctx,
                                                           const v1::GetClusterSettingsRequest& r) override;
  Reply<v1::SetClusterSettingsResponse> SetClusterSettings(connect::CallContext& ctx,
                                                           const v1::SetClusterSettingsRequest& r) override;
  Reply<v1::GetPrefsResponse> GetPrefs(connect::CallContext& ctx, const v1::GetPrefsRequest& r) override;
  Reply<v1::SetPrefResponse> SetPref(connect::CallContext& ctx, const v1::SetPrefRequest& r) override;
  Reply<v1::LoginItemStatus> GetLoginItem(connect::CallContext& ctx, const v1::GetLoginItemRequest& r) override;
  Reply<v1::UpdateChannelStatus> GetUpdateChannel(connect::CallContext& ctx,
                                                  const v1::GetUpdateChannelRequest& r) override;
  Reply<v1::UpdateChannelStatus> SetUpdateChannel(connect::CallContext& ctx,
                                                  const v1::SetUpdateChannelRequest& r) override;
  Reply<v1::LoginItemStatus> SetLoginItem(connect::CallContext& ctx, const v1::SetLoginItemRequest& r) override;
  Reply<v1::MuteAlertResponse> MuteAlert(connect::CallContext& ctx, const v1::MuteAlertRequest& r) override;
  Reply<v1::UnmuteAlertResponse> UnmuteAlert(connect::CallContext& ctx, const v1::UnmuteAlertRequest& r) override;
  Reply<v1::DiagnoseResponse> Diagnose(connect::CallContext& ctx, const v1::DiagnoseRequest& r) override;
  Reply<v1::GetRelatedResponse> GetRelated(connect::CallContext& ctx, const v1::GetRelatedRequest& r) override;
  Reply<v1::GetRelatedResponse> GetAtlas(connect::CallContext& ctx, const v1::GetAtlasRequest& r) override;
  Reply<v1::FleetResponse> Fleet(connect::CallContext& ctx, const v1::FleetRequest& r) override;
  Reply<v1::AIStatusResponse> AIStatus(connect::CallContext& ctx, const v1::AIStatusRequest& r) override;
  Reply<v1::AIConfigureResponse> AIConfigure(connect::CallContext& ctx, const v1::AIConfigureRequest& r) override;
  Reply<v1::ExplainResponse> Explain(connect::CallContext& ctx, const v1::ExplainRequest& r) override;
  boost::asio::awaitable<base::Status> ExplainStream(connect::CallContext& ctx, const v1::ExplainRequest& r,
                                                     connect::ServerStream<v1::ExplainChunk>& stream) override;
  boost::asio::awaitable<base::Status> Chat(connect::CallContext& ctx, const v1::ChatRequest& r,
                                            connect::ServerStream<v1::ExplainChunk>& stream) override;
  Reply<v1::ChatResetResponse> ChatReset(connect::CallContext& ctx, const v1::ChatResetRequest& r) override;
  Reply<v1::ChatListResponse> ChatList(connect::CallContext& ctx, const v1::ChatListRequest& r) override;
  Reply<v1::ChatHistoryResponse> ChatHistory(connect::CallContext& ctx, const v1::ChatHistoryRequest& r) override;
  Reply<v1::ChatDeleteResponse> ChatDelete(connect::CallContext& ctx, const v1::ChatDeleteRequest& r) override;
  Reply<v1::StatsResponse> Stats(connect::CallContext& ctx, const v1::StatsRequest& r) override;
  Reply<v1::ShutdownResponse> Shutdown(connect::CallContext& ctx, const v1::ShutdownRequest& r) override;

  // ---- the methods' bodies, run on a blocking thread with the request's scope (public for tests)
  base::Result<v1::ListContextsResponse> listContexts() const;
  base::Result<v1::PingResponse> ping(const Scope& ctx, const v1::PingRequest& r) const;
  base::Result<v1::NamespacesResponse> namespaces(const v1::NamespacesRequest& r) const;
  base::Result<v1::WatchClusterResponse> watchCluster(const Scope& ctx, const v1::WatchClusterRequest& r);
  v1::ForgetClusterResponse forgetCluster(const Scope& ctx, const v1::ForgetClusterRequest& r);

  base::Result<v1::GetPrefsResponse> getPrefs(const Scope& ctx) const;
  base::Status setPref(const Scope& ctx, const v1::SetPrefRequest& r);
  v1::ClusterSettings clusterSettings(const Scope& ctx, std::string_view context) const;
  base::Status setClusterSettings(const Scope& ctx, const v1::SetClusterSettingsRequest& r);

  base::Result<v1::GetChecksResponse> getChecks(const Scope& ctx, const v1::GetChecksRequest& r);
  base::Result<v1::GetCheckCatalogResponse> getCheckCatalog(const Scope& ctx, const v1::GetCheckCatalogRequest& r);
  base::Status suppressCheck(const Scope& ctx, const v1::SuppressCheckRequest& r);
  base::Status unsuppressCheck(const Scope& ctx, const v1::UnsuppressCheckRequest& r);
  std::vector<store::Suppression> suppressions(const Scope& ctx, std::string_view context) const;

  // The diagnosis under the caller's scope: its log probes end when the scope ends.
  base::Result<v1::DiagnoseResponse> diagnose(const Scope& ctx, const v1::DiagnoseRequest& r) const;
  base::Result<v1::GetRelatedResponse> getRelated(const v1::GetRelatedRequest& r) const;
  base::Result<v1::GetRelatedResponse> getAtlas(const Scope& ctx, const v1::GetAtlasRequest& r) const;
  base::Result<v1::FleetResponse> fleet(const Scope& ctx) const;

  base::Result<v1::StatsResponse> stats() const;

 private:
  // Runs fn(scope) on a thread of its own with the call's scope; no thread for it answers
  // unavailable with the refusal, a throw internal.
  template <typename T>
  boost::asio::awaitable<base::Result<T>> blocking(connect::CallContext& call, const char* label,
                                                   std::function<base::Result<T>(const Scope&)> fn);
  // The AI runner, or failed_precondition 412 "this daemon was built without an AI runner ...".
  base::Result<std::shared_ptr<ai::AIRunner>> aiRunner() const;
  // Runs one streamed AI call on a thread of its own and sends its events as chunks, then the final
  // chunk; no thread for the run answers unavailable with the refusal before any chunk.
  boost::asio::awaitable<base::Status> streamChunks(
      connect::CallContext& call, const char* label,
      std::function<base::Result<ai::ExplainResponse>(const Scope&, const ai::EventFn&)> run,
      connect::ServerStream<v1::ExplainChunk>& stream);

  // Watched list.
  void addWatched(const Scope& ctx, const std::string& name);
  void removeWatched(const Scope& ctx, const std::string& name);
  void persistWatched(const Scope& ctx);

  // Read-only audit.
  base::Result<std::vector<std::string>> auditReadOnlyChange(const Scope& ctx, std::string_view value);
  void revokeLiveAccess(const Scope& ctx, const std::vector<std::string>& names);

  // One check pass of a scope through the cache.
  struct checkPassResult {
    kube::ClusterPtr cluster;
    checks::DisabledGroups disabled;
    checks::ChecksRun run;
  };
  base::Result<checkPassResult> checkPass(const Scope& ctx, const std::string& context, const std::string& ns);

  std::int64_t nowUnix() const;
  // frame.h's `cluster` over the registry (503 without one).
  base::Result<kube::ClusterPtr> lookup(const std::string& context) const;

  const std::shared_ptr<Hub> hub_;
  const ServiceOptions opts_;
  base::Clock& clock_;
  Mutes mutes_;
  checks::ChecksCache checks_cache_;
  ReadOnlyGuard guard_;
  ObjectMethods objects_;

  mutable std::mutex watchMu_;  // guards watched_
  std::vector<std::string> watched_;

  mutable std::mutex prefsMu_;  // guards prefsRefused_
  // GetPrefs calls refused since the preferences could last be read (0 while they can).
  mutable std::int64_t prefsRefused_ = 0;
};

// The service over `opts` (hub required).
std::shared_ptr<Service> NewService(ServiceOptions opts);

// ---- conversions and helpers, exposed for tests

// The triage item of the runbooks from the API's (id, sev, cat, kind, ns, name, title, container);
// an absent item gives an all-empty one.
engine::TriageItem triageFromProto(const v1::TriageItem* item);
// The stored form of cluster settings: a JSON object with the snake_case keys, each left out when
// empty, zero or false.
std::string encodeClusterSettings(const v1::ClusterSettings& s);
// Decodes the stored form; nullopt when it is not such an object.
std::optional<v1::ClusterSettings> decodeClusterSettings(std::string_view text);
// Empty text is an empty list; otherwise the text must be a JSON array of strings.
base::Result<std::vector<std::string>> parseClusterList(std::string_view text);
// The API chat message of a stored one (Tools and Meta decoded when they decode).
v1::ChatMessage chatMessageToProto(const store::ChatMessage& m);

}  // namespace torvane::rpc
