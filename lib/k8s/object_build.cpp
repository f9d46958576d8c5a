// Building k8s::Object from JSON text (simdjson on-demand) and from boost::json values.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#include "lib/k8s/object.h"
#include "lib/k8s/object_internal.h"

namespace torvane::k8s {

using namespace detail;
namespace od = simdjson::ondemand;

// Allocates the shared_ptr control block, the Object header, the tape and the packed bytes in one
// block: the allocator over-allocates and reports where the trailing storage begins.
struct Object::Private {
  template <typename T>
  struct TrailingAlloc {
    using value_type = T;
    std::size_t extra;
    void** trailing;
    TrailingAlloc(std::size_t e, void** t) : extra(e), trailing(t) {}
    template <typename U>
    TrailingAlloc(const TrailingAlloc<U>& o) : extra(o.extra), trailing(o.trailing) {}
    static std::size_t Head(std::size_t n) { return (sizeof(T) * n + 15) & ~std::size_t{15}; }
    T* allocate(std::size_t n) {
      char* p = static_cast<char*>(::operator new(Head(n) + extra));
      *trailing = p + Head(n);
      return reinterpret_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { ::operator delete(static_cast<void*>(p)); }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    void destroy(U* p) {
      p->~U();
    }
    template <typename U>
    bool operator==(const TrailingAlloc<U>& o) const {
      return extra == o.extra && trailing == o.trailing;
    }
  };

  static ObjectPtr Make(const std::vector<std::uint64_t>& tape, const std::string& bytes) {
    void* trailing = nullptr;
    const std::size_t extra = tape.size() * 8 + bytes.size();
    TrailingAlloc<Object> alloc(extra, &trailing);
    ObjectPtr obj = std::allocate_shared<Object>(alloc, &trailing,
                                                 static_cast<std::uint32_t>(tape.size()),
                                                 static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(trailing, tape.data(), tape.size() * 8);
    if (!bytes.empty()) std::memcpy(static_cast<char*>(trailing) + tape.size() * 8, bytes.data(), bytes.size());
    return obj;
  }
};

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

constexpr std::size_t kRetainBytes = 4u << 20;

// Accumulates one object's tape and bytes. Reused per thread to avoid regrowing buffers.
class TapeBuilder {
 public:
  void Clear() {
    tape_.clear();
    bytes_.clear();
    build_ = next_build.fetch_add(1, std::memory_order_relaxed);
  }

  // Names the object being built by its uid for the value interning policy: every version of one
  // object (a watch's ADDED, MODIFIED and DELETED, a relist) then counts as the same object, so
  // that its own unique values (name, uid, IPs, timestamps, container ids) are never taken for
  // recurring ones and held by the interner for the life of the process after the object is gone.
  void SetIdentity(std::string_view uid) {
    if (!uid.empty()) build_ = static_cast<std::uint32_t>(std::hash<std::string_view>{}(uid));
  }

  void Literal(Tag tag) { tape_.push_back(tag); }

  Status Text(Tag inline_tag, Tag packed_tag, std::string_view s) {
    if (s.size() <= kInlineMax) {
      tape_.push_back(MakeInline(inline_tag, s));
      return base::Ok();
    }
    if (s.size() > kMaxLen || bytes_.size() + s.size() > 0xffffffffu) {
      return Fail("k8s: object too large: a string of " + std::to_string(s.size()) + " bytes");
    }
    tape_.push_back(MakePacked(packed_tag, static_cast<std::uint32_t>(bytes_.size()),
                               static_cast<std::uint32_t>(s.size())));
    bytes_.append(s);
    return base::Ok();
  }

  Status Number(std::string_view s) { return Text(kNumInline, kNumPacked, s); }
  Status String(std::string_view s) {
    if (s.size() > kInlineMax && !IsTimestamp(s)) {
      if (const std::uint32_t id = InternValueId(s, build_); id != 0xffffffffu) {
        tape_.push_back(MakePacked(kStrId, 0, 0) | (static_cast<std::uint64_t>(id) << 32));
        return base::Ok();
      }
    }
    return Text(kStrInline, kStrPacked, s);
  }

  Status Key(std::string_view s) {
    if (s.size() > kInlineMax) {
      if (const std::uint32_t id = InternKeyId(s); id != 0xffffffffu) {
        tape_.push_back(MakeKeyId(id));
        return base::Ok();
      }
    }
    return Text(kKeyInline, kKeyPacked, s);
  }

