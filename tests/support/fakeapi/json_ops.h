// JSON helpers of the fake API server: patches, selectors, field ownership and YAML conversion.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/error.h"

namespace torvane::fakeapi {

// RFC 7386 merge patch.
void MergePatch(boost::json::value& target, const boost::json::value& patch);
// Strategic merge patch, approximated: lists of the built-in types merge item by item on their merge
// key (containers, env and volumes by name, ports by containerPort or port, volumeMounts by
// mountPath, conditions by type; any other list of named objects by name), an item carrying
// "$patch": "delete" is removed; other lists are replaced and null deletes a member.
void StrategicMergePatch(boost::json::value& target, const boost::json::value& patch);
// RFC 6902 JSON patch; fails on a bad operation or a failed test.
base::Status JsonPatch(boost::json::value& target, const boost::json::value& ops);

// Label selector match ("a=b,c!=d,e in (x,y),f notin (z),g,!h"); fails on a malformed selector.
base::Result<bool> MatchLabels(const std::string& selector,
                               const std::map<std::string, std::string>& labels);
// Field selector match ("metadata.name=x,spec.nodeName!=y") against the object.
base::Result<bool> MatchFields(const std::string& selector, const boost::json::object& obj);

// Field paths: each key preceded by kSep (keys may hold dots, as annotation keys do). Display() gives
// the ".a.b" form used in messages.
inline constexpr char kSep = '\x1f';
std::string Display(const std::string& path);
// ".a.b" -> path (for literal paths without dotted keys).
std::string Dotted(const std::string& dots);

// The leaf paths of a value (objects recurse; lists and scalars are leaves).
void LeafPaths(const boost::json::value& v, const std::string& prefix, std::set<std::string>& out);
// The value at a leaf path, nullptr when absent.
const boost::json::value* AtPath(const boost::json::value& v, const std::string& path);
// Removes the value at a path; does nothing when absent.
void RemovePath(boost::json::value& v, const std::string& path);
// Converts leaf paths to the "f:a":{"f:b":{}} form of managed fields, and back.
boost::json::object ToFieldsV1(const std::set<std::string>& paths);
void FromFieldsV1(const boost::json::object& f, const std::string& prefix, std::set<std::string>& out);

// Every document of a YAML text as JSON ("---" separated; empty documents skipped).
base::Result<std::vector<boost::json::value>> YamlDocuments(const std::string& text);

// Standard base64.
std::string Base64(const std::string& in);
std::string Unbase64(const std::string& in);

}  // namespace torvane::fakeapi
