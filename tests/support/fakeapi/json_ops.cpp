#include "tests/support/fakeapi/json_ops.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdlib>

#include <yaml-cpp/yaml.h>

#include "lib/base/base64.h"

namespace torvane::fakeapi {
namespace json = boost::json;

void MergePatch(json::value& target, const json::value& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  auto& t = target.as_object();
  for (const auto& [k, v] : patch.as_object()) {
    if (v.is_null()) {
      t.erase(k);
    } else {
      MergePatch(t[k], v);
    }
  }
}

namespace {

// The merge key of the lists that strategic merge merges item by item (by the member's name, as
// the built-in types declare them); other lists of objects with a "name" merge by name too.
std::string MergeKey(std::string_view field, const json::array& patch) {
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"containers", "name"},    {"initContainers", "name"}, {"ephemeralContainers", "name"},
      {"volumes", "name"},       {"env", "name"},            {"imagePullSecrets", "name"},
      {"volumeMounts", "mountPath"}, {"volumeDevices", "devicePath"}, {"conditions", "type"},
      {"hostAliases", "ip"},     {"topologySpreadConstraints", "topologyKey"}};
  if (auto it = kKeys.find(field); it != kKeys.end()) return it->second;
  if (field == "ports" && !patch.empty() && patch[0].is_object()) {
    return patch[0].as_object().contains("containerPort") ? "containerPort" : "port";
  }
  for (const auto& e : patch) {
    if (!e.is_object() || !e.as_object().contains("name")) return "";
  }
  return patch.empty() ? "" : "name";
}

void Strategic(json::value& target, const json::value& patch, std::string_view field) {
  if (patch.is_array() && target.is_array()) {
    std::string key = MergeKey(field, patch.as_array());
    if (!key.empty()) {
      auto& t = target.as_array();
      for (const auto& pe : patch.as_array()) {
        if (!pe.is_object() || !pe.as_object().contains(key)) {
          t.push_back(pe);
          continue;
        }
        const auto& id = pe.as_object().at(key);
        bool remove = false;
        if (auto* d = pe.as_object().if_contains("$patch"); d && d->is_string() && d->as_string() == "delete") {
          remove = true;
        }
        auto it = std::find_if(t.begin(), t.end(), [&](const json::value& te) {
          return te.is_object() && te.as_object().contains(key) && te.as_object().at(key) == id;
        });
        if (remove) {
          if (it != t.end()) t.erase(it);
        } else if (it != t.end()) {
          Strategic(*it, pe, "");
        } else {
          t.push_back(pe);
        }
      }
      return;
    }
  }
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  auto& t = target.as_object();
  for (const auto& [k, v] : patch.as_object()) {
    if (v.is_null()) {
      t.erase(k);
    } else {
      Strategic(t[k], v, k);
    }
  }
}

}  // namespace

void StrategicMergePatch(json::value& target, const json::value& patch) { Strategic(target, patch, ""); }

