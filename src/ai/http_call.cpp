#include "src/ai/http_call.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace torvane::ai {

namespace asio = boost::asio;

namespace {

// What a cancellation from another thread may touch: the io_context and signal of a RunIO call,
// only while that call still runs them (cleared under mu before they are destroyed).
struct Gate {
  std::mutex mu;  // guards the pointers
  asio::io_context* io = nullptr;
  asio::cancellation_signal* sig = nullptr;
  asio::steady_timer* grace = nullptr;
};

// Go writes an HTTP method in a url.Error as "Post", "Get".
std::string OpName(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out += i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

}  // namespace

base::Status RunIO(const std::shared_ptr<base::Context>& ctx,
                   const std::function<asio::awaitable<void>(asio::any_io_executor)>& start) {
  asio::io_context io;
  asio::cancellation_signal sig;
  asio::steady_timer grace(io);
  bool finished = false;
  std::exception_ptr thrown;
  asio::co_spawn(io, start(io.get_executor()),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
                   finished = true;
                   thrown = e;
                   grace.cancel();
                 }));
  auto gate = std::make_shared<Gate>();
  gate->io = &io;
  gate->sig = &sig;
  gate->grace = &grace;
  auto id = ctx->DoneSignal()->OnClose([gate] {
    std::lock_guard lock(gate->mu);
    if (gate->io == nullptr) return;
    asio::io_context* io = gate->io;
    asio::cancellation_signal* sig = gate->sig;
    asio::steady_timer* grace = gate->grace;
    // Runs inside io.run(), on the calling thread of RunIO, or never.
    asio::post(*io, [io, sig, grace] {
      grace->expires_after(std::chrono::seconds(2));
      grace->async_wait([io](boost::system::error_code ec) {
        if (!ec) io->stop();
      });
      sig->emit(asio::cancellation_type::terminal);
    });
  });
  io.run();
  ctx->DoneSignal()->RemoveCallback(id);
  {
    std::lock_guard lock(gate->mu);
    gate->io = nullptr;
    gate->sig = nullptr;
    gate->grace = nullptr;
  }
  if (!finished) {
    auto err = ctx->Err();
    return base::Fail(err ? *err : base::CanceledError());
  }
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && ctx->Done()) return base::Fail(*ctx->Err());
      return base::Fail(e.what());
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    } catch (...) {
      return base::Fail("unknown exception");
    }
  }
  return base::Ok();
}

asio::awaitable<base::Result<std::unique_ptr<net::ResponseStream>>> OpenStream(asio::any_io_executor ex,
                                                                              net::ClientRequest req) {
  auto client = net::Client::New(ex);
  if (!client) co_return base::Fail(client.error());
  co_return co_await (*client)->Stream(std::move(req));
}

asio::awaitable<std::string> ReadBody(net::ResponseStream& stream, std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    base::Result<std::string> piece = co_await stream.Read(std::chrono::milliseconds(0));
    if (!piece || piece->empty()) break;
    body.append(piece->data(), std::min(limit - body.size(), piece->size()));
  }
  stream.Close();
  co_return body;
}

std::string SchemeAndHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->encoded_host().empty()) return "";
  return fmt::format("{}://{}", std::string(u->scheme()), std::string(u->encoded_host_and_port()));
}

std::string transportCause(std::string_view method, std::string_view url, const base::Error& err,
                           const std::shared_ptr<base::Context>& ctx) {
  std::string place = SchemeAndHost(url);
  if (place.empty()) place = "the configured endpoint";
  std::string cause;
  if (ctx && ctx->Done()) {
    cause = ctx->Err()->Message();
  } else {
    // The client prefixes its errors with the method and the whole URL; only the cause is kept.
    cause = err.Cause() != nullptr ? err.Cause()->Message() : err.Message();
  }
  return fmt::format("{} {}: {}", OpName(method), place, cause);
}

}  // namespace torvane::ai
