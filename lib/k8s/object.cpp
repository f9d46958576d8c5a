// Reading k8s::Object: the key interner, cursors and the writers back to JSON.
#include "lib/k8s/object.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/json.hpp>

#include "lib/k8s/object_internal.h"

namespace torvane::k8s {
namespace detail {
namespace {

// A process-wide interner of texts (one for long object keys, one for common string values). Ids
// index a table of chunks that are allocated once and never move, so `Text` needs no lock: an id
// only reaches a reader through an object built after the id was published under mu_. Entries are
// never removed; the caps bound the memory.
class Interner {
 public:
  static constexpr std::uint32_t kChunkBits = 12;
  static constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
  static constexpr std::uint32_t kMaxChunks = 64;

  Interner(std::size_t max_len, std::uint32_t max_count)
      : max_len_(max_len), max_count_(std::min(max_count, kChunkSize * kMaxChunks)) {}

  static Interner& Keys() {
    static Interner* interner = new Interner(128, 262144);  // never destroyed: keys outlive statics
    return *interner;
  }
  static Interner& Values() {
    static Interner* interner = new Interner(64, 131072);
    return *interner;
  }

  std::uint32_t Find(std::string_view text) {
    std::shared_lock lock(mu_);
    auto it = ids_.find(text);
    return it == ids_.end() ? kNone : it->second;
  }

  std::uint32_t Intern(std::string_view text) {
    if (text.size() > max_len_) return kNone;
    if (std::uint32_t id = Find(text); id != kNone) return id;
    std::unique_lock lock(mu_);
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    const std::uint32_t id = count_.load(std::memory_order_relaxed);
    if (id >= max_count_) return kNone;
    std::string_view stored = Store(text);
    std::string_view* chunk = chunks_[id >> kChunkBits].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new std::string_view[kChunkSize];
      chunks_[id >> kChunkBits].store(chunk, std::memory_order_release);
    }
    chunk[id & (kChunkSize - 1)] = stored;
    ids_.emplace(stored, id);
    count_.store(id + 1, std::memory_order_release);
    return id;
  }

  std::string_view Text(std::uint32_t id) const {
    return chunks_[id >> kChunkBits].load(std::memory_order_acquire)[id & (kChunkSize - 1)];
  }

  std::size_t Count() const { return count_.load(std::memory_order_acquire); }

  static constexpr std::uint32_t kNone = 0xffffffffu;

 private:

  // Copies text into the arena (guarded by mu_).
  std::string_view Store(std::string_view text) {
    static constexpr std::size_t kBlock = 64 * 1024;
    if (block_left_ < text.size()) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      block_ = blocks_.back().get();
      block_left_ = kBlock;
    }
    std::memcpy(block_, text.data(), text.size());
    std::string_view stored(block_, text.size());
    block_ += text.size();
    block_left_ -= text.size();
    return stored;
  }

  const std::size_t max_len_;
  const std::uint32_t max_count_;
  std::shared_mutex mu_;
  std::unordered_map<std::string_view, std::uint32_t> ids_;  // guarded by mu_
  std::vector<std::unique_ptr<char[]>> blocks_;             // guarded by mu_
  char* block_ = nullptr;                                   // guarded by mu_
  std::size_t block_left_ = 0;                              // guarded by mu_
  std::array<std::atomic<std::string_view*>, kMaxChunks> chunks_{};
  std::atomic<std::uint32_t> count_{0};
};

// A per-thread memo of interned ids by text, so that building rarely takes an interner's lock:
// open addressing over (hash, text) with the texts pointing into the interner's arena.
class IdMemo {
 public:
  std::uint32_t Find(std::uint64_t hash, std::string_view text) const {
    if (slots_.empty()) return Interner::kNone;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.text == nullptr) return Interner::kNone;
      if (s.hash == hash && s.len == text.size() && std::memcmp(s.text, text.data(), s.len) == 0) {
        return s.id;
      }
    }
  }
  void Add(std::uint64_t hash, std::string_view text, std::uint32_t id) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    Put(Slot{hash, text.data(), static_cast<std::uint32_t>(text.size()), id});
    ++used_;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    const char* text = nullptr;
    std::uint32_t len = 0;
    std::uint32_t id = 0;
  };
  void Put(const Slot& slot) {
    std::size_t i = slot.hash & mask_;
    while (slots_[i].text != nullptr) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.text != nullptr) Put(s);
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