namespace {

// Splits a JSON pointer into unescaped tokens.
std::vector<std::string> Pointer(const std::string& p) {
  std::vector<std::string> out;
  if (p.empty()) return out;
  size_t i = 1;
  while (true) {
    size_t j = p.find('/', i);
    std::string tok = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
    std::string un;
    for (size_t k = 0; k < tok.size(); ++k) {
      if (tok[k] == '~' && k + 1 < tok.size()) {
        un += tok[k + 1] == '1' ? '/' : '~';
        ++k;
      } else {
        un += tok[k];
      }
    }
    out.push_back(un);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

json::value* Resolve(json::value& root, const std::vector<std::string>& toks, size_t n) {
  json::value* cur = &root;
  for (size_t i = 0; i < n; ++i) {
    if (cur->is_object()) {
      auto* next = cur->as_object().if_contains(toks[i]);
      if (!next) return nullptr;
      cur = next;
    } else if (cur->is_array()) {
      char* end = nullptr;
      unsigned long idx = std::strtoul(toks[i].c_str(), &end, 10);
      if (toks[i].empty() || *end || idx >= cur->as_array().size()) return nullptr;
      cur = &cur->as_array()[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

base::Status Add(json::value& root, const std::string& path, json::value v) {
  auto toks = Pointer(path);
  if (toks.empty()) {
    root = std::move(v);
    return base::Ok();
  }
  json::value* parent = Resolve(root, toks, toks.size() - 1);
  if (!parent) return base::Fail("add operation does not apply: doc is missing path: " + path);
  const auto& last = toks.back();
  if (parent->is_object()) {
    parent->as_object()[last] = std::move(v);
  } else if (parent->is_array()) {
    auto& a = parent->as_array();
    if (last == "-") {
      a.push_back(std::move(v));
    } else {
      char* end = nullptr;
      unsigned long idx = std::strtoul(last.c_str(), &end, 10);
      if (*end || idx > a.size()) return base::Fail("add operation does not apply: index out of range");
      a.insert(a.begin() + static_cast<long>(idx), std::move(v));
    }
  } else {
    return base::Fail("add operation does not apply: doc is missing path: " + path);
  }
  return base::Ok();
}

base::Result<json::value> Take(json::value& root, const std::string& path) {
  auto toks = Pointer(path);
  if (toks.empty()) return base::Fail("remove operation does not apply: root");
  json::value* parent = Resolve(root, toks, toks.size() - 1);
  if (parent && parent->is_object()) {
    auto it = parent->as_object().find(toks.back());
    if (it != parent->as_object().end()) {
      json::value v = it->value();
      parent->as_object().erase(it);
      return v;
    }
  } else if (parent && parent->is_array()) {
    char* end = nullptr;
    unsigned long idx = std::strtoul(toks.back().c_str(), &end, 10);
    auto& a = parent->as_array();
    if (!*end && idx < a.size()) {
      json::value v = a[idx];
      a.erase(a.begin() + static_cast<long>(idx));
      return v;
    }
  }
  return base::Fail("remove operation does not apply: doc is missing path: \"" + path + "\"");
}

}  // namespace

base::Status JsonPatch(json::value& target, const json::value& ops) {
  if (!ops.is_array()) return base::Fail("json patch must be a list of operations");
  for (const auto& opv : ops.as_array()) {
    if (!opv.is_object()) return base::Fail("json patch operation must be an object");
    const auto& op = opv.as_object();
    auto str = [&](const char* k) -> std::string {
      auto* v = op.if_contains(k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    std::string kind = str("op"), path = str("path"), from = str("from");
    const json::value* value = op.if_contains("value");
    if (kind == "add") {
      if (!value) return base::Fail("add operation needs a value");
      if (auto s = Add(target, path, *value); !s) return s;
    } else if (kind == "remove") {
      if (auto r = Take(target, path); !r) return std::unexpected(r.error());
    } else if (kind == "replace") {
      if (!value) return base::Fail("replace operation needs a value");
      auto toks = Pointer(path);
      json::value* at = Resolve(target, toks, toks.size());
      if (!at) return base::Fail("replace operation does not apply: doc is missing key: " + path);
      *at = *value;
    } else if (kind == "move") {
      auto v = Take(target, from);
      if (!v) return std::unexpected(v.error());
      if (auto s = Add(target, path, std::move(*v)); !s) return s;
    } else if (kind == "copy") {
      auto toks = Pointer(from);
      json::value* at = Resolve(target, toks, toks.size());
      if (!at) return base::Fail("copy operation does not apply: doc is missing from path: " + from);
      json::value v = *at;
      if (auto s = Add(target, path, std::move(v)); !s) return s;
    } else if (kind == "test") {
      auto toks = Pointer(path);
      json::value* at = Resolve(target, toks, toks.size());
      if (!at || !value || *at != *value) return base::Fail("testing value " + path + " failed");
    } else {
      return base::Fail("Unexpected kind: " + kind);
    }
  }
  return base::Ok();
}

namespace {

std::string Trim(std::string s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Splits on commas outside parentheses.
std::vector<std::string> SplitTop(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

base::Result<bool> MatchLabels(const std::string& selector,
                               const std::map<std::string, std::string>& labels) {
  if (Trim(selector).empty()) return true;
  for (auto req : SplitTop(selector)) {
    req = Trim(req);
    if (req.empty()) return base::Fail("invalid label selector: " + selector);
    auto has = [&](const std::string& k) { return labels.count(k) > 0; };
    auto val = [&](const std::string& k) {
      auto it = labels.find(k);
      return it == labels.end() ? std::string() : it->second;
    };
    size_t p;
    if ((p = req.find(" notin ")) != std::string::npos || (p = req.find(" in ")) != std::string::npos) {
      bool notin = req.compare(p, 7, " notin ") == 0;
      std::string key = Trim(req.substr(0, p));
      std::string rest = Trim(req.substr(p + (notin ? 7 : 4)));
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') {
        return base::Fail("invalid label selector: " + selector);
      }
      std::set<std::string> vals;
      for (auto& v : SplitTop(rest.substr(1, rest.size() - 2))) vals.insert(Trim(v));
      bool in = has(key) && vals.count(val(key));
      if (notin ? in : !in) return false;
    } else if ((p = req.find("!=")) != std::string::npos) {
      if (val(Trim(req.substr(0, p))) == Trim(req.substr(p + 2)) && has(Trim(req.substr(0, p)))) {
        return false;
      }
    } else if ((p = req.find('=')) != std::string::npos) {
      size_t vlen = req.compare(p, 2, "==") == 0 ? 2 : 1;
      std::string key = Trim(req.substr(0, p));
      if (!has(key) || val(key) != Trim(req.substr(p + vlen))) return false;
    } else if (req[0] == '!') {
      if (has(Trim(req.substr(1)))) return false;
    } else {
      if (req.find_first_of(" ()") != std::string::npos) {
        return base::Fail("invalid label selector: " + selector);
      }
      if (!has(req)) return false;
    }
  }
  return true;
}

base::Result<bool> MatchFields(const std::string& selector, const json::object& obj) {
  if (Trim(selector).empty()) return true;
  json::value root = obj;
  for (auto req : SplitTop(selector)) {
    req = Trim(req);
    bool neg = false;
    size_t p = req.find("!=");
    size_t vlen = 2;
    if (p != std::string::npos) {
      neg = true;
    } else if ((p = req.find("==")) != std::string::npos) {
    } else if ((p = req.find('=')) != std::string::npos) {
      vlen = 1;
    } else {
      return base::Fail("invalid field selector: " + selector);
    }
    std::string field = Trim(req.substr(0, p));
    std::string want = Trim(req.substr(p + vlen));
    std::string path = Dotted("." + field);
    const json::value* at = AtPath(root, path);
    std::string got;
    if (at && at->is_string()) {
      got = std::string(at->as_string());
    } else if (at && !at->is_null()) {
      got = json::serialize(*at);
    }
    if ((got == want) == neg) return false;
  }
  return true;
}

void LeafPaths(const json::value& v, const std::string& prefix, std::set<std::string>& out) {
  if (v.is_object() && !v.as_object().empty()) {
    for (const auto& [k, c] : v.as_object()) LeafPaths(c, prefix + kSep + std::string(k), out);
  } else if (!prefix.empty()) {
    out.insert(prefix);
  }
}

namespace {
std::vector<std::string> Dots(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find(kSep, i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

std::string Display(const std::string& path) {
  std::string out = path;
  for (auto& c : out) {
    if (c == kSep) c = '.';
  }
  return out;
}

std::string Dotted(const std::string& dots) {
  std::string out = dots;
  for (auto& c : out) {
    if (c == '.') c = kSep;
  }
  return out;
}

const json::value* AtPath(const json::value& v, const std::string& path) {
  const json::value* cur = &v;
  for (const auto& k : Dots(path)) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(k);
    if (!cur) return nullptr;
  }
  return cur;
}

void RemovePath(json::value& v, const std::string& path) {
  auto keys = Dots(path);
  json::value* cur = &v;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    if (!cur->is_object()) return;
    cur = cur->as_object().if_contains(keys[i]);
    if (!cur) return;
  }
  if (cur->is_object() && !keys.empty()) cur->as_object().erase(keys.back());
}

json::object ToFieldsV1(const std::set<std::string>& paths) {
  json::object root;
  for (const auto& p : paths) {
    json::object* cur = &root;
    for (const auto& k : Dots(p)) {
      auto& next = (*cur)["f:" + k];
      if (!next.is_object()) next = json::object();
      cur = &next.as_object();
    }
  }
  return root;
}

void FromFieldsV1(const json::object& f, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [k, v] : f) {
    std::string key(k);
    if (key.rfind("f:", 0) != 0) continue;
    std::string path = prefix + kSep + key.substr(2);
    if (v.is_object() && !v.as_object().empty()) {
      FromFieldsV1(v.as_object(), path, out);
    } else {
      out.insert(path);
    }
  }
}

namespace {

json::value Scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return json::string(s);
  if (s == "null" || s == "~" || s.empty()) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  char* end = nullptr;
  errno = 0;
  long long i = std::strtoll(s.c_str(), &end, 10);
  if (*end == 0 && errno == 0 && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-')) {
    return i;
  }
  end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (*end == 0 && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '.') &&
      s.find_first_of("0123456789") != std::string::npos) {
    return d;
  }
  return json::string(s);
}

json::value ToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json::object o;
      for (const auto& kv : n) o[kv.first.as<std::string>()] = ToJson(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      json::array a;
      for (const auto& e : n) a.push_back(ToJson(e));
      return a;
    }
    case YAML::NodeType::Scalar:
      return Scalar(n);
    default:
      return nullptr;
  }
}

}  // namespace

base::Result<std::vector<json::value>> YamlDocuments(const std::string& text) {
  std::vector<json::value> out;
  try {
    for (const auto& doc : YAML::LoadAll(text)) {
      json::value v = ToJson(doc);
      if (!v.is_null()) out.push_back(std::move(v));
    }
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  return out;
}

std::string Base64(const std::string& in) { return base::Base64Encode(in); }

// Malformed text reads as empty, which no continue token parses from.
std::string Unbase64(const std::string& in) { return base::Base64Decode(in).value_or(std::string()); }

}  // namespace torvane::fakeapi
