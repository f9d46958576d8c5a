// fakeapi: runs the fake Kubernetes API server until SIGINT/SIGTERM.
//   fakeapi [--plain] [--port N] [--pods N [--nodes N] [--events N]] [--crds N [--crd-objects N]]
//           [--load FILE]... [--kubeconfig PATH] [--auth token|cert] [--no-http2] [--steady-usage]
//           [--follow-log-lines N [--follow-log-bytes B]] [--watch-lifetime MS [--watch-lifetime-clean]]
//           [--counts FILE] [--delay-on-usr2 PATH:MS] [--crd-cleanup-pace MS]
// Prints "listening on URL" once ready. --watch-lifetime ends every watch MS milliseconds after it
// began, as a proxy that bounds the life of a request would: abruptly, or as the server's own
// time-out does with --watch-lifetime-clean. With --counts, each SIGUSR1 writes the requests served
// so far to FILE, a line "N METHOD path" each, written aside and renamed into place whole, so that
// another process can count what a client of the server asked of it. With --delay-on-usr2, each
// SIGUSR2 makes the next request whose path contains PATH wait MS milliseconds (a slow first list of a
// client that connects later, say). --crd-cleanup-pace is the pause before each object that the
// cleanup of a deleted custom resource definition deletes (1 ms by default).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "tests/support/fakeapi/fake_api.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_dump = 0;
volatile std::sig_atomic_t g_arm = 0;
void OnSignal(int) { g_stop = 1; }
void OnDump(int) { g_dump = 1; }
void OnArm(int) { g_arm = 1; }

void WriteCounts(const torvane::fakeapi::Server& server, const std::string& path) {
  {
    std::ofstream out(path + ".part", std::ios::trunc);
    for (const auto& [key, n] : server.RequestCounts()) out << n << ' ' << key << '\n';
  }
  std::rename((path + ".part").c_str(), path.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  using namespace torvane::fakeapi;
  Options opts;
  int pods = 0, nodes = 0, events = 0;
  int crds = 0, crd_objects = 3;
  std::vector<std::string> loads;
  std::string kubeconfig, auth = "token", counts, delay_on_usr2;
  long follow_lines = 0;
  int follow_bytes = 100;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fakeapi: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--plain") {
      opts.tls = false;
    } else if (a == "--port") {
      opts.port = static_cast<unsigned short>(std::atoi(next().c_str()));
    } else if (a == "--pods") {
      pods = std::atoi(next().c_str());
    } else if (a == "--nodes") {
      nodes = std::atoi(next().c_str());
    } else if (a == "--events") {
      events = std::atoi(next().c_str());
    } else if (a == "--crds") {
      crds = std::atoi(next().c_str());
    } else if (a == "--crd-objects") {
      crd_objects = std::atoi(next().c_str());
    } else if (a == "--steady-usage") {
      opts.steady_usage = true;
    } else if (a == "--no-http2") {
      opts.http2 = false;
    } else if (a == "--load") {
      loads.push_back(next());
    } else if (a == "--kubeconfig") {
      kubeconfig = next();
    } else if (a == "--follow-log-lines") {
      follow_lines = std::atol(next().c_str());
    } else if (a == "--follow-log-bytes") {
      follow_bytes = std::atoi(next().c_str());
    } else if (a == "--auth") {
      auth = next();
    } else if (a == "--watch-lifetime") {
      opts.watch_lifetime = std::chrono::milliseconds(std::atol(next().c_str()));
    } else if (a == "--watch-lifetime-clean") {
      opts.watch_lifetime_clean = true;
    } else if (a == "--counts") {
      counts = next();
    } else if (a == "--delay-on-usr2") {
      delay_on_usr2 = next();
    } else if (a == "--crd-cleanup-pace") {
      opts.crd_cleanup_pace = std::chrono::milliseconds(std::atol(next().c_str()));
    } else {
      std::fprintf(stderr, "usage: fakeapi [--plain] [--port N] [--pods N [--nodes N] [--events N]] "
                           "[--crds N [--crd-objects N]] [--load FILE]... [--kubeconfig PATH] [--auth token|cert] "
                           "[--no-http2] [--steady-usage] [--follow-log-lines N [--follow-log-bytes B]] "
                           "[--watch-lifetime MS [--watch-lifetime-clean]] [--counts FILE] "
                           "[--delay-on-usr2 PATH:MS] [--crd-cleanup-pace MS]\n");
      return 2;
    }
  }
  auto server = Server::Start(opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  for (const auto& f : loads) {
    if (auto s = (*server)->LoadYamlFile(f); !s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      return 1;
    }
  }
  if (pods > 0) (*server)->GeneratePods(pods, nodes, events);
  if (crds > 0) (*server)->GenerateCustomResources(crds, crd_objects);
  if (follow_lines > 0) (*server)->GenerateFollowedLogs(follow_lines, follow_bytes);
  if (!kubeconfig.empty()) {
    KubeconfigSpec spec;
    spec.auth = auth;
    if (auto s = (*server)->WriteKubeconfig(kubeconfig, spec); !s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      return 1;
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (!counts.empty()) std::signal(SIGUSR1, OnDump);
  Delay armed;  // what a SIGUSR2 adds
  if (const auto colon = delay_on_usr2.rfind(':'); colon != std::string::npos) {
    armed.path_contains = delay_on_usr2.substr(0, colon);
    armed.delay = std::chrono::milliseconds(std::atol(delay_on_usr2.c_str() + colon + 1));
    armed.times = 1;
    std::signal(SIGUSR2, OnArm);
  }
  std::printf("listening on %s\n", (*server)->Url().c_str());
  std::fflush(stdout);
  while (!g_stop) {
    ::usleep(50 * 1000);
    if (g_dump) {
      g_dump = 0;
      WriteCounts(**server, counts);
    }
    if (g_arm) {
      g_arm = 0;
      (*server)->AddDelay(armed);
    }
  }
  (*server)->Stop();
  return 0;
}
