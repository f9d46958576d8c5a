// Lists as the streaming hub holds and writes them: versions of a list that share their rows and
// most of their structure, the change between two consecutive versions, and list envelopes (a
// snapshot or a delta) that are never built as a message: each row keeps its own wire forms (Protocol
// Buffers and JSON), made once by the first stream that needs them, and an envelope is a small head
// plus references to rows, written piece by piece from those forms (connect::AssembledMessage). The
// bytes a client receives are those of the same Envelope encoded whole: same messages, same fields.
//
// Thread safety: every type here is immutable once made and may be shared by any number of threads;
// a row's forms are made under the row's own atomics (kube::RowForms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/connect/codec.h"
#include "lib/connect/handler.h"
#include "src/kube/rows.h"
#include "torvane/v1/torvane.pb.h"

namespace torvane::rpc {

// FNV-1a (64 bits) of `bytes`: a stable hash of ids and encoded payloads.
std::uint64_t Fnv1a64(std::string_view bytes);

// The row's payload as a `Row` message in `codec` (binary: deterministic, map entries in key order),
// made on first use and kept with the row. Fails only when the JSON printer refuses the row.
base::Result<const std::string*> RowForm(const kube::Row& row, connect::Codec codec);
// Makes, ahead of the streams, every form in `codec` that `rows` lack.
void MakeRowForms(const std::vector<kube::RowPtr>& rows, connect::Codec codec);
// How many row forms list envelopes have made as they were opened for a stream, since the process
// started: forms the hub did not make ahead, encoded on a stream's executor.
std::uint64_t FormsMadeAtOpen();
// About what one of `rows` takes, from a sample of them: its bytes on the wire, from the forms made of
// it (0 when none is), and its memory (RowCharge).
struct RowSizes {
  std::size_t wire = 0, charge = 0;
};
RowSizes SampleRows(const std::vector<kube::RowPtr>& rows);
class ListVersion;
// About the memory (RowCharge) of one row of the version, from a sample of its rows.
std::size_t MeanRowCharge(const ListVersion& version);
// About the memory the row holds, its forms made so far included (bytes).
std::size_t RowCharge(const kube::Row& row);
// About the memory one of a row's forms holds, within RowCharge.
std::size_t FormCharge(const std::string& form);

// One version of a list: its rows in row id order, each id once, in runs that later versions share
// where their rows did not change, so that a version costs the runs it changed plus a pointer per
// run rather than a pointer per row. Runs end where a row's id hashes to a boundary (or at kRunMax
// rows), so an insert or delete changes the run it falls into alone. Beside each row it keeps the
// version that put it (the first of the list's versions that held that row object): a row lives
// from that version until a change replaces or removes it.
class ListVersion {
 public:
  using Run = std::vector<kube::RowPtr>;
  using Puts = std::vector<std::uint64_t>;  // per row of a run: the version that put it
  static constexpr std::size_t kRunMean = 64;  // rows a run holds on average
  static constexpr std::size_t kRunMax = 256;

  // `rows` (in row id order, each id once) as version `version`, sharing every run of `previous` (may
  // be null) that holds the same rows. A row that `previous` holds (the same object) keeps the
  // version that put it; every other row is put by `version`.
  static std::shared_ptr<const ListVersion> Make(std::uint64_t version, const kube::SharedRows& rows,
                                                 const ListVersion* previous);

  std::uint64_t Version() const { return version_; }
  std::size_t Size() const { return size_; }
  const std::vector<std::shared_ptr<const Run>>& Runs() const { return runs_; }
  // Calls f(const kube::RowPtr&) for every row, in order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& run : runs_) {
      for (const kube::RowPtr& row : *run) f(row);
    }
  }
  // Calls f(const kube::RowPtr&, std::uint64_t put) for every row, in order, with the version that
  // put it.
  template <typename F>
  void ForEachPut(F&& f) const {
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const Run& run = *runs_[r];
      const Puts& puts = *puts_[r];
      for (std::size_t i = 0; i < run.size(); ++i) f(run[i], puts[i]);
    }
  }
  kube::SharedRows Flat() const;
  // The row of the id; null when the version has none.
  const kube::Row* Find(std::string_view id) const;

 private:
  std::uint64_t version_ = 0;
  std::size_t size_ = 0;
  std::vector<std::shared_ptr<const Run>> runs_;
  std::vector<std::shared_ptr<const Puts>> puts_;  // one per run, shared with it
};

