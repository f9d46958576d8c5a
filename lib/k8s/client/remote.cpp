// Exec and port-forward over WebSocket (the framing is described in remote.h). The blocking ends of
// both run on threads of their own; the WebSockets themselves run on the client's network threads.
#include "lib/k8s/client/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stop_token>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/threads.h"
#include "lib/k8s/client/client.h"
#include "lib/k8s/client/errors.h"
#include "lib/k8s/client/websocket.h"

namespace torvane::k8s {

std::optional<int> ExitCode(const base::Error& err) {
  if (!err.Is(kExitTag)) return std::nullopt;
  const std::string& m = err.Message();
  const auto colon = m.rfind(": ");
  if (colon == std::string::npos) return std::nullopt;
  int code = 0;
  auto r = std::from_chars(m.data() + colon + 2, m.data() + m.size(), code);
  if (r.ec != std::errc()) return std::nullopt;
  return code;
}

namespace {

namespace json = boost::json;

constexpr std::string_view kV5 = "v5.channel.k8s.io";
constexpr std::string_view kV4 = "v4.channel.k8s.io";
constexpr char kStdinChannel = 0, kStdoutChannel = 1, kStderrChannel = 2, kErrorChannel = 3, kResizeChannel = 4;
constexpr char kCloseChannel = static_cast<char>(255);
constexpr size_t kCopyBuffer = 32 * 1024;      // a command's input: typed, rarely bulk
constexpr size_t kForwardBuffer = 256 * 1024;  // a forwarded connection: one message per read

std::string Channel(char ch, std::string_view data) {
  std::string m(1, ch);
  m.append(data);
  return m;
}

// The end of a command from the Status on the error channel: none for success, the exit error for
// a non-zero exit status, the Status error otherwise.
base::Status CommandEnd(std::string_view status_json) {
  json::value v;
  try {
    v = json::parse(status_json);
  } catch (const std::exception&) {
    return base::Fail(fmt::format("error stream protocol error: unparseable status: {}", status_json));
  }
  const json::object* o = v.if_object();
  if (!o) return base::Fail(fmt::format("error stream protocol error: unparseable status: {}", status_json));
  const json::value* status = o->if_contains("status");
  if (status && status->is_string() && status->as_string() == "Success") return base::Ok();
  const json::value* reason = o->if_contains("reason");
  if (reason && reason->is_string() && reason->as_string() == "NonZeroExitCode") {
    const json::value* details = o->if_contains("details");
    const json::value* causes = details && details->is_object() ? details->as_object().if_contains("causes") : nullptr;
    if (causes && causes->is_array()) {
      for (const auto& c : causes->as_array()) {
        const json::object* co = c.if_object();
        if (!co) continue;
        const json::value* r = co->if_contains("reason");
        const json::value* m = co->if_contains("message");
        if (!r || !r->is_string() || r->as_string() != "ExitCode" || !m || !m->is_string()) continue;
        int code = 0;
        std::string_view text = m->as_string();
        auto parsed = std::from_chars(text.data(), text.data() + text.size(), code);
        if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
          return base::Fail(fmt::format("error stream protocol error: invalid exit code value {}", text));
        }
        return base::Fail(
            base::Error(fmt::format("command terminated with non-zero exit code: {}", code)).WithTag(std::string(kExitTag)));
      }
    }
    return base::Fail("error stream protocol error: no exit code in the status");
  }
  if (auto err = ErrorFromStatusJson(status_json)) return base::Fail(*err);
  return base::Fail(fmt::format("error executing remote command: {}", status_json));
}

class WsExecutor final : public Executor {
 public:
  WsExecutor(std::shared_ptr<Client> client, std::string ns, std::string pod, ExecOptions opts)
      : client_(std::move(client)), ns_(std::move(ns)), pod_(std::move(pod)), opts_(std::move(opts)) {}

