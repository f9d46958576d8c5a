#include <charconv>
#include <cmath>
#include <cstring>

#include <date/date.h>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/cel/cel.h"
#include "lib/cel/value_internal.h"

namespace torvane::cel {

// ---------------------------------------------------------------------------------------------
// Type

Type Type::List(Type elem) {
  Type t(Kind::kList);
  t.params_ = std::make_shared<const std::vector<Type>>(std::vector<Type>{std::move(elem)});
  return t;
}

Type Type::Map(Type key, Type value) {
  Type t(Kind::kMap);
  t.params_ =
      std::make_shared<const std::vector<Type>>(std::vector<Type>{std::move(key), std::move(value)});
  return t;
}

Type Type::TypeOf(Type denoted) {
  Type t(Kind::kType);
  t.params_ = std::make_shared<const std::vector<Type>>(std::vector<Type>{std::move(denoted)});
  return t;
}

Type Type::Opaque(std::string name) {
  Type t(Kind::kOpaque);
  t.name_ = std::make_shared<const std::string>(std::move(name));
  return t;
}

Type Type::Param(std::string name) {
  Type t(Kind::kParam);
  t.name_ = std::make_shared<const std::string>(std::move(name));
  return t;
}

Type Type::Elem() const {
  if (params_ && !params_->empty()) return (*params_)[0];
  return Type();
}

Type Type::MapValue() const {
  if (kind_ == Kind::kMap && params_ && params_->size() == 2) return (*params_)[1];
  return Type();
}

const std::string& Type::ParamName() const {
  static const std::string empty;
  return name_ ? *name_ : empty;
}

std::string Type::Name() const {
  switch (kind_) {
    case Kind::kDyn: return "dyn";
    case Kind::kNull: return "null_type";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kDouble: return "double";
    case Kind::kString: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kTimestamp: return "google.protobuf.Timestamp";
    case Kind::kDuration: return "google.protobuf.Duration";
    case Kind::kList: return "list(" + Elem().Name() + ")";
    case Kind::kMap: return "map(" + Key().Name() + ", " + MapValue().Name() + ")";
    case Kind::kType:
      if (params_ && !params_->empty() && (*params_)[0].kind_ != Kind::kDyn)
        return "type(" + Elem().Name() + ")";
      return "type";
    case Kind::kOpaque:
    case Kind::kParam: return ParamName();
    case Kind::kError: return "*error*";
  }
  return "dyn";
}

bool operator==(const Type& a, const Type& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Type::Kind::kList:
    case Type::Kind::kType: return a.Elem() == b.Elem();
    case Type::Kind::kMap: return a.Key() == b.Key() && a.MapValue() == b.MapValue();
    case Type::Kind::kOpaque:
    case Type::Kind::kParam: return a.ParamName() == b.ParamName();
    default: return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Value construction

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = ValueKind::kBool;
  v.u_.b = b;
  return v;
}

Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = ValueKind::kInt;
  v.u_.i = i;
  return v;
}

Value Value::Uint(std::uint64_t u) {
  Value v;
  v.kind_ = ValueKind::kUint;
  v.u_.u = u;
  return v;
}

Value Value::Double(double d) {
  Value v;
  v.kind_ = ValueKind::kDouble;
  v.u_.d = d;
  return v;
}

Value Value::String(std::string s) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  Value v;
  v.kind_ = ValueKind::kString;
  v.u_.s = {owned->data(), owned->size()};
  v.ref_ = std::move(owned);
  return v;
}

Value Value::StringView(std::string_view s) {
  Value v;
  v.kind_ = ValueKind::kString;
  v.u_.s = {s.data(), s.size()};
  return v;
}

Value Value::Bytes(std::string b) {
  Value v = String(std::move(b));
  v.kind_ = ValueKind::kBytes;
  return v;
}

Value Value::List(std::vector<Value> items) {
  auto data = std::make_shared<ListData>();
  data->items = std::move(items);
  Value v;
  v.kind_ = ValueKind::kList;
  v.ref_ = std::move(data);
  return v;
}

