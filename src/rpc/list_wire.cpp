#include "src/rpc/list_wire.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>

#include "lib/connect/code.h"
#include "src/rpc/convert.h"

namespace torvane::rpc {

namespace pb = google::protobuf;

namespace {

int SlotOf(connect::Codec codec) { return codec == connect::Codec::kJson ? 1 : 0; }

base::Result<std::string> EncodeRow(const kube::Row& row, connect::Codec codec) {
  v1::Row msg;
  rowToProto(row, &msg);
  std::string out;
  if (codec == connect::Codec::kProto) {
    bool ok = false;
    {
      pb::io::StringOutputStream stream(&out);
      pb::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);  // map entries in key order: one row, one form
      ok = msg.SerializeToCodedStream(&coded);
    }  // the streams trim `out` to what was written as they go
    if (!ok) return base::Fail(connect::NewError(connect::Code::kInternal, fmt::format("marshal row {}", row.ID)));
    return out;
  }
  auto status = pb::util::MessageToJsonString(msg, &out, pb::util::JsonPrintOptions());
  if (!status.ok()) {
    return base::Fail(connect::NewError(connect::Code::kInternal,
                                        fmt::format("marshal row {}: {}", row.ID, std::string(status.message()))));
  }
  return out;
}

// Heap bytes of a string beyond the object itself (none within the small-string buffer).
std::size_t HeapOf(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// About what one node of a std::map costs beside its value.
constexpr std::size_t kMapNode = 48;

std::size_t RowMemory(const kube::Row& r) {
  std::size_t n = sizeof(kube::Row) + 32;  // the row and its shared pointer's control block
  n += HeapOf(r.ID) + HeapOf(r.Name) + HeapOf(r.Namespace) + HeapOf(r.Created);
  for (const auto& [key, cell] : r.Cells) {
    n += kMapNode + sizeof(std::pair<const std::string, kube::Cell>) + HeapOf(key) + HeapOf(cell.T) +
         HeapOf(cell.Tone);
  }
  for (const auto& [key, value] : r.Labels) {
    n += kMapNode + sizeof(std::pair<const std::string, std::string>) + HeapOf(key) + HeapOf(value);
  }
  if (r.Pod) {
    n += sizeof(kube::PodExtra) + r.Pod->Containers.capacity() * sizeof(std::string) +
         r.Pod->Ports.capacity() * sizeof(std::int32_t);
    for (const std::string& c : r.Pod->Containers) n += HeapOf(c);
  }
  return n;
}

void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A length-delimited field's tag byte (field numbers below 16).
constexpr char Tag(int field) { return static_cast<char>((field << 3) | 2); }

// Where a run ends: after a row whose id hashes to a boundary.
bool Boundary(const std::string& id) { return Fnv1a64(id) % ListVersion::kRunMean == 0; }

}  // namespace

std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

base::Result<const std::string*> RowForm(const kube::Row& row, connect::Codec codec) {
  const int slot = SlotOf(codec);
  if (const std::string* kept = row.Forms.Get(slot)) return kept;
  auto made = EncodeRow(row, codec);
  if (!made) return base::Fail(made.error());
  return row.Forms.Keep(slot, std::move(*made));
}

namespace {
std::atomic<std::uint64_t> forms_made_at_open{0};
}  // namespace

std::uint64_t FormsMadeAtOpen() { return forms_made_at_open.load(std::memory_order_relaxed); }

void MakeRowForms(const std::vector<kube::RowPtr>& rows, connect::Codec codec) {
  for (const kube::RowPtr& row : rows) (void)RowForm(*row, codec);
}

RowSizes SampleRows(const std::vector<kube::RowPtr>& rows) {
  // A sample does: rows of one list are alike.
  constexpr std::size_t kSample = 64;
  std::size_t wire = 0, charge = 0, formed = 0, seen = 0;
  const std::size_t step = std::max<std::size_t>(1, rows.size() / kSample);
  for (std::size_t i = 0; i < rows.size(); i += step) {
    const kube::RowForms& forms = rows[i]->Forms;
    charge += RowCharge(*rows[i]);
    ++seen;
    const std::string* form = forms.Get(0) != nullptr ? forms.Get(0) : forms.Get(1);
    if (form == nullptr) continue;
    wire += form->size() + 3;  // its tag and length, or its comma
    ++formed;
  }
  return RowSizes{formed == 0 ? 0 : wire / formed, seen == 0 ? 0 : charge / seen};
}

std::size_t MeanRowCharge(const ListVersion& version) {
  // The first row of runs spread over the version.
  constexpr std::size_t kSample = 64;
  const auto& runs = version.Runs();
  std::size_t charge = 0, seen = 0;
  const std::size_t step = std::max<std::size_t>(1, runs.size() / kSample);
  for (std::size_t i = 0; i < runs.size(); i += step) {
    charge += RowCharge(*runs[i]->front());
    ++seen;
  }
  return seen == 0 ? 0 : charge / seen;
}

std::size_t RowCharge(const kube::Row& row) {
  std::size_t memory = row.Forms.Noted();
  if (memory == 0) {
    memory = RowMemory(row);
    row.Forms.Note(memory);
  }
  for (int slot = 0; slot < kube::RowForms::kSlots; ++slot) {
    if (const std::string* form = row.Forms.Get(slot)) memory += FormCharge(*form);
  }
  return memory;
}

std::size_t FormCharge(const std::string& form) { return sizeof(std::string) + 16 + HeapOf(form); }

// ---- versions

std::shared_ptr<const ListVersion> ListVersion::Make(std::uint64_t version, const kube::SharedRows& rows,
                                                     const ListVersion* previous) {
  auto out = std::make_shared<ListVersion>();
  out->version_ = version;
  out->size_ = rows.size();
  out->runs_.reserve(rows.size() / kRunMean + 1);
  out->puts_.reserve(rows.size() / kRunMean + 1);
  std::size_t old = 0;  // the first run of `previous` that may start at or after the next run
  // Where the previous version's row of the next id may be: a run, and a row in it.
  std::size_t at_run = 0, at_row = 0;
  // The version that put `row`: the previous version's, when it held this very row.
  const auto putOf = [&](const kube::RowPtr& row) {
    if (previous == nullptr) return version;
    const auto& runs = previous->runs_;
    while (at_run < runs.size() && runs[at_run]->back()->ID < row->ID) {
      ++at_run;
      at_row = 0;
    }
    if (at_run == runs.size()) return version;
    const Run& run = *runs[at_run];
    while (at_row < run.size() && run[at_row]->ID < row->ID) ++at_row;
    return at_row < run.size() && run[at_row] == row ? (*previous->puts_[at_run])[at_row] : version;
  };
  std::size_t i = 0;
  while (i < rows.size()) {
    // A run of the previous version that starts with this very row holds the same rows when its
    // rows are all the same pointers: runs are a function of their rows from their start.
    if (previous != nullptr) {
      const auto& runs = previous->runs_;
      while (old < runs.size() && runs[old]->front()->ID < rows[i]->ID) ++old;
      if (old < runs.size() && runs[old]->front() == rows[i]) {
        const Run& run = *runs[old];
        if (i + run.size() <= rows.size() && std::equal(run.begin(), run.end(), rows.begin() + i)) {
          out->runs_.push_back(runs[old]);
          out->puts_.push_back(previous->puts_[old]);
          i += run.size();
          ++old;
          continue;
        }
      }
    }
    std::size_t end = i;
    while (end < rows.size() && end - i < kRunMax) {
      if (Boundary(rows[end++]->ID)) break;
    }
    auto puts = std::make_shared<Puts>();
    puts->reserve(end - i);
    for (std::size_t k = i; k < end; ++k) puts->push_back(putOf(rows[k]));
    out->runs_.push_back(std::make_shared<const Run>(rows.begin() + i, rows.begin() + end));
    out->puts_.push_back(std::move(puts));
    i = end;
  }
  return out;
}

const kube::Row* ListVersion::Find(std::string_view id) const {
  // The runs are in row id order: the last run whose first row is not after the id holds it, if any.
  auto run = std::upper_bound(runs_.begin(), runs_.end(), id,
                              [](std::string_view want, const auto& r) { return want < r->front()->ID; });
  if (run == runs_.begin()) return nullptr;
  const Run& rows = **(run - 1);
  auto row = std::lower_bound(rows.begin(), rows.end(), id,
                              [](const kube::RowPtr& r, std::string_view want) { return r->ID < want; });
  return row != rows.end() && (*row)->ID == id ? row->get() : nullptr;
}

kube::SharedRows ListVersion::Flat() const {
  kube::SharedRows out;
  out.reserve(size_);
  ForEach([&](const kube::RowPtr& r) { out.push_back(r); });
  return out;
}

// ---- changes

std::size_t RetiredCharge(const RetiredRow& gone) {
  return RowCharge(*gone.row) + (gone.removed ? sizeof(std::string) + HeapOf(gone.row->ID) : 0);
}

ListChange DiffList(const ListVersion& base, kube::SharedRows& fresh, std::vector<RetiredRow>* retired) {
  ListChange out;
  out.from = base.Version();
  std::size_t charge = 0;
  auto f = fresh.begin();
  auto fresh_row = [&](bool inserted) {
    out.upserts.push_back(*f);
    out.inserted.push_back(inserted);
    ++f;
  };
  auto retire = [&](const kube::RowPtr& b, std::uint64_t put, bool removed) {
    const RetiredRow gone{b.get(), put, removed};
    charge += RetiredCharge(gone);
    if (retired != nullptr) retired->push_back(gone);
  };
  base.ForEachPut([&](const kube::RowPtr& b, std::uint64_t put) {
    while (f != fresh.end() && (*f)->ID < b->ID) fresh_row(true);
    if (f == fresh.end() || b->ID < (*f)->ID) {
      out.deletes.push_back(b->ID);
      retire(b, put, true);
      return;
    }
    if (*f == b) {
      ++f;
    } else if (rowEqual(*b, **f)) {
      *f++ = b;  // the row it already has, with its forms
    } else {
      retire(b, put, false);
      fresh_row(false);
    }
  });
  while (f != fresh.end()) fresh_row(true);
  out.retired = charge;
  return out;
}

DeltaRows Coalesce(const std::vector<std::shared_ptr<const ListChange>>& changes) {
  // Per id: its last row (null: deleted), and whether the first version held it.
  struct last {
    kube::RowPtr row;
    bool held_first = false;
  };
  std::map<std::string_view, last> ids;
  for (const auto& change : changes) {
    for (std::size_t i = 0; i < change->upserts.size(); ++i) {
      const kube::RowPtr& row = change->upserts[i];
      auto [it, fresh] = ids.try_emplace(row->ID);
      if (fresh) it->second.held_first = !change->inserted[i];
      it->second.row = row;
    }
    for (const std::string& id : change->deletes) {
      auto [it, fresh] = ids.try_emplace(id);
      if (fresh) it->second.held_first = true;
      it->second.row = nullptr;
    }
  }
  DeltaRows out;
  for (const auto& [id, l] : ids) {
    if (l.row) {
      out.upserts.push_back(l.row);
    } else if (l.held_first) {
      out.deletes.emplace_back(id);
    }
  }
  return out;
}

// ---- envelopes

namespace {

// Walks the rows of a snapshot's version or of a delta's upserts, in order.
class RowWalk {
 public:
  RowWalk(const ListVersion* version, const std::vector<kube::RowPtr>* rows) : version_(version), rows_(rows) {}
  const kube::Row* Next() {
    if (rows_ != nullptr) return i_ < rows_->size() ? (*rows_)[i_++].get() : nullptr;
    const auto& runs = version_->Runs();
    while (run_ < runs.size() && i_ >= runs[run_]->size()) {
      ++run_;
      i_ = 0;
    }
    return run_ < runs.size() ? (*runs[run_])[i_++].get() : nullptr;
  }

