// The compact, immutable form in which the daemon holds Kubernetes objects.
//
// Watch caches hold tens of thousands of objects, so an object is not kept as a JSON DOM but as one
// `k8s::Object`: a single allocation holding
//   - a flat tape of 8-byte nodes in document order (a container node records its size and where
//     its subtree ends, so a reader skips a subtree in one step);
//   - object keys as ids of a process-wide key interner (keys repeat in every object), or, for the
//     rare key the interner refuses, as packed text;
//   - strings and number texts of up to 7 bytes inline in their node, longer ones packed behind the
//     tape in the same allocation, except string values that recur across objects (image names,
//     label values, common words), which a process-wide value interner holds once (bounded: at
//     most 131,072 values of at most 64 bytes).
// Numbers keep their JSON text exactly ("1.50", "1e3", "10000000000000000000000" read back as
// written). Key order and duplicate keys are kept as they came.
//
// Building. `Parse` (JSON text, the ingest path; simdjson on-demand underneath) and `FromValue` (a
// `boost::json::value`) build an object in one pass. A `Transform` applied while building can drop
// members or replace their values (the cache transform strips managed fields and redacts Secret
// values this way) without ever materialising what it removes. `ParseSplit` builds the items of a
// list page or the object of a watch event straight out of the enclosing document. Nesting deeper
// than `kMaxDepth` is refused with an error, so hostile documents cannot exhaust the stack.
//
// Reading. `Value` is a cheap cursor (a pointer and a tape index, copied by value):
//     const k8s::Value root = obj->Root();
//     std::string_view name = root["metadata"]["name"].String();
//     for (k8s::Value c : root["spec"]["containers"].Items()) ...
//     for (auto [key, v] : root["metadata"]["labels"].Members()) ...
// Indexing a missing member, an index out of range or a non-container yields a missing Value, and
// reads of a missing or mistyped Value give the fallback, so paths chain without checks. A `Key`
// (the well-known ones are in `k8s::keys`) matches a member by one 64-bit comparison instead of by
// text; lookups by text work the same, a little slower.
//
// Writing out. `ToValue` converts to a mutable `boost::json::value` (for patches and the YAML view;
// a repeated key keeps its first value there, as reads do);
// `ToJson` writes compact JSON text. Text produced by Go's encoder (what API servers send) round-trips
// byte for byte: strings are escaped as Go escapes them ("\u003c", "\u0026", "\u2028", ...) and
// numbers are written with their original text.
//
// Lifetime and threads. Objects are built once and never change; share them as
// `std::shared_ptr<const Object>` (`ObjectPtr`). Any number of threads may read one object, and build
// objects, at once. A `Value`, and every string_view read through it (values and keys), is valid
// while its object is alive.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/error.h"

namespace torvane::k8s {

static_assert(std::endian::native == std::endian::little, "inline strings assume little-endian");

class Object;
using ObjectPtr = std::shared_ptr<const Object>;

// Nesting depth (objects and arrays) above which building fails.
inline constexpr int kMaxDepth = 256;
// The bytes the parser may read (never write) past the end of its input; see Object::ParsePadded.
inline constexpr std::size_t kParsePadding = 64;

// ---------------------------------------------------------------------------------------------
// Keys.

// An object key prepared for lookups. Keys of up to 7 bytes are held inline in their tape node and
// longer ones are interned process-wide, so matching a member against a `Key` is one 64-bit
// comparison in the common case. Cheap to look up with; build the keys you use often once (as
// `static const`) rather than per call.
class Key {
 public:
  // Interns `text` when it is long and the interner accepts it (at most 128 bytes, and while the
  // interner holds fewer than 262,144 keys; other texts are compared by text).
  explicit Key(std::string_view text);
  // The key text (for a short key it points into this Key).
  std::string_view text() const;

 private:
  friend class Value;
  std::uint64_t node_ = 0;  // the tape node of a member with this key; 0 when compared by text
  std::string owned_;       // the text when node_ is 0
};

// Keys the daemon reads everywhere, interned before any object is built.
namespace keys {
extern const Key apiVersion, kind, metadata, name, namespace_, uid, labels, annotations,
    ownerReferences, creationTimestamp, deletionTimestamp, resourceVersion, generation, spec,
    status, data, stringData, type, items, containers, initContainers, containerStatuses,
    initContainerStatuses, phase, reason, message, conditions, restartCount, ready, state,
    lastState, waiting, running, terminated, resources, requests, limits, overhead, image,
    restartPolicy, nodeName, replicas, selector, template_, matchLabels, matchExpressions,
    controller, count, series, involvedObject, managedFields;
}  // namespace keys

// Number of texts held by the process-wide key and value interners (for diagnostics and
// benchmarks).
std::size_t InternedKeyCount();
std::size_t InternedValueCount();

// ---------------------------------------------------------------------------------------------
// Cursors.

enum class Type : std::uint8_t { kMissing, kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;
class ItemRange;
class MemberRange;

// A read-only cursor on one value of an Object (see the header comment). The default Value is
// missing.
class Value {
 public:
  Value() = default;

