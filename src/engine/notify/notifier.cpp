// The notifier's memory of alerted items and the alert's JSON form.
#include <boost/json.hpp>

#include "lib/k8s/object.h"
#include "src/engine/notify/notify.h"

namespace torvane::notify {

namespace json = boost::json;

json::value ToJson(const Alert& alert) {
  return json::object{{"cluster", alert.Cluster},
                      {"item", engine::ToJson(alert.Item)},
                      {"at", alert.At},
                      {"resolved", alert.Resolved}};
}

std::string MarshalJson(const Alert& alert) {
  std::string out = "{\"cluster\":";
  k8s::AppendJsonString(out, alert.Cluster);
  out += ",\"item\":";
  out += engine::MarshalJson(alert.Item);
  out += ",\"at\":";
  out += std::to_string(alert.At);
  out += ",\"resolved\":";
  out += alert.Resolved ? "true" : "false";
  out += '}';
  return out;
}

Notifier::Notifier(std::chrono::nanoseconds window) : window_(window) {}

std::shared_ptr<Notifier> NewNotifier(std::chrono::nanoseconds window) { return std::make_shared<Notifier>(window); }

std::vector<Alert> Notifier::Observe(std::string_view cluster, const std::vector<engine::TriageItem>& items,
                                     base::SysTime now) {
  const std::int64_t at = base::UnixSeconds(now);
  std::vector<Alert> fired, resolved;
  std::lock_guard lock(mu_);
  const std::string c(cluster);
  auto& last_alert = lastAlert_[c];
  auto& active = active_[c];
  lastSeen_[c] = now;

  std::map<std::string_view, const engine::TriageItem*> crit;
  for (const auto& it : items) {
    if (it.Sev == "crit") crit.insert_or_assign(it.ID, &it);
  }
  // An id without a recorded alert counts as alerted long ago.
  auto within_window = [&](const std::string& id) {
    auto t = last_alert.find(id);
    return t != last_alert.end() && now - t->second < window_;
  };
  for (const auto& [id_view, item] : crit) {
    const std::string id(id_view);
    auto entry = active.find(id);
    if (entry != active.end()) {
      entry->second.item = *item;
      if (!entry->second.alerted && !within_window(id)) {
        fired.push_back(Alert{c, *item, at, false});
        last_alert[id] = now;
        entry->second.alerted = true;
      }
      continue;
    }
    if (within_window(id)) {
      active.emplace(id, activeEntry{*item, false});
      continue;
    }
    fired.push_back(Alert{c, *item, at, false});
    last_alert[id] = now;
    active.emplace(id, activeEntry{*item, true});
  }
  for (auto it = active.begin(); it != active.end();) {
    if (crit.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second.alerted) resolved.push_back(Alert{c, it->second.item, at, true});
    it = active.erase(it);
  }
  std::erase_if(last_alert, [&](const auto& kv) { return !active.contains(kv.first) && now - kv.second > window_; });
  for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
    if (it->first == c || now - it->second <= 4 * window_) {
      ++it;
      continue;
    }
    lastAlert_.erase(it->first);
    active_.erase(it->first);
    it = lastSeen_.erase(it);
  }
  fired.insert(fired.end(), std::make_move_iterator(resolved.begin()), std::make_move_iterator(resolved.end()));
  return fired;
}

}  // namespace torvane::notify
