// Port-forward throughput: bytes sent through a forwarded local port to an echo server behind the
// fake API server's pod (client → WebSocket → API server → echo, and back), against the same bytes
// sent straight to the echo server over loopback TCP (the physical limit of this machine).
//
//   k8s_client_forward_bench [--mib N] [--plain 1]   (default 256 MiB each way, over TLS)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/k8s/client/client.h"
#include "lib/k8s/client/kubeconfig.h"
#include "lib/k8s/client/remote.h"
#include "tests/support/fakeapi/echo.h"
#include "tests/support/fakeapi/fake_api.h"

namespace {

using namespace torvane;

int Dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

// Sends `bytes` through the port and reads them back; MB/s of the round trip (one way's bytes over
// the whole time).
double Pump(int port, std::size_t bytes) {
  int s = Dial(port);
  if (s < 0) return 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([s, bytes] {
    std::vector<char> buf(1 << 16, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      ssize_t n = ::send(s, buf.data(), std::min(buf.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  ::close(s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(got) / 1e6 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  fakeapi::Options opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--plain") == 0) opts.tls = std::strcmp(argv[i + 1], "1") != 0;
  }
  fakeapi::EchoServer echo;
  auto server = fakeapi::Server::Start(opts);
  if (!server) return 1;
  (void)(*server)->LoadYaml("{apiVersion: v1, kind: Pod, metadata: {name: p, namespace: d}, spec: {containers: [{name: c}]}, "
                            "status: {phase: Running}}");
  (*server)->SetForwardTarget("d", "p", 80, "127.0.0.1:" + std::to_string(echo.Port()));
  auto text = (*server)->Kubeconfig({});
  auto cfg = k8s::ParseKubeconfig(*text);
  auto rest = k8s::BuildRestConfig(*cfg, "");
  auto client = k8s::NewClient(*rest);
  auto stop = base::StopSignal::New(), ready = base::StopSignal::New();
  auto fwd = k8s::NewPortForwarder(*client, "d", "p", {"127.0.0.1"}, {"0:80"}, stop, ready);
  if (!fwd) return 1;
  std::thread pump([&] { (void)(*fwd)->ForwardPorts(); });
  if (!ready->WaitFor(std::chrono::seconds(10))) return 1;
  const int local = (*fwd)->GetPorts()->front().local;
  const std::size_t bytes = mib << 20;
  Pump(echo.Port(), 8 << 20);  // warm-up
  const double direct = Pump(echo.Port(), bytes);
  Pump(local, 8 << 20);
  const double forwarded = Pump(local, bytes);
  std::printf("echo of %zu MiB: direct loopback TCP %.1f MB/s, through the port-forward %.1f MB/s (%.0f%%)\n", mib,
              direct, forwarded, 100.0 * forwarded / direct);
  stop->Close();
  pump.join();
  (*server)->Stop();
  return 0;
}
