// Decodes a list answer ({"kind":..,"metadata":{..},"items":[..]}) as its bytes arrive (internal to
// the client). Each item is built, with the transform, as soon as its last byte is in, straight from
// the received buffer; only an item cut by a buffer boundary is copied once to join its halves. The
// rest of the document is kept aside and read at the end. API servers send the list's metadata before
// its items, so the continue token is known early (Meta), which lets the next page be asked for while
// this one still arrives.
//
// Not thread-safe: one decoder per answer, used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

struct ListMeta {
  std::string resource_version;
  std::string continue_token;
  std::optional<int64_t> remaining_item_count;
};

class ListDecoder {
 public:
  explicit ListDecoder(const Transform* transform) : transform_(transform) {}

  // Decodes the next bytes of the answer. `chunk` must be followed in memory by kParsePadding
  // readable bytes (see Padded in exchange.h). Errors: a malformed item, an item that is not an
  // object; after an error the decoder is unusable.
  base::Status Feed(std::string_view chunk);
  // Ends the answer: fails when it is incomplete or its outer document is malformed; sets Meta.
  base::Status Finish();
  // The list's metadata: from the bytes before the items as soon as they are in, else after Finish.
  const std::optional<ListMeta>& Meta() const { return meta_; }
  // The items built so far, in order.
  std::vector<ObjectPtr>& Items() { return items_; }

 private:
  enum class Phase { kOuter, kItems, kAfter };
  base::Status BuildItem(std::string_view json);
  void ReadEarlyMeta();
  static std::optional<ListMeta> MetaOf(const Object& outer);

  const Transform* transform_;
  std::vector<ObjectPtr> items_;
  std::optional<ListMeta> meta_;
  std::string outer_;  // the document without its items ("items":[])
  std::string carry_;  // the start of an item cut by the end of the previous chunk
  Phase phase_ = Phase::kOuter;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;     // the next byte is escaped (a backslash ended the previous chunk)
  bool in_item_ = false;    // carry_ holds the start of the current item
  bool expect_key_ = false;  // at depth 1, the next string is a member name
  bool key_string_ = false;  // the string being read is a member name at depth 1
  bool items_value_ = false;  // ':' after "items" seen; its value comes next
  std::string key_;           // the member name being read (at most a few bytes kept)
  std::size_t key_pos_ = 0;   // where in outer_ the last member name began
  bool failed_ = false;
};

}  // namespace torvane::k8s