// What a list delta carries: the rows to put, in row id order, and the ids that went, in row id
// order.
struct DeltaRows {
  std::vector<kube::RowPtr> upserts;
  std::vector<std::string> deletes;
  bool Empty() const { return upserts.empty() && deletes.empty(); }
};

// The step from one version of a list to the next.
struct ListChange : DeltaRows {
  std::uint64_t from = 0, to = 0;  // versions
  std::vector<bool> inserted;      // per upsert: its id was not in `from`
  // The memory (RowCharge) of the rows it replaced or removed, which live on while anything still
  // holds them: an earlier change that put them, a stream writing an older version.
  std::size_t retired = 0;
  // Set by its keeper before it is shared: what the list had retired (the sum of `retired` of every
  // change before this one) while `from` was current.
  std::size_t before = 0;
};

// A row of a version that the change to the next replaced or removed: it lives on while something
// holds it (a stream writing a version that showed it), owned by the version.
struct RetiredRow {
  const kube::Row* row = nullptr;
  std::uint64_t put = 0;  // the version that put it
  bool removed = false;   // its id went too
};

// The change from `base` to `fresh` (in row id order, each id once); rows found at the same address
// in both are the cluster's unchanged rows and are not compared. A row of `fresh` that shows what the
// base's row of its id shows (a row built anew from an unchanged object) is replaced in `fresh` by the
// base's, which keeps the wire forms made of it. Empty when they show the same. The base's rows it
// replaces or removes go to `retired` when given, in row id order.
ListChange DiffList(const ListVersion& base, kube::SharedRows& fresh, std::vector<RetiredRow>* retired = nullptr);
// What a retired row holds (RowCharge, and its id when it was removed).
std::size_t RetiredCharge(const RetiredRow& gone);

// The changes chained from the first's `from` to the last's `to` as one delta: each id's last row, and
// the deletes of ids that the first version held.
DeltaRows Coalesce(const std::vector<std::shared_ptr<const ListChange>>& changes);

// A list envelope of one topic: a snapshot of a version, or a delta. Cheap to make: it refers to
// rows, it copies none.
class ListEnvelope final : public connect::AssembledMessage {
 public:
  static std::shared_ptr<const ListEnvelope> Snapshot(std::string topic, std::shared_ptr<const ListVersion> rows);
  static std::shared_ptr<const ListEnvelope> Delta(std::string topic, std::shared_ptr<const DeltaRows> delta);

  base::Result<std::unique_ptr<Cursor>> Open(connect::Codec codec) const override;
  std::unique_ptr<google::protobuf::Message> Build() const override;

  const std::string& Topic() const { return topic_; }
  bool IsSnapshot() const { return snapshot_ != nullptr; }
  // What it refers to (a version, or a change): envelopes of one topic's spellings, or of several
  // sessions, that share it have the same.
  const void* Source() const { return snapshot_ ? static_cast<const void*>(snapshot_.get()) : delta_.get(); }
  std::size_t Rows() const;
  // Calls f for every row it refers to: the snapshot's rows, or the delta's upserts.
  void ForEachRow(const std::function<void(const kube::RowPtr&)>& f) const;

 private:
  ListEnvelope(std::string topic, std::shared_ptr<const ListVersion> snapshot, std::shared_ptr<const DeltaRows> delta)
      : topic_(std::move(topic)), snapshot_(std::move(snapshot)), delta_(std::move(delta)) {}

  const std::string topic_;
  const std::shared_ptr<const ListVersion> snapshot_;  // or
  const std::shared_ptr<const DeltaRows> delta_;
};

}  // namespace torvane::rpc