 private:
  const ListVersion* version_;
  const std::vector<kube::RowPtr>* rows_;
  std::size_t run_ = 0, i_ = 0;
};

// The payload: a head, every row's prefix and form, a tail.
class ListCursor final : public connect::AssembledMessage::Cursor {
 public:
  ListCursor(connect::Codec codec, RowWalk walk, std::string head, std::string tail, std::size_t size)
      : json_(codec == connect::Codec::kJson),
        slot_(SlotOf(codec)),
        walk_(walk),
        head_(std::move(head)),
        tail_(std::move(tail)),
        size_(size) {}

  std::size_t Size() const override { return size_; }

  void Next(std::string& out, std::size_t max) override {
    while (max > 0) {
      if (segment_.empty()) {
        if (!advance()) return;
        continue;
      }
      const std::size_t n = std::min(max, segment_.size());
      out.append(segment_.data(), n);
      segment_.remove_prefix(n);
      max -= n;
    }
  }

 private:
  // The next non-empty segment into segment_; false once the payload is through.
  bool advance() {
    for (;;) {
      switch (phase_) {
        case 0:
          phase_ = 1;
          segment_ = head_;
          break;
        case 1:  // a row's prefix, then its form
          if (form_ != nullptr) {
            segment_ = *form_;
            form_ = nullptr;
            break;
          }
          if (const kube::Row* row = walk_.Next()) {
            form_ = row->Forms.Get(slot_);  // made when the envelope was opened
            prefix_.clear();
            if (json_) {
              if (rows_++ > 0) prefix_.push_back(',');
            } else {
              prefix_.push_back(Tag(1));
              PutVarint(prefix_, form_->size());
            }
            segment_ = prefix_;
            break;
          }
          phase_ = 2;
          segment_ = tail_;
          break;
        default:
          return false;
      }
      if (!segment_.empty()) return true;
    }
  }

