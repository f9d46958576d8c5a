// The connection a client keeps to its API server: many informers over one HTTP/2 connection, a
// second connection only at the server's stream limit, and watches that converge through a cut
// connection, a GOAWAY, a refused stream and a server that stops answering PINGs.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/k8s/client/informer.h"
#include "tests/lib/k8s/client/test_util.h"

namespace torvane::k8s {
namespace {

using ::testing::HasSubstr;
using testing::ConfigMap;
using testing::FastRetry;
using testing::WaitFor;

const GVR kConfigMaps{"", "v1", "configmaps"};

std::string Rv(const ObjectPtr& o) { return std::string(o->Root()["metadata"]["resourceVersion"].String()); }

// The cache a consumer rebuilds from handler calls alone (key -> resourceVersion), with every call that
// could not have happened had each change been delivered once and in order.
class Model {
 public:
  EventHandlers Handlers() {
    return {
        [this](const ObjectPtr& o) {
          std::lock_guard lock(mu_);
          if (!model_.emplace(KeyOf(*o), Rv(o)).second) violations_.push_back("add of known " + KeyOf(*o));
        },
        [this](const ObjectPtr& old_obj, const ObjectPtr& o) {
          std::lock_guard lock(mu_);
          auto it = model_.find(KeyOf(*o));
          if (it == model_.end() || it->second != Rv(old_obj) || Rv(old_obj) == Rv(o)) {
            violations_.push_back("update out of order " + KeyOf(*o));
          } else {
            it->second = Rv(o);
          }
        },
        [this](const DeletedObject& d) {
          std::lock_guard lock(mu_);
          if (model_.erase(d.key) != 1) violations_.push_back("delete of unknown " + d.key);
        },
    };
  }
  std::map<std::string, std::string> Snapshot() {
    std::lock_guard lock(mu_);
    return model_;
  }
  std::vector<std::string> Violations() {
    std::lock_guard lock(mu_);
    return violations_;
  }

