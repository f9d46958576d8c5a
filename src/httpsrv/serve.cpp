// Listening, the READY line and the drain at the end.
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/connect/handler.h"
#include "lib/net/server.h"
#include "src/httpsrv/httpsrv.h"

namespace torvane::httpsrv {

namespace {

using namespace std::chrono_literals;

// How long the server waits for requests in progress once the root context ended.
constexpr auto kDrainLimit = 3s;
// What the drain may take beyond kDrainLimit: the second it gives handlers to see their client gone
// once their connections are closed, and a margin. Past it the drain is given up on: it runs on the
// I/O threads, and a call that holds them (a lock another call holds for long) must not hold the
// end of the process, which has a bound to keep.
constexpr auto kDrainSlack = 2s;
// How long Listener::Close waits for the I/O threads to close the listener.
constexpr auto kCloseLimit = 5s;
// An RPC message may be 16 MiB; a streaming request adds its 5-byte envelope prefix. Anything longer
// is refused before it is read.
constexpr std::size_t kMaxRequestBody = connect::kDefaultReadMaxBytes + 5;

}  // namespace

namespace {

class ServingFront final : public Serving {
 public:
  ServingFront(asio::any_io_executor ex, std::shared_ptr<net::Server> srv, const Options& opts)
      : ex_(std::move(ex)), srv_(std::move(srv)), fwd_(opts.Fwd), exec_(opts.Exec), listen_(opts.Listen) {}
  ~ServingFront() override { Drain(); }

  int Port() const override { return srv_->Port(); }

  void Drain() override {
    std::call_once(drained_, [this] {
      base::Recover("shutdown drain", [&] {
        if (fwd_) fwd_->StopAll();
        if (exec_) exec_->StopAll();
        auto drained = asio::co_spawn(ex_, srv_->Shutdown(kDrainLimit), asio::use_future);
        if (drained.wait_for(kDrainLimit + kDrainSlack) != std::future_status::ready) {
          base::Logf("http: the drain did not end within {}, as calls hold the I/O threads; the daemon ends without "
                     "waiting for them",
                     base::FormatDuration(kDrainLimit + kDrainSlack));
        }
      });
      if (listen_) listen_->Detach();
    });
  }

 private:
  const asio::any_io_executor ex_;
  const std::shared_ptr<net::Server> srv_;
  const std::shared_ptr<Forwards> fwd_;
  const std::shared_ptr<Shells> exec_;
  const std::shared_ptr<Listener> listen_;
  std::once_flag drained_;
};

}  // namespace

base::Result<std::unique_ptr<Serving>> Start(const asio::any_io_executor& ex, Options opts) {
  if (opts.Port < 0 || opts.Port > 65535) return base::Fail(fmt::format("listen tcp: address {}: invalid port", opts.Port));
  net::ServerOptions so;
  so.host = opts.Host;
  so.port = static_cast<std::uint16_t>(opts.Port);
  so.max_body_bytes = kMaxRequestBody;
  FrontHandlers front = BuildFront(opts);
  so.head_check = std::move(front.head_check);
  auto listened = net::Server::Listen(ex, so, std::move(front.handler));
  if (!listened) return base::Fail(listened.error());
  const std::shared_ptr<net::Server> srv = *listened;

  const int port = srv->Port();
  if (opts.Listen) {
    opts.Listen->Attach([ex, srv] {
      auto closed = asio::co_spawn(ex, srv->StopAccepting(), asio::use_future);
      (void)closed.wait_for(kCloseLimit);
    });
  }
  srv->Start();
  if (opts.OnReady) opts.OnReady(port);
  const std::string ready = fmt::format("TORVANED_READY port={}\n", port);
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  return std::make_unique<ServingFront>(ex, srv, opts);
}

base::Result<int> Serve(const asio::any_io_executor& ex, const std::shared_ptr<base::Context>& root, Options opts) {
  auto front = Start(ex, std::move(opts));
  if (!front) return base::Fail(front.error());
  root->DoneSignal()->Wait();
  (*front)->Drain();
  return (*front)->Port();
}

void Listener::Close() {
  std::function<void()> close;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    close = close_;
  }
  if (close) close();
}

void Listener::Attach(std::function<void()> close) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      close_ = std::move(close);
      return;
    }
  }
  close();
}

void Listener::Detach() {
  std::lock_guard lock(mu_);
  close_ = nullptr;
}

}  // namespace torvane::httpsrv