  // An RFC 3339 time ("2006-01-02T15:04:05Z", maybe with fractions or an offset). Objects touched
  // in the same second share their timestamps, so times pass the interning policy, yet each is
  // new once its second has passed: interned, every busy second of the process's life would stay
  // in the interner (whose entries are never removed) and fill it.
  static bool IsTimestamp(std::string_view s) {
    auto digits = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
      }
      return true;
    };
    return s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't') && s[13] == ':' &&
           s[16] == ':' && digits(0, 4) && digits(5, 7) && digits(8, 10) && digits(11, 13) && digits(14, 16) &&
           digits(17, 19);
  }

  std::size_t Open(Tag tag) {
    tape_.push_back(tag);
    return tape_.size() - 1;
  }

  Status Close(std::size_t at, std::size_t count) {
    if (tape_.size() > 0xffffffffu || count > kMaxLen) {
      return Fail(std::string("k8s: object too large"));
    }
    tape_[at] = MakeContainer(TagOf(tape_[at]), static_cast<std::uint32_t>(count),
                              static_cast<std::uint32_t>(tape_.size()));
    return base::Ok();
  }

  ObjectPtr Finish() const { return Object::Private::Make(tape_, bytes_); }

  bool Oversized() const {
    return tape_.capacity() * 8 > kRetainBytes || bytes_.capacity() > kRetainBytes;
  }

  void Reserve(std::size_t json_size) {
    tape_.reserve(json_size / 12 + 16);
    bytes_.reserve(json_size / 2 + 16);
  }

 private:
  static inline std::atomic<std::uint32_t> next_build{1};
  std::vector<std::uint64_t> tape_;
  std::string bytes_;
  std::uint32_t build_ = 0;  // numbers this build for the value interning policy
};

// Per-thread builders, reused so that buffers are not regrown for every object (a split document
// builds its outer part and its items at the same time, hence two). Buffers grown past
// kRetainBytes by a huge document are released afterwards rather than kept by the thread.

TapeBuilder* thread_builders() {
  thread_local TapeBuilder builders[2];
  return builders;
}

TapeBuilder& ThreadBuilder(int which) {
  TapeBuilder& b = thread_builders()[which];
  b.Clear();
  return b;
}

Error DepthError() {
  return Error(fmt::format("k8s: JSON nested deeper than {} levels", kMaxDepth));
}

bool IsJsonWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsJsonWhite(s.back())) s.remove_suffix(1);
  return s;
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Go's encoding of a float64 in JSON ('f' for 1e-6 <= |v| < 1e21, else 'e' with a short exponent).
Result<std::string> FloatText(double v) {
  if (!std::isfinite(v)) return Fail(std::string("k8s: a JSON number cannot be NaN or infinite"));
  char buf[64];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as Go writes it.
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// State of one build: the builder, the transform, the path and the looked-ahead root fields.
struct BuildContext {
  TapeBuilder* out = nullptr;
  const Transform* transform = nullptr;
  std::vector<PathStep> path;
  std::vector<std::string> root_values;
  std::vector<std::string_view> root_views;

  void SetRootValues(std::vector<std::string> values) {
    root_values = std::move(values);
    root_views.assign(root_values.begin(), root_values.end());
  }
};

Status EmitReplacement(BuildContext& ctx, const TransformDecision& d, int depth);

// ---------------------------------------------------------------------------------------------
// From boost::json values.

Status BuildBoost(BuildContext& ctx, const boost::json::value& v, int depth) {
  TapeBuilder& out = *ctx.out;
  switch (v.kind()) {
    case boost::json::kind::null:
      out.Literal(kNull);
      return base::Ok();
    case boost::json::kind::bool_:
      out.Literal(v.get_bool() ? kTrue : kFalse);
      return base::Ok();
    case boost::json::kind::int64: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      return out.Number(std::string_view(buf, r.ptr - buf));
    }
    case boost::json::kind::uint64: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      return out.Number(std::string_view(buf, r.ptr - buf));
    }
    case boost::json::kind::double_: {
      auto text = FloatText(v.get_double());
      if (!text) return Fail(text.error());
      return out.Number(*text);
    }
    case boost::json::kind::string:
      return out.String(std::string_view(v.get_string()));
    case boost::json::kind::array: {
      if (depth >= kMaxDepth) return Fail(DepthError());
      const std::size_t at = out.Open(kArray);
      const auto& a = v.get_array();
      std::size_t index = 0;
      for (const auto& item : a) {
        ctx.path.push_back(PathStep{{}, index++, true});
        Status st = BuildBoost(ctx, item, depth + 1);
        ctx.path.pop_back();
        if (!st) return st;
      }
      return out.Close(at, a.size());
    }
    case boost::json::kind::object: {
      if (depth >= kMaxDepth) return Fail(DepthError());
      const std::size_t at = out.Open(kObject);
      std::size_t count = 0;
      for (const auto& kv : v.get_object()) {
        const std::string_view key(kv.key());
        TransformDecision d;
        if (ctx.transform != nullptr) d = ctx.transform->OnMember(ctx.path, key, ctx.root_views);
        if (d.action == TransformAction::kDrop) continue;
        if (Status st = out.Key(key); !st) return st;
        ++count;
        if (d.action == TransformAction::kReplace) {
          if (Status st = EmitReplacement(ctx, d, depth + 1); !st) return st;
          continue;
        }
        ctx.path.push_back(PathStep{key, 0, false});
        Status st = BuildBoost(ctx, kv.value(), depth + 1);
        ctx.path.pop_back();
        if (!st) return st;
      }
      return out.Close(at, count);
    }
  }
  return base::Ok();
}

