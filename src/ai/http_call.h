// Blocking calls over lib/net's coroutine HTTP client: the AI code runs on request threads and
// blocks, as the rest of its work (agent processes, store calls) does, while the client speaks
// Asio coroutines. RunIO bridges the two without a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/net/client.h"

namespace torvane::ai {

// Runs the coroutine that `start` makes on a private io_context, on the calling thread, and returns
// once it has finished. When ctx ends first, the operation the coroutine awaits is cancelled
// (terminal cancellation); should the coroutine not unwind within 2 s after that, it is abandoned.
// The coroutine hands its results back through variables of the caller, which must outlive the call.
// Fails when the coroutine threw (with the exception's text) or was abandoned (with ctx's error).
base::Status RunIO(const std::shared_ptr<base::Context>& ctx,
                   const std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>& start);

// Sends `req` with a client made on `ex` and returns once the response headers are in.
boost::asio::awaitable<base::Result<std::unique_ptr<net::ResponseStream>>> OpenStream(boost::asio::any_io_executor ex,
                                                                                    net::ClientRequest req);
// The rest of a response body, at most `limit` bytes; a failed read keeps what was read. Closes the
// stream.
boost::asio::awaitable<std::string> ReadBody(net::ResponseStream& stream, std::size_t limit);

// The text of a failed HTTP exchange that is safe to show: "Post <scheme>://<host>: <cause>", where
// the place names only the URL's scheme and host (with port), or reads "the configured endpoint" when
// the URL has no host; path, query and credentials never appear. When ctx has ended, the cause is
// its error ("context deadline exceeded", "context canceled").
std::string transportCause(std::string_view method, std::string_view url, const base::Error& err,
                           const std::shared_ptr<base::Context>& ctx);

// The scheme and host (with port) of a URL ("https://api.example.com:8443"); "" when it has none.
std::string SchemeAndHost(std::string_view url);

}  // namespace torvane::ai