static bool KeyEquals(const Value& a, const Value& b);
static bool IsNumber(ValueKind k);
static std::optional<int> CompareNumbersExactly(const Value& a, const Value& b);

Value ValueOps::MapUnchecked(std::vector<std::pair<Value, Value>> entries) {
  auto data = std::make_shared<MapData>();
  data->entries = std::move(entries);
  if (data->entries.size() > 8) {
    for (std::size_t i = 0; i < data->entries.size(); ++i) {
      const Value& k = data->entries[i].first;
      if (k.kind() == ValueKind::kString) data->string_index.emplace(k.StringValue(), i);
    }
  }
  Value v;
  v.kind_ = ValueKind::kMap;
  v.ref_ = std::move(data);
  return v;
}

Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  std::vector<std::pair<Value, Value>> unique;
  unique.reserve(entries.size());
  bool all_strings = true;
  for (const auto& e : entries) all_strings = all_strings && e.first.kind() == ValueKind::kString;
  if (all_strings && entries.size() > 8) {
    // Larger maps of names (the usual host-built variables) are deduplicated by hashing.
    std::unordered_map<std::string_view, std::size_t> at;
    for (auto& e : entries) {
      auto [it, fresh] = at.emplace(e.first.StringValue(), unique.size());
      if (fresh) {
        unique.push_back(std::move(e));
      } else {
        unique[it->second].second = std::move(e.second);
      }
    }
    return ValueOps::MapUnchecked(std::move(unique));
  }
  for (auto& e : entries) {
    bool replaced = false;
    for (auto& u : unique) {
      if (KeyEquals(u.first, e.first)) {
        u.second = std::move(e.second);
        replaced = true;
        break;
      }
    }
    if (!replaced) unique.push_back(std::move(e));
  }
  return ValueOps::MapUnchecked(std::move(unique));
}

Value Value::TimestampOf(Timestamp t) { return ValueOps::MakeTimestamp(t.seconds, t.nanos); }

Value Value::TimestampOf(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return ValueOps::MakeTimestamp(sec, static_cast<std::int32_t>(rem));
}

Value Value::Duration(std::chrono::nanoseconds d) {
  Value v;
  v.kind_ = ValueKind::kDuration;
  v.u_.i = d.count();
  return v;
}

Value Value::TypeValue(Type t) {
  Value v;
  v.kind_ = ValueKind::kType;
  v.ref_ = std::make_shared<const Type>(std::move(t));
  return v;
}

Value Value::Opaque(std::shared_ptr<const OpaqueValue> object) {
  Value v;
  v.kind_ = ValueKind::kOpaque;
  v.ref_ = std::move(object);
  return v;
}

Value Value::Host(HostRef ref) {
  const HostAccess* a = ref.access;
  HostKind kind = a->Kind(ref);
  switch (kind) {
    case HostKind::kNull: return Value();
    case HostKind::kBool: return Bool(a->Bool(ref));
    case HostKind::kInt: return Int(a->Int(ref));
    case HostKind::kUint: return Uint(a->Uint(ref));
    case HostKind::kDouble: return Double(a->Double(ref));
    case HostKind::kString: return StringView(a->String(ref));
    case HostKind::kList:
    case HostKind::kMap: {
      Value v;
      v.kind_ = kind == HostKind::kList ? ValueKind::kList : ValueKind::kMap;
      v.host_ = true;
      v.u_.h = ref;
      return v;
    }
  }
  return Value();
}

Value Value::Error(std::string message) {
  Value v;
  v.kind_ = ValueKind::kError;
  v.ref_ = std::make_shared<const std::string>(std::move(message));
  return v;
}

const Type& Value::TypeValue() const {
  static const Type dyn;
  if (kind_ != ValueKind::kType || !ref_) return dyn;
  return *static_cast<const Type*>(ref_.get());
}

const OpaqueValue* Value::OpaqueObject() const {
  if (kind_ != ValueKind::kOpaque) return nullptr;
  return static_cast<const OpaqueValue*>(ref_.get());
}

