// The pods' "exec" and "portforward" subresources of the fake API server, over WebSocket with the
// API server's channel protocols (see lib/k8s/client/remote.h for the framing).
//
// Exec runs a pretend command: "echo ARGS" prints them; "cat" copies its input to its output until
// the input closes; "exit N" and "sh -c 'exit N'" end with status N; a shell ("sh", "bash",
// "/bin/sh" with any other script) reads lines and answers each: "exit N" ends with status N,
// "size" prints the last terminal size as "cols=W rows=H", "stall" stops reading and writing until
// the connection ends, "flood N" prints N lines of 1 KiB, anything else is echoed back. Terminal
// sizes are recorded. Port-forward relays each port's data channel to a TCP connection to the
// port's target (the server's own echo server unless SetForwardTarget says otherwise).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

#include "tests/support/fakeapi/api.h"
#include "tests/support/fakeapi/echo.h"
#include "tests/support/fakeapi/websocket.h"

namespace torvane::fakeapi {

namespace json = boost::json;

EchoServer::EchoServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      threads_.emplace_back([c] {
        char buf[65536];
        while (true) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          ssize_t off = 0;
          while (off < n) {
            ssize_t w = ::send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
        ::shutdown(c, SHUT_WR);
      });
    }
  });
}

EchoServer::~EchoServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  ::shutdown(fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  for (auto& t : threads_) t.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

namespace {

constexpr char kStdin = 0, kStdout = 1, kError = 3, kResize = 4;
constexpr unsigned char kClose = 255;

std::vector<std::string> QueryAll(const std::string& raw, std::string_view key) {
  std::vector<std::string> out;
  auto params = boost::urls::parse_query(raw);
  if (!params) return out;
  for (auto p : *params) {
    if (p.key == key) out.push_back(p.value.decode({true, false, false}));
  }
  return out;
}

std::string Channel(char ch, std::string_view data) {
  std::string m(1, ch);
  m.append(data);
  return m;
}

std::string Success() { return R"({"metadata":{},"status":"Success"})"; }

std::string ExitStatus(int code, const std::vector<std::string>& command) {
  std::string cmd;
  for (const auto& c : command) cmd += (cmd.empty() ? "" : " ") + c;
  json::object s{{"metadata", json::object()},
                 {"status", "Failure"},
                 {"message", fmt::format("command terminated with non-zero exit code: error executing command [{}], "
                                         "exit code {}",
                                         cmd, code)},
                 {"reason", "NonZeroExitCode"},
                 {"details", json::object{{"causes", json::array{json::object{{"reason", "ExitCode"},
                                                                              {"message", std::to_string(code)}}}}}}};
  return json::serialize(s);
}

// Ends an exec: its status on the error channel, then the close handshake.
void Finish(WsConn& ws, int code, const std::vector<std::string>& command) {
  ws.Write(Channel(kError, code == 0 ? Success() : ExitStatus(code, command)));
  ws.Close();
}

std::optional<int> ExitOf(std::string_view s) {
  if (!s.starts_with("exit")) return std::nullopt;
  s.remove_prefix(4);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty()) return 0;
  try {
    return std::stoi(std::string(s));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

HttpReply Api::PodStream(const HttpRequest& req, const std::string& ns, const std::string& pod,
                         const std::string& sub) {
  if (req.method != "GET" && req.method != "POST") {
    return StatusReply(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
  }
  const ResourceType* pods = FindType("", "v1", "pods");
  auto& bucket = objects_[pods->Key()];
  auto it = bucket.find(ns + "/" + pod);
  if (it == bucket.end()) return NotFound(*pods, pod);
  if (req.ws_key.empty()) return StatusReply(400, "BadRequest", "Upgrade request required");

  const std::vector<std::string> supported =
      sub == "exec" ? exec_protocols_ : std::vector<std::string>{"v4.channel.k8s.io", "portforward.k8s.io"};
  std::string chosen;
  for (const auto& offered : req.ws_protocols) {
    if (std::find(supported.begin(), supported.end(), offered) != supported.end()) {
      chosen = offered;
      break;
    }
  }
  if (chosen.empty()) {
    std::string list;
    for (const auto& s : supported) list += (list.empty() ? "" : " ") + s;
    return StatusReply(400, "BadRequest", fmt::format("requested protocol(s) are not supported: supports [{}]", list));
  }

  HttpReply r;
  r.ws_protocol = chosen;
  if (sub == "exec") {
    auto cq = req.query.find("container");
    std::string container = cq == req.query.end() ? "" : cq->second;
    if (auto refused = ChooseContainer(json::parse(it->second.text), pod, container)) return std::move(*refused);
    std::vector<std::string> command = QueryAll(req.raw_query, "command");
    if (command.empty()) return StatusReply(400, "BadRequest", "you must specify at least 1 command");
    const bool v5 = chosen == "v5.channel.k8s.io";
    const std::string key = ns + "/" + pod;
    r.websocket = [this, command, v5, key](std::shared_ptr<WsConn> ws) { RunExec(*ws, command, v5, key); };
    return r;
  }
  std::vector<int> ports;
  for (const auto& list : QueryAll(req.raw_query, "ports")) {
    std::istringstream in(list);
    std::string one;
    while (std::getline(in, one, ',')) {
      try {
        ports.push_back(std::stoi(one));
      } catch (...) {
        return StatusReply(400, "BadRequest", fmt::format("invalid port {}", one));
      }
    }
  }
  if (ports.empty()) return StatusReply(400, "BadRequest", "query parameter \"port\" is required");
  if (!echo_) echo_ = std::make_shared<EchoServer>();
  std::vector<std::string> targets;
  for (int p : ports) {
    auto t = forward_targets_.find(fmt::format("{}/{}:{}", ns, pod, p));
    targets.push_back(t != forward_targets_.end() ? t->second : fmt::format("127.0.0.1:{}", echo_->Port()));
  }
  r.websocket = [this, ports, targets, name = pod](std::shared_ptr<WsConn> ws) {
    {
      std::lock_guard lock(mu_);
      tunnels_.push_back(ws);
    }
    RunForward(ws, ports, targets, name);
  };
  return r;
}

void Api::RunExec(WsConn& ws, const std::vector<std::string>& command, bool v5, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    ++open_execs_;
  }
  struct Count {
    Api& api;
    ~Count() {
      std::lock_guard lock(api.mu_);
      --api.open_execs_;
    }
  } counted{*this};
  const std::string& cmd = command[0];
  if (cmd == "echo") {
    std::string out;
    for (std::size_t i = 1; i < command.size(); ++i) out += (i > 1 ? " " : "") + command[i];
    ws.Write(Channel(kStdout, out + "\n"));
    Finish(ws, 0, command);
    return;
  }
  if (auto code = ExitOf(cmd + (command.size() > 1 ? " " + command[1] : ""))) {
    Finish(ws, *code, command);
    return;
  }
  const bool shell = cmd == "sh" || cmd == "bash" || cmd == "/bin/sh" || cmd == "/bin/bash";
  if (shell && command.size() == 3 && command[1] == "-c") {
    if (auto code = ExitOf(command[2])) {
      Finish(ws, *code, command);
      return;
    }
  }
  if (!shell && cmd != "cat") {
    ws.Write(Channel(kError, json::serialize(json::object{
                                 {"metadata", json::object()},
                                 {"status", "Failure"},
                                 {"message", fmt::format("exec: \"{}\": executable file not found in $PATH", cmd)},
                                 {"reason", "InternalError"}})));
    ws.Close();
    return;
  }
  std::string line;
  int width = 0, height = 0;
  while (auto m = ws.Read()) {
    if (m->empty()) continue;
    const unsigned char ch = static_cast<unsigned char>((*m)[0]);
    std::string_view data = std::string_view(*m).substr(1);
    if (ch == kResize) {
      try {
        json::value v = json::parse(data);
        width = static_cast<int>(v.at("Width").to_number<double>());
        height = static_cast<int>(v.at("Height").to_number<double>());
        std::lock_guard lock(mu_);
        exec_sizes_[key].push_back({width, height});
      } catch (...) {
      }
      continue;
    }
    if (ch == kClose && v5) {
      if (!data.empty() && data[0] == kStdin && cmd == "cat") {
        Finish(ws, 0, command);
        return;
      }
      continue;
    }
    if (ch != static_cast<unsigned char>(kStdin)) continue;
    if (cmd == "cat") {
      ws.Write(Channel(kStdout, data));
      continue;
    }
    for (char c : data) {
      if (c != '\r' && c != '\n') {
        line += c;
        continue;
      }
      if (auto code = ExitOf(line)) {
        Finish(ws, *code, command);
        return;
      }
      if (line == "stall") {
        ws.WaitOver();
        return;
      }
      if (line == "size") {
        ws.Write(Channel(kStdout, fmt::format("cols={} rows={}\r\n", width, height)));
      } else if (line.starts_with("flood ")) {
        const int n = std::atoi(line.c_str() + 6);
        const std::string kib(1023, 'x');
        for (int i = 0; i < n; ++i) ws.Write(Channel(kStdout, kib + "\n"));
      } else {
        ws.Write(Channel(kStdout, line + "\r\n"));
      }
      line.clear();
    }
  }
}

void Api::RunForward(const std::shared_ptr<WsConn>& ws, const std::vector<int>& ports,
                     const std::vector<std::string>& targets, const std::string& pod) {
  std::vector<int> socks;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string prefix{static_cast<char>(ports[i] & 0xff), static_cast<char>((ports[i] >> 8) & 0xff)};
    ws->Write(Channel(static_cast<char>(2 * i), prefix));
    ws->Write(Channel(static_cast<char>(2 * i + 1), prefix));
    const auto colon = targets[i].rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(targets[i].substr(colon + 1))));
    ::inet_pton(AF_INET, targets[i].substr(0, colon).c_str(), &a.sin_addr);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      s = -1;
      ws->Write(Channel(static_cast<char>(2 * i + 1),
                        fmt::format("error forwarding port {} to pod {}, uid : failed to connect to localhost:{} "
                                    "inside namespace: connection refused",
                                    ports[i], pod, ports[i])));
    }
    socks.push_back(s);
  }
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < socks.size(); ++i) {
    if (socks[i] < 0) continue;
    readers.emplace_back([ws, s = socks[i], ch = static_cast<char>(2 * i)] {
      char buf[65536];
      while (true) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!ws->Write(Channel(ch, std::string_view(buf, static_cast<std::size_t>(n))))) break;
      }
      ws->Close();
    });
  }
  while (auto m = ws->Read()) {
    if (m->empty()) continue;
    const std::size_t ch = static_cast<unsigned char>((*m)[0]);
    if (ch % 2 != 0 || ch / 2 >= socks.size() || socks[ch / 2] < 0) continue;
    std::string_view data = std::string_view(*m).substr(1);
    while (!data.empty()) {
      ssize_t w = ::send(socks[ch / 2], data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) break;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  for (int s : socks) {
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
  }
  for (auto& t : readers) t.join();
  for (int s : socks) {
    if (s >= 0) ::close(s);
  }
}

void Api::SetExecProtocols(std::vector<std::string> protocols) {
  std::lock_guard lock(mu_);
  exec_protocols_ = std::move(protocols);
}

std::vector<std::pair<int, int>> Api::ExecResizes(const std::string& ns, const std::string& pod) const {
  std::lock_guard lock(mu_);
  auto it = exec_sizes_.find(ns + "/" + pod);
  return it == exec_sizes_.end() ? std::vector<std::pair<int, int>>{} : it->second;
}

int Api::OpenExecs() const {
  std::lock_guard lock(mu_);
  return open_execs_;
}

int Api::OpenTunnels() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& t : tunnels_) n += t.expired() ? 0 : 1;
  return n;
}

void Api::DropTunnels() {
  std::vector<std::shared_ptr<WsConn>> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tunnels_) {
      if (auto c = t.lock()) open.push_back(c);
    }
    tunnels_.clear();
  }
  for (auto& c : open) c->Abort();
}

void Api::SetForwardTarget(const std::string& ns, const std::string& pod, int port, const std::string& host_port) {
  std::lock_guard lock(mu_);
  forward_targets_[fmt::format("{}/{}:{}", ns, pod, port)] = host_port;
}

void Api::StopStreams() {
  std::shared_ptr<EchoServer> echo;
  {
    std::lock_guard lock(mu_);
    echo = std::move(echo_);
  }
  DropTunnels();
  echo.reset();
}

}  // namespace torvane::fakeapi
