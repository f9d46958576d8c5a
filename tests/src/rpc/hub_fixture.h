// What the hub's in-process tests share: a hub over a fake cluster source and a manual clock, a
// client's table of a list, sessions that do not read, spellings of topics and the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/base/log.h"
#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_harness.h"

namespace torvane::rpc::testing {

using namespace std::chrono_literals;

inline constexpr std::int64_t kStart = 1767225600;

// A client's table of one list topic, kept the way the user interface keeps it.
struct Table {
  std::map<std::string, v1::Row> rows;
  void Apply(const v1::Envelope& e) {
    if (e.has_list_snapshot()) {
      rows.clear();
      for (const auto& r : e.list_snapshot().rows()) rows[r.id()] = r;
    } else if (e.has_list_delta()) {
      for (const auto& r : e.list_delta().upserts()) rows[r.id()] = r;
      for (const auto& id : e.list_delta().deletes()) rows.erase(id);
    }
  }
  std::map<std::string, std::string> Status() const {
    std::map<std::string, std::string> out;
    for (const auto& [id, r] : rows) out[id] = r.cells().at("status").t();
    return out;
  }
};

// What a client shows of its topics, by the wire rule: per topic, what its payloads built (a list's
// table, the last triage board or blob, the journal's entries) and the error it shows, which an
// envelope with an error puts up and a later payload of the topic takes down.
struct ClientView {
  struct Shown {
    Table table;
    std::optional<v1::TriageData> triage;
    std::optional<google::protobuf::Struct> blob;
    std::map<std::uint64_t, std::string> journal;  // seq -> title
    std::string error;                             // empty: none shown
    int payloads = 0;
  };
  std::map<std::string, Shown> topics;

  void Apply(const v1::Envelope& e) {
    Shown& t = topics[e.topic()];
    if (e.payload_case() != v1::Envelope::PAYLOAD_NOT_SET) {
      ++t.payloads;
      t.error.clear();
      t.table.Apply(e);
      if (e.has_triage()) t.triage = e.triage();
      if (e.has_blob()) t.blob = e.blob();
      if (e.has_timeline()) {
        if (e.timeline().snapshot()) t.journal.clear();
        for (const auto& x : e.timeline().entries()) t.journal[x.seq()] = x.title();
      }
    }
    if (!e.error().empty()) t.error = e.error();
  }
  void Apply(const std::vector<v1::Envelope>& got) {
    for (const auto& e : got) Apply(e);
  }
  static ClientView Of(const std::vector<v1::Envelope>& got) {
    ClientView v;
    v.Apply(got);
    return v;
  }
  // What it shows of `topic` (nothing, before the topic's first envelope).
  const Shown& operator[](const std::string& topic) const {
    static const Shown none;
    auto it = topics.find(topic);
    return it == topics.end() ? none : it->second;
  }
};

inline std::map<std::string, std::string> StatusOf(const kube::RowMap& rows) {
  std::map<std::string, std::string> out;
  for (const auto& [id, r] : rows) out[id] = r.Cells.at("status").T;
  return out;
}

inline std::vector<std::string> Ids(const google::protobuf::RepeatedPtrField<v1::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id());
  return out;
}

inline std::vector<std::string> Topics(const std::vector<v1::Envelope>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) out.push_back(e.topic());
  return out;
}

class HubTest : public ::testing::Test {
 protected:
  explicit HubTest(HubOptions options = {}) {
    options.clock = &clock;
    // Unless a test asks otherwise, every list is broadcast by the flush itself, however long a
    // loaded machine takes for it.
    if (options.slow_list == HubOptions{}.slow_list) options.slow_list = std::chrono::hours(1);
    auto hub = NewHub(options);
    hub->SetRegistry(src);
    h = std::make_unique<Harness>(hub);
    dev = src->Cluster("dev");
    dev->SetRows("pods", {});
    dev->PutRow("pods", PodRow("a", "web-0"));
    dev->PutRow("pods", PodRow("a", "web-1"));
    dev->PutRow("pods", PodRow("b", "db-0"));
  }

  Hub& hub() { return h->hub(); }
  void Flush() { hub().Flush(); }

  base::ManualClock clock{base::FromUnixSeconds(kStart)};
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>(clock);
  std::shared_ptr<FakeCluster> dev;
  std::unique_ptr<Harness> h;
};

