// One HTTP/1.1 exchange over a blocking loopback socket, for tests that judge the daemon's front by
// its exact answers (status, headers, body) or send it bytes no client library would.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/net/http.h"
#include "tests/lib/net/net_fixture.h"

namespace torvane::testing {

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  net::Headers headers;
  std::string body;
};

// Parses a response read to the end of the connection (Content-Length or close-delimited bodies).
inline HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer a;
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  const auto first_eol = raw.find("\r\n");
  std::string_view head;
  if (first_eol < head_end) head = std::string_view(raw).substr(first_eol + 2, head_end - first_eol - 2);
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      a.headers.Add(line.substr(0, colon), v);
    }
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  a.body = raw.substr(head_end + 4);
  return a;
}

// Sends one request with "Connection: close" and reads the whole answer. Headers are "Name: value"
// lines; a body gets its Content-Length.
inline HttpAnswer Exchange(std::uint16_t port, std::string_view method, std::string_view target,
                           const std::vector<std::string>& headers = {}, std::string_view body = {}) {
  net::testing::RawConn conn(port);
  if (!conn.Connected()) return {};
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
  for (const std::string& h : headers) req.append(h).append("\r\n");
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  conn.Send(req);
  return ParseAnswer(conn.ReadToEof());
}

}  // namespace torvane::testing
