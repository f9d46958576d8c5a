// CEL's standard functions: sizes, string tests, regular expressions, conversions and the
// timestamp and duration accessors.

#include <charconv>
#include <cmath>
#include <limits>

#include <date/date.h>
#include <date/tz.h>
#include <re2/re2.h>

#include "lib/base/goformat.h"
#include "lib/cel/library.h"
#include "lib/cel/utf8.h"
#include "lib/cel/value_internal.h"

namespace torvane::cel {

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return "null_type";
    case ValueKind::kBool: return "bool";
    case ValueKind::kInt: return "int";
    case ValueKind::kUint: return "uint";
    case ValueKind::kDouble: return "double";
    case ValueKind::kString: return "string";
    case ValueKind::kBytes: return "bytes";
    case ValueKind::kList: return "list";
    case ValueKind::kMap: return "map";
    case ValueKind::kTimestamp: return "google.protobuf.Timestamp";
    case ValueKind::kDuration: return "google.protobuf.Duration";
    case ValueKind::kType: return "type";
    case ValueKind::kOpaque: return v.RuntimeType().Name();
    case ValueKind::kError: return "error";
  }
  return "dyn";
}

Value NoMatchingOverload(std::string_view function, std::span<const Value> args) {
  std::string types;
  for (const auto& a : args) {
    if (!types.empty()) types += ", ";
    types += KindName(a);
  }
  return Errorf("no matching overload for '{}' applied to ({})", function, types);
}

static bool TypeMatches(const Type& t, const Value& v) {
  switch (t.kind()) {
    case Type::Kind::kDyn:
    case Type::Kind::kParam: return true;
    case Type::Kind::kNull: return v.kind() == ValueKind::kNull;
    case Type::Kind::kBool: return v.kind() == ValueKind::kBool;
    case Type::Kind::kInt: return v.kind() == ValueKind::kInt;
    case Type::Kind::kUint: return v.kind() == ValueKind::kUint;
    case Type::Kind::kDouble: return v.kind() == ValueKind::kDouble;
    case Type::Kind::kString: return v.kind() == ValueKind::kString;
    case Type::Kind::kBytes: return v.kind() == ValueKind::kBytes;
    case Type::Kind::kTimestamp: return v.kind() == ValueKind::kTimestamp;
    case Type::Kind::kDuration: return v.kind() == ValueKind::kDuration;
    case Type::Kind::kList: return v.kind() == ValueKind::kList;
    case Type::Kind::kMap: return v.kind() == ValueKind::kMap;
    case Type::Kind::kType: return v.kind() == ValueKind::kType;
    case Type::Kind::kOpaque: {
      const OpaqueValue* o = v.OpaqueObject();
      return o && o->TypeName() == t.ParamName();
    }
    case Type::Kind::kError: return false;
  }
  return false;
}

bool RuntimeMatches(const Overload& o, std::span<const Value> args) {
  if (o.args.size() != args.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!TypeMatches(o.args[i], args[i])) return false;
  }
  return true;
}

namespace {

Type D() { return Type::Dyn(); }
Type I() { return Type::Int(); }
Type U() { return Type::Uint(); }
Type F() { return Type::Double(); }
Type S() { return Type::String(); }
Type B() { return Type::Bool(); }
Type Y() { return Type::Bytes(); }
Type T() { return Type::Timestamp(); }
Type R() { return Type::Duration(); }
Type A() { return Type::Param("A"); }
Type LA() { return Type::List(A()); }
Type MAB() { return Type::Map(A(), Type::Param("B")); }

class TableBuilder {
 public:
  explicit TableBuilder(FunctionTable& t) : t_(t) {}
  void Add(const std::string& name, std::vector<Type> args, Type result, bool receiver,
           FunctionImpl impl = nullptr) {
    std::string id = name;
    for (char& c : id) {
      if (c == '_' || c == '.' || c == '@' || c == '!' || c == '-') c = c == '-' ? 'n' : '_';
    }
    if (receiver) id = fmt::format("{}_{}", args[0].Name(), id);
    for (std::size_t i = receiver ? 1 : 0; i < args.size(); ++i) {
      id += '_';
      id += args[i].Name();
    }
    auto& decl = t_[name];
    decl.name = name;
    decl.overloads.push_back(Overload{std::move(id), std::move(args), std::move(result), receiver, std::move(impl)});
  }
  // Global and receiver forms with one implementation.
  void Both(const std::string& name, std::vector<Type> args, Type result, FunctionImpl impl) {
    Add(name, args, result, false, impl);
    Add(name, std::move(args), std::move(result), true, std::move(impl));
  }