  const bool json_;
  const int slot_;
  RowWalk walk_;
  const std::string head_, tail_;
  const std::size_t size_;
  int phase_ = 0;
  std::string prefix_;
  const std::string* form_ = nullptr;  // the current row's form, after its prefix
  std::size_t rows_ = 0;
  std::string_view segment_;
};

// `"topic":"..."` as the JSON printer writes it; empty for an empty topic.
std::string TopicJson(const std::string& topic) {
  if (topic.empty()) return {};
  v1::Envelope e;
  e.set_topic(topic);
  std::string out;
  (void)pb::util::MessageToJsonString(e, &out, pb::util::JsonPrintOptions());
  return out.size() >= 2 ? out.substr(1, out.size() - 2) : std::string();
}

// `"deletes":[...]` as the JSON printer writes it.
std::string DeletesJson(const std::vector<std::string>& ids) {
  v1::ListDelta d;
  for (const std::string& id : ids) d.add_deletes(id);
  std::string out;
  (void)pb::util::MessageToJsonString(d, &out, pb::util::JsonPrintOptions());
  return out.size() >= 2 ? out.substr(1, out.size() - 2) : std::string();
}

}  // namespace

std::shared_ptr<const ListEnvelope> ListEnvelope::Snapshot(std::string topic, std::shared_ptr<const ListVersion> rows) {
  return std::shared_ptr<const ListEnvelope>(new ListEnvelope(std::move(topic), std::move(rows), nullptr));
}

std::shared_ptr<const ListEnvelope> ListEnvelope::Delta(std::string topic, std::shared_ptr<const DeltaRows> delta) {
  return std::shared_ptr<const ListEnvelope>(new ListEnvelope(std::move(topic), nullptr, std::move(delta)));
}

std::size_t ListEnvelope::Rows() const { return snapshot_ ? snapshot_->Size() : delta_->upserts.size(); }

void ListEnvelope::ForEachRow(const std::function<void(const kube::RowPtr&)>& f) const {
  if (snapshot_) {
    snapshot_->ForEach(f);
  } else {
    for (const kube::RowPtr& row : delta_->upserts) f(row);
  }
}

base::Result<std::unique_ptr<connect::AssembledMessage::Cursor>> ListEnvelope::Open(connect::Codec codec) const {
  const bool json = codec == connect::Codec::kJson;
  const RowWalk walk(snapshot_.get(), snapshot_ ? nullptr : &delta_->upserts);
  // Every row's form, made now where missing, and the rows' part of the length.
  std::size_t rows = 0, row_bytes = 0;
  {
    RowWalk sizing = walk;
    const int slot = SlotOf(codec);
    while (const kube::Row* row = sizing.Next()) {
      if (row->Forms.Get(slot) == nullptr) forms_made_at_open.fetch_add(1, std::memory_order_relaxed);
      auto form = RowForm(*row, codec);
      if (!form) return base::Fail(form.error());
      const std::size_t n = (*form)->size();
      row_bytes += json ? n : 1 + VarintSize(n) + n;
      ++rows;
    }
  }
  if (json && rows > 1) row_bytes += rows - 1;  // the commas between them
  std::string head, tail;
  if (json) {
    head = "{";
    if (const std::string topic = TopicJson(topic_); !topic.empty()) head += topic + ",";
    head += snapshot_ ? "\"listSnapshot\":{" : "\"listDelta\":{";
    if (rows > 0) {
      head += snapshot_ ? "\"rows\":[" : "\"upserts\":[";
      tail = "]";
    }
    if (delta_ && !delta_->deletes.empty()) tail += (rows > 0 ? "," : "") + DeletesJson(delta_->deletes);
    tail += "}}";
  } else {
    if (delta_) {
      for (const std::string& id : delta_->deletes) {
        tail.push_back(Tag(2));
        PutVarint(tail, id.size());
        tail += id;
      }
    }
    if (!topic_.empty()) {
      head.push_back(Tag(1));
      PutVarint(head, topic_.size());
      head += topic_;
    }
    head.push_back(Tag(snapshot_ ? 3 : 4));
    PutVarint(head, row_bytes + tail.size());
  }
  const std::size_t size = head.size() + row_bytes + tail.size();
  return std::make_unique<ListCursor>(codec, walk, std::move(head), std::move(tail), size);
}

std::unique_ptr<pb::Message> ListEnvelope::Build() const {
  auto env = std::make_unique<v1::Envelope>();
  env->set_topic(topic_);
  if (snapshot_) {
    auto* rows = env->mutable_list_snapshot()->mutable_rows();
    rows->Reserve(static_cast<int>(snapshot_->Size()));
    snapshot_->ForEach([&](const kube::RowPtr& r) { rowToProto(*r, rows->Add()); });
  } else {
    v1::ListDelta* d = env->mutable_list_delta();
    for (const kube::RowPtr& r : delta_->upserts) rowToProto(*r, d->add_upserts());
    for (const std::string& id : delta_->deletes) d->add_deletes(id);
  }
  return env;
}

}  // namespace torvane::rpc