std::string ScalarText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_object() || v.is_array() || v.is_null()) return {};
  return boost::json::serialize(v);
}

Status EmitReplacement(BuildContext& ctx, const TransformDecision& d, int depth) {
  if (!d.replacement_is_json) return ctx.out->String(d.replacement);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(d.replacement, ec);
  if (ec) {
    return Fail(fmt::format("k8s: transform replacement {:?} is not JSON: {}", d.replacement,
                            ec.message()));
  }
  BuildContext inner;
  inner.out = ctx.out;
  return BuildBoost(inner, v, depth);
}

// ---------------------------------------------------------------------------------------------
// From JSON text with simdjson on-demand.

class SimdBuild {
 public:
  SimdBuild(BuildContext& ctx, std::string_view input) : ctx_(ctx), input_(input) {}

  Status Value(od::value v, int depth) {
    od::json_type t;
    if (auto e = v.type().get(t)) return Bad(e, v);
    switch (t) {
      case od::json_type::object: {
        if (depth >= kMaxDepth) return Fail(DepthError());
        od::object obj;
        if (auto e = v.get_object().get(obj)) return Bad(e, v);
        return Members(obj, depth + 1, false);
      }
      case od::json_type::array: {
        if (depth >= kMaxDepth) return Fail(DepthError());
        od::array arr;
        if (auto e = v.get_array().get(arr)) return Bad(e, v);
        return Items(arr, depth + 1);
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto e = v.get_string().get(s)) return Bad(e, v);
        return ctx_.out->String(s);
      }
      default: {
        std::string_view raw = TrimRight(v.raw_json_token());
        return Scalar(t, raw);
      }
    }
  }

  // Builds the members of `obj`; `root` asks for the look-ahead of the object's uid and of the
  // transform's root fields.
  Status Members(od::object& obj, int depth, bool root) {
    if (root) {
      if (Status st = LookAheadUID(obj); !st) return st;
    }
    if (root && ctx_.transform != nullptr && !ctx_.transform->RootFields().empty()) {
      std::vector<std::string> values;
      for (std::string_view name : ctx_.transform->RootFields()) {
        std::string text;
        od::value fv;
        if (obj.find_field_unordered(name).get(fv) == simdjson::SUCCESS) {
          od::json_type ft;
          if (fv.type().get(ft) == simdjson::SUCCESS) {
            if (ft == od::json_type::string) {
              std::string_view sv;
              if (fv.get_string().get(sv) == simdjson::SUCCESS) text = std::string(sv);
            } else if (ft != od::json_type::object && ft != od::json_type::array &&
                       ft != od::json_type::null) {
              text = std::string(TrimRight(fv.raw_json_token()));
            }
          }
        }
        values.push_back(std::move(text));
      }
      bool ignored = false;
      if (auto e = obj.reset().get(ignored)) return Bad(e, nullptr);
      ctx_.SetRootValues(std::move(values));
    }
    TapeBuilder& out = *ctx_.out;
    const std::size_t at = out.Open(kObject);
    std::size_t count = 0;
    for (auto field_result : obj) {
      od::field field;
      if (auto e = std::move(field_result).get(field)) return Bad(e, nullptr);
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return Bad(e, nullptr);
      TransformDecision d;
      if (ctx_.transform != nullptr) d = ctx_.transform->OnMember(ctx_.path, key, ctx_.root_views);
      if (d.action == TransformAction::kDrop) continue;
      if (Status st = out.Key(key); !st) return st;
      ++count;
      if (d.action == TransformAction::kReplace) {
        if (Status st = EmitReplacement(ctx_, d, depth); !st) return st;
        continue;
      }
      ctx_.path.push_back(PathStep{key, 0, false});
      Status st = Value(field.value(), depth);
      ctx_.path.pop_back();
      if (!st) return st;
    }
    return out.Close(at, count);
  }

  // Reads metadata.uid ahead (when it is a string) into the builder's identity, then rewinds `obj`.
  // Malformed text met on the way fails the build as the build itself would.
  Status LookAheadUID(od::object& obj) {
    auto absent = [](simdjson::error_code e) { return e == simdjson::NO_SUCH_FIELD || e == simdjson::INCORRECT_TYPE; };
    od::value md;
    od::json_type t = od::json_type::null;
    if (auto e = obj.find_field_unordered("metadata").get(md); e && !absent(e)) return Bad(e, nullptr);
    else if (!e && md.type().get(t) == simdjson::SUCCESS && t == od::json_type::object) {
      od::object mo;
      od::value uv;
      if (auto e2 = md.get_object().get(mo)) return Bad(e2, nullptr);
      if (auto e2 = mo.find_field_unordered("uid").get(uv); e2 && !absent(e2)) return Bad(e2, nullptr);
      else if (!e2 && uv.type().get(t) == simdjson::SUCCESS && t == od::json_type::string) {
        std::string_view uid;
        if (auto e3 = uv.get_string().get(uid)) return Bad(e3, nullptr);
        ctx_.out->SetIdentity(uid);
      }
    }
    bool ignored = false;
    if (auto e = obj.reset().get(ignored)) return Bad(e, nullptr);
    return base::Ok();
  }

  Status Items(od::array& arr, int depth) {
    TapeBuilder& out = *ctx_.out;
    const std::size_t at = out.Open(kArray);
    std::size_t count = 0;
    for (auto item_result : arr) {
      od::value item;
      if (auto e = std::move(item_result).get(item)) return Bad(e, nullptr);
      ctx_.path.push_back(PathStep{{}, count, true});
      Status st = Value(item, depth);
      ctx_.path.pop_back();
      if (!st) return st;
      ++count;
    }
    return out.Close(at, count);
  }

  Status Scalar(od::json_type t, std::string_view raw) {
    switch (t) {
      case od::json_type::number:
        if (!ValidNumber(raw)) return BadText(raw, "invalid number");
        return ctx_.out->Number(raw);
      case od::json_type::boolean:
        if (raw == "true") {
          ctx_.out->Literal(kTrue);
        } else if (raw == "false") {
          ctx_.out->Literal(kFalse);
        } else {
          return BadText(raw, "invalid literal");
        }
        return base::Ok();
      case od::json_type::null:
        if (raw != "null") return BadText(raw, "invalid literal");
        ctx_.out->Literal(kNull);
        return base::Ok();
      default:
        return BadText(raw, "unexpected value");
    }
  }

  // A malformed-input error quoting the text at the parser's position.
  Status Bad(simdjson::error_code e, const void*) { return BadAt(e, nullptr); }
  Status Bad(simdjson::error_code e, od::value&) { return BadAt(e, nullptr); }

  Status BadAt(simdjson::error_code e, const char* where) {
    if (e == simdjson::DEPTH_ERROR) return Fail(DepthError());
    return BadText(Near(where), simdjson::error_message(e));
  }

  Status BadText(std::string_view near, std::string_view why) {
    if (near.size() > 40) near = near.substr(0, 40);
    return Fail(fmt::format("k8s: malformed JSON near {:?}: {}", near, why));
  }

  void SetDocument(od::document* doc) { doc_ = doc; }

 private:
  std::string_view Near(const char* where) {
    if (where == nullptr && doc_ != nullptr) {
      const char* loc = nullptr;
      if (doc_->current_location().get(loc) == simdjson::SUCCESS) where = loc;
    }
    if (where == nullptr || where < input_.data() || where > input_.data() + input_.size()) {
      return input_.substr(0, 40);
    }
    return std::string_view(where, input_.data() + input_.size() - where);
  }

  BuildContext& ctx_;
  std::string_view input_;
  od::document* doc_ = nullptr;
};

