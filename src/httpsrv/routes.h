// The route table behind the front's origin and token checks, and the JSON replies and request
// bodies of its plain HTTP routes. Internal to src/httpsrv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "lib/net/http.h"
#include "src/httpsrv/httpsrv.h"

namespace torvane::httpsrv {

// The longest JSON request body the shell and port-forward routes decode.
inline constexpr std::size_t kMaxJSONBody = 1u << 20;

// The routes: the RPC prefix (served by `rpc`), logs, shells, port-forwards and MCP; anything else is
// the router's plain 404.
net::Handler BuildRoutes(const Options& opts, net::Handler rpc);

// Answers one JSON value followed by a line feed, Content-Type "application/json".
boost::asio::awaitable<void> WriteJSON(net::ResponseWriter& w, int status, const boost::json::value& v);
// Answers {"error": text} with `status`.
boost::asio::awaitable<void> WriteJSONError(net::ResponseWriter& w, int status, std::string_view text);

// One field of a request body and where its value goes.
struct BodyField {
  std::string_view key;
  std::variant<std::string*, std::uint16_t*, std::int64_t*> dst;
};

// Decodes the first JSON value of `body` into `fields` the way the desktop's Go-shaped clients expect
// bodies to be read: the value must be an object (or null, which sets nothing); keys match their
// field exactly or, failing that, ignoring ASCII case; unknown keys are ignored, null values leave a
// field alone, and bytes after the first value are not read. False for a body over kMaxJSONBody, no
// value, malformed JSON, or a value of the wrong type or out of range for its field.
bool DecodeBody(std::string_view body, std::initializer_list<BodyField> fields);

}  // namespace torvane::httpsrv