std::uint64_t HashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::uint32_t CachedIntern(std::string_view text) {
  thread_local IdMemo memo;
  const std::uint64_t h = HashText(text);
  if (std::uint32_t id = memo.Find(h, text); id != Interner::kNone) return id;
  Interner& keys = Interner::Keys();
  const std::uint32_t id = keys.Intern(text);
  if (id != Interner::kNone) memo.Add(h, keys.Text(id), id);
  return id;
}

// String values are interned on their second sighting in a different object: a direct-mapped
// table remembers, per hash slot, the hash and the build that last saw it. Values unique to one
// object (uids, names, IPs) thus stay packed in their object, and values that recur across objects
// (images, label values, common enum words) become ids. The table is a heuristic: races between
// threads only cost a missed or an extra interning.
constexpr std::size_t kSeenSlots = 1u << 16;
std::array<std::atomic<std::uint64_t>, kSeenSlots> seen_values{};

std::uint32_t CachedValueIntern(std::string_view text, std::uint32_t build) {
  thread_local IdMemo memo;
  const std::uint64_t h = HashText(text);
  if (std::uint32_t id = memo.Find(h, text); id != Interner::kNone) return id;
  constexpr std::uint64_t kBuildBits = 0xfffff;
  std::atomic<std::uint64_t>& slot = seen_values[(h >> 7) & (kSeenSlots - 1)];
  const std::uint64_t mark = (h & ~kBuildBits) | (build & kBuildBits);
  const std::uint64_t prev = slot.load(std::memory_order_relaxed);
  if ((prev & ~kBuildBits) != (h & ~kBuildBits)) {
    slot.store(mark, std::memory_order_relaxed);
    return Interner::kNone;
  }
  if ((prev & kBuildBits) == (build & kBuildBits)) return Interner::kNone;  // same object again
  Interner& values = Interner::Values();
  const std::uint32_t id = values.Intern(text);
  if (id != Interner::kNone) memo.Add(h, values.Text(id), id);
  return id;
}

}  // namespace

std::string_view InternedKeyText(std::uint32_t id) { return Interner::Keys().Text(id); }
std::uint32_t InternKeyId(std::string_view text) { return CachedIntern(text); }
std::string_view InternedValueText(std::uint32_t id) { return Interner::Values().Text(id); }
std::uint32_t InternValueId(std::string_view text, std::uint32_t build) {
  return CachedValueIntern(text, build);
}

}  // namespace detail

using namespace detail;

std::size_t InternedKeyCount() { return Interner::Keys().Count(); }
std::size_t InternedValueCount() { return Interner::Values().Count(); }

Key::Key(std::string_view text) {
  if (text.size() <= kInlineMax) {
    node_ = MakeInline(kKeyInline, text);
    return;
  }
  const std::uint32_t id = InternKeyId(text);
  if (id != Interner::kNone) {
    node_ = MakeKeyId(id);
  } else {
    owned_ = std::string(text);
  }
}

std::string_view Key::text() const {
  if (node_ == 0) return owned_;
  if (TagOf(node_) == kKeyId) return InternedKeyText(High(node_));
  return InlineText(&node_);
}