 private:
  FunctionTable& t_;
};

// ---- conversions

Value RangeError(const Value& v, const char* to) {
  return Errorf("range error converting {} to {}", v.DebugString(), to);
}

Value ToInt(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt: return v;
    case ValueKind::kUint:
      if (v.UintValue() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return RangeError(v, "int");
      return Value::Int(static_cast<std::int64_t>(v.UintValue()));
    case ValueKind::kDouble: {
      double d = v.DoubleValue();
      // Only values strictly inside (-2^63 - 1, 2^63) truncate to an int.
      if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0)) return RangeError(v, "int");
      return Value::Int(static_cast<std::int64_t>(d));
    }
    case ValueKind::kString: {
      std::string_view s = v.StringValue();
      std::int64_t i = 0;
      const char* b = s.data();
      const char* e = s.data() + s.size();
      if (!s.empty() && s[0] == '+') ++b;
      auto res = std::from_chars(b, e, i, 10);
      if (s.empty() || res.ec != std::errc() || res.ptr != e || (b != s.data() && *b == '-'))
        return Errorf("cannot convert string {} to int", QuoteString(s));
      return Value::Int(i);
    }
    case ValueKind::kTimestamp: return Value::Int(v.TimestampValue().seconds);
    default: return NoMatchingOverload("int", std::span<const Value>(&v, 1));
  }
}

Value ToUint(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kUint: return v;
    case ValueKind::kInt:
      if (v.IntValue() < 0) return RangeError(v, "uint");
      return Value::Uint(static_cast<std::uint64_t>(v.IntValue()));
    case ValueKind::kDouble: {
      double d = v.DoubleValue();
      if (!(d >= 0 && d < 18446744073709551616.0)) return RangeError(v, "uint");
      return Value::Uint(static_cast<std::uint64_t>(d));
    }
    case ValueKind::kString: {
      std::string_view s = v.StringValue();
      std::uint64_t u = 0;
      const char* b = s.data();
      const char* e = s.data() + s.size();
      auto res = std::from_chars(b, e, u, 10);
      if (s.empty() || res.ec != std::errc() || res.ptr != e)
        return Errorf("cannot convert string {} to uint", QuoteString(s));
      return Value::Uint(u);
    }
    default: return NoMatchingOverload("uint", std::span<const Value>(&v, 1));
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Value ToDouble(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kDouble: return v;
    case ValueKind::kInt: return Value::Double(static_cast<double>(v.IntValue()));
    case ValueKind::kUint: return Value::Double(static_cast<double>(v.UintValue()));
    case ValueKind::kString: {
      std::string_view s = v.StringValue();
      std::string_view body = s;
      bool neg = false;
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
      }
      if (EqualFold(body, "inf") || EqualFold(body, "infinity"))
        return Value::Double(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
      if (EqualFold(body, "nan")) return Value::Double(std::numeric_limits<double>::quiet_NaN());
      double d = 0;
      auto res = std::from_chars(body.data(), body.data() + body.size(), d);
      if (body.empty() || res.ptr != body.data() + body.size() ||
          (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) ||
          (!body.empty() && !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')))
        return Errorf("cannot convert string {} to double", QuoteString(s));
      if (res.ec == std::errc::result_out_of_range) d = std::strtod(std::string(body).c_str(), nullptr);
      return Value::Double(neg ? -d : d);
    }
    default: return NoMatchingOverload("double", std::span<const Value>(&v, 1));
  }
}

Value ToString(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kString: return v;
    case ValueKind::kInt: return Value::String(std::to_string(v.IntValue()));
    case ValueKind::kUint: return Value::String(std::to_string(v.UintValue()));
    case ValueKind::kDouble: return Value::String(FormatDouble(v.DoubleValue()));
    case ValueKind::kBool: return Value::StringView(v.BoolValue() ? "true" : "false");
    case ValueKind::kBytes:
      if (!utf8::Valid(v.StringValue())) return Value::Error("invalid UTF-8 in bytes, cannot convert to string");
      return Value::String(std::string(v.StringValue()));
    case ValueKind::kTimestamp: return Value::String(FormatTimestampText(v.TimestampValue()));
    case ValueKind::kDuration: return Value::String(FormatDurationText(v.DurationValue().count()));
    default: return NoMatchingOverload("string", std::span<const Value>(&v, 1));
  }
}

Value ToBool(const Value& v) {
  if (v.kind() == ValueKind::kBool) return v;
  if (v.kind() == ValueKind::kString) {
    std::string_view s = v.StringValue();
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return Value::Bool(true);
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return Value::Bool(false);
    return Errorf("cannot convert string {} to bool", QuoteString(s));
  }
  return NoMatchingOverload("bool", std::span<const Value>(&v, 1));
}

Value ToDuration(const Value& v) {
  if (v.kind() == ValueKind::kDuration) return v;
  if (v.kind() == ValueKind::kString) {
    auto d = base::ParseDuration(v.StringValue());
    if (!d) {
      // Go's parser refuses values past about 292 years with the same words as malformed text.
      return Errorf("cannot convert string {} to duration (malformed, or out of range)", QuoteString(v.StringValue()));
    }
    return Value::Duration(*d);
  }
  return NoMatchingOverload("duration", std::span<const Value>(&v, 1));
}

Value ToTimestamp(const Value& v) {
  if (v.kind() == ValueKind::kTimestamp) return v;
  if (v.kind() == ValueKind::kString) return ParseTimestamp(v.StringValue());
  if (v.kind() == ValueKind::kInt) {
    std::int64_t s = v.IntValue();
    if (s < kMinTimestampSeconds || s > kMaxTimestampSeconds) return Value::Error("timestamp out of range");
    return ValueOps::MakeTimestamp(s, 0);
  }
  return NoMatchingOverload("timestamp", std::span<const Value>(&v, 1));
}

// ---- sizes and string tests

Value Size(std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case ValueKind::kString: return Value::Int(static_cast<std::int64_t>(utf8::Count(v.StringValue())));
    case ValueKind::kBytes: return Value::Int(static_cast<std::int64_t>(v.StringValue().size()));
    case ValueKind::kList:
    case ValueKind::kMap: return Value::Int(static_cast<std::int64_t>(v.Size()));
    default: return NoMatchingOverload("size", a);
  }
}

