// Stats and Shutdown, the login item and the update channel.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/base/runtime.h"
#include "lib/base/threads.h"
#include "src/rpc/convert.h"
#include "src/rpc/service_internal.h"

namespace torvane::rpc {

namespace {

using namespace std::chrono_literals;

// Shutdown ends the process this long after answering, so that the answer reaches the client.
constexpr auto kShutdownDelay = 300ms;

// Ends the process with status 1: through the exit hook when there is one.
void exitProcess(const std::function<void(int)>& exit) {
  if (exit) {
    exit(1);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

v1::LoginItemStatus toProto(const loginitem::LoginItemStatus& s) {
  v1::LoginItemStatus out;
  out.set_supported(s.supported);
  out.set_enabled(s.enabled);
  out.set_detail(s.detail);
  return out;
}

v1::UpdateChannelStatus toProto(const loginitem::UpdateChannelStatus& s) {
  v1::UpdateChannelStatus out;
  out.set_supported(s.supported);
  out.set_channel(s.channel);
  return out;
}

}  // namespace

base::Result<v1::StatsResponse> Service::stats() const {
  boost::json::object figures;
  if (opts_.stats) figures = opts_.stats();
  auto s = toStruct(boost::json::value(std::move(figures)));
  if (!s) return base::Fail(connErr(s.error()));
  v1::StatsResponse out;
  *out.mutable_stats() = std::move(*s);
  return out;
}

Service::Reply<v1::StatsResponse> Service::Stats(connect::CallContext& call, const v1::StatsRequest&) {
  std::function<base::Result<v1::StatsResponse>(const Scope&)> fn = [this](const Scope&) { return stats(); };
  co_return co_await blocking(call, "Stats", std::move(fn));
}

Service::Reply<v1::ShutdownResponse> Service::Shutdown(connect::CallContext&, const v1::ShutdownRequest&) {
  // Each call arms its own timer; the first to fire ends the process. The exit hook (start-up's)
  // drains the journal and closes the store before the process ends with status 1.
  std::function<void(int)> exit = opts_.exit;
  auto timer = base::TrySpawnThread("shutdown", base::Context::Background(), [exit](const std::shared_ptr<base::Context>&) {
    std::this_thread::sleep_for(kShutdownDelay);
    exitProcess(exit);
  });
  if (!timer) {
    // No thread for the timer (a pids limit): this handler's executor waits instead, so the answer
    // still goes out first; the exit hook then runs on an I/O thread (see ServiceOptions::exit).
    auto wait = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, kShutdownDelay);
    wait->async_wait([wait, exit](const boost::system::error_code&) { exitProcess(exit); });
  }
  co_return v1::ShutdownResponse();
}

Service::Reply<v1::LoginItemStatus> Service::GetLoginItem(connect::CallContext& call, const v1::GetLoginItemRequest&) {
  std::function<base::Result<v1::LoginItemStatus>(const Scope&)> fn =
      [this](const Scope&) -> base::Result<v1::LoginItemStatus> {
    return toProto(loginitem::StatusOf(opts_.login_item.get(), opts_.login_item_unsupported));
  };
  co_return co_await blocking(call, "GetLoginItem", std::move(fn));
}

Service::Reply<v1::LoginItemStatus> Service::SetLoginItem(connect::CallContext& call,
                                                          const v1::SetLoginItemRequest& r) {
  std::function<base::Result<v1::LoginItemStatus>(const Scope&)> fn =
      [this, enabled = r.enabled()](const Scope&) -> base::Result<v1::LoginItemStatus> {
    auto s = loginitem::SetEnabled(opts_.login_item.get(), opts_.login_item_unsupported, enabled);
    if (!s) return base::Fail(connErr(s.error()));
    return toProto(*s);
  };
  co_return co_await blocking(call, "SetLoginItem", std::move(fn));
}

Service::Reply<v1::UpdateChannelStatus> Service::GetUpdateChannel(connect::CallContext& call,
                                                                  const v1::GetUpdateChannelRequest&) {
  std::function<base::Result<v1::UpdateChannelStatus>(const Scope&)> fn =
      [this](const Scope&) -> base::Result<v1::UpdateChannelStatus> {
    return toProto(loginitem::ReadUpdateChannel(opts_.update_channel_dir));
  };
  co_return co_await blocking(call, "GetUpdateChannel", std::move(fn));
}

Service::Reply<v1::UpdateChannelStatus> Service::SetUpdateChannel(connect::CallContext& call,
                                                                  const v1::SetUpdateChannelRequest& r) {
  std::function<base::Result<v1::UpdateChannelStatus>(const Scope&)> fn =
      [this, channel = r.channel()](const Scope&) -> base::Result<v1::UpdateChannelStatus> {
    auto s = loginitem::SetUpdateChannel(opts_.update_channel_dir, channel);
    if (!s) return base::Fail(connErr(s.error()));
    return toProto(*s);
  };
  co_return co_await blocking(call, "SetUpdateChannel", std::move(fn));
}

}  // namespace torvane::rpc
