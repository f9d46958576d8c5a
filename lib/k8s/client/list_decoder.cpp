#include "lib/k8s/client/list_decoder.h"

#include <cstring>

#include "lib/k8s/client/exchange.h"

namespace torvane::k8s {

namespace {

bool Space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

base::Error Truncated() { return base::Error("decoding the list: unexpected end of JSON input"); }

}  // namespace

std::optional<ListMeta> ListDecoder::MetaOf(const Object& outer) {
  Value meta = outer.Root()["metadata"];
  if (!meta.IsObject()) return std::nullopt;
  ListMeta m;
  m.resource_version = std::string(meta["resourceVersion"].String());
  m.continue_token = std::string(meta["continue"].String());
  if (auto n = meta["remainingItemCount"].GetInt()) m.remaining_item_count = *n;
  return m;
}

base::Status ListDecoder::BuildItem(std::string_view json) {
  auto obj = Object::ParsePadded(json, transform_);
  if (!obj) {
    failed_ = true;
    return std::unexpected(base::Wrap("decoding the list", obj.error()));
  }
  items_.push_back(std::move(*obj));
  return base::Ok();
}

void ListDecoder::ReadEarlyMeta() {
  if (meta_) return;
  std::string prefix = outer_.substr(0, key_pos_);
  while (!prefix.empty() && Space(prefix.back())) prefix.pop_back();
  if (prefix.empty() || prefix.back() != ',') return;  // "items" came first: the metadata follows it
  prefix.back() = '}';
  if (auto outer = Object::Parse(prefix)) meta_ = MetaOf(**outer);
}

base::Status ListDecoder::Feed(std::string_view chunk) {
  if (failed_) return base::Fail("decoding the list: the decoder failed before");
  const char* p = chunk.data();
  const std::size_t n = chunk.size();
  std::size_t seg = 0;  // the first outer byte of this chunk not yet in outer_ (outside the items)
  std::size_t item_start = 0;
  bool item_here = false;  // the current item began in this chunk, at item_start
  auto fail = [this](std::string why) {
    failed_ = true;
    return base::Fail("decoding the list: " + why);
  };
  std::size_t i = 0;
  while (i < n) {
    if (in_string_) {
      if (escape_) {
        escape_ = false;
        if (key_string_) key_ += '\\';
        ++i;
        continue;
      }
      // Most of a document is strings: jump to the next quote and see whether it is escaped.
      const void* q = std::memchr(p + i, '"', n - i);
      const std::size_t qi = q != nullptr ? static_cast<std::size_t>(static_cast<const char*>(q) - p) : n;
      std::size_t run = 0;
      while (qi - run > i && p[qi - run - 1] == '\\') ++run;
      if (key_string_ && key_.size() < 16) key_.append(p + i, std::min(qi - i, std::size_t{16}));
      if (q == nullptr) {
        escape_ = run % 2 == 1;
        i = n;
        break;
      }
      i = qi + 1;
      if (run % 2 == 0) in_string_ = false;
      continue;
    }
    const char c = p[i];
    switch (c) {
      case '"':
        if (phase_ == Phase::kItems && depth_ == 2) return fail("an item is not an object");
        in_string_ = true;
        items_value_ = false;
        key_string_ = phase_ != Phase::kItems && depth_ == 1 && expect_key_;
        if (key_string_) {
          key_.clear();
          key_pos_ = outer_.size() + (i - seg);
          expect_key_ = false;
        }
        break;
      case '{':
      case '[':
        if (phase_ == Phase::kItems && depth_ == 2) {
          if (c != '{') return fail("an item is not an object");
          in_item_ = true;
          item_here = true;
          item_start = i;
          carry_.clear();
        } else if (phase_ == Phase::kOuter && depth_ == 1 && items_value_ && c == '[') {
          // The items begin: the outer document keeps "[" and takes up again at their "]".
          outer_.append(p + seg, i + 1 - seg);
          phase_ = Phase::kItems;
        }
        items_value_ = false;
        ++depth_;
        if (depth_ == 1) expect_key_ = c == '{';
        break;
      case '}':
      case ']':
        if (--depth_ < 0) return fail("unexpected " + std::string(1, c));
        if (phase_ == Phase::kItems) {
          if (depth_ == 2 && in_item_) {
            in_item_ = false;
            base::Status st = base::Ok();
            if (item_here) {
              st = BuildItem(std::string_view(p + item_start, i + 1 - item_start));
            } else {
              carry_.append(p, i + 1);
              std::string_view whole = Padded(carry_);
              st = BuildItem(whole);
              carry_.clear();
            }
            if (!st) return st;
            item_here = false;
          } else if (depth_ == 1) {
            phase_ = Phase::kAfter;
            seg = i;
          }
        }
        break;
      case ',':
        if (depth_ == 1 && phase_ != Phase::kItems) expect_key_ = true;
        break;
      case ':':
        if (depth_ == 1 && phase_ == Phase::kOuter && key_ == "items") {
          items_value_ = true;
          outer_.append(p + seg, i + 1 - seg);
          seg = i + 1;
          ReadEarlyMeta();
        }
        key_.clear();
        break;
      default:
        if (!Space(c)) {
          if (phase_ == Phase::kItems && depth_ == 2) return fail("an item is not an object");
          items_value_ = false;  // "items": null
        }
        break;
    }
    ++i;
  }
  if (phase_ == Phase::kItems) {
    if (in_item_) {
      if (item_here) {
        carry_.assign(p + item_start, n - item_start);
      } else {
        carry_.append(p, n);
      }
    }
  } else {
    outer_.append(p + seg, n - seg);
  }
  return base::Ok();
}

base::Status ListDecoder::Finish() {
  if (failed_) return base::Fail("decoding the list: the decoder failed before");
  if (in_string_ || depth_ != 0 || phase_ == Phase::kItems || outer_.find_first_not_of(" \r\n\t") == std::string::npos) {
    failed_ = true;
    return std::unexpected(Truncated());
  }
  auto outer = Object::Parse(outer_);
  if (!outer) {
    failed_ = true;
    return std::unexpected(base::Wrap("decoding the list", outer.error()));
  }
  meta_ = MetaOf(**outer);
  if (!meta_) meta_ = ListMeta{};
  return base::Ok();
}

}  // namespace torvane::k8s