// Per-thread parsers and a padded copy of the input (simdjson reads up to 64 bytes past the end).
struct SimdScratch {
  od::parser parser;
  std::string padded;
  simdjson::padded_string_view Pad(std::string_view json) {
    padded.assign(json);
    padded.resize(json.size() + simdjson::SIMDJSON_PADDING, ' ');
    return simdjson::padded_string_view(padded.data(), json.size(), padded.size());
  }
};

SimdScratch& ThreadScratch() {
  thread_local SimdScratch scratch;
  return scratch;
}

// Releases per-thread buffers that a huge document grew (called when a build ends).
void TrimThreadBuffers() {
  SimdScratch& scratch = ThreadScratch();
  if (scratch.padded.capacity() > kRetainBytes) {
    std::string().swap(scratch.padded);
    scratch.parser = od::parser();
  }
  for (int i = 0; i < 2; ++i) {
    if (thread_builders()[i].Oversized()) thread_builders()[i] = TapeBuilder();
  }
}

// Runs TrimThreadBuffers when a build ends, however it ends.
struct TrimOnExit {
  ~TrimOnExit() { TrimThreadBuffers(); }
};

// Where content follows the root value once it has been read; nullptr at the end.
const char* TrailingAt(od::document& doc) {
  const char* loc = nullptr;
  if (doc.current_location().get(loc) != simdjson::SUCCESS) return nullptr;
  return loc;
}

