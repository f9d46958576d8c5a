// Decoding JSON values (usually converted from YAML) into plain records.
//
// A record is described by a table of fields, each a key and a function that decodes the key's value
// into a member. `DecodeObject` walks the object's entries in document order and stops at the first
// failure, so the reported error is the first one a reader of the file meets. In strict mode a key
// that no field names is refused with `json: unknown field "k"` (followed by " in PATH" below the top
// level); in lenient mode it is skipped.
//
// Values follow the conventions of the Kubernetes YAML tooling: null leaves a member at its default;
// a text field also takes a boolean or a number and keeps its text ("true", "8080", "1.5"), since a
// YAML reader resolves such plain scalars before the record sees them; an integer field takes an
// integral number. A value of another type fails with
// `json: cannot unmarshal TYPE into PATH of type WANT`.
//
// Paths read like "resources[0].columns[2].name".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/error.h"

namespace torvane::yaml {

// Decodes one value found at `path` into its member.
using FieldFn = std::function<base::Status(const boost::json::value& v, const std::string& path)>;

struct Field {
  std::string_view key;
  FieldFn decode;
};

enum class Unknown { kRefuse, kSkip };

// Decodes an object (null is an empty object) through the field table. Anything else fails with the
// cannot-unmarshal message naming `type_name`.
base::Status DecodeObject(const boost::json::value& v, const std::string& path,
                          std::string_view type_name, std::initializer_list<Field> fields,
                          Unknown unknown = Unknown::kRefuse);

// The JSON kind word used in messages: "string", "number", "bool", "array", "object", "null".
std::string_view KindWord(const boost::json::value& v);

// The error for a value of the wrong kind.
base::Error TypeError(const boost::json::value& v, const std::string& path, std::string_view want);

// Path of a key below `path` ("a" + "b" = "a.b"; "" + "b" = "b") and of a list entry ("a[3]").
std::string Join(const std::string& path, std::string_view key);
std::string Index(const std::string& path, std::size_t i);

// Field decoders for the common member types.
FieldFn Str(std::string& out);
FieldFn Bool(bool& out);
FieldFn Int(std::int64_t& out);
FieldFn StrList(std::vector<std::string>& out);

// Reads a text value the way a text field does (booleans and numbers as their text); fails for
// arrays and objects. Null gives the empty text.
base::Result<std::string> AsText(const boost::json::value& v, const std::string& path);

// A list of records, each decoded by `each` (null gives an empty list; a null entry is a record at
// its defaults, handed to `each` as null).
template <typename T>
FieldFn List(std::vector<T>& out,
             std::function<base::Status(const boost::json::value&, const std::string&, T&)> each) {
  return [&out, each = std::move(each)](const boost::json::value& v,
                                        const std::string& path) -> base::Status {
    out.clear();
    if (v.is_null()) return base::Ok();
    if (!v.is_array()) return base::Fail(TypeError(v, path, "list"));
    const auto& arr = v.get_array();
    out.resize(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      auto st = each(arr[i], Index(path, i), out[i]);
      if (!st) return st;
    }
    return base::Ok();
  };
}

// A map from text to records, each decoded by `each` (entries in document order, kept in key order).
template <typename T>
FieldFn Map(std::map<std::string, T>& out,
            std::function<base::Status(const boost::json::value&, const std::string&, T&)> each) {
  return [&out, each = std::move(each)](const boost::json::value& v,
                                        const std::string& path) -> base::Status {
    out.clear();
    if (v.is_null()) return base::Ok();
    if (!v.is_object()) return base::Fail(TypeError(v, path, "map"));
    for (const auto& kv : v.get_object()) {
      auto st = each(kv.value(), Join(path, kv.key()), out[std::string(kv.key())]);
      if (!st) return st;
    }
    return base::Ok();
  };
}

}  // namespace torvane::yaml