  base::Status Stream(const Context& ctx, const StreamOptions& so) override {
    RawRequest req;
    req.method = "GET";
    req.path = fmt::format("/api/v1/namespaces/{}/pods/{}/exec", PathEscape(ns_), PathEscape(pod_));
    if (!opts_.container.empty()) req.query.emplace_back("container", opts_.container);
    for (const auto& c : opts_.command) req.query.emplace_back("command", c);
    if (opts_.stdin) req.query.emplace_back("stdin", "true");
    if (opts_.stdout) req.query.emplace_back("stdout", "true");
    if (opts_.stderr) req.query.emplace_back("stderr", "true");
    if (opts_.tty) req.query.emplace_back("tty", "true");
    auto dialed = detail::DialWebSocket(*client_, ctx, req, {std::string(kV5), std::string(kV4)});
    if (!dialed) return base::Fail(dialed.error());
    std::shared_ptr<detail::WebSocket> ws = std::move(*dialed);
    const bool v5 = ws->Protocol() == kV5;
    std::stop_callback on_stop(ctx.stop, [ws] { ws->Abort(); });

    // The copiers end on their own once their source ends or the socket is over. A session without
    // one of them (no thread to be had) would not work: it ends at once with the refusal.
    if (opts_.stdin && so.stdin) {
      auto copier =
          base::TrySpawnThread("exec stdin", base::Context::Background(), [ws, in = so.stdin, v5](const auto&) {
            std::string buf(kCopyBuffer, '\0');
            while (true) {
              auto n = in->Read(buf.data(), buf.size());
              if (!n || *n == 0) break;
              if (!ws->Write(Channel(kStdinChannel, std::string_view(buf.data(), *n)))) return;
            }
            if (v5) (void)ws->Write(std::string{kCloseChannel, kStdinChannel});
          });
      if (!copier) {
        ws->Abort();
        return base::Fail(base::Wrap("exec: the command's input", copier.error()));
      }
    }
    if (opts_.tty && so.tty && so.sizes) {
      auto copier =
          base::TrySpawnThread("exec resize", base::Context::Background(), [ws, sizes = so.sizes](const auto&) {
            while (auto size = sizes->Next()) {
              json::object o{{"Width", size->width}, {"Height", size->height}};
              if (!ws->Write(Channel(kResizeChannel, json::serialize(o)))) return;
            }
          });
      if (!copier) {
        ws->Abort();
        return base::Fail(base::Wrap("exec: the terminal's size", copier.error()));
      }
    }

    base::Status end = base::Ok();
    bool ended = false;  // the Status arrived: the command is over whatever follows
    while (true) {
      auto m = ws->Read();
      if (!m && ended) break;
      if (!m) {
        ws->Abort();
        if (ctx.Canceled()) return base::Fail(CanceledError());
        return base::Fail(m.error());
      }
      if (!*m) break;  // the server closed the connection
      if ((*m)->empty()) continue;
      const char ch = (**m)[0];
      std::string_view data = std::string_view(**m).substr(1);
      Writer* sink = ch == kStdoutChannel ? so.stdout : ch == kStderrChannel ? so.stderr : nullptr;
      if (sink && !data.empty()) {
        if (auto st = sink->Write(data); !st) {
          ws->Abort();
          return st;
        }
      } else if (ch == kErrorChannel) {
        end = CommandEnd(data);
        ended = true;
      }
    }
    ws->Close();
    return end;
  }

 private:
  std::shared_ptr<Client> client_;
  std::string ns_, pod_;
  ExecOptions opts_;
};

// Closes a file descriptor once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct PortPair {
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
};

base::Result<PortPair> ParsePortPair(std::string_view spec) {
  auto num = [](std::string_view s, bool zero_ok) -> std::optional<std::uint16_t> {
    unsigned v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535 || (!zero_ok && v == 0)) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
  };
  const auto colon = spec.find(':');
  std::string_view local = colon == std::string_view::npos ? spec : spec.substr(0, colon);
  std::string_view remote = colon == std::string_view::npos ? spec : spec.substr(colon + 1);
  auto l = num(local, true);
  auto r = num(remote, false);
  if (!l || !r) return base::Fail(InvalidRequestError(fmt::format("invalid port specification {}", base::Quote(spec))));
  return PortPair{*l, *r};
}

// The port-forward framing of one local connection's WebSocket: channel 0 carries data, channel 1
// errors; the first message of each channel opens with the port (2 bytes, little endian).
class WsForwarder final : public PortForwarder {
 public:
  WsForwarder(std::shared_ptr<Client> client, std::string ns, std::string pod, std::vector<std::string> addresses,
              std::vector<PortPair> ports, std::shared_ptr<base::StopSignal> stop,
              std::shared_ptr<base::StopSignal> ready)
      : client_(std::move(client)),
        ns_(std::move(ns)),
        pod_(std::move(pod)),
        addresses_(std::move(addresses)),
        ports_(std::move(ports)),
        stop_(std::move(stop)),
        ready_(std::move(ready)) {}

