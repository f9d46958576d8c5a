#include "src/engine/celobj/celobj.h"

namespace torvane::celobj {
namespace json = boost::json;

namespace {

const json::value& At(const cel::HostRef& r) { return *static_cast<const json::value*>(r.ptr); }

class JSONHostAccess final : public cel::HostAccess {
 public:
  cel::HostKind Kind(const cel::HostRef& r) const override {
    switch (At(r).kind()) {
      case json::kind::null: return cel::HostKind::kNull;
      case json::kind::bool_: return cel::HostKind::kBool;
      case json::kind::int64: return cel::HostKind::kInt;
      case json::kind::uint64: return cel::HostKind::kUint;
      case json::kind::double_: return cel::HostKind::kDouble;
      case json::kind::string: return cel::HostKind::kString;
      case json::kind::array: return cel::HostKind::kList;
      case json::kind::object: return cel::HostKind::kMap;
    }
    return cel::HostKind::kNull;
  }
  bool Bool(const cel::HostRef& r) const override { return At(r).get_bool(); }
  std::int64_t Int(const cel::HostRef& r) const override { return At(r).get_int64(); }
  std::uint64_t Uint(const cel::HostRef& r) const override { return At(r).get_uint64(); }
  double Double(const cel::HostRef& r) const override { return At(r).get_double(); }
  std::string_view String(const cel::HostRef& r) const override { return At(r).get_string(); }
  std::size_t Size(const cel::HostRef& r) const override {
    const json::value& v = At(r);
    return v.is_array() ? v.get_array().size() : v.get_object().size();
  }
  cel::HostRef Element(const cel::HostRef& list, std::size_t i) const override {
    return Ref(&At(list).get_array()[i]);
  }
  std::optional<cel::HostRef> Field(const cel::HostRef& map, std::string_view key) const override {
    const json::object& o = At(map).get_object();
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    return Ref(&it->value());
  }
  std::string_view KeyAt(const cel::HostRef& map, std::size_t i) const override {
    return (At(map).get_object().begin() + i)->key();
  }
  cel::HostRef ValueAt(const cel::HostRef& map, std::size_t i) const override {
    return Ref(&(At(map).get_object().begin() + i)->value());
  }

  cel::HostRef Ref(const json::value* v) const { return cel::HostRef{this, v, 0}; }
};

const JSONHostAccess kJSON;

k8s::Value Cursor(const cel::HostRef& r) {
  return k8s::Value::At(static_cast<const k8s::Object*>(r.ptr), static_cast<std::uint32_t>(r.aux));
}

class ObjectHostAccess final : public cel::HostAccess {
 public:
  cel::HostKind Kind(const cel::HostRef& r) const override {
    k8s::Value v = Cursor(r);
    switch (v.type()) {
      case k8s::Type::kMissing:
      case k8s::Type::kNull: return cel::HostKind::kNull;
      case k8s::Type::kBool: return cel::HostKind::kBool;
      case k8s::Type::kNumber: return v.GetInt() ? cel::HostKind::kInt : cel::HostKind::kDouble;
      case k8s::Type::kString: return cel::HostKind::kString;
      case k8s::Type::kArray: return cel::HostKind::kList;
      case k8s::Type::kObject: return cel::HostKind::kMap;
    }
    return cel::HostKind::kNull;
  }
  bool Bool(const cel::HostRef& r) const override { return Cursor(r).Bool(); }
  std::int64_t Int(const cel::HostRef& r) const override { return Cursor(r).Int(); }
  std::uint64_t Uint(const cel::HostRef& r) const override {
    return static_cast<std::uint64_t>(Cursor(r).Int());
  }
  double Double(const cel::HostRef& r) const override {
    return Cursor(r).GetDouble().value_or(0);
  }
  std::string_view String(const cel::HostRef& r) const override { return Cursor(r).String(); }
  std::size_t Size(const cel::HostRef& r) const override { return Cursor(r).size(); }
  cel::HostRef Element(const cel::HostRef& list, std::size_t i) const override {
    auto it = Cursor(list).Items().begin();
    for (std::size_t k = 0; k < i; ++k) ++it;
    return Ref(*it);
  }
  std::optional<cel::HostRef> Field(const cel::HostRef& map, std::string_view key) const override {
    k8s::Value v = Cursor(map)[key];
    if (v.IsMissing()) return std::nullopt;
    return Ref(v);
  }
  std::string_view KeyAt(const cel::HostRef& map, std::size_t i) const override {
    return Member(map, i).key;
  }
  cel::HostRef ValueAt(const cel::HostRef& map, std::size_t i) const override {
    return Ref(Member(map, i).value);
  }

  cel::HostRef Ref(k8s::Value v) const { return cel::HostRef{this, v.object(), v.index()}; }

 private:
  static k8s::Member Member(const cel::HostRef& map, std::size_t i) {
    auto it = Cursor(map).Members().begin();
    for (std::size_t k = 0; k < i; ++k) ++it;
    return *it;
  }
};

const ObjectHostAccess kObject;

}  // namespace

const cel::HostAccess& ObjectAccess() { return kObject; }

cel::Value FromObject(k8s::Value v) {
  if (v.IsMissing()) return cel::Value::Null();
  return cel::Value::Host(kObject.Ref(v));
}

const cel::HostAccess& JSONAccess() { return kJSON; }

cel::Value FromJSON(const json::value& v) { return cel::Value::Host(kJSON.Ref(&v)); }

json::value ToJSON(const cel::Value& v) {
  switch (v.kind()) {
    case cel::ValueKind::kNull: return nullptr;
    case cel::ValueKind::kBool: return v.BoolValue();
    case cel::ValueKind::kInt: return v.IntValue();
    case cel::ValueKind::kUint: return v.UintValue();
    case cel::ValueKind::kDouble: return v.DoubleValue();
    case cel::ValueKind::kString: return json::string(v.StringValue());
    case cel::ValueKind::kList: {
      json::array a;
      for (std::size_t i = 0; i < v.Size(); ++i) a.push_back(ToJSON(v.Element(i)));
      return a;
    }
    case cel::ValueKind::kMap: {
      json::object o;
      for (std::size_t i = 0; i < v.Size(); ++i) {
        cel::Value k = v.KeyAt(i);
        std::string key = k.kind() == cel::ValueKind::kString ? std::string(k.StringValue())
                                                              : k.DebugString();
        o[key] = ToJSON(v.ValueAt(i));
      }
      return o;
    }
    default: break;
  }
  return json::string(v.DebugString());
}

}  // namespace torvane::celobj
