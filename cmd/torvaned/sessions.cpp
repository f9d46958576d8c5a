#include "cmd/torvaned/sessions.h"

#include <boost/json.hpp>

namespace torvane::torvaned {
namespace {

base::Result<kube::ClusterPtr> connect(const std::weak_ptr<kube::Registry>& weak, std::string_view context) {
  auto reg = weak.lock();
  if (!reg) return base::Fail(base::Error("the cluster registry has shut down"));
  return reg->Get(std::string(context));
}

class clusterLogs final : public httpsrv::LogStreams {
 public:
  explicit clusterLogs(kube::ClusterPtr c) : c_(std::move(c)) {}
  boost::asio::awaitable<void> ServeLogs(net::Request& req, net::ResponseWriter& w) override {
    return c_->ServeLogs(req, w);
  }
  boost::asio::awaitable<void> ServeWorkloadLogs(net::Request& req, net::ResponseWriter& w) override {
    return c_->ServeWorkloadLogs(req, w);
  }

 private:
  kube::ClusterPtr c_;
};

class logSource final : public httpsrv::Clusters {
 public:
  explicit logSource(std::weak_ptr<kube::Registry> reg) : reg_(std::move(reg)) {}
  base::Result<std::shared_ptr<httpsrv::LogStreams>> Get(std::string_view context) override {
    auto c = connect(reg_, context);
    if (!c) return base::Fail(c.error());
    return std::shared_ptr<httpsrv::LogStreams>(std::make_shared<clusterLogs>(std::move(*c)));
  }

 private:
  std::weak_ptr<kube::Registry> reg_;
};

class frontShells final : public httpsrv::Shells {
 public:
  frontShells(std::shared_ptr<session::ExecManager> exec, std::weak_ptr<kube::Registry> reg)
      : exec_(std::move(exec)), reg_(std::move(reg)) {}
  base::Result<std::string> Start(std::string_view context, std::string_view ns, std::string_view pod,
                                  std::string_view container) override {
    auto c = connect(reg_, context);
    if (!c) return base::Fail(c.error());
    return exec_->Start(std::move(*c), ns, pod, container);
  }
  boost::asio::awaitable<void> ServeStream(std::string_view id, net::Request& req, net::ResponseWriter& w) override {
    return exec_->ServeStream(req, w, std::string(id));
  }
  base::Status Input(std::string_view id, std::string_view data) override { return exec_->Input(id, data); }
  base::Status Resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) override {
    return exec_->Resize(id, cols, rows);
  }
  void Stop(std::string_view id) override { exec_->Stop(id); }
  std::optional<std::string> ClusterOf(std::string_view id) override { return exec_->ClusterOf(id); }
  void StopAll() override { exec_->StopAll(); }

 private:
  std::shared_ptr<session::ExecManager> exec_;
  std::weak_ptr<kube::Registry> reg_;
};

class frontForwards final : public httpsrv::Forwards {
 public:
  frontForwards(std::shared_ptr<session::ForwardManager> fwd, std::weak_ptr<kube::Registry> reg)
      : fwd_(std::move(fwd)), reg_(std::move(reg)) {}
  boost::json::array List() override {
    boost::json::array out;
    for (const session::ForwardInfo& f : fwd_->List()) out.push_back(session::ToJSON(f));
    return out;
  }
  base::Result<boost::json::value> Start(const httpsrv::ForwardRequest& r) override {
    auto c = connect(reg_, r.context);
    if (!c) return base::Fail(c.error());
    auto f = fwd_->Start(std::move(*c), r.kind, r.ns, r.name, r.pod_port, r.local_port);
    if (!f) return base::Fail(f.error());
    return boost::json::value(session::ToJSON(*f));
  }
  bool Stop(std::string_view id) override { return fwd_->Stop(id); }
  void StopAll() override { fwd_->StopAll(); }

 private:
  std::shared_ptr<session::ForwardManager> fwd_;
  std::weak_ptr<kube::Registry> reg_;
};

class serviceShells final : public rpc::Shells {
 public:
  explicit serviceShells(std::shared_ptr<session::ExecManager> exec) : exec_(std::move(exec)) {}
  std::vector<rpc::ExecInfo> StopCluster(std::string_view context) override {
    std::vector<rpc::ExecInfo> out;
    for (const session::ExecInfo& e : exec_->StopCluster(context)) out.push_back({e.Namespace, e.Pod, e.Container});
    return out;
  }

 private:
  std::shared_ptr<session::ExecManager> exec_;
};

class serviceTunnels final : public rpc::Tunnels {
 public:
  explicit serviceTunnels(std::shared_ptr<session::ForwardManager> fwd) : fwd_(std::move(fwd)) {}
  std::vector<rpc::ForwardInfo> StopCluster(std::string_view context) override {
    std::vector<rpc::ForwardInfo> out;
    for (const session::ForwardInfo& f : fwd_->StopCluster(context)) {
      out.push_back({f.Kind, f.Namespace, f.Name, f.PodPort, f.LocalPort, f.Error});
    }
    return out;
  }

 private:
  std::shared_ptr<session::ForwardManager> fwd_;
};

}  // namespace

std::shared_ptr<httpsrv::Clusters> LogSource(std::weak_ptr<kube::Registry> reg) {
  return std::make_shared<logSource>(std::move(reg));
}
std::shared_ptr<httpsrv::Shells> FrontShells(std::shared_ptr<session::ExecManager> exec,
                                             std::weak_ptr<kube::Registry> reg) {
  return std::make_shared<frontShells>(std::move(exec), std::move(reg));
}
std::shared_ptr<httpsrv::Forwards> FrontForwards(std::shared_ptr<session::ForwardManager> fwd,
                                                 std::weak_ptr<kube::Registry> reg) {
  return std::make_shared<frontForwards>(std::move(fwd), std::move(reg));
}
std::shared_ptr<rpc::Shells> ServiceShells(std::shared_ptr<session::ExecManager> exec) {
  return std::make_shared<serviceShells>(std::move(exec));
}
std::shared_ptr<rpc::Tunnels> ServiceTunnels(std::shared_ptr<session::ForwardManager> fwd) {
  return std::make_shared<serviceTunnels>(std::move(fwd));
}

}  // namespace torvane::torvaned