 private:
  std::mutex mu_;  // guards model_ and violations_
  std::map<std::string, std::string> model_;
  std::vector<std::string> violations_;
};

class ConnectionTest : public testing::FakeClusterTest {
 protected:
  std::shared_ptr<Client> ClientWith(const std::function<void(RestConfig&)>& tweak) {
    auto rest = BuildRestConfig(*ParseKubeconfig(*server_->Kubeconfig()));
    EXPECT_TRUE(rest.has_value());
    rest->qps = 0;
    tweak(*rest);
    auto c = NewClient(*rest);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  }
  // What the server holds in a namespace (key -> resourceVersion). A list sent just after a cut may
  // go out on the cut connection before the client has read its end, and fail; it is sent again.
  std::map<std::string, std::string> ServerState(Client& client, const std::string& ns) {
    std::map<std::string, std::string> out;
    base::Result<ListPage> list = std::unexpected(base::Error("not listed"));
    EXPECT_TRUE(WaitFor([&] {
      list = client.Resource(kConfigMaps, ns).List({}, {});
      return list.has_value();
    })) << list.error().Message();
    if (!list) return out;
    for (const auto& o : list->items) out[KeyOf(*o)] = Rv(o);
    return out;
  }
};

TEST_F(ConnectionTest, TwoHundredInformersShareOneConnection) {
  constexpr int kInformers = 200;
  for (int i = 0; i < kInformers; ++i) {
    ASSERT_TRUE(server_->Put(ConfigMap("ns-" + std::to_string(i), "cm")).has_value());
  }
  auto client = NewTestClient();
  std::vector<std::unique_ptr<Model>> models;  // outlive the informers that call them
  std::vector<std::unique_ptr<Informer>> informers;
  for (int i = 0; i < kInformers; ++i) {
    informers.push_back(std::make_unique<Informer>(client->Resource(kConfigMaps, "ns-" + std::to_string(i)), FastRetry(3)));
    models.push_back(std::make_unique<Model>());
    informers.back()->AddEventHandler(models.back()->Handlers());
    informers.back()->Start();
  }
  ASSERT_TRUE(WaitFor([&] {
    for (auto& inf : informers) {
      if (!inf->HasSynced()) return false;
    }
    return server_->OpenWatches() == kInformers;
  }));
  for (int i = 0; i < kInformers; ++i) {
    std::string ns = "ns-" + std::to_string(i);
    ASSERT_TRUE(server_->Put(ConfigMap(ns, "cm", "2")).has_value());
    ASSERT_TRUE(server_->Put(ConfigMap(ns, "new")).has_value());
  }
  for (int i = 0; i < kInformers; ++i) {
    std::string ns = "ns-" + std::to_string(i);
    auto want = ServerState(*client, ns);
    ASSERT_TRUE(WaitFor([&] { return models[i]->Snapshot() == want; })) << ns;
    EXPECT_TRUE(models[i]->Violations().empty()) << ns << ": " << models[i]->Violations().front();
  }
  EXPECT_EQ(server_->Connections(), 1) << "every list, watch and read on one connection";
  EXPECT_EQ(server_->Http2Connections(), 1);
  for (auto& inf : informers) inf->Stop();
  EXPECT_TRUE(WaitFor([&] { return server_->OpenWatches() == 0; })) << "stopped informers end their streams";
}

TEST_F(ConnectionTest, SecondConnectionOnlyAtTheServersStreamLimit) {
  server_->Stop();
  fakeapi::Options opts;
  opts.h2_max_concurrent_streams = 4;
  server_ = std::move(*fakeapi::Server::Start(opts));
  auto client = NewTestClient();
  std::vector<std::unique_ptr<Watcher>> watches;
  for (int i = 0; i < 4; ++i) {
    auto w = client->Resource(kConfigMaps, "w" + std::to_string(i)).Watch({}, {});
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    watches.push_back(std::move(*w));
  }
  EXPECT_EQ(server_->Connections(), 1) << "four streams fit the limit";
  for (int i = 4; i < 6; ++i) {
    auto w = client->Resource(kConfigMaps, "w" + std::to_string(i)).Watch({}, {});
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    watches.push_back(std::move(*w));
  }
  EXPECT_EQ(server_->Connections(), 2) << "the fifth and sixth open one more connection";
  ASSERT_TRUE(server_->Put(ConfigMap("w5", "x")).has_value());
  auto ev = watches[5]->Next();
  ASSERT_TRUE(ev.has_value() && ev->has_value()) << (ev ? "end" : ev.error().Message());
  EXPECT_EQ((*ev)->type, "ADDED");
}

TEST_F(ConnectionTest, WatchesConvergeThroughCutsAndGoaways) {
  struct Case {
    std::string name;
    std::function<void()> disrupt;
    bool only_new_connection;  // the old connections are gone at the end
  };
  const std::vector<Case> cases = {
      {"cut", [&] { server_->CutConnections(); }, true},
      // A draining server: no new stream on the old connection, its watches end, the informers
      // come back on a new one. (A watch that reached it just before the GOAWAY is served on to its
      // end, as the API server does, and keeps it open meanwhile.)
      {"goaway",
       [&] {
         server_->SendGoaway();
         server_->DropWatches();
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_->Stop();
    server_ = std::move(*fakeapi::Server::Start());
    auto client = NewTestClient();
    constexpr int kInformers = 4;
    std::vector<std::unique_ptr<Model>> models;
    std::vector<std::unique_ptr<Informer>> informers;
    for (int i = 0; i < kInformers; ++i) {
      informers.push_back(std::make_unique<Informer>(client->Resource(kConfigMaps, "c" + std::to_string(i)), FastRetry(3)));
      models.push_back(std::make_unique<Model>());
      informers.back()->AddEventHandler(models.back()->Handlers());
      informers.back()->Start();
    }
    ASSERT_TRUE(WaitFor([&] { return server_->OpenWatches() == kInformers; })) << tc.name;
    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) {
      std::string ns = "c" + std::to_string(rng() % kInformers);
      std::string name = "cm-" + std::to_string(rng() % 8);
      if (rng() % 4 == 0) {
        server_->Remove("configmaps", ns, name);
      } else {
        ASSERT_TRUE(server_->Put(ConfigMap(ns, name, std::to_string(i))).has_value());
      }
      if (i == 60 || i == 140) tc.disrupt();
    }
    for (int i = 0; i < kInformers; ++i) {
      auto want = ServerState(*client, "c" + std::to_string(i));
      ASSERT_TRUE(WaitFor([&] { return models[i]->Snapshot() == want; })) << tc.name << " informer " << i;
      EXPECT_TRUE(models[i]->Violations().empty()) << tc.name << ": " << models[i]->Violations().front();
    }
    // (The second disruption may find the informers between two connections.)
    EXPECT_GE(server_->Connections(), 2) << tc.name << ": a new connection after a disruption";
    if (tc.only_new_connection) {
      EXPECT_TRUE(WaitFor([&] { return server_->OpenConnections() == 1; })) << tc.name << ": the old ones are gone";
    }
    for (auto& inf : informers) inf->Stop();
  }
}

// An idle kept-alive HTTP/1.1 connection that the server closed without a TLS close_notify (as a
// server or proxy cutting idle connections does) fails the next request before any answer byte: the
// request is sent again on a new connection instead of failing.
TEST_F(ConnectionTest, AnIdleConnectionCutByTheServerIsNotAFailure) {
  server_->SetHttp2(false);
  auto client = NewTestClient();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto v = client->ServerVersion({});
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    server_->CutConnections();
    ASSERT_TRUE(WaitFor([&] { return server_->OpenConnections() == 0; }));
  }
  EXPECT_EQ(server_->Connections(), 3);
}

TEST_F(ConnectionTest, RequestRefusedUnprocessedIsSentAgain) {
  auto client = NewTestClient();
  ASSERT_TRUE(client->ServerVersion({}).has_value());
  server_->SendGoaway(/*refuse_next=*/true);
  auto list = client->Resource(kConfigMaps, "x").List({}, {});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(server_->RequestCount("GET /api/v1/namespaces/x/configmaps"), 1) << "the refused attempt was never handled";
  EXPECT_EQ(server_->Connections(), 2);
  EXPECT_TRUE(client->ServerVersion({}).has_value()) << "later requests use the new connection";
  EXPECT_EQ(server_->Connections(), 2);
}

TEST_F(ConnectionTest, SilentConnectionIsDetectedByPingAndLeft) {
  auto client = ClientWith([](RestConfig& r) {
    // PINGs go out often, and an answer has ample time, so that a loaded machine's slow answer
    // is not taken for silence.
    r.read_idle_timeout = std::chrono::milliseconds(100);
    r.ping_timeout = std::chrono::milliseconds(600);
  });
  std::mutex mu;
  std::vector<std::string> errors;
  Model model;
  Informer inf(client->Resource(kConfigMaps, "quiet"), FastRetry(3));
  inf.SetWatchErrorHandler([&](const base::Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(e.Message());
  });
  inf.AddEventHandler(model.Handlers());
  inf.Start();
  ASSERT_TRUE(WaitFor([&] { return inf.HasSynced() && server_->OpenWatches() == 1; }));
  // Answered PINGs keep an idle connection: long past the point where an unanswered one is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(server_->Connections(), 1);
  server_->SetPingAnswers(false);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !errors.empty();
  }));
  server_->SetPingAnswers(true);
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(errors.front(), HasSubstr("http2: client connection lost"));
  }
  ASSERT_TRUE(server_->Put(ConfigMap("quiet", "after")).has_value());
  auto want = ServerState(*client, "quiet");
  ASSERT_TRUE(WaitFor([&] { return model.Snapshot() == want; })) << "the watch came back on a new connection";
  EXPECT_GE(server_->Connections(), 2);
  inf.Stop();
}