  Type type() const;
  bool IsMissing() const { return obj_ == nullptr; }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsNumber() const { return type() == Type::kNumber; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }
  // True when the value exists (is not missing); a JSON null exists.
  explicit operator bool() const { return obj_ != nullptr; }

  // The first member with this key of an object; missing for absent keys and non-objects.
  Value operator[](std::string_view key) const;
  Value operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  Value operator[](const Key& key) const;
  // The i-th item of an array; missing when out of range or not an array (linear in i).
  Value operator[](std::size_t i) const;
  Value operator[](int i) const { return i < 0 ? Value() : (*this)[static_cast<std::size_t>(i)]; }

  // Number of members of an object or items of an array; 0 for anything else.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The items of an array (empty for anything else), in order.
  ItemRange Items() const;
  // The members of an object (empty for anything else), in document order.
  MemberRange Members() const;

  // The text of a string; `fallback` for anything else.
  std::string_view String(std::string_view fallback = {}) const;
  std::optional<std::string_view> GetString() const;
  // A boolean; `fallback` (or nullopt) for anything else.
  bool Bool(bool fallback = false) const;
  std::optional<bool> GetBool() const;
  // A number whose text is an integer (no fraction or exponent) within int64; nullopt otherwise.
  std::optional<std::int64_t> GetInt() const;
  std::int64_t Int(std::int64_t fallback = 0) const { return GetInt().value_or(fallback); }
  // Any number as a double (the nearest one); nullopt for non-numbers.
  std::optional<double> GetDouble() const;
  // The exact JSON text of a number; empty for anything else.
  std::string_view NumberText() const;

  // Copies of this value in other forms (a missing value gives null / "null").
  boost::json::value ToValue() const;
  std::string ToJson() const;

  // The object this cursor reads, and its position (for adapters such as the CEL host access,
  // which store the pair and rebuild the cursor with `At`).
  const Object* object() const { return obj_; }
  std::uint32_t index() const { return idx_; }
  static Value At(const Object* obj, std::uint32_t index) { return Value(obj, index); }

  // Two cursors are the same when they point at the same node of the same object.
  friend bool operator==(const Value& a, const Value& b) {
    return a.obj_ == b.obj_ && (a.obj_ == nullptr || a.idx_ == b.idx_);
  }

 private:
  friend class Object;
  friend class ItemRange;
  friend class MemberRange;
  Value(const Object* obj, std::uint32_t idx) : obj_(obj), idx_(idx) {}

  const Object* obj_ = nullptr;
  std::uint32_t idx_ = 0;
};

// One member of an object: its key text (valid for the life of the object) and its value.
struct Member {
  std::string_view key;
  Value value;
};

// Forward ranges over the items of an array and the members of an object.
class ItemRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;
    iterator() = default;
    Value operator*() const { return Value(obj_, idx_); }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.idx_ == b.idx_; }

   private:
    friend class ItemRange;
    iterator(const Object* obj, std::uint32_t idx) : obj_(obj), idx_(idx) {}
    const Object* obj_ = nullptr;
    std::uint32_t idx_ = 0;
  };
  iterator begin() const { return iterator(obj_, first_); }
  iterator end() const { return iterator(obj_, end_); }

 private:
  friend class Value;
  ItemRange(const Object* obj, std::uint32_t first, std::uint32_t end)
      : obj_(obj), first_(first), end_(end) {}
  const Object* obj_ = nullptr;
  std::uint32_t first_ = 0, end_ = 0;
};

class MemberRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Member;
    iterator() = default;
    Member operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.idx_ == b.idx_; }

   private:
    friend class MemberRange;
    iterator(const Object* obj, std::uint32_t idx) : obj_(obj), idx_(idx) {}
    const Object* obj_ = nullptr;
    std::uint32_t idx_ = 0;  // the key node of the current member
  };
  iterator begin() const { return iterator(obj_, first_); }
  iterator end() const { return iterator(obj_, end_); }

 private:
  friend class Value;
  MemberRange(const Object* obj, std::uint32_t first, std::uint32_t end)
      : obj_(obj), first_(first), end_(end) {}
  const Object* obj_ = nullptr;
  std::uint32_t first_ = 0, end_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The transform hook.