const std::string& Value::ErrorMessage() const {
  static const std::string empty;
  if (kind_ != ValueKind::kError || !ref_) return empty;
  return *static_cast<const std::string*>(ref_.get());
}

// ---------------------------------------------------------------------------------------------
// Containers

std::size_t Value::Size() const {
  if (host_) return u_.h.access->Size(u_.h);
  if (kind_ == ValueKind::kList) return static_cast<const ListData*>(ref_.get())->items.size();
  if (kind_ == ValueKind::kMap) return static_cast<const MapData*>(ref_.get())->entries.size();
  return 0;
}

Value Value::Element(std::size_t i) const {
  if (host_) return Host(u_.h.access->Element(u_.h, i));
  return static_cast<const ListData*>(ref_.get())->items[i];
}

Value Value::KeyAt(std::size_t i) const {
  if (host_) return StringView(u_.h.access->KeyAt(u_.h, i));
  return static_cast<const MapData*>(ref_.get())->entries[i].first;
}

Value Value::ValueAt(std::size_t i) const {
  if (host_) return Host(u_.h.access->ValueAt(u_.h, i));
  return static_cast<const MapData*>(ref_.get())->entries[i].second;
}

// Map keys are bool, int, uint or string; numeric keys of different kinds name the same key
// when their values are equal; a double key (only possible in a lookup) matches an integral one.
static bool KeyEquals(const Value& a, const Value& b) {
  if (a.kind() == ValueKind::kString && b.kind() == ValueKind::kString)
    return a.StringValue() == b.StringValue();
  if (IsNumber(a.kind()) && IsNumber(b.kind())) {
    auto c = CompareNumbersExactly(a, b);
    return c && *c == 0;
  }
  return a.Equals(b);
}

std::optional<Value> Value::FindField(std::string_view key) const {
  if (host_) {
    auto r = u_.h.access->Field(u_.h, key);
    if (!r) return std::nullopt;
    return Host(*r);
  }
  const auto* m = static_cast<const MapData*>(ref_.get());
  if (!m->string_index.empty()) {
    auto it = m->string_index.find(key);
    if (it == m->string_index.end()) return std::nullopt;
    return m->entries[it->second].second;
  }
  for (const auto& e : m->entries) {
    if (e.first.kind() == ValueKind::kString && e.first.StringValue() == key) return e.second;
  }
  return std::nullopt;
}

std::optional<Value> Value::Find(const Value& key) const {
  if (key.kind() == ValueKind::kString) return FindField(key.StringValue());
  if (host_) return std::nullopt;  // host maps have string keys only
  const auto* m = static_cast<const MapData*>(ref_.get());
  for (const auto& e : m->entries) {
    if (e.first.kind() != ValueKind::kString && KeyEquals(e.first, key)) return e.second;
  }
  return std::nullopt;
}

const HostRef* Value::HostHandle() const { return host_ ? &u_.h : nullptr; }

void Value::ForEachElement(const std::function<bool(const Value&)>& f) const {
  if (kind_ == ValueKind::kList) ValueOps::ForEachElement(*this, f);
}

void Value::ForEachEntry(const std::function<bool(const Value&, const Value&)>& f) const {
  if (kind_ == ValueKind::kMap) ValueOps::ForEachEntry(*this, f);
}

Value Value::Detach() const {
  switch (kind_) {
    case ValueKind::kString:
      if (!ref_) return String(std::string(StringValue()));
      return *this;
    case ValueKind::kBytes:
      if (!ref_) return Bytes(std::string(StringValue()));
      return *this;
    case ValueKind::kList: {
      std::vector<Value> items;
      std::size_t n = Size();
      items.reserve(n);
      ValueOps::ForEachElement(*this, [&](const Value& v) {
        items.push_back(v.Detach());
        return true;
      });
      return List(std::move(items));
    }
    case ValueKind::kMap: {
      std::vector<std::pair<Value, Value>> entries;
      std::size_t n = Size();
      entries.reserve(n);
      ValueOps::ForEachEntry(*this, [&](const Value& k, const Value& v) {
        entries.emplace_back(k.Detach(), v.Detach());
        return true;
      });
      return ValueOps::MapUnchecked(std::move(entries));
    }
    default: return *this;
  }
}