Value Matches(std::string_view text, std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) return Errorf("invalid regular expression {}: {}", QuoteString(pattern), re.error());
  return Value::Bool(RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re));
}

// ---- timestamps

struct Civil {
  std::int64_t year, month, day, hour, minute, second, yday, wday;
};

Civil ToCivil(std::int64_t local_seconds) {
  using namespace std::chrono;
  sys_seconds tp{seconds(local_seconds)};
  auto day = floor<days>(tp);
  date::year_month_day ymd{day};
  date::weekday wd{day};
  auto tod = tp - day;
  auto jan1 = date::sys_days{ymd.year() / date::January / 1};
  Civil c{};
  c.year = int(ymd.year());
  c.month = unsigned(ymd.month());
  c.day = unsigned(ymd.day());
  c.hour = duration_cast<hours>(tod).count();
  c.minute = duration_cast<minutes>(tod).count() % 60;
  c.second = tod.count() % 60;
  c.yday = (day - jan1).count();
  c.wday = wd.c_encoding();
  return c;
}

enum class Part { kYear, kMonth, kDayOfYear, kDayOfMonth, kDate, kDayOfWeek, kHours, kMinutes, kSeconds, kMillis };

FunctionImpl TimestampPart(Part part) {
  return [part](std::span<const Value> a) -> Value {
    Timestamp ts = a[0].TimestampValue();
    std::int64_t local = ts.seconds;
    if (a.size() == 2) {
      auto off = ZoneOffset(a[1].StringValue(), ts.seconds);
      if (!off) return off.error();
      local += *off;
    }
    if (part == Part::kMillis) return Value::Int(ts.nanos / 1'000'000);
    Civil c = ToCivil(local);
    switch (part) {
      case Part::kYear: return Value::Int(c.year);
      case Part::kMonth: return Value::Int(c.month - 1);
      case Part::kDayOfYear: return Value::Int(c.yday);
      case Part::kDayOfMonth: return Value::Int(c.day - 1);
      case Part::kDate: return Value::Int(c.day);
      case Part::kDayOfWeek: return Value::Int(c.wday);
      case Part::kHours: return Value::Int(c.hour);
      case Part::kMinutes: return Value::Int(c.minute);
      case Part::kSeconds: return Value::Int(c.second);
      case Part::kMillis: break;
    }
    return Value::Int(0);
  };
}