  base::Status ForwardPorts() override {
    std::stop_source cancel;
    auto id = stop_->OnClose([cancel]() mutable { cancel.request_stop(); });
    struct Forget {
      base::StopSignal& s;
      base::StopSignal::CallbackId id;
      ~Forget() { s.RemoveCallback(id); }
    } forget{*stop_, id};
    if (auto st = CheckPod(Context{cancel.get_token()}); !st) return st;

    std::vector<std::unique_ptr<Fd>> listeners;
    std::vector<ForwardedPort> bound;
    std::vector<std::uint16_t> remote_of;  // per listener
    std::string why;
    for (const auto& p : ports_) {
      bool any = false;
      for (const auto& a : addresses_) {
        auto fd = Listen(a, p, &bound, &why);
        if (!fd) continue;
        listeners.push_back(std::move(fd));
        remote_of.push_back(p.remote);
        any = true;
      }
      if (!any) return base::Fail(fmt::format("unable to listen on any of the requested ports: {}", why));
    }
    {
      std::lock_guard lock(mu_);
      bound_ = bound;
    }

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail("port-forward: cannot make a wake pipe");
    Fd wake_read(wake[0]), wake_write(wake[1]);
    auto lost = std::make_shared<Lost>();
    lost->wake_fd = wake[1];
    // The callback may still run once after it was forgotten: it reaches the pipe only through
    // `lost`, which forgets the pipe before it is closed.
    auto wake_id = stop_->OnClose([lost] { lost->Wake(); });
    struct ForgetWake {
      base::StopSignal& s;
      base::StopSignal::CallbackId id;
      ~ForgetWake() { s.RemoveCallback(id); }
    } forget_wake{*stop_, wake_id};
    ready_->Close();

    std::vector<base::Task> conns;
    while (!stop_->Closed() && !lost->IsLost()) {
      std::vector<pollfd> fds;
      fds.push_back({wake_read.get(), POLLIN, 0});
      for (const auto& l : listeners) fds.push_back({l->get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        int c = ::accept4(listeners[i - 1]->get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int on = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto local = std::make_shared<Fd>(c);
        accepted_.fetch_add(1);
        open_.fetch_add(1);
        auto conn = base::TrySpawnThread(
            "port-forward connection", base::Context::Background(),
            [this, local = std::move(local), remote = remote_of[i - 1], lost, token = cancel.get_token()](const auto&) {
              struct Closed {
                std::atomic<std::uint64_t>& open;
                ~Closed() { open.fetch_sub(1); }
              } closed{open_};
              Carry(local, remote, lost, token);
            });
        if (conn) {
          conns.push_back(std::move(*conn));
        } else {
          // No thread to carry it (a pids limit): the connection has been closed with the function
          // that held it, and the forwarder takes the next.
          open_.fetch_sub(1);
        }
      }
      std::erase_if(conns, [](const base::Task& t) { return t.Done(); });
    }
    listeners.clear();
    cancel.request_stop();
    std::vector<std::shared_ptr<detail::WebSocket>> sockets;
    std::vector<std::shared_ptr<Fd>> locals;  // held open here while they are shut down
    {
      std::lock_guard lock(lost->mu);
      lost->over = true;
      sockets = lost->sockets;
      locals = lost->locals;
    }
    for (auto& ws : sockets) ws->Abort();
    for (auto& fd : locals) ::shutdown(fd->get(), SHUT_RDWR);
    for (auto& t : conns) t.Wait();
    {
      std::lock_guard lock(lost->mu);
      lost->wake_fd = -1;
    }
    if (stop_->Closed()) return base::Ok();
    std::lock_guard lock(lost->mu);
    return base::Fail(lost->error);
  }

  base::Result<std::vector<ForwardedPort>> GetPorts() override {
    std::lock_guard lock(mu_);
    if (bound_.empty()) return base::Fail("listeners not ready");
    return bound_;
  }

  ForwardConnections Connections() const override { return {accepted_.load(), open_.load()}; }

 private:
  // What the connections share: the first tunnel failure, which ends the forwarder, and what to
  // close on the way out.
  struct Lost {
    std::mutex mu;  // guards every field
    bool lost = false;
    bool over = false;
    base::Error error{""};
    int wake_fd = -1;
    std::vector<std::shared_ptr<detail::WebSocket>> sockets;
    std::vector<std::shared_ptr<Fd>> locals;
    bool IsLost() {
      std::lock_guard lock(mu);
      return lost;
    }
    void Fail(base::Error err) {
      std::lock_guard lock(mu);
      if (lost || over) return;
      lost = true;
      error = std::move(err);
      if (wake_fd >= 0) (void)!::write(wake_fd, "x", 1);
    }
    void Wake() {
      std::lock_guard lock(mu);
      if (wake_fd >= 0) (void)!::write(wake_fd, "x", 1);
    }
    // Registers a connection's parts; false once the forwarder is going down.
    bool Add(const std::shared_ptr<detail::WebSocket>& ws, const std::shared_ptr<Fd>& fd) {
      std::lock_guard lock(mu);
      if (over) return false;
      if (ws) sockets.push_back(ws);
      if (fd) locals.push_back(fd);
      return true;
    }
    void Remove(const std::shared_ptr<detail::WebSocket>& ws, const std::shared_ptr<Fd>& fd) {
      std::lock_guard lock(mu);
      std::erase(sockets, ws);
      std::erase(locals, fd);
    }
  };

  // The API server can still reach the pod, and it runs.
  base::Status CheckPod(const Context& ctx) {
    RawRequest req;
    req.path = fmt::format("/api/v1/namespaces/{}/pods/{}", PathEscape(ns_), PathEscape(pod_));
    auto res = client_->Do(ctx, req);
    if (!res) return base::Fail(res.error());
    try {
      json::value v = json::parse(res->body);
      const json::value* phase = nullptr;
      if (auto* st = v.as_object().if_contains("status"); st && st->is_object()) {
        phase = st->as_object().if_contains("phase");
      }
      std::string p = phase && phase->is_string() ? std::string(phase->as_string()) : "";
      if (p != "Running") {
        return base::Fail(
            fmt::format("unable to forward port because pod is not running. Current status={}", p));
      }
    } catch (const std::exception&) {
      return base::Fail("port-forward: the pod's answer could not be read");
    }
    return base::Ok();
  }

  static std::unique_ptr<Fd> Listen(const std::string& address, PortPair pair, std::vector<ForwardedPort>* bound,
                                    std::string* why) {
    const std::uint16_t port = pair.local;
    const std::string ip = address == "localhost" ? "127.0.0.1" : address;
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    } else {
      *why = fmt::format("{} is not an IP address", address);
      return nullptr;
    }
    auto fd = std::make_unique<Fd>(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd->get() < 0 || ::bind(fd->get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(fd->get(), 128) != 0) {
      *why = fmt::format("listen tcp {}:{}: {}", ip, port, std::strerror(errno));
      return nullptr;
    }
    ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len);
    const std::uint16_t actual = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    bound->push_back(ForwardedPort{actual, pair.remote});
    return fd;
  }

  // Carries one local connection over a WebSocket of its own until either side ends. A tunnel that
  // cannot be opened or breaks ends the forwarder (Lost); an error the pod's side reports on the
  // error channel ends only this connection.
  void Carry(const std::shared_ptr<Fd>& local_fd, std::uint16_t remote, const std::shared_ptr<Lost>& lost,
             std::stop_token token) {
    const Fd& local = *local_fd;
    if (!lost->Add(nullptr, local_fd)) return;
    RawRequest req;
    req.path = fmt::format("/api/v1/namespaces/{}/pods/{}/portforward", PathEscape(ns_), PathEscape(pod_));
    req.query.emplace_back("ports", std::to_string(remote));
    auto dialed = detail::DialWebSocket(*client_, Context{token}, req, {std::string(kV4)});
    if (!dialed) {
      lost->Remove(nullptr, local_fd);
      if (!token.stop_requested()) lost->Fail(dialed.error());
      return;
    }
    std::shared_ptr<detail::WebSocket> ws = std::move(*dialed);
    if (!lost->Add(ws, nullptr)) {
      ws->Abort();
      lost->Remove(nullptr, local_fd);
      return;
    }
    // Local bytes to the pod, on a thread of its own; its end closes the WebSocket. Without a thread
    // for it (a pids limit) only this connection ends.
    auto up =
        base::TrySpawnThread("port-forward upload", base::Context::Background(), [ws, fd = local.get()](const auto&) {
          std::string buf(kForwardBuffer + 1, '\0');
          while (true) {
            ssize_t n = ::recv(fd, buf.data() + 1, kForwardBuffer, 0);
            if (n <= 0) break;
            if (!ws->Write(buf.substr(0, static_cast<size_t>(n) + 1))) return;
          }
          ws->Close();
        });
    if (!up) {
      ::shutdown(local.get(), SHUT_RDWR);
      ws->Abort();
      lost->Remove(ws, local_fd);
      return;
    }
    bool prefix_seen[2] = {false, false};
    std::string pod_error;
    while (true) {
      auto m = ws->Read();
      if (!m) {
        if (!token.stop_requested()) lost->Fail(m.error());
        break;
      }
      if (!*m) break;
      if ((*m)->empty()) continue;
      const auto ch = static_cast<unsigned char>((**m)[0]);
      if (ch > 1) continue;
      std::string_view data = std::string_view(**m).substr(1);
      if (!prefix_seen[ch]) {
        if (data.size() < 2) continue;
        prefix_seen[ch] = true;
        data.remove_prefix(2);
      }
      if (data.empty()) continue;
      if (ch == 1) {
        pod_error.append(data);
        break;
      }
      bool failed = false;
      while (!data.empty()) {
        ssize_t w = ::send(local.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) {
          failed = true;
          break;
        }
        data.remove_prefix(static_cast<size_t>(w));
      }
      if (failed) break;
    }
    ::shutdown(local.get(), SHUT_RDWR);
    ws->Abort();
    up->Wait();
    lost->Remove(ws, local_fd);
  }

  std::shared_ptr<Client> client_;
  std::string ns_, pod_;
  std::vector<std::string> addresses_;
  std::vector<PortPair> ports_;
  std::shared_ptr<base::StopSignal> stop_, ready_;
  std::mutex mu_;  // guards bound_
  std::vector<ForwardedPort> bound_;
  std::atomic<std::uint64_t> accepted_{0};  // local connections accepted so far
  std::atomic<std::uint64_t> open_{0};      // of those, the ones still being carried
};

}  // namespace