// One step of the path from the document's root to a member: the key of an enclosing object's
// member, or (for arrays) the item's position with an empty key.
struct PathStep {
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// What to do with one member of an object.
enum class TransformAction : std::uint8_t {
  kKeep,     // build the member as it is
  kDrop,     // leave the member out (its value is never built)
  kReplace,  // build the member with the replacement value in place of its own
};

struct TransformDecision {
  TransformAction action = TransformAction::kKeep;
  // For kReplace: the new value (JSON text of any value, or a string). Must stay valid until the
  // build returns (a literal or a member of the transform).
  std::string_view replacement;
  bool replacement_is_json = false;  // false: `replacement` is the text of a JSON string

  static TransformDecision Keep() { return {}; }
  static TransformDecision Drop() { return {TransformAction::kDrop, {}, false}; }
  static TransformDecision ReplaceWithString(std::string_view text) {
    return {TransformAction::kReplace, text, false};
  }
  static TransformDecision ReplaceWithJson(std::string_view json) {
    return {TransformAction::kReplace, json, true};
  }
};

// Decides, member by member, what enters the object. Called on the building thread for every member
// of every object of the document, before the member's value is built, with the path from the root
// to the object that holds the member (empty for members of the root). The same transform may serve
// many threads at once, so implementations keep no per-call state.
//
// Kinds where the decision depends on a field that may come later in the document (a Secret's
// "type" follows its "data") name such top-level fields in `RootFields`; their scalar values are
// read before building and handed to `OnMember` in `root_fields` (same order; empty text when absent
// or not a scalar; the text of a scalar number or bool is its JSON text).
class Transform {
 public:
  virtual ~Transform() = default;
  virtual std::span<const std::string_view> RootFields() const { return {}; }
  virtual TransformDecision OnMember(std::span<const PathStep> path, std::string_view key,
                                     std::span<const std::string_view> root_fields) const = 0;
};

// ---------------------------------------------------------------------------------------------
// The object.

class Object {
 public:
  // Builds an object from JSON text (any JSON value, not only an object). Errors: malformed JSON
  // ("k8s: malformed JSON near <quoted text>: <reason>"), nesting deeper than kMaxDepth, a string
  // longer than 256 MiB.
  static base::Result<ObjectPtr> Parse(std::string_view json, const Transform* transform = nullptr);
  // As Parse, for text that is followed in memory by at least kParsePadding readable bytes (the
  // rest of a received answer, or its buffer's padding): saves the copy Parse makes of its input.
  static base::Result<ObjectPtr> ParsePadded(std::string_view json, const Transform* transform = nullptr);
  // Builds an object from a boost::json value.
  static base::Result<ObjectPtr> FromValue(const boost::json::value& value,
                                           const Transform* transform = nullptr);

  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The root value.
  Value Root() const { return Value(this, 0); }
  // Shorthands for Root()[key].
  Value operator[](std::string_view key) const { return Root()[key]; }
  Value operator[](const char* key) const { return Root()[std::string_view(key)]; }
  Value operator[](const Key& key) const { return Root()[key]; }

  boost::json::value ToValue() const;
  std::string ToJson() const;

  // Bytes held by this object's allocation (header, tape and packed strings).
  std::size_t ByteSize() const;
  // Number of tape nodes.
  std::uint32_t NodeCount() const { return nodes_; }

  // Internal representation, for the cursor code; not part of the API.
  const std::uint64_t* tape() const { return tape_; }
  const char* bytes() const { return reinterpret_cast<const char*>(tape_ + nodes_); }
  struct Private;

 private:
  friend struct Private;
  // `storage` holds the address of the trailing storage once the allocation exists.
  Object(void* const* storage, std::uint32_t nodes, std::uint32_t bytes)
      : tape_(static_cast<const std::uint64_t*>(*storage)), nodes_(nodes), bytes_(bytes) {}
  const std::uint64_t* tape_;  // in the same allocation, right behind this header
  std::uint32_t nodes_;
  std::uint32_t bytes_;
};

// A document split around one of its root's members (see ParseSplit).
struct SplitDocument {
  // The document's root without the split member.
  ObjectPtr outer;
  // The split member's value: one object per item when it is an array (a list's "items"), else a
  // single object (a watch event's "object"); empty when the member is absent or null.
  std::vector<ObjectPtr> parts;
};

// Builds the items of a list page (`member` "items") or the object of a watch event (`member`
// "object") straight out of the enclosing JSON document, applying `transform` to each part (with
// paths relative to the part). The rest of the document is built untransformed into `outer`.
base::Result<SplitDocument> ParseSplit(std::string_view json, std::string_view member,
                                       const Transform* transform = nullptr);

// Whether two values hold the same JSON: same types, the same strings, booleans and number texts
// ("1" and "1.0" differ, as int64 and float64 do after Go decodes them), arrays item by item, and
// objects with the same keys mapping to equal values in any order. Missing equals only missing.
bool DeepEqual(Value a, Value b);

// Writes `s` as a JSON string the way Go's encoder does (HTML-safe escapes), appending to `out`.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace torvane::k8s