// Builds a whole document (object, array or scalar root).
Status BuildDocument(BuildContext& ctx, od::document& doc, std::string_view json) {
  SimdBuild b(ctx, json);
  b.SetDocument(&doc);
  od::json_type t;
  if (auto e = doc.type().get(t)) return b.BadAt(e, nullptr);
  Status st = base::Ok();
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = doc.get_object().get(obj)) return b.BadAt(e, nullptr);
      st = b.Members(obj, 1, true);
      break;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = doc.get_array().get(arr)) return b.BadAt(e, nullptr);
      st = b.Items(arr, 1);
      break;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = doc.get_string().get(s)) return b.BadAt(e, nullptr);
      st = ctx.out->String(s);
      break;
    }
    default: {
      std::string_view raw;
      if (auto e = doc.raw_json_token().get(raw)) return b.BadAt(e, nullptr);
      raw = TrimRight(raw);
      // The typed reads of a scalar root refuse trailing content.
      simdjson::error_code e = simdjson::SUCCESS;
      if (t == od::json_type::number) {
        double d = 0;
        e = doc.get_double().get(d);
      } else if (t == od::json_type::boolean) {
        bool v = false;
        e = doc.get_bool().get(v);
      } else if (t == od::json_type::null) {
        bool v = false;
        e = doc.is_null().get(v);
      }
      if (e == simdjson::TRAILING_CONTENT) {
        return b.BadText(json.substr(raw.size()), "trailing content after the JSON value");
      }
      return b.Scalar(t, raw);
    }
  }
  if (!st) return st;
  if (const char* loc = TrailingAt(doc)) {
    return b.BadText(std::string_view(loc, json.data() + json.size() - loc),
                     "trailing content after the JSON value");
  }
  return base::Ok();
}

Result<od::document> Iterate(od::parser& parser, simdjson::padded_string_view input) {
  od::document doc;
  if (auto e = parser.iterate(input).get(doc)) {
    std::string_view near = std::string_view(input.data(), input.length()).substr(0, 40);
    return Fail(fmt::format("k8s: malformed JSON near {:?}: {}", near, simdjson::error_message(e)));
  }
  return doc;
}

}  // namespace

namespace {

// Builds a whole document from `input`, which holds `json` (the text error positions point into)
// followed by simdjson's padding.
base::Result<ObjectPtr> ParseDocument(SimdScratch& scratch, simdjson::padded_string_view input, std::string_view json,
                                      const Transform* transform) {
  auto doc = Iterate(scratch.parser, input);
  if (!doc) return Fail(doc.error());
  BuildContext ctx;
  ctx.out = &ThreadBuilder(0);
  ctx.out->Reserve(json.size());
  ctx.transform = transform;
  if (Status st = BuildDocument(ctx, *doc, json); !st) return Fail(st.error());
  return ctx.out->Finish();
}

}  // namespace

base::Result<ObjectPtr> Object::Parse(std::string_view json, const Transform* transform) {
  TrimOnExit trim;
  SimdScratch& scratch = ThreadScratch();
  auto input = scratch.Pad(json);
  return ParseDocument(scratch, input, std::string_view(scratch.padded.data(), json.size()), transform);
}

base::Result<ObjectPtr> Object::ParsePadded(std::string_view json, const Transform* transform) {
  static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);
  TrimOnExit trim;
  return ParseDocument(ThreadScratch(), simdjson::padded_string_view(json.data(), json.size(), json.size() + kParsePadding),
                       json, transform);
}

