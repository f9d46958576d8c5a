// A HostAccess over boost::json values, as callers holding JSON documents write one: the engine
// reads the document in place, nothing is copied.
#pragma once

#include <boost/json.hpp>

#include "lib/cel/cel.h"

namespace torvane::cel::testing {

class JsonAccess final : public HostAccess {
 public:
  static const JsonAccess& Instance() {
    static const JsonAccess instance;
    return instance;
  }

  static Value Of(const boost::json::value& v) {
    return Value::Host(HostRef{&Instance(), &v, 0});
  }

  HostKind Kind(const HostRef& r) const override {
    switch (J(r).kind()) {
      case boost::json::kind::null: return HostKind::kNull;
      case boost::json::kind::bool_: return HostKind::kBool;
      case boost::json::kind::int64: return HostKind::kInt;
      case boost::json::kind::uint64: return HostKind::kUint;
      case boost::json::kind::double_: return HostKind::kDouble;
      case boost::json::kind::string: return HostKind::kString;
      case boost::json::kind::array: return HostKind::kList;
      case boost::json::kind::object: return HostKind::kMap;
    }
    return HostKind::kNull;
  }
  bool Bool(const HostRef& r) const override { return J(r).get_bool(); }
  std::int64_t Int(const HostRef& r) const override { return J(r).get_int64(); }
  std::uint64_t Uint(const HostRef& r) const override { return J(r).get_uint64(); }
  double Double(const HostRef& r) const override { return J(r).get_double(); }
  std::string_view String(const HostRef& r) const override {
    const auto& s = J(r).get_string();
    return {s.data(), s.size()};
  }
  std::size_t Size(const HostRef& r) const override {
    const auto& v = J(r);
    return v.is_array() ? v.get_array().size() : v.get_object().size();
  }
  HostRef Element(const HostRef& r, std::size_t i) const override {
    return HostRef{this, &J(r).get_array()[i], 0};
  }
  std::optional<HostRef> Field(const HostRef& r, std::string_view key) const override {
    const auto& o = J(r).get_object();
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    return HostRef{this, &it->value(), 0};
  }
  std::string_view KeyAt(const HostRef& r, std::size_t i) const override {
    const auto& kv = J(r).get_object().begin()[i];
    return {kv.key().data(), kv.key().size()};
  }
  HostRef ValueAt(const HostRef& r, std::size_t i) const override {
    return HostRef{this, &J(r).get_object().begin()[i].value(), 0};
  }

 private:
  static const boost::json::value& J(const HostRef& r) { return *static_cast<const boost::json::value*>(r.ptr); }
};

}  // namespace torvane::cel::testing