FunctionImpl DurationPart(Part part) {
  return [part](std::span<const Value> a) -> Value {
    std::int64_t ns = a[0].DurationValue().count();
    switch (part) {
      case Part::kHours: return Value::Int(ns / 3'600'000'000'000LL);
      case Part::kMinutes: return Value::Int(ns / 60'000'000'000LL);
      case Part::kSeconds: return Value::Int(ns / 1'000'000'000LL);
      // Unlike the others, the millisecond component (123.321456789s gives 321).
      default: return Value::Int((ns / 1'000'000) % 1000);
    }
  };
}

FunctionTable BuildStandard() {
  FunctionTable t;
  TableBuilder b(t);
  // Operators: typing only.
  b.Add("!_", {B()}, B(), false);
  b.Add("-_", {I()}, I(), false);
  b.Add("-_", {F()}, F(), false);
  for (const char* op : {"_<_", "_<=_", "_>_", "_>=_"}) {
    for (auto ty : {B(), I(), U(), F(), S(), Y(), T(), R()}) b.Add(op, {ty, ty}, B(), false);
    b.Add(op, {I(), U()}, B(), false);
    b.Add(op, {I(), F()}, B(), false);
    b.Add(op, {U(), I()}, B(), false);
    b.Add(op, {U(), F()}, B(), false);
    b.Add(op, {F(), I()}, B(), false);
    b.Add(op, {F(), U()}, B(), false);
  }
  for (auto ty : {I(), U(), F(), S(), Y()}) b.Add("_+_", {ty, ty}, ty, false);
  b.Add("_+_", {LA(), LA()}, LA(), false);
  b.Add("_+_", {T(), R()}, T(), false);
  b.Add("_+_", {R(), T()}, T(), false);
  b.Add("_+_", {R(), R()}, R(), false);
  for (auto ty : {I(), U(), F()}) {
    b.Add("_-_", {ty, ty}, ty, false);
    b.Add("_*_", {ty, ty}, ty, false);
    b.Add("_/_", {ty, ty}, ty, false);
  }
  b.Add("_-_", {T(), T()}, R(), false);
  b.Add("_-_", {T(), R()}, T(), false);
  b.Add("_-_", {R(), R()}, R(), false);
  b.Add("_%_", {I(), I()}, I(), false);
  b.Add("_%_", {U(), U()}, U(), false);
  b.Add("_[_]", {LA(), I()}, A(), false);
  b.Add("_[_]", {LA(), U()}, A(), false);
  b.Add("_[_]", {MAB(), A()}, Type::Param("B"), false);

  // size
  for (auto ty : {S(), Y(), LA(), MAB()}) b.Both("size", {ty}, I(), Size);
  // string tests
  b.Add("contains", {S(), S()}, B(), true, [](std::span<const Value> a) {
    return Value::Bool(a[0].StringValue().find(a[1].StringValue()) != std::string_view::npos);
  });
  b.Add("startsWith", {S(), S()}, B(), true,
        [](std::span<const Value> a) { return Value::Bool(a[0].StringValue().starts_with(a[1].StringValue())); });
  b.Add("endsWith", {S(), S()}, B(), true,
        [](std::span<const Value> a) { return Value::Bool(a[0].StringValue().ends_with(a[1].StringValue())); });
  b.Both("matches", {S(), S()}, B(),
         [](std::span<const Value> a) { return Matches(a[0].StringValue(), a[1].StringValue()); });

  // conversions
  auto one = [](Value (*f)(const Value&)) { return [f](std::span<const Value> a) { return f(a[0]); }; };
  for (auto ty : {I(), U(), F(), S(), T()}) b.Add("int", {ty}, I(), false, one(ToInt));
  for (auto ty : {U(), I(), F(), S()}) b.Add("uint", {ty}, U(), false, one(ToUint));
  for (auto ty : {F(), I(), U(), S()}) b.Add("double", {ty}, F(), false, one(ToDouble));
  for (auto ty : {S(), I(), U(), F(), B(), Y(), T(), R()}) b.Add("string", {ty}, S(), false, one(ToString));
  b.Add("bytes", {Y()}, Y(), false, [](std::span<const Value> a) { return a[0]; });
  b.Add("bytes", {S()}, Y(), false,
        [](std::span<const Value> a) { return Value::Bytes(std::string(a[0].StringValue())); });
  for (auto ty : {B(), S()}) b.Add("bool", {ty}, B(), false, one(ToBool));
  b.Add("dyn", {A()}, D(), false, [](std::span<const Value> a) { return a[0]; });
  b.Add("type", {A()}, Type::TypeOf(A()), false,
        [](std::span<const Value> a) { return Value::TypeValue(a[0].RuntimeType()); });
  for (auto ty : {T(), S(), I()}) b.Add("timestamp", {ty}, T(), false, one(ToTimestamp));
  for (auto ty : {R(), S()}) b.Add("duration", {ty}, R(), false, one(ToDuration));

  // timestamp and duration accessors
  struct Acc {
    const char* name;
    Part part;
    bool on_duration;
  };
  for (const Acc& acc : {Acc{"getFullYear", Part::kYear, false}, Acc{"getMonth", Part::kMonth, false},
                         Acc{"getDayOfYear", Part::kDayOfYear, false},
                         Acc{"getDayOfMonth", Part::kDayOfMonth, false}, Acc{"getDate", Part::kDate, false},
                         Acc{"getDayOfWeek", Part::kDayOfWeek, false}, Acc{"getHours", Part::kHours, true},
                         Acc{"getMinutes", Part::kMinutes, true}, Acc{"getSeconds", Part::kSeconds, true},
                         Acc{"getMilliseconds", Part::kMillis, true}}) {
    b.Add(acc.name, {T()}, I(), true, TimestampPart(acc.part));
    b.Add(acc.name, {T(), S()}, I(), true, TimestampPart(acc.part));
    if (acc.on_duration) b.Add(acc.name, {R()}, I(), true, DurationPart(acc.part));
  }
  return t;
}

}  // namespace

const FunctionTable& StandardLibrary() {
  static const FunctionTable table = BuildStandard();
  return table;
}

// ---- time zones and timestamp text

std::expected<std::int64_t, Value> ZoneOffset(std::string_view tz, std::int64_t seconds) {
  if (tz == "UTC" || tz == "Z" || tz.empty()) return 0;
  // Fixed offsets: [+-]HH:MM (the sign may be left out).
  {
    std::string_view s = tz;
    int sign = 1;
    if (s[0] == '+' || s[0] == '-') {
      sign = s[0] == '-' ? -1 : 1;
      s.remove_prefix(1);
    }
    if (s.size() == 5 && s[2] == ':' && std::isdigit(static_cast<unsigned char>(s[0])) &&
        std::isdigit(static_cast<unsigned char>(s[1])) && std::isdigit(static_cast<unsigned char>(s[3])) &&
        std::isdigit(static_cast<unsigned char>(s[4]))) {
      int h = (s[0] - '0') * 10 + (s[1] - '0');
      int m = (s[3] - '0') * 10 + (s[4] - '0');
      if (h > 23 || m > 59) return std::unexpected(Errorf("invalid time zone {}", QuoteString(tz)));
      return sign * (h * 3600 + m * 60);
    }
  }
  try {
    // The database is loaded once under this guard; lookups afterwards only read it.
    static const date::tzdb& db = date::get_tzdb();
    (void)db;
    const date::time_zone* zone = date::locate_zone(tz);
    auto info = zone->get_info(date::sys_seconds{std::chrono::seconds(seconds)});
    return info.offset.count();
  } catch (const std::exception&) {
    return std::unexpected(Errorf("unknown time zone {}", QuoteString(tz)));
  }
}

Value ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Errorf("cannot convert string {} to timestamp", QuoteString(s)); };
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|[+-]HH:MM)
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  int year5;
  if (digits(0, 5, year5)) return Value::Error("timestamp out of range");  // years past 9999
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se))
    return bad();
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (i - start < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return bad();
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return bad();
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  std::int64_t secs = date::sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + se - offset;
  if (secs < kMinTimestampSeconds || secs > kMaxTimestampSeconds) return Value::Error("timestamp out of range");
  return ValueOps::MakeTimestamp(secs, nanos);
}

}  // namespace torvane::cel