namespace keys {
const Key apiVersion("apiVersion"), kind("kind"), metadata("metadata"), name("name"),
    namespace_("namespace"), uid("uid"), labels("labels"), annotations("annotations"),
    ownerReferences("ownerReferences"), creationTimestamp("creationTimestamp"),
    deletionTimestamp("deletionTimestamp"), resourceVersion("resourceVersion"),
    generation("generation"), spec("spec"), status("status"), data("data"),
    stringData("stringData"), type("type"), items("items"), containers("containers"),
    initContainers("initContainers"), containerStatuses("containerStatuses"),
    initContainerStatuses("initContainerStatuses"), phase("phase"), reason("reason"),
    message("message"), conditions("conditions"), restartCount("restartCount"), ready("ready"),
    state("state"), lastState("lastState"), waiting("waiting"), running("running"),
    terminated("terminated"), resources("resources"), requests("requests"), limits("limits"),
    overhead("overhead"), image("image"), restartPolicy("restartPolicy"), nodeName("nodeName"),
    replicas("replicas"), selector("selector"), template_("template"),
    matchLabels("matchLabels"), matchExpressions("matchExpressions"), controller("controller"),
    count("count"), series("series"), involvedObject("involvedObject"),
    managedFields("managedFields");
}  // namespace keys

// ---------------------------------------------------------------------------------------------
// Cursors.

Type Value::type() const {
  if (obj_ == nullptr) return Type::kMissing;
  switch (TagOf(obj_->tape()[idx_])) {
    case kNull:
      return Type::kNull;
    case kFalse:
    case kTrue:
      return Type::kBool;
    case kNumInline:
    case kNumPacked:
      return Type::kNumber;
    case kStrInline:
    case kStrPacked:
    case kStrId:
      return Type::kString;
    case kArray:
      return Type::kArray;
    case kObject:
      return Type::kObject;
    default:
      return Type::kMissing;
  }
}

Value Value::operator[](std::string_view key) const {
  if (obj_ == nullptr) return {};
  const std::uint64_t* tape = obj_->tape();
  const std::uint64_t n = tape[idx_];
  if (TagOf(n) != kObject) return {};
  const std::uint32_t end = High(n);
  if (key.size() <= kInlineMax) {
    const std::uint64_t want = MakeInline(kKeyInline, key);
    for (std::uint32_t i = idx_ + 1; i < end; i = SkipValue(tape, i + 1)) {
      if (tape[i] == want) return Value(obj_, i + 1);
    }
    return {};
  }
  const char* bytes = obj_->bytes();
  for (std::uint32_t i = idx_ + 1; i < end; i = SkipValue(tape, i + 1)) {
    const std::uint64_t k = tape[i];
    if (TagOf(k) == kKeyInline) continue;
    if (KeyText(tape, i, bytes) == key) return Value(obj_, i + 1);
  }
  return {};
}

Value Value::operator[](const Key& key) const {
  if (key.node_ == 0) return (*this)[std::string_view(key.owned_)];
  if (obj_ == nullptr) return {};
  const std::uint64_t* tape = obj_->tape();
  const std::uint64_t n = tape[idx_];
  if (TagOf(n) != kObject) return {};
  const std::uint32_t end = High(n);
  for (std::uint32_t i = idx_ + 1; i < end; i = SkipValue(tape, i + 1)) {
    if (tape[i] == key.node_) return Value(obj_, i + 1);
  }
  return {};
}

Value Value::operator[](std::size_t index) const {
  if (obj_ == nullptr) return {};
  const std::uint64_t* tape = obj_->tape();
  const std::uint64_t n = tape[idx_];
  if (TagOf(n) != kArray || index >= Mid(n)) return {};
  std::uint32_t i = idx_ + 1;
  for (std::size_t k = 0; k < index; ++k) i = SkipValue(tape, i);
  return Value(obj_, i);
}

std::size_t Value::size() const {
  if (obj_ == nullptr) return 0;
  const std::uint64_t n = obj_->tape()[idx_];
  const Tag t = TagOf(n);
  return (t == kArray || t == kObject) ? Mid(n) : 0;
}

ItemRange Value::Items() const {
  if (obj_ == nullptr || TagOf(obj_->tape()[idx_]) != kArray) return ItemRange(nullptr, 0, 0);
  return ItemRange(obj_, idx_ + 1, High(obj_->tape()[idx_]));
}

MemberRange Value::Members() const {
  if (obj_ == nullptr || TagOf(obj_->tape()[idx_]) != kObject) return MemberRange(nullptr, 0, 0);
  return MemberRange(obj_, idx_ + 1, High(obj_->tape()[idx_]));
}

