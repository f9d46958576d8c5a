// CEL, the Common Expression Language: environments, compiled programs and runtime values.
//
// The daemon evaluates user-written expressions (resource packs, custom check rules) with this
// engine. An `Env` declares the variables and functions an expression may use; `Env::Compile`
// parses and type-checks an expression and returns a `Program` together with its static output
// type; `Program::Eval` runs it against an `Activation` that binds the variables.
//
// Values the caller already holds (a Kubernetes object cursor, a JSON document) are not copied:
// they enter as `HostRef`s read lazily through a `HostAccess` the caller implements, so a field
// chain such as `object.metadata.name` touches only the nodes it names. This module knows nothing
// of those representations.
//
// Every environment has CEL's standard library and macros; the strings extension is on unless
// `EnvOptions` turns it off. Named time zones come from the system's tzdata (Howard Hinnant's
// date/tz), regular expressions are RE2's.
//
// Thread safety: an `Env` may be changed (AddVariable, AddFunction) only before it is shared; once
// shared, `Compile` may be called from many threads at once. A `Program` is immutable; `Eval` may
// be called from any number of threads at once without locks (the first use of a named time zone
// in the process loads the zone database once, behind a one-time guard). `Value`s are immutable
// and may be copied across threads (copies share their payload through reference counts).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace torvane::cel {

using base::Error;
using base::Result;
using base::Status;

// ---------------------------------------------------------------------------------------------
// Types.

// A static CEL type, as the checker infers it and as declarations name it. Cheap to copy.
class Type {
 public:
  enum class Kind : std::uint8_t {
    kDyn,
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kString,
    kBytes,
    kTimestamp,
    kDuration,
    kList,    // one parameter: the element type
    kMap,     // two parameters: key and value types
    kType,    // one parameter: the type denoted (dyn when unknown)
    kOpaque,  // a host type known by name only
    kParam,   // a type parameter of a function declaration ("A" in list(A) -> A)
    kError,   // the type of an expression that failed to check
  };

  Type() = default;  // dyn
  static Type Dyn() { return Type(Kind::kDyn); }
  static Type Null() { return Type(Kind::kNull); }
  static Type Bool() { return Type(Kind::kBool); }
  static Type Int() { return Type(Kind::kInt); }
  static Type Uint() { return Type(Kind::kUint); }
  static Type Double() { return Type(Kind::kDouble); }
  static Type String() { return Type(Kind::kString); }
  static Type Bytes() { return Type(Kind::kBytes); }
  static Type Timestamp() { return Type(Kind::kTimestamp); }
  static Type Duration() { return Type(Kind::kDuration); }
  static Type List(Type elem);
  static Type Map(Type key, Type value);
  // The type of type values; `TypeOf(Int())` is the type of the expression `int`.
  static Type TypeOf(Type denoted);
  static Type Opaque(std::string name);
  static Type Param(std::string name);
  static Type ErrorType() { return Type(Kind::kError); }

  Kind kind() const { return kind_; }
  // Element type of a list; key type of a map; denoted type of a type type. Dyn otherwise.
  Type Elem() const;
  Type Key() const { return Elem(); }
  // Value type of a map; dyn otherwise.
  Type MapValue() const;
  // Name of an opaque type or type parameter.
  const std::string& ParamName() const;

  // The CEL name: "bool", "int", "dyn", "null_type", "list(string)", "map(string, dyn)",
  // "google.protobuf.Timestamp", "google.protobuf.Duration", "type(int)".
  std::string Name() const;

  friend bool operator==(const Type& a, const Type& b);

 private:
  explicit Type(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kDyn;
  std::shared_ptr<const std::vector<Type>> params_;
  std::shared_ptr<const std::string> name_;
};

// ---------------------------------------------------------------------------------------------
// Host values.

// The shape of a host value as the engine reads it (JSON's shapes; numbers either signed,
// unsigned or floating). Adapters of JSON-like data report a number written as an integer as
// kInt (kUint beyond int64), others as kDouble, the way Kubernetes' unstructured objects hold
// them, so that `object.spec.replicas + 1` is int arithmetic.
enum class HostKind : std::uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kList, kMap };