TEST_F(ConnectionTest, SlowHandlerHoldsBackOnlyItsOwnInformer) {
  auto client = NewTestClient();
  std::mutex mu;  // guards release and slow_order
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> slow_seen{0};
  std::vector<std::string> slow_order;
  Model fast_model;
  InformerOptions opts = FastRetry(3);
  Informer slow(client->Resource(kConfigMaps, "slow"), opts);
  Informer fast(client->Resource(kConfigMaps, "fast"), opts);
  // Lets a stuck handler go when the test ends early.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    }
  } release_at_end{mu, cv, release};
  slow.AddEventHandler({[&](const ObjectPtr& o) {
                          std::unique_lock lock(mu);
                          slow_order.push_back(std::string(o->Root()["metadata"]["name"].String()));
                          ++slow_seen;
                          cv.wait(lock, [&] { return release; });
                        },
                        nullptr, nullptr});
  fast.AddEventHandler(fast_model.Handlers());
  slow.Start();
  fast.Start();
  ASSERT_TRUE(WaitFor([&] { return slow.HasSynced() && fast.HasSynced() && server_->OpenWatches() == 2; }));
  // Far more than the stream window for the blocked informer (its handler sits on the first one).
  const std::string big(64 << 10, 'x');
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(server_->Put(ConfigMap("slow", "s" + std::to_string(1000 + i), big)).has_value());
  }
  ASSERT_TRUE(WaitFor([&] { return slow_seen == 1; }));
  ASSERT_TRUE(server_->Put(ConfigMap("fast", "f")).has_value());
  auto want = ServerState(*client, "fast");
  EXPECT_TRUE(WaitFor([&] { return fast_model.Snapshot() == want; }, std::chrono::seconds(5)))
      << "the other informer goes on while one handler is stuck";
  EXPECT_EQ(slow_seen, 1) << "the slow informer waits for its handler";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return slow_seen == 100; })) << "nothing was lost while held back";
  std::lock_guard lock(mu);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(slow_order[i], "s" + std::to_string(1000 + i)) << "in order";
  EXPECT_EQ(server_->Connections(), 1);
}

}  // namespace
}  // namespace torvane::k8s
