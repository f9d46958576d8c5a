// The fake API server's paged lists and watches against a model of its writes: every page of a list
// shows the store as it stood at the list's resource version (as etcd's snapshot does), however many
// paged lists run at once and whatever is written meanwhile, and a watch from that version brings
// every write after it. The informers of the daemon and its benchmarks rely on both.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fakeapi/api.h"

namespace torvane::fakeapi {
namespace {

namespace json = boost::json;

HttpRequest Get(const std::string& path, std::map<std::string, std::string> query) {
  HttpRequest r;
  r.method = "GET";
  r.path = path;
  r.authorization = "Bearer fake-token";
  for (const auto& [k, v] : query) r.raw_query += (r.raw_query.empty() ? "" : "&") + k + "=" + v;
  r.query = std::move(query);
  return r;
}

long long Rv(const json::object& obj) {
  return std::stoll(std::string(obj.at("metadata").at("resourceVersion").as_string()));
}

std::string KeyOf(const json::object& obj) {
  const auto& meta = obj.at("metadata").as_object();
  return fmt::format("{}/{}", std::string(meta.at("namespace").as_string()), std::string(meta.at("name").as_string()));
}

// What was written, by resource version: the object's key and its version after the write.
class Model {
 public:
  void Initial(const std::string& key, long long rv) { initial_[key] = rv; }
  void Wrote(long long rv, const std::string& key) {
    std::lock_guard lock(mu_);
    writes_[rv] = key;
  }
  // The version of each object at resource version `at`.
  std::map<std::string, long long> At(long long at) const {
    std::map<std::string, long long> state = initial_;
    std::lock_guard lock(mu_);
    for (const auto& [rv, key] : writes_) {
      if (rv > at) break;
      state[key] = rv;
    }
    return state;
  }
  long long Last() const {
    std::lock_guard lock(mu_);
    return writes_.empty() ? 0 : writes_.rbegin()->first;
  }

