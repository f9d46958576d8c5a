// The object and action methods over a real registry whose context "fake" reaches the fake API
// server through a generated kubeconfig, with a memory store and the resource packs of a test.
#pragma once

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/connect/code.h"
#include "src/engine/pack/pack.h"
#include "src/rpc/object_methods.h"
#include "tests/src/kube/cluster_fixture.h"

namespace torvane::rpc::testing {

// What the fake API server holds at the start of every test: a deployment "web" whose one
// container has a memory limit, a node "node-a" and an event about the deployment.
inline constexpr const char* kObjects = R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default}
spec:
  replicas: 3
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: app, image: nginx, resources: {limits: {memory: 256Mi}}}]}
---
apiVersion: v1
kind: Node
metadata: {name: node-a}
---
apiVersion: v1
kind: Event
metadata: {name: web.1, namespace: default}
involvedObject: {kind: Deployment, namespace: default, name: web}
reason: ScalingReplicaSet
message: Scaled up
type: Normal
count: 1
lastTimestamp: '2024-01-01T10:00:00Z'
)";

// A pack whose install bundle holds a ConfigMap and a ClusterRole.
inline constexpr const char* kDemoPack = R"(pack: demo
install:
  name: Demo
  manifests: |
    apiVersion: v1
    kind: ConfigMap
    metadata: {name: demo-settings, namespace: default}
    data: {mode: fast}
    ---
    apiVersion: rbac.authorization.k8s.io/v1
    kind: ClusterRole
    metadata: {name: demo-reader}
    rules: []
)";

class ObjectMethodsTest : public kube::testing::FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    ASSERT_TRUE(server_->LoadYaml(kObjects).has_value());
    store_ = store::NewMemory();
    reg_ = std::make_shared<kube::Registry>(nullptr);
    reg_->SetDirtier(sink_);
    reg_->OnStart = [this](const kube::ClusterPtr& c) { c->SetPacks(packs_); };
    methods_ = std::make_unique<ObjectMethods>(reg_, store_);
  }
  void TearDown() override {
    for (const auto& c : reg_->Running()) {
      reg_->Forget(c->Name);
      EXPECT_TRUE(c->WaitStopped(std::chrono::seconds(20)));
    }
    methods_.reset();
    reg_.reset();
    FakeClusterTest::TearDown();
  }

  // Loads pack files into the packs that clusters built afterwards get.
  void UsePacks(const std::map<std::string, std::string>& files) {
    std::string dir = dir_.File("packs");
    std::filesystem::create_directories(dir);
    for (const auto& [name, text] : files) std::ofstream(dir + "/" + name) << text;
    auto reg = pack::Load(dir);
    ASSERT_TRUE(reg) << reg.error().Message();
    packs_ = *reg;
  }
  void MarkReadOnly(const std::string& json_list) {
    ASSERT_TRUE(store_->SetSetting({}, kReadOnlyClustersKey, json_list));
  }
  // The connected cluster of "fake" once its caches synced.
  kube::ClusterPtr Connected() {
    auto c = reg_->Get("fake");
    EXPECT_TRUE(c) << c.error().Message();
    EXPECT_TRUE(kube::testing::WaitFor([&] { return (*c)->synced(); }));
    return *c;
  }
  // The requests that write (every method but GET).
  std::vector<fakeapi::RecordedRequest> Writes() const {
    std::vector<fakeapi::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.method != "GET") out.push_back(r);
    }
    return out;
  }

  static v1::ObjectRef Ref(std::string ctx, std::string kind, std::string ns, std::string name, bool generic = false) {
    v1::ObjectRef r;
    r.set_ctx(std::move(ctx));
    r.set_kind(std::move(kind));
    r.set_ns(std::move(ns));
    r.set_name(std::move(name));
    r.set_generic(generic);
    return r;
  }

  std::shared_ptr<base::Context> ctx_ = base::Context::Background();
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<kube::Registry> reg_;
  std::shared_ptr<const pack::Registry> packs_;
  std::unique_ptr<ObjectMethods> methods_;
};

// The Connect code and wire message of a result ({kOk, ""} for success).
struct Answer {
  connect::Code code = connect::Code::kOk;
  std::string message;
};
template <typename T>
Answer Of(const base::Result<T>& r) {
  if (r) return {};
  return {connect::CodeOf(r.error()), connect::WireMessage(r.error())};
}

}  // namespace torvane::rpc::testing