class HostAccess;

// A handle on one node of a value the caller holds. `access` interprets `ptr` and `aux` (for
// example a JSON node pointer, or an object plus a tape position). The referenced data must stay
// alive, unchanged, for as long as the evaluation and any Value read from it are in use.
struct HostRef {
  const HostAccess* access = nullptr;
  const void* ptr = nullptr;
  std::uint64_t aux = 0;
};

// Reads host values of one representation. Implementations keep no per-call state (the same
// instance serves every thread) and never throw. Every method is called only for a `ref` whose
// kind allows it (`String` only on kString, `Element` only on kList, `Field`/`KeyAt`/`ValueAt`
// only on kMap), with indices below `Size`.
class HostAccess {
 public:
  virtual ~HostAccess() = default;
  virtual HostKind Kind(const HostRef& ref) const = 0;
  virtual bool Bool(const HostRef& ref) const = 0;
  virtual std::int64_t Int(const HostRef& ref) const = 0;
  virtual std::uint64_t Uint(const HostRef& ref) const = 0;
  virtual double Double(const HostRef& ref) const = 0;
  // The text of a string, valid as long as the host data.
  virtual std::string_view String(const HostRef& ref) const = 0;
  // Number of elements of a list or entries of a map.
  virtual std::size_t Size(const HostRef& ref) const = 0;
  virtual HostRef Element(const HostRef& list, std::size_t i) const = 0;
  // The element after `at`, which is element i of `list` (i + 1 < Size). Every walk over a list
  // (macros, `in`, equality, copies, text) uses it; the default reads by index, representations
  // whose index access is not constant time override it to step from `at`.
  virtual HostRef NextElement(const HostRef& list, const HostRef& at, std::size_t i) const {
    (void)at;
    return Element(list, i + 1);
  }
  // The value under `key` of a map, or nullopt when the map has no such key.
  virtual std::optional<HostRef> Field(const HostRef& map, std::string_view key) const = 0;
  // The key and the value of the i-th entry of a map, in the host's own order.
  virtual std::string_view KeyAt(const HostRef& map, std::size_t i) const = 0;
  virtual HostRef ValueAt(const HostRef& map, std::size_t i) const = 0;

  // Calls `visit(ctx, key, value)` for each entry of a map in order until it returns false. Macros,
  // equality and copies walk maps with it; the default reads entries by position, representations
  // whose positional access is not constant time override it.
  using EntryVisitor = bool (*)(void* ctx, std::string_view key, const HostRef& value);
  virtual void ForEachEntry(const HostRef& map, EntryVisitor visit, void* ctx) const {
    for (std::size_t i = 0, n = Size(map); i < n; ++i) {
      if (!visit(ctx, KeyAt(map, i), ValueAt(map, i))) return;
    }
  }
};

// A host object that CEL carries but cannot look into (functions declared over `Type::Opaque`
// receive it). Equality is the object's own.
class OpaqueValue {
 public:
  virtual ~OpaqueValue() = default;
  // The type name the object reports (its opaque type's name).
  virtual std::string_view TypeName() const = 0;
  virtual bool Equals(const OpaqueValue& other) const { return this == &other; }
};

// ---------------------------------------------------------------------------------------------
// Runtime values.

enum class ValueKind : std::uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kList,
  kMap,
  kTimestamp,
  kDuration,
  kType,
  kOpaque,
  kError,  // an evaluation error carried as a value (see Value::Error)
};