// ---------------------------------------------------------------------------------------------
// Equality and ordering

static bool IsNumber(ValueKind k) {
  return k == ValueKind::kInt || k == ValueKind::kUint || k == ValueKind::kDouble;
}

// Compares numbers of any two numeric kinds exactly; nullopt for NaN. Map keys match by this.
static std::optional<int> CompareNumbersExactly(const Value& a, const Value& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  ValueKind ka = a.kind(), kb = b.kind();
  if (ka == kb) {
    switch (ka) {
      case ValueKind::kInt: return cmp(a.IntValue(), b.IntValue());
      case ValueKind::kUint: return cmp(a.UintValue(), b.UintValue());
      default:
        if (std::isnan(a.DoubleValue()) || std::isnan(b.DoubleValue())) return std::nullopt;
        return cmp(a.DoubleValue(), b.DoubleValue());
    }
  }
  if (ka == ValueKind::kInt && kb == ValueKind::kUint) {
    if (a.IntValue() < 0) return -1;
    return cmp(static_cast<std::uint64_t>(a.IntValue()), b.UintValue());
  }
  if (ka == ValueKind::kUint && kb == ValueKind::kInt) {
    if (b.IntValue() < 0) return 1;
    return cmp(a.UintValue(), static_cast<std::uint64_t>(b.IntValue()));
  }
  // One side is a double.
  bool a_double = ka == ValueKind::kDouble;
  double d = a_double ? a.DoubleValue() : b.DoubleValue();
  const Value& other = a_double ? b : a;
  if (std::isnan(d)) return std::nullopt;
  int r;  // ordering of d against the integer
  if (other.kind() == ValueKind::kInt) {
    std::int64_t i = other.IntValue();
    if (d < -9223372036854775808.0) {
      r = -1;
    } else if (d >= 9223372036854775808.0) {
      r = 1;
    } else {
      double t = std::trunc(d);
      auto ti = static_cast<std::int64_t>(t);
      if (ti != i) {
        r = ti < i ? -1 : 1;
      } else {
        r = d > t ? 1 : (d < t ? -1 : 0);
      }
    }
  } else {
    std::uint64_t u = other.UintValue();
    if (d < 0) {
      r = -1;
    } else if (d >= 18446744073709551616.0) {
      r = 1;
    } else {
      double t = std::trunc(d);
      auto tu = static_cast<std::uint64_t>(t);
      if (tu != u) {
        r = tu < u ? -1 : 1;
      } else {
        r = d > t ? 1 : 0;
      }
    }
  }
  return a_double ? r : -r;
}

// Orders numbers of any two numeric kinds as CEL's ordering and equality do; nullopt for NaN. An
// int and a uint compare exactly. A double against an integer: beyond the integer type's range
// its sign decides, and within it the integer is converted to a double and the two doubles are
// compared, so precision is lost near the limits (9223372036854775807 equals 9223372036854775808.0
// there, as in the reference implementation).
static std::optional<int> CompareNumbers(const Value& a, const Value& b) {
  ValueKind ka = a.kind(), kb = b.kind();
  if (ka != ValueKind::kDouble && kb != ValueKind::kDouble) return CompareNumbersExactly(a, b);
  auto cmp = [](double x, double y) { return x < y ? -1 : (x > y ? 1 : 0); };
  bool a_double = ka == ValueKind::kDouble;
  double d = a_double ? a.DoubleValue() : b.DoubleValue();
  const Value& other = a_double ? b : a;
  if (std::isnan(d)) return std::nullopt;
  // Ordering of d against an integer x of the range [lo, hi].
  auto against = [&](double lo, double hi, double x) { return d < lo ? -1 : (d > hi ? 1 : cmp(d, x)); };
  int r;
  switch (other.kind()) {
    case ValueKind::kDouble: r = cmp(d, other.DoubleValue()); break;
    case ValueKind::kInt:
      r = against(-9223372036854775808.0, 9223372036854775808.0, static_cast<double>(other.IntValue()));
      break;
    default: r = against(0.0, 18446744073709551616.0, static_cast<double>(other.UintValue())); break;
  }
  return a_double ? r : -r;
}