ItemRange::iterator& ItemRange::iterator::operator++() {
  idx_ = SkipValue(obj_->tape(), idx_);
  return *this;
}

Member MemberRange::iterator::operator*() const {
  return Member{KeyText(obj_->tape(), idx_, obj_->bytes()), Value(obj_, idx_ + 1)};
}

MemberRange::iterator& MemberRange::iterator::operator++() {
  idx_ = SkipValue(obj_->tape(), idx_ + 1);
  return *this;
}

std::optional<std::string_view> Value::GetString() const {
  if (obj_ == nullptr) return std::nullopt;
  const std::uint64_t* node = obj_->tape() + idx_;
  switch (TagOf(*node)) {
    case kStrInline:
      return InlineText(node);
    case kStrPacked:
      return PackedText(*node, obj_->bytes());
    case kStrId:
      return InternedValueText(High(*node));
    default:
      return std::nullopt;
  }
}

std::string_view Value::String(std::string_view fallback) const {
  return GetString().value_or(fallback);
}

std::optional<bool> Value::GetBool() const {
  if (obj_ == nullptr) return std::nullopt;
  switch (TagOf(obj_->tape()[idx_])) {
    case kTrue:
      return true;
    case kFalse:
      return false;
    default:
      return std::nullopt;
  }
}

bool Value::Bool(bool fallback) const { return GetBool().value_or(fallback); }

std::string_view Value::NumberText() const {
  if (obj_ == nullptr) return {};
  const std::uint64_t* node = obj_->tape() + idx_;
  switch (TagOf(*node)) {
    case kNumInline:
      return InlineText(node);
    case kNumPacked:
      return PackedText(*node, obj_->bytes());
    default:
      return {};
  }
}