// A point in time with nanosecond precision, seconds counted from the Unix epoch in UTC. CEL's
// range is 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0..999999999
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// A CEL value. Scalars are held inline; strings may be borrowed (from the program text or a host
// value) or owned; lists and maps are either owned or lazy views of a host value.
//
// Lifetime: a Value read from a host value (directly, or as an element, field or substring of one)
// may point into that host value's data, which must outlive it. Call `Detach` for a copy that owns
// all of its data.
class Value {
 public:
  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value Uint(std::uint64_t u);
  static Value Double(double d);
  // An owned string (text in UTF-8).
  static Value String(std::string s);
  // A borrowed string: `s` must outlive the value and everything derived from it.
  static Value StringView(std::string_view s);
  static Value Bytes(std::string b);
  static Value List(std::vector<Value> items);
  // A map from the given entries. Keys must be bool, int, uint or string, and distinct: a later
  // duplicate key replaces the earlier value.
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  static Value TimestampOf(Timestamp t);
  static Value TimestampOf(std::chrono::system_clock::time_point t);
  static Value Duration(std::chrono::nanoseconds d);
  static Value TypeValue(Type t);
  static Value Opaque(std::shared_ptr<const OpaqueValue> object);
  // A host value: scalars are read at once, lists and maps stay views read on demand.
  static Value Host(HostRef ref);
  // An error value with this message. Function implementations return one to fail the call.
  static Value Error(std::string message);

  ValueKind kind() const { return kind_; }
  bool IsError() const { return kind_ == ValueKind::kError; }

  // Accessors; each is valid only for the matching kind.
  bool BoolValue() const { return u_.b; }
  std::int64_t IntValue() const { return u_.i; }
  std::uint64_t UintValue() const { return u_.u; }
  double DoubleValue() const { return u_.d; }
  // The text of a string or the bytes of a bytes value.
  std::string_view StringValue() const { return {u_.s.p, u_.s.n}; }
  Timestamp TimestampValue() const { return {u_.t.seconds, u_.t.nanos}; }
  std::chrono::nanoseconds DurationValue() const { return std::chrono::nanoseconds(u_.i); }
  const Type& TypeValue() const;
  const OpaqueValue* OpaqueObject() const;
  // The message of an error value.
  const std::string& ErrorMessage() const;

  // Lists and maps. `Size` is the element or entry count; `Element(i)` reads a list element;
  // `KeyAt(i)` and `ValueAt(i)` read the i-th map entry (host order, or insertion order).
  std::size_t Size() const;
  Value Element(std::size_t i) const;
  Value KeyAt(std::size_t i) const;
  Value ValueAt(std::size_t i) const;
  // The value of a map under `key` with CEL's key equality (1, 1u and 1.0 name the same key), or
  // nullopt when absent. Valid only for maps.
  std::optional<Value> Find(const Value& key) const;
  // Shortcut of Find for a string key.
  std::optional<Value> FindField(std::string_view key) const;
  // Calls f on each element of a list, or on each key and value of a map, in order, until f
  // returns false. Walks host values forward, which indexing by position may not do cheaply.
  void ForEachElement(const std::function<bool(const Value&)>& f) const;
  void ForEachEntry(const std::function<bool(const Value& key, const Value& value)>& f) const;

  // The host handle behind a list or map read from a host value; nullptr otherwise.
  const HostRef* HostHandle() const;

  // A deep copy that owns all of its data (host views become owned lists and maps).
  Value Detach() const;

  // CEL equality (heterogeneous numbers compare by value; values of different types are unequal).
  // Errors never compare equal.
  bool Equals(const Value& other) const;

  // The runtime type: int, string, list, map, google.protobuf.Timestamp, ...
  Type RuntimeType() const;

  // A readable rendering: 1, 2u, 1.5, "text", b"\x00", [1, 2], {"a": 1}, timestamp("..."),
  // duration("1.5s"), null, int.
  std::string DebugString() const;

 private:
  friend struct ValueOps;
  struct Str {
    const char* p;
    std::size_t n;
  };
  struct Ts {
    std::int64_t seconds;
    std::int32_t nanos;
  };
  union Payload {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    Str s;
    Ts t;
    HostRef h;
    Payload() : h{} {}
  };
  ValueKind kind_ = ValueKind::kNull;
  bool host_ = false;  // a list or map read through u_.h
  Payload u_;
  // Owned payload: string storage, list or map, type, opaque object or error text.
  std::shared_ptr<const void> ref_;
};

// ---------------------------------------------------------------------------------------------
// Activations.