base::Result<ObjectPtr> Object::FromValue(const boost::json::value& value,
                                          const Transform* transform) {
  TrimOnExit trim;
  BuildContext ctx;
  ctx.out = &ThreadBuilder(0);
  ctx.transform = transform;
  if (const auto* root = value.if_object()) {
    const auto* md = root->if_contains("metadata");
    const auto* uid = md && md->is_object() ? md->get_object().if_contains("uid") : nullptr;
    if (uid && uid->is_string()) ctx.out->SetIdentity(uid->get_string());
  }
  if (transform != nullptr && value.is_object() && !transform->RootFields().empty()) {
    std::vector<std::string> values;
    for (std::string_view name : transform->RootFields()) {
      const boost::json::value* f = value.get_object().if_contains(name);
      values.push_back(f != nullptr ? ScalarText(*f) : std::string());
    }
    ctx.SetRootValues(std::move(values));
  }
  if (Status st = BuildBoost(ctx, value, 0); !st) return Fail(st.error());
  return ctx.out->Finish();
}

base::Result<SplitDocument> ParseSplit(std::string_view json, std::string_view member,
                                       const Transform* transform) {
  TrimOnExit trim;
  SimdScratch& scratch = ThreadScratch();
  auto doc_result = Iterate(scratch.parser, scratch.Pad(json));
  if (!doc_result) return Fail(doc_result.error());
  od::document& doc = *doc_result;
  json = std::string_view(scratch.padded.data(), json.size());  // error positions point here
  BuildContext outer_ctx;
  outer_ctx.out = &ThreadBuilder(0);
  SimdBuild outer(outer_ctx, json);
  outer.SetDocument(&doc);

  od::object root;
  if (auto e = doc.get_object().get(root)) return Fail(outer.BadAt(e, nullptr).error());

  SplitDocument result;
  BuildContext part_ctx;
  part_ctx.out = &ThreadBuilder(1);
  part_ctx.transform = transform;
  SimdBuild part(part_ctx, json);
  part.SetDocument(&doc);

  // Builds one part (an item of the split member, or the member itself).
  auto build_part = [&](od::value v) -> Status {
    part_ctx.out->Clear();
    part_ctx.path.clear();
    part_ctx.SetRootValues({});
    od::json_type t;
    if (auto e = v.type().get(t)) return part.BadAt(e, nullptr);
    Status st = base::Ok();
    if (t == od::json_type::object) {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return part.BadAt(e, nullptr);
      st = part.Members(obj, 1, true);
    } else {
      st = part.Value(v, 0);
    }
    if (!st) return st;
    result.parts.push_back(part_ctx.out->Finish());
    return base::Ok();
  };

  TapeBuilder& out = *outer_ctx.out;
  out.Reserve(1024);
  const std::size_t at = out.Open(kObject);
  std::size_t count = 0;
  for (auto field_result : root) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return Fail(outer.BadAt(e, nullptr).error());
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return Fail(outer.BadAt(e, nullptr).error());
    od::value v = field.value();
    if (key != member) {
      if (Status st = out.Key(key); !st) return Fail(st.error());
      ++count;
      if (Status st = outer.Value(v, 1); !st) return Fail(st.error());
      continue;
    }
    od::json_type t;
    if (auto e = v.type().get(t)) return Fail(outer.BadAt(e, nullptr).error());
    if (t == od::json_type::array) {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return Fail(outer.BadAt(e, nullptr).error());
      for (auto item_result : arr) {
        od::value item;
        if (auto e = std::move(item_result).get(item)) return Fail(outer.BadAt(e, nullptr).error());
        if (Status st = build_part(item); !st) return Fail(st.error());
      }
    } else if (t != od::json_type::null) {
      if (Status st = build_part(v); !st) return Fail(st.error());
    } else {
      // The type comes from the first byte only; a null member is never built, so check its text.
      const std::string_view raw = TrimRight(v.raw_json_token());
      if (raw != "null") return Fail(outer.BadText(raw, "invalid literal").error());
    }
  }
  if (Status st = out.Close(at, count); !st) return Fail(st.error());
  if (const char* loc = TrailingAt(doc)) {
    return Fail(outer.BadText(std::string_view(loc, json.data() + json.size() - loc),
                              "trailing content after the JSON value")
                    .error());
  }
  result.outer = out.Finish();
  return result;
}

}  // namespace torvane::k8s