std::optional<int> CompareValues(const Value& a, const Value& b) {
  ValueKind ka = a.kind(), kb = b.kind();
  if (IsNumber(ka) && IsNumber(kb)) return CompareNumbers(a, b);
  if (ka != kb) return std::nullopt;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  switch (ka) {
    case ValueKind::kBool: return cmp(a.BoolValue(), b.BoolValue());
    case ValueKind::kString:
    case ValueKind::kBytes: {
      int c = a.StringValue().compare(b.StringValue());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case ValueKind::kTimestamp: return cmp(a.TimestampValue(), b.TimestampValue());
    case ValueKind::kDuration: return cmp(a.DurationValue().count(), b.DurationValue().count());
    default: return std::nullopt;
  }
}

static bool EqualsDepth(const Value& a, const Value& b, int depth);

static bool ContainersEqual(const Value& a, const Value& b, int depth) {
  std::size_t n = a.Size();
  if (n != b.Size()) return false;
  if (a.kind() == ValueKind::kList) {
    // Walk both lists in step (host lists may only be cheap to walk forward).
    std::vector<Value> left;
    left.reserve(n);
    ValueOps::ForEachElement(a, [&](const Value& v) {
      left.push_back(v);
      return true;
    });
    std::size_t i = 0;
    bool equal = true;
    ValueOps::ForEachElement(b, [&](const Value& v) { return equal = EqualsDepth(left[i++], v, depth + 1); });
    return equal;
  }
  bool equal = true;
  ValueOps::ForEachEntry(a, [&](const Value& k, const Value& v) {
    auto other = b.Find(k);
    return equal = other && EqualsDepth(v, *other, depth + 1);
  });
  return equal;
}

static bool EqualsDepth(const Value& a, const Value& b, int depth) {
  ValueKind ka = a.kind(), kb = b.kind();
  if (IsNumber(ka) && IsNumber(kb)) {
    auto c = CompareNumbers(a, b);
    return c && *c == 0;
  }
  if (ka != kb) return false;
  switch (ka) {
    case ValueKind::kNull: return true;
    case ValueKind::kBool: return a.BoolValue() == b.BoolValue();
    case ValueKind::kString:
    case ValueKind::kBytes: return a.StringValue() == b.StringValue();
    case ValueKind::kTimestamp: return a.TimestampValue() == b.TimestampValue();
    case ValueKind::kDuration: return a.DurationValue() == b.DurationValue();
    case ValueKind::kType: return a.TypeValue() == b.TypeValue();
    case ValueKind::kOpaque: {
      const OpaqueValue* x = a.OpaqueObject();
      const OpaqueValue* y = b.OpaqueObject();
      return x && y && x->TypeName() == y->TypeName() && x->Equals(*y);
    }
    case ValueKind::kList:
    case ValueKind::kMap:
      // Host data may nest arbitrarily deep; beyond the limit values count as unequal.
      if (depth > 1000) return false;
      return ContainersEqual(a, b, depth);
    default: return false;
  }
}

bool Value::Equals(const Value& other) const { return EqualsDepth(*this, other, 0); }

Type Value::RuntimeType() const {
  switch (kind_) {
    case ValueKind::kNull: return Type::Null();
    case ValueKind::kBool: return Type::Bool();
    case ValueKind::kInt: return Type::Int();
    case ValueKind::kUint: return Type::Uint();
    case ValueKind::kDouble: return Type::Double();
    case ValueKind::kString: return Type::String();
    case ValueKind::kBytes: return Type::Bytes();
    case ValueKind::kList: return Type::List(Type::Dyn());
    case ValueKind::kMap: return Type::Map(Type::Dyn(), Type::Dyn());
    case ValueKind::kTimestamp: return Type::Timestamp();
    case ValueKind::kDuration: return Type::Duration();
    case ValueKind::kType: return Type::TypeOf(Type::Dyn());
    case ValueKind::kOpaque: {
      const OpaqueValue* o = OpaqueObject();
      return Type::Opaque(o ? std::string(o->TypeName()) : std::string("opaque"));
    }
    case ValueKind::kError: return Type::ErrorType();
  }
  return Type::Dyn();
}

// ---------------------------------------------------------------------------------------------
// Text

std::string FormatDouble(double d) { return base::FormatFloatG(d); }

std::string FormatDurationText(std::int64_t nanos) {
  std::string out;
  std::uint64_t abs = nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  if (nanos < 0) out += '-';
  out += std::to_string(abs / 1'000'000'000);
  std::uint64_t frac = abs % 1'000'000'000;
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 's';
  return out;
}

std::string FormatTimestampText(Timestamp t) {
  using namespace std::chrono;
  sys_seconds tp{seconds(t.seconds)};
  auto day = floor<days>(tp);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> hms{tp - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (t.nanos != 0) {
    std::string f = fmt::format("{:09d}", t.nanos);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

static void Render(const Value& v, std::string& out, int depth) {
  if (depth > 100) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case ValueKind::kNull: out += "null"; return;
    case ValueKind::kBool: out += v.BoolValue() ? "true" : "false"; return;
    case ValueKind::kInt: out += std::to_string(v.IntValue()); return;
    case ValueKind::kUint: out += std::to_string(v.UintValue()) + "u"; return;
    case ValueKind::kDouble: {
      std::string d = FormatDouble(v.DoubleValue());
      if (d.find_first_of(".eNI") == std::string::npos) d += ".0";
      out += d;
      return;
    }
    case ValueKind::kString: out += QuoteString(v.StringValue()); return;
    case ValueKind::kBytes: {
      out += 'b';
      std::string q;
      q += '"';
      for (unsigned char c : v.StringValue()) {
        if (c == '"' || c == '\\') {
          q += '\\';
          q += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
          q += fmt::format("\\x{:02x}", c);
        } else {
          q += static_cast<char>(c);
        }
      }
      q += '"';
      out += q;
      return;
    }
    case ValueKind::kList: {
      out += '[';
      bool first = true;
      ValueOps::ForEachElement(v, [&](const Value& item) {
        if (!first) out += ", ";
        first = false;
        Render(item, out, depth + 1);
        return true;
      });
      out += ']';
      return;
    }
    case ValueKind::kMap: {
      out += '{';
      bool first = true;
      ValueOps::ForEachEntry(v, [&](const Value& k, const Value& val) {
        if (!first) out += ", ";
        first = false;
        Render(k, out, depth + 1);
        out += ": ";
        Render(val, out, depth + 1);
        return true;
      });
      out += '}';
      return;
    }
    case ValueKind::kTimestamp:
      out += "timestamp(\"" + FormatTimestampText(v.TimestampValue()) + "\")";
      return;
    case ValueKind::kDuration:
      out += "duration(\"" + FormatDurationText(v.DurationValue().count()) + "\")";
      return;
    case ValueKind::kType: out += v.TypeValue().Name(); return;
    case ValueKind::kOpaque: {
      const OpaqueValue* o = v.OpaqueObject();
      out += o ? std::string(o->TypeName()) : "opaque";
      out += "{}";
      return;
    }
    case ValueKind::kError: out += "error(" + QuoteString(v.ErrorMessage()) + ")"; return;
  }
}

std::string Value::DebugString() const {
  std::string out;
  Render(*this, out, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// MapActivation

void MapActivation::Set(std::string name, Value value) {
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

const Value* MapActivation::Find(std::string_view name) const {
  for (const auto& [n, v] : vars_) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace torvane::cel