// Binds variables for one evaluation. A variable the activation does not supply is absent, and
// reading it fails the evaluation ("no such attribute"). Implementations are read from one thread
// at a time per evaluation; the engine never keeps a pointer past `Eval`.
class Activation {
 public:
  virtual ~Activation() = default;
  // The value of the variable, or nullptr when this activation does not supply it.
  virtual const Value* Find(std::string_view name) const = 0;
};

// An activation of a few named values (a linear list; expressions see a handful of variables).
class MapActivation final : public Activation {
 public:
  // Binds (or rebinds) `name`.
  void Set(std::string name, Value value);
  const Value* Find(std::string_view name) const override;

 private:
  std::vector<std::pair<std::string, Value>> vars_;
};

// ---------------------------------------------------------------------------------------------
// Environments and programs.

// The implementation of one overload. It receives the evaluated arguments (the receiver first for a
// receiver-style call), none of them an error, and returns the result or `Value::Error(...)`. It
// must be safe to call from many threads at once.
using FunctionImpl = std::function<Value(std::span<const Value> args)>;

// One typed overload of a declared function.
struct Overload {
  std::string id;          // unique within the environment, e.g. "ready_dyn"
  std::vector<Type> args;  // argument types; for a receiver-style overload the receiver first
  Type result;
  bool receiver = false;  // called as `x.f(...)` rather than `f(x, ...)`
  FunctionImpl impl;
};

struct EnvOptions {
  // The strings extension: charAt, indexOf, lastIndexOf, lowerAscii, upperAscii, replace, split,
  // substring, trim, join, strings.quote, reverse and format.
  bool strings_extension = true;
};

class Program;

// Declarations an expression may use, on top of CEL's standard library and macros.
class Env {
 public:
  explicit Env(EnvOptions options = {});
  ~Env();
  Env(const Env&);
  Env& operator=(const Env&);

  // Declares a variable. Fails when the name is not a CEL identifier (dots allowed between
  // identifiers) or is already declared.
  Status AddVariable(std::string name, Type type);

  // Declares a function with its overloads, or adds overloads to one declared before. Fails when an
  // overload id is repeated, an overload has no implementation, or an overload takes the same
  // argument types as another of the same name and call style.
  Status AddFunction(std::string name, std::vector<Overload> overloads);

  // Parses and type-checks `expr`. On failure the error text lists every issue found, each as
  // "ERROR: <input>:LINE:COLUMN: message" followed by the source line and a caret under the
  // column, one issue per paragraph. The program keeps what it needs of this environment.
  Result<Program> Compile(std::string_view expr) const;

  struct Data;  // the declarations; defined inside the engine

 private:
  std::shared_ptr<Data> data_;
};

// A compiled, type-checked expression. Immutable; cheap to copy (copies share the code).
class Program {
 public:
  // An empty program: its output type is dyn and every evaluation fails. Compile makes real ones.
  Program() = default;

  // The static type of the expression's result (Type::Name() gives "bool", "dyn", ...).
  const Type& OutputType() const;
  // The expression text it was compiled from.
  const std::string& Source() const;

  // Evaluates against `activation`. Returns the result (never an error value) or the evaluation
  // error (a missing key or variable, a failed conversion, an overflow, a division by zero, no
  // matching overload at run time, ...). Safe from many threads at once. The result may borrow
  // from host values of the activation and from the program's literal strings: keep both alive
  // while reading it, or call Value::Detach.
  Result<Value> Eval(const Activation& activation) const;

  struct Impl;

 private:
  friend class Env;
  explicit Program(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Limits that keep hostile input from exhausting the stack or memory.
inline constexpr std::size_t kMaxExpressionBytes = 100'000;
inline constexpr int kMaxNestingDepth = 200;
// Per evaluation: macro iterations over all comprehensions together (nested macros multiply), and
// the size in bytes of any string or bytes value built (by +, replace, join, format). Exceeding
// either fails the evaluation.
inline constexpr std::uint64_t kMaxIterations = 1'000'000;
inline constexpr std::size_t kMaxBuiltBytes = 8u << 20;

}  // namespace torvane::cel
