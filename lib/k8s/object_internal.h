// Tape node encoding of k8s::Object, shared by the builder and the readers. Not a public header.
//
// A node is one 64-bit word; its low 4 bits are the tag:
//   kNull, kFalse, kTrue            nothing else
//   kNumInline, kStrInline, kKeyInline
//                                   bits 4-7 the length (0-7), bytes 1-7 the text
//   kNumPacked, kStrPacked, kKeyPacked
//                                   bits 4-31 the length, bits 32-63 the offset into the byte area
//   kArray, kObject                 bits 4-31 the item/member count, bits 32-63 the index of the
//                                   first node after the subtree
//   kKeyId, kStrId                  bits 32-63 the id in the key or value interner
// An object's members are a key node followed by the value's nodes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace torvane::k8s::detail {

enum Tag : std::uint64_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kNumInline = 3,
  kNumPacked = 4,
  kStrInline = 5,
  kStrPacked = 6,
  kArray = 7,
  kObject = 8,
  kKeyId = 9,
  kKeyInline = 10,
  kKeyPacked = 11,
  kStrId = 12,
};

inline constexpr std::size_t kInlineMax = 7;
inline constexpr std::uint64_t kMaxLen = (1u << 28) - 1;

inline Tag TagOf(std::uint64_t n) { return static_cast<Tag>(n & 0xf); }
inline std::uint32_t High(std::uint64_t n) { return static_cast<std::uint32_t>(n >> 32); }
inline std::uint32_t Mid(std::uint64_t n) { return static_cast<std::uint32_t>((n >> 4) & kMaxLen); }

inline std::uint64_t MakeInline(Tag tag, std::string_view s) {
  std::uint64_t n = 0;
  if (!s.empty()) std::memcpy(reinterpret_cast<char*>(&n) + 1, s.data(), s.size());
  return n | tag | (static_cast<std::uint64_t>(s.size()) << 4);
}
inline std::uint64_t MakePacked(Tag tag, std::uint32_t off, std::uint32_t len) {
  return tag | (static_cast<std::uint64_t>(len) << 4) | (static_cast<std::uint64_t>(off) << 32);
}
inline std::uint64_t MakeContainer(Tag tag, std::uint32_t count, std::uint32_t end) {
  return tag | (static_cast<std::uint64_t>(count) << 4) | (static_cast<std::uint64_t>(end) << 32);
}
inline std::uint64_t MakeKeyId(std::uint32_t id) {
  return kKeyId | (static_cast<std::uint64_t>(id) << 32);
}

// The text of an inline node (pointing into the node itself) or a packed node.
inline std::string_view InlineText(const std::uint64_t* node) {
  return {reinterpret_cast<const char*>(node) + 1, static_cast<std::size_t>((*node >> 4) & 0xf)};
}
inline std::string_view PackedText(std::uint64_t n, const char* bytes) {
  return {bytes + High(n), Mid(n)};
}

// The index of the first node after the value at `i`.
inline std::uint32_t SkipValue(const std::uint64_t* tape, std::uint32_t i) {
  const std::uint64_t n = tape[i];
  const Tag t = TagOf(n);
  return (t == kArray || t == kObject) ? High(n) : i + 1;
}

// The text of interned key `id` (valid for the life of the process).
std::string_view InternedKeyText(std::uint32_t id);
// The id of `text` when interned (interning it when the interner accepts it); Key::kNoId when not.
std::uint32_t InternKeyId(std::string_view text);
// The value interner: the text of an id, and the id for `text` seen in build number `build` when
// the interning policy takes it (0xffffffff when not).
std::string_view InternedValueText(std::uint32_t id);
std::uint32_t InternValueId(std::string_view text, std::uint32_t build);

// The text of the key node at tape[i].
inline std::string_view KeyText(const std::uint64_t* tape, std::uint32_t i, const char* bytes) {
  const std::uint64_t n = tape[i];
  switch (TagOf(n)) {
    case kKeyId:
      return InternedKeyText(High(n));
    case kKeyInline:
      return InlineText(tape + i);
    default:
      return PackedText(n, bytes);
  }
}

}  // namespace torvane::k8s::detail