// The n-th spelling (0 <= n < 128) of the all-namespaces pod list of "dev": the letters of the
// context and of the kind whose bits are set in n percent-encoded. The 0th is the plain text.
inline std::string PodListSpelling(int n) {
  std::string out;
  int bit = 0;
  auto spell = [&](std::string_view word) {
    for (char c : word) {
      out += (n >> bit++) & 1 ? fmt::format("%{:02X}", static_cast<unsigned char>(c)) : std::string(1, c);
    }
  };
  spell("dev");
  out += "|list|";
  spell("pods");
  return out + "|";
}

inline std::vector<std::string> PodListSpellings(int from, int n) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back(PodListSpelling(i));
  return out;
}

// An entry of a cluster's journal, told apart by its title.
inline timeline::TimelineEntry JournalEntry(std::string title) {
  timeline::TimelineEntry e;
  e.T = kStart;
  e.Severity = "info";
  e.Category = "lifecycle";
  e.Kind = "Deployment";
  e.NS = "a";
  e.Name = "web";
  e.Title = std::move(title);
  return e;
}

inline kube::RowMap ManyPods(int n) {
  kube::RowMap rows;
  for (int i = 0; i < n; ++i) {
    kube::Row r = PodRow("a", fmt::format("pod-{}", i));
    rows.emplace(r.ID, std::move(r));
  }
  return rows;
}

// Clients whose streams hold their first write until Resume, as readers that stop reading do; each
// is resumed and closed at the end.
class StalledClients {
 public:
  explicit StalledClients(Harness& h) : h_(h) {}
  ~StalledClients() {
    Resume();
    for (auto& c : clients_) h_.Close(*c);
  }
  // Opens a session whose stream holds its first write (without the sync topic "alerts" unless named).
  testing::RecordingStream& Open(const std::string& id, const std::vector<std::string>& topics) {
    auto& stream = *streams_.emplace_back(std::make_unique<testing::RecordingStream>());
    stream.Pause();
    clients_.push_back(h_.Open(id, topics, /*sync=*/false, &stream));
    return stream;
  }
  void Resume() {
    for (auto& s : streams_) s->Resume();
  }
  testing::RecordingStream& operator[](std::size_t i) { return *streams_[i]; }
  // The Events call of the i-th session.
  Client& Call(std::size_t i) { return *clients_[i]; }
  std::size_t size() const { return streams_.size(); }

 private:
  Harness& h_;
  std::vector<std::unique_ptr<testing::RecordingStream>> streams_;
  std::vector<std::shared_ptr<Client>> clients_;
};

// Whether every one of `topics` got the list whole with `rows` rows.
inline bool GotWhole(const std::vector<v1::Envelope>& got, const std::vector<std::string>& topics, int rows) {
  std::set<std::string> whole;
  for (const auto& e : got) {
    if (e.has_list_snapshot() && e.list_snapshot().rows_size() == rows) whole.insert(e.topic());
  }
  return std::all_of(topics.begin(), topics.end(), [&](const std::string& t) { return whole.contains(t); });
}

// The n-th spelling of `topic`: the letters of its fields but the type (the second) whose bits are
// set in n percent-encoded. The 0th is the topic itself.
inline std::string SpellingOf(std::string_view topic, int n) {
  std::string out;
  int bit = 0, field = 0;
  for (char c : topic) {
    if (c == '|') ++field;
    const bool encode = c != '|' && field != 1 && ((n >> bit++) & 1);
    out += encode ? fmt::format("%{:02X}", static_cast<unsigned char>(c)) : std::string(1, c);
  }
  return out;
}

// Whether `got` holds a delta of `topic` that upserts `id` with `status`.
inline bool GotDelta(const std::vector<v1::Envelope>& got, const std::string& topic, const std::string& id,
              const std::string& status) {
  return std::any_of(got.begin(), got.end(), [&](const v1::Envelope& e) {
    if (e.topic() != topic || !e.has_list_delta()) return false;
    for (const auto& r : e.list_delta().upserts()) {
      if (r.id() == id && r.cells().at("status").t() == status) return true;
    }
    return false;
  });
}

// The log while a test runs, read back from a file.
class LogFile {
 public:
  LogFile() : path_(std::filesystem::temp_directory_path() / fmt::format("hub-log-{}.txt", ::getpid())) {
    EXPECT_TRUE(base::LogToFile(path_.string(), 64 << 20));
  }
  ~LogFile() {
    base::LogToStderr();
    std::filesystem::remove(path_);
  }
  // The lines that contain `text`.
  std::vector<std::string> Lines(std::string_view text) const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  const std::filesystem::path path_;
};

}  // namespace torvane::rpc::testing
