// Shared set-up of the client tests: a fake API server over TLS and clients that reach it through a
// generated kubeconfig, as a user's cluster is reached.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/k8s/client/client.h"
#include "lib/k8s/client/informer.h"
#include "lib/k8s/client/kubeconfig.h"
#include "tests/support/fakeapi/fake_api.h"

namespace torvane::k8s::testing {

// Waits (polling) until `pred` holds; false once `limit` passed (generous: many informers syncing
// under load take long, and a test waits for a state only to check it).
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Informer options for tests: retries and lists after 5 ms (at most 20 ms, or twice that for a
// jittered list) and small pages, so that lists take several.
inline InformerOptions FastRetry(int64_t page_size = 2) {
  InformerOptions o;
  o.backoff_initial = std::chrono::milliseconds(5);
  o.backoff_max = std::chrono::milliseconds(20);
  o.relist_pause = std::chrono::milliseconds(5);
  o.page_size = page_size;
  return o;
}

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/k8sclient-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text, bool executable = false) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

 private:
  std::string path_;
};

class FakeClusterTest : public ::testing::Test {
 protected:
  // The options the server starts with.
  virtual fakeapi::Options ServerOptions() { return {}; }

  void SetUp() override {
    auto s = fakeapi::Server::Start(ServerOptions());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override { server_->Stop(); }

  // A client built from a kubeconfig written by the server (token auth unless told otherwise).
  std::shared_ptr<Client> NewTestClient(fakeapi::KubeconfigSpec spec = {}, double qps = 0) {
    auto text = server_->Kubeconfig(spec);
    EXPECT_TRUE(text.has_value());
    auto cfg = ParseKubeconfig(*text);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    auto rest = BuildRestConfig(*cfg, "");
    EXPECT_TRUE(rest.has_value()) << rest.error().Message();
    rest->qps = qps;
    rest->timeout = std::chrono::seconds(10);
    auto c = NewClient(*rest);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  }

  std::unique_ptr<fakeapi::Server> server_;
  TempDir dir_;
};

// The protocol a client and the server agree on over TLS.
enum class Wire { kHttp2, kHttp1 };

inline std::string WireName(const ::testing::TestParamInfo<Wire>& info) {
  return info.param == Wire::kHttp2 ? "Http2" : "Http1";
}

// FakeClusterTest run once over HTTP/2 and once against a server that refuses it (HTTP/1.1):
// instantiate with ::testing::Values(Wire::kHttp2, Wire::kHttp1) and WireName.
class WireTest : public FakeClusterTest, public ::testing::WithParamInterface<Wire> {
 protected:
  fakeapi::Options ServerOptions() override {
    fakeapi::Options o;
    o.http2 = Http2();
    return o;
  }
  bool Http2() const { return GetParam() == Wire::kHttp2; }
};

inline std::string ConfigMap(const std::string& ns, const std::string& name, const std::string& value = "1",
                             const std::string& labels = "{}") {
  return "{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"metadata\":{\"name\":\"" + name + "\",\"namespace\":\"" +
         ns + "\",\"labels\":" + labels + "},\"data\":{\"v\":\"" + value + "\"}}";
}

}  // namespace torvane::k8s::testing
