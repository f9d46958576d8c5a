// Preferences and cluster settings: GetPrefs, SetPref (with the journal records of read-only
// changes and the closing of live access to a context marked read-only), GetClusterSettings and
// SetClusterSettings.
#include <algorithm>
#include <set>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/rpc/service_internal.h"

namespace torvane::rpc {

namespace {

namespace json = boost::json;

constexpr std::string_view kReadOnlyPref = "readonly-clusters";

std::string settingsKey(std::string_view context) { return fmt::format("cluster.{}.settings", context); }

// A record of the read-only audit: always warn, config, Setting, "readonly-clusters".
store::TimelineRecord auditRecord(std::string cluster, std::int64_t t, std::string title,
                                  std::vector<std::string> detail) {
  return store::TimelineRecord{std::move(cluster), t, "warn", "config", "Setting", "", std::string(kReadOnlyPref),
                               std::move(title), std::move(detail)};
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

const std::vector<std::string>& Service::daemonPrefKeys() {
  static const std::vector<std::string> keys = {"used-clusters", "readonly-clusters", "notify", "poll", "k9s-keys"};
  return keys;
}

base::Result<std::vector<std::string>> parseClusterList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  if (v.is_null()) return out;  // what an empty list is stored as
  if (!v.is_array()) return base::Fail(base::Error("not a JSON array"));
  for (const json::value& e : v.get_array()) {
    if (!e.is_string()) return base::Fail(base::Error("an element is not a string"));
    out.emplace_back(e.get_string());
  }
  return out;
}

// ---- preferences

base::Result<v1::GetPrefsResponse> Service::getPrefs(const Scope& ctx) const {
  v1::GetPrefsResponse out;
  if (!opts_.store) return out;
  for (const std::string& name : daemonPrefKeys()) {
    auto v = opts_.store->GetSetting(store::Context::From(ctx), "ui." + name);
    if (!v) {
      // A store outage fails every call (the UI asks on each load): the first failure says why,
      // the rest only count until a read succeeds again.
      bool first = false;
      {
        std::lock_guard lock(prefsMu_);
        first = prefsRefused_++ == 0;
      }
      if (first) {
        base::Logf("rpc: reading preference {} failed, so GetPrefs is refusing rather than reporting the daemon's "
                   "settings as unset: {} — the read-only guard fails closed on the same error, so an empty answer "
                   "here would show protection OFF for a cluster the daemon is still enforcing",
                   base::Quote(name), v.error().Message());
      }
      return base::Fail(connErr(v.error()));
    }
    if (!v->empty()) (*out.mutable_prefs())[name] = std::move(*v);
  }
  std::int64_t refused = 0;
  {
    std::lock_guard lock(prefsMu_);
    refused = std::exchange(prefsRefused_, 0);
  }
  if (refused > 0) base::Logf("rpc: GetPrefs reads the preferences again ({} calls were refused meanwhile)", refused);
  return out;
}

base::Status Service::setPref(const Scope& ctx, const v1::SetPrefRequest& r) {
  if (!opts_.store) return base::Fail(Refusal(connect::Code::kFailedPrecondition, 412, "no store configured"));
  if (r.key().empty()) return base::Fail(Refusal(connect::Code::kInvalidArgument, 400, "key is required"));
  if (!contains(daemonPrefKeys(), r.key())) {
    return base::Fail(Refusal(
        connect::Code::kInvalidArgument, 400,
        fmt::format("{} is not a daemon-side preference (the daemon keeps only [{}]; everything else lives in the "
                    "browser)",
                    base::Quote(r.key()), fmt::join(daemonPrefKeys(), " "))));
  }
  std::vector<std::string> protect;
  if (r.key() == kReadOnlyPref) {
    auto names = auditReadOnlyChange(ctx, r.value());
    if (!names) return base::Fail(names.error());
    protect = std::move(*names);
  }
  if (auto st = opts_.store->SetSetting(store::Context::From(ctx), "ui." + r.key(), r.value()); !st) {
    return base::Fail(connErr(st.error()));
  }
  revokeLiveAccess(ctx, protect);
  return base::Ok();
}

base::Result<std::vector<std::string>> Service::auditReadOnlyChange(const Scope& ctx, std::string_view value) {
  auto next = parseClusterList(value);
  if (!next) {
    return base::Fail(Refusal(connect::Code::kInvalidArgument, 400,
                             fmt::format("{} must be a JSON array of context names: {} — ReadOnly fails closed on a "
                                         "value it cannot parse, so storing this would mark every cluster read-only",
                                         base::Quote(kReadOnlyPref), next.error().Message())));
  }
  auto prev_text = opts_.store->GetSetting(store::Context::From(ctx), kReadOnlyClustersKey);
  if (!prev_text) {
    base::Logf("read-only setting is being replaced but the previous value could not be read, so any cluster losing "
               "protection is not journalled: {}",
               prev_text.error().Message());
    return std::move(*next);
  }
  auto prev = parseClusterList(*prev_text);
  if (!prev) return std::move(*next);

  const std::int64_t now = nowUnix();
  std::vector<store::TimelineRecord> cleared;
  for (const std::string& name : *prev) {
    if (contains(*next, name)) continue;
    cleared.push_back(auditRecord(name, now, "Read-only protection cleared",
                                  {"Torvane will now accept scale, delete, restart, rollout and exec on this context.",
                                   "If you did not do this, the daemon's token is being used by something else."}));
  }
  std::vector<std::string> added;
  for (const std::string& name : *next) {
    if (!contains(*prev, name)) added.push_back(name);
  }
  if (!cleared.empty()) {
    if (auto st = opts_.store->AppendTimeline(store::Context::From(ctx), cleared); !st) {
      base::Logf("read-only protection was cleared but the journal entry could not be written: {}",
                 st.error().Message());
    }
  }
  return added;
}

void Service::revokeLiveAccess(const Scope& ctx, const std::vector<std::string>& names) {
  if (names.empty() || (!opts_.fwd && !opts_.shells)) return;
  const std::int64_t now = nowUnix();
  std::vector<store::TimelineRecord> records;
  for (const std::string& name : names) {
    if (opts_.fwd) {
      std::vector<ForwardInfo> stopped = opts_.fwd->StopCluster(name);
      if (!stopped.empty()) {
        std::vector<std::string> detail = {
            "Read-only was switched on while these tunnels were open. A forward is an unsupervised connection to "
            "whatever listens on that port, so it is a write, and nothing re-checks one that is already running — "
            "closing it is the only enforcement there is."};
        for (const ForwardInfo& f : stopped) {
          std::string line = fmt::format("closed: {} {}/{} :{} → 127.0.0.1:{}", f.Kind, f.Namespace, f.Name, f.PodPort,
                                         f.LocalPort);
          if (!f.Error.empty()) line += " — " + f.Error;
          detail.push_back(std::move(line));
        }
        records.push_back(auditRecord(name, now,
                                      fmt::format("Closed {} port-forward(s) on marking read-only", stopped.size()),
                                      std::move(detail)));
      }
    }
    if (opts_.shells) {
      std::vector<ExecInfo> stopped = opts_.shells->StopCluster(name);
      if (!stopped.empty()) {
        std::vector<std::string> detail = {
            "Read-only was switched on while these shells were open. The next keystroke would have been refused, but "
            "a command already running in the container is a write nothing else can stop — the idle reaper does not "
            "reach a session whose stream is still attached."};
        for (const ExecInfo& e : stopped) {
          detail.push_back(fmt::format("closed: shell in {}/{} [{}]", e.Namespace, e.Pod, e.Container));
        }
        records.push_back(auditRecord(name, now, fmt::format("Closed {} shell(s) on marking read-only", stopped.size()),
                                      std::move(detail)));
      }
    }
  }
  if (records.empty() || !opts_.store) return;
  if (auto st = opts_.store->AppendTimeline(store::Context::From(ctx), records); !st) {
    base::Logf("live access was revoked because a cluster was marked read-only, but the journal entry could not be "
               "written: {}",
               st.error().Message());
  }
}

// ---- cluster settings

std::string encodeClusterSettings(const v1::ClusterSettings& s) {
  json::object o;
  if (!s.disabled_check_groups().empty()) {
    o["disabled_check_groups"] =
        json::value_from(std::vector<std::string>(s.disabled_check_groups().begin(), s.disabled_check_groups().end()));
  }
  if (!s.atlas_hidden_kinds().empty()) {
    o["atlas_hidden_kinds"] =
        json::value_from(std::vector<std::string>(s.atlas_hidden_kinds().begin(), s.atlas_hidden_kinds().end()));
  }
  if (s.atlas_show_replicasets()) o["atlas_show_replicasets"] = true;
  if (s.atlas_node_budget() != 0) o["atlas_node_budget"] = s.atlas_node_budget();
  return json::serialize(o);
}

std::optional<v1::ClusterSettings> decodeClusterSettings(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  v1::ClusterSettings out;
  auto strings = [](const json::value* list, google::protobuf::RepeatedPtrField<std::string>* into) {
    if (list == nullptr || list->is_null()) return true;
    if (!list->is_array()) return false;
    for (const json::value& e : list->get_array()) {
      if (!e.is_string()) return false;
      into->Add(std::string(e.get_string()));
    }
    return true;
  };
  const json::object& o = v.get_object();
  if (!strings(o.if_contains("disabled_check_groups"), out.mutable_disabled_check_groups())) return std::nullopt;
  if (!strings(o.if_contains("atlas_hidden_kinds"), out.mutable_atlas_hidden_kinds())) return std::nullopt;
  if (const json::value* b = o.if_contains("atlas_show_replicasets"); b != nullptr && !b->is_null()) {
    if (!b->is_bool()) return std::nullopt;
    out.set_atlas_show_replicasets(b->get_bool());
  }
  if (const json::value* n = o.if_contains("atlas_node_budget"); n != nullptr && !n->is_null()) {
    if (n->is_int64() && n->get_int64() >= INT32_MIN && n->get_int64() <= INT32_MAX) {
      out.set_atlas_node_budget(static_cast<std::int32_t>(n->get_int64()));
    } else if (n->is_uint64() && n->get_uint64() <= INT32_MAX) {
      out.set_atlas_node_budget(static_cast<std::int32_t>(n->get_uint64()));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

v1::ClusterSettings Service::clusterSettings(const Scope& ctx, std::string_view context) const {
  if (!opts_.store || context.empty()) return {};
  auto v = opts_.store->GetSetting(store::Context::From(ctx), settingsKey(context));
  if (!v || v->empty()) return {};
  return decodeClusterSettings(*v).value_or(v1::ClusterSettings());
}

base::Status Service::setClusterSettings(const Scope& ctx, const v1::SetClusterSettingsRequest& r) {
  if (!opts_.store) return base::Fail(Refusal(connect::Code::kFailedPrecondition, 412, "no store configured"));
  if (r.ctx().empty()) return base::Fail(Refusal(connect::Code::kInvalidArgument, 400, "ctx is required"));
  const v1::ClusterSettings& s = r.settings();
  const int budget = s.atlas_node_budget();
  if (budget != 0 && std::find(std::begin(kAtlasBudgets), std::end(kAtlasBudgets), budget) == std::end(kAtlasBudgets)) {
    return base::Fail(Refusal(connect::Code::kInvalidArgument, 400,
                             fmt::format("atlas_node_budget must be one of [{}] (or 0 for the default)",
                                         fmt::join(kAtlasBudgets, " "))));
  }
  if (auto st = opts_.store->SetSetting(store::Context::From(ctx), settingsKey(r.ctx()), encodeClusterSettings(s));
      !st) {
    return base::Fail(connErr(st.error()));
  }
  return base::Ok();
}

// ---- methods

Service::Reply<v1::GetPrefsResponse> Service::GetPrefs(connect::CallContext& call, const v1::GetPrefsRequest&) {
  std::function<base::Result<v1::GetPrefsResponse>(const Scope&)> fn = [this](const Scope& ctx) {
    return getPrefs(ctx);
  };
  co_return co_await blocking(call, "GetPrefs", std::move(fn));
}

Service::Reply<v1::SetPrefResponse> Service::SetPref(connect::CallContext& call, const v1::SetPrefRequest& r) {
  std::function<base::Result<v1::SetPrefResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::SetPrefResponse> {
    if (auto st = setPref(ctx, r); !st) return base::Fail(st.error());
    return v1::SetPrefResponse();
  };
  co_return co_await blocking(call, "SetPref", std::move(fn));
}

Service::Reply<v1::GetClusterSettingsResponse> Service::GetClusterSettings(connect::CallContext& call,
                                                                           const v1::GetClusterSettingsRequest& r) {
  std::function<base::Result<v1::GetClusterSettingsResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::GetClusterSettingsResponse> {
    v1::GetClusterSettingsResponse out;
    *out.mutable_settings() = clusterSettings(ctx, r.ctx());
    return out;
  };
  co_return co_await blocking(call, "GetClusterSettings", std::move(fn));
}

Service::Reply<v1::SetClusterSettingsResponse> Service::SetClusterSettings(connect::CallContext& call,
                                                                           const v1::SetClusterSettingsRequest& r) {
  std::function<base::Result<v1::SetClusterSettingsResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::SetClusterSettingsResponse> {
    if (auto st = setClusterSettings(ctx, r); !st) return base::Fail(st.error());
    return v1::SetClusterSettingsResponse();
  };
  co_return co_await blocking(call, "SetClusterSettings", std::move(fn));
}

}  // namespace torvane::rpc