std::optional<std::int64_t> Value::GetInt() const {
  const std::string_view text = NumberText();
  if (text.empty() || text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::GetDouble() const {
  const std::string_view text = NumberText();
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; tell them apart by the exponent's sign.
    const bool tiny = text.find("e-") != std::string_view::npos ||
                      text.find("E-") != std::string_view::npos;
    const double mag = tiny ? 0.0 : HUGE_VAL;
    return text.front() == '-' ? -mag : mag;
  }
  if (ec != std::errc()) return std::nullopt;
  (void)p;
  return v;
}

bool DeepEqual(Value a, Value b) {
  const Type t = a.type();
  if (t != b.type()) return false;
  switch (t) {
    case Type::kMissing:
    case Type::kNull:
      return true;
    case Type::kBool:
      return a.Bool() == b.Bool();
    case Type::kNumber:
      return a.NumberText() == b.NumberText();
    case Type::kString:
      return a.String() == b.String();
    case Type::kArray: {
      if (a.size() != b.size()) return false;
      auto ib = b.Items().begin();
      for (Value x : a.Items()) {
        if (!DeepEqual(x, *ib)) return false;
        ++ib;
      }
      return true;
    }
    case Type::kObject: {
      if (a.size() != b.size()) return false;
      for (auto [key, x] : a.Members()) {
        if (!DeepEqual(x, b[key])) return false;
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writing out.

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char buf[7];
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      switch (c) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        default:
          buf[0] = '\\';
          buf[1] = 'u';
          buf[2] = '0';
          buf[3] = '0';
          buf[4] = kHex[c >> 4];
          buf[5] = kHex[c & 0xf];
          buf[6] = 0;
          esc = buf;
      }
      out.append(s.data() + start, i - start);
      out.append(esc);
      start = i + 1;
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // U+2028 and U+2029 break JavaScript string literals; Go escapes them.
      out.append(s.data() + start, i - start);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
      i += 2;
      start = i + 1;
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

namespace {

void AppendJson(std::string& out, const Object& obj, std::uint32_t i) {
  const std::uint64_t* tape = obj.tape();
  const std::uint64_t n = tape[i];
  switch (TagOf(n)) {
    case kNull:
      out.append("null");
      return;
    case kFalse:
      out.append("false");
      return;
    case kTrue:
      out.append("true");
      return;
    case kNumInline:
      out.append(InlineText(tape + i));
      return;
    case kNumPacked:
      out.append(PackedText(n, obj.bytes()));
      return;
    case kStrInline:
      AppendJsonString(out, InlineText(tape + i));
      return;
    case kStrPacked:
      AppendJsonString(out, PackedText(n, obj.bytes()));
      return;
    case kStrId:
      AppendJsonString(out, InternedValueText(High(n)));
      return;
    case kArray: {
      out.push_back('[');
      const std::uint32_t end = High(n);
      for (std::uint32_t j = i + 1; j < end; j = SkipValue(tape, j)) {
        if (j != i + 1) out.push_back(',');
        AppendJson(out, obj, j);
      }
      out.push_back(']');
      return;
    }
    case kObject: {
      out.push_back('{');
      const std::uint32_t end = High(n);
      for (std::uint32_t j = i + 1; j < end; j = SkipValue(tape, j + 1)) {
        if (j != i + 1) out.push_back(',');
        AppendJsonString(out, KeyText(tape, j, obj.bytes()));
        out.push_back(':');
        AppendJson(out, obj, j + 1);
      }
      out.push_back('}');
      return;
    }
    default:
      out.append("null");
  }
}

boost::json::value NumberToValue(std::string_view text) {
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), i);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return boost::json::value(i);
    std::uint64_t u = 0;
    r = std::from_chars(text.data(), text.data() + text.size(), u);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return boost::json::value(u);
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    const bool tiny = text.find("e-") != std::string_view::npos ||
                      text.find("E-") != std::string_view::npos;
    d = tiny ? 0.0 : HUGE_VAL;
    if (text.front() == '-') d = -d;
  }
  return boost::json::value(d);
}

boost::json::value ToBoost(const Object& obj, std::uint32_t i) {
  const std::uint64_t* tape = obj.tape();
  const std::uint64_t n = tape[i];
  switch (TagOf(n)) {
    case kFalse:
      return boost::json::value(false);
    case kTrue:
      return boost::json::value(true);
    case kNumInline:
      return NumberToValue(InlineText(tape + i));
    case kNumPacked:
      return NumberToValue(PackedText(n, obj.bytes()));
    case kStrInline:
      return boost::json::value(boost::json::string_view(InlineText(tape + i)));
    case kStrPacked:
      return boost::json::value(boost::json::string_view(PackedText(n, obj.bytes())));
    case kStrId:
      return boost::json::value(boost::json::string_view(InternedValueText(High(n))));
    case kArray: {
      boost::json::array a;
      a.reserve(Mid(n));
      const std::uint32_t end = High(n);
      for (std::uint32_t j = i + 1; j < end; j = SkipValue(tape, j)) a.push_back(ToBoost(obj, j));
      return a;
    }
    case kObject: {
      boost::json::object o;
      o.reserve(Mid(n));
      const std::uint32_t end = High(n);
      for (std::uint32_t j = i + 1; j < end; j = SkipValue(tape, j + 1)) {
        // A repeated key keeps its first value, as Value::operator[] reads it.
        o.emplace(KeyText(tape, j, obj.bytes()), ToBoost(obj, j + 1));
      }
      return o;
    }
    default:
      return nullptr;
  }
}

}  // namespace

boost::json::value Value::ToValue() const {
  if (obj_ == nullptr) return nullptr;
  return ToBoost(*obj_, idx_);
}

std::string Value::ToJson() const {
  if (obj_ == nullptr) return "null";
  std::string out;
  AppendJson(out, *obj_, idx_);
  return out;
}

boost::json::value Object::ToValue() const { return Root().ToValue(); }

std::string Object::ToJson() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(nodes_) * 8 + bytes_);
  AppendJson(out, *this, 0);
  return out;
}

std::size_t Object::ByteSize() const {
  // The header and the shared_ptr control block share the allocation with the tape and bytes.
  return sizeof(Object) + 16 + static_cast<std::size_t>(nodes_) * 8 + bytes_;
}

}  // namespace torvane::k8s