 private:
  std::map<std::string, long long> initial_;
  mutable std::mutex mu_;  // guards writes_
  std::map<long long, std::string> writes_;
};

struct Case {
  const char* name;
  int listers;  // paged lists at once
  int limit;    // items per page
  std::string ns;
};

class ListConsistency : public ::testing::TestWithParam<Case> {};

// Lists page by page while pods are patched; each page is checked against the model at the list's
// version, and the whole list's keys too; a watch from the version of one list brings the store to
// the state after the last write.
TEST_P(ListConsistency, PagesShowTheirVersionAndTheWatchFromItMissesNothing) {
  const Case& c = GetParam();
  Options opts;
  opts.tls = false;
  opts.history = 1'000'000;  // no watch here may find its version compacted
  Api api(opts);
  constexpr int kPods = 600;
  api.GeneratePods(kPods, 3);
  const std::string path = c.ns.empty() ? "/api/v1/pods" : fmt::format("/api/v1/namespaces/{}/pods", c.ns);

  Model model;
  std::vector<std::string> keys;
  {
    const HttpReply all = api.Handle(Get("/api/v1/pods", {}));
    ASSERT_EQ(all.code, 200);
    const json::value listed = json::parse(all.body);
    for (const auto& item : listed.at("items").as_array()) {
      model.Initial(KeyOf(item.as_object()), Rv(item.as_object()));
      keys.push_back(KeyOf(item.as_object()));
    }
  }
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kPods));

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w + 1));
      for (long n = 0; !stop.load(); ++n) {
        const std::string& key = keys[rng() % keys.size()];
        const auto slash = key.find('/');
        HttpRequest r;
        r.method = "PATCH";
        r.path = fmt::format("/api/v1/namespaces/{}/pods/{}", key.substr(0, slash), key.substr(slash + 1));
        r.authorization = "Bearer fake-token";
        r.content_type = "application/merge-patch+json";
        r.body = fmt::format(R"({{"metadata":{{"labels":{{"seq":"{}-{}"}}}}}})", w, n);
        const HttpReply rep = api.Handle(r);
        ASSERT_EQ(rep.code, 200) << rep.body;
        model.Wrote(Rv(json::parse(rep.body).as_object()), key);
      }
    });
  }

  struct Listed {
    long long rv = 0;
    std::map<std::string, long long> items;
  };
  std::mutex mu;  // guards the fields below
  std::vector<std::string> wrong;
  std::vector<Listed> lists;
  long expired = 0;
  std::vector<std::thread> listers;
  for (int l = 0; l < c.listers; ++l) {
    listers.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        Listed got;
        std::string cont;
        bool restarted = false;
        do {
          std::map<std::string, std::string> q{{"limit", std::to_string(c.limit)}};
          if (!cont.empty()) q["continue"] = cont;
          const HttpReply rep = api.Handle(Get(path, q));
          if (rep.code == 410) {  // its snapshot is gone: the list starts over, as a client's does
            std::lock_guard lock(mu);
            ++expired;
            restarted = true;
            break;
          }
          ASSERT_EQ(rep.code, 200) << rep.body;
          const json::object page = json::parse(rep.body).as_object();
          const json::object& meta = page.at("metadata").as_object();
          const long long rv = std::stoll(std::string(meta.at("resourceVersion").as_string()));
          if (got.rv == 0) got.rv = rv;
          if (rv != got.rv) {
            std::lock_guard lock(mu);
            wrong.push_back(fmt::format("a page at {} in a list at {}", rv, got.rv));
          }
          const std::map<std::string, long long> then = model.At(got.rv);
          for (const auto& item : page.at("items").as_array()) {
            const std::string key = KeyOf(item.as_object());
            const long long item_rv = Rv(item.as_object());
            got.items[key] = item_rv;
            const auto it = then.find(key);
            if (it == then.end() || it->second != item_rv) {
              std::lock_guard lock(mu);
              wrong.push_back(fmt::format("{} at {} in a list at {}; the store had it at {}", key, item_rv, got.rv,
                                          it == then.end() ? -1 : it->second));
            }
          }
          const auto* next = meta.if_contains("continue");
          cont = next ? std::string(next->as_string()) : std::string();
          std::this_thread::yield();
        } while (!cont.empty());
        if (restarted) continue;
        std::map<std::string, long long> want = model.At(got.rv);
        if (!c.ns.empty()) std::erase_if(want, [&](const auto& kv) { return !kv.first.starts_with(c.ns + "/"); });
        if (got.items.size() != want.size()) {
          std::lock_guard lock(mu);
          wrong.push_back(fmt::format("a list at {} of {} items; the store had {}", got.rv, got.items.size(), want.size()));
        }
        std::lock_guard lock(mu);
        lists.push_back(std::move(got));
      }
    });
  }
  for (auto& t : listers) t.join();
  // The writes go on a moment after the last list, so that the watch below has some to bring.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : writers) t.join();

  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
  ASSERT_FALSE(lists.empty()) << "every list expired (" << expired << " times)";
  RecordProperty("expired_continues", static_cast<int>(expired));

  // The watch from the oldest list's version, replayed over that list.
  const Listed& base = *std::min_element(lists.begin(), lists.end(),
                                         [](const Listed& a, const Listed& b) { return a.rv < b.rv; });
  const long long last = model.Last();
  ASSERT_GT(last, base.rv) << "no write came after the list";
  const HttpReply watch = api.Handle(
      Get(path, {{"watch", "true"}, {"resourceVersion", std::to_string(base.rv)}, {"timeoutSeconds", "60"}}));
  ASSERT_EQ(watch.code, 200) << watch.body;
  ASSERT_TRUE(watch.stream);
  std::map<std::string, long long> state = base.items;
  long long seen = base.rv;
  std::string line;
  std::map<std::string, long long> want = model.At(last);
  if (!c.ns.empty()) std::erase_if(want, [&](const auto& kv) { return !kv.first.starts_with(c.ns + "/"); });
  // Events of a namespace's list end before `last` when the last write was elsewhere: read until the
  // state is the model's, or the stream has nothing more for a while.
  while (state != want) {
    const auto step = watch.stream->Next(line, [] { return true; });
    ASSERT_EQ(step, StreamSource::Step::kData) << "the watch ended before the state after the last write";
    const json::object ev = json::parse(line).as_object();
    const json::object& obj = ev.at("object").as_object();
    const long long rv = Rv(obj);
    ASSERT_GT(rv, seen) << "events out of order";
    seen = rv;
    state[KeyOf(obj)] = rv;
  }
  watch.stream->Abort();
}

INSTANTIATE_TEST_SUITE_P(Lists, ListConsistency,
                         ::testing::Values(Case{"AllPodsTwoListers", 2, 50, ""},
                                           Case{"AllPodsMoreListersThanKeptSnapshots", 12, 20, ""},
                                           Case{"OneNamespaceMoreListersThanKeptSnapshots", 12, 2, "ns-03"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvane::fakeapi