base::Result<std::unique_ptr<Executor>> NewExecutor(std::shared_ptr<Client> client, std::string ns, std::string pod,
                                                    ExecOptions opts) {
  if (!client) return base::Fail("exec: no API client");
  if (opts.command.empty()) return base::Fail("exec: no command");
  if (!opts.stdin && !opts.stdout && !opts.stderr) {
    return base::Fail("exec: at least one of stdin, stdout or stderr must be asked for");
  }
  if (auto st = ValidatePathSegment("namespace", ns); !st) return base::Fail(st.error());
  if (auto st = ValidatePathSegment("pod name", pod); !st) return base::Fail(st.error());
  if (opts.tty && opts.stderr) opts.stderr = false;  // a terminal merges its error output into stdout
  return std::make_unique<WsExecutor>(std::move(client), std::move(ns), std::move(pod), std::move(opts));
}

base::Result<std::unique_ptr<PortForwarder>> NewPortForwarder(std::shared_ptr<Client> client, std::string ns,
                                                              std::string pod, std::vector<std::string> addresses,
                                                              std::vector<std::string> ports,
                                                              std::shared_ptr<base::StopSignal> stop,
                                                              std::shared_ptr<base::StopSignal> ready) {
  if (!client) return base::Fail("port-forward: no API client");
  if (ports.empty()) return base::Fail("port-forward: no ports");
  if (auto st = ValidatePathSegment("namespace", ns); !st) return base::Fail(st.error());
  if (auto st = ValidatePathSegment("pod name", pod); !st) return base::Fail(st.error());
  if (addresses.empty()) addresses = {"localhost"};
  std::vector<PortPair> pairs;
  for (const auto& p : ports) {
    auto pair = ParsePortPair(p);
    if (!pair) return base::Fail(pair.error());
    pairs.push_back(*pair);
  }
  for (const auto& a : addresses) {
    in6_addr scratch;
    if (a != "localhost" && ::inet_pton(AF_INET, a.c_str(), &scratch) != 1 &&
        ::inet_pton(AF_INET6, a.c_str(), &scratch) != 1) {
      return base::Fail(InvalidRequestError(fmt::format("{} is not a valid IP", a)));
    }
  }
  if (!stop) stop = base::StopSignal::New();
  if (!ready) ready = base::StopSignal::New();
  return std::make_unique<WsForwarder>(std::move(client), std::move(ns), std::move(pod), std::move(addresses),
                                       std::move(pairs), std::move(stop), std::move(ready));
}


}  // namespace torvane::k8s
