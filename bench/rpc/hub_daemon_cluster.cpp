#include "bench/rpc/hub_daemon_cluster.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "bench/support/fake_server.h"

namespace torvane::bench::hubd {

bool FakeApi::Start(const std::string& fakeapi, const std::string& args, long pods) {
  char tpl[] = "/tmp/hub-daemon-bench-XXXXXX";
  dir = ::mkdtemp(tpl);
  kubeconfig = dir + "/kubeconfig";
  pid = StartFakeApi(fmt::format("{} {} --pods {} --kubeconfig {} --counts {}/counts", fakeapi, args, pods,
                                 kubeconfig, dir),
                     dir + "/ready");
  if (pid < 0) {
    std::fprintf(stderr, "the fake API server %s did not start\n", fakeapi.c_str());
    return false;
  }
  std::ifstream ready(dir + "/ready"), config(kubeconfig);
  std::string line;
  std::getline(ready, line);  // "listening on http://127.0.0.1:PORT"
  if (line.find("http://") != std::string::npos) {
    port = static_cast<std::uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
  }
  while (std::getline(config, line)) {
    if (const auto at = line.find("token: "); at != std::string::npos) token = line.substr(at + 7);
  }
  return true;
}

void FakeApi::Stop() {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
  if (!dir.empty()) std::filesystem::remove_all(dir);
  dir.clear();
}

std::map<std::string, long> FakeApi::Counts() const {
  const std::string path = dir + "/counts";
  std::filesystem::remove(path);
  ::kill(pid, SIGUSR1);
  std::map<std::string, long> counts;
  for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
    std::ifstream in(path);  // renamed into place whole
    if (!in) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    long n = 0;
    std::string key;
    while (in >> n && std::getline(in, key)) counts[key.substr(1)] = n;
    break;
  }
  return counts;
}

void AddSecondContext(const std::string& kubeconfig) {
  std::ifstream in(kubeconfig);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find("    user: ") + 10;
  const std::string user = text.substr(at, text.find('\n', at) - at);
  const std::string second = "- name: fake2\n  context:\n    cluster: fake\n    user: " + user + "\n";
  text.insert(text.find("contexts:\n") + 10, second);
  std::ofstream(kubeconfig) << text;
}

PodRef GeneratedPod(long i) {
  const long d = i / 10;
  const std::string hash = fmt::format("{:08x}", (static_cast<std::uint32_t>(d) * 2654435761u) & 0xffffffffu);
  return {fmt::format("ns-{:02d}", d % 50), fmt::format("app-{:04d}-{}-{:05d}", d, hash, i)};
}

std::string Spelling(std::string_view ctx, std::string_view kind, long n) {
  auto spell = [&n](std::string_view word) {
    std::string out;
    for (char c : word) {
      const auto byte = static_cast<unsigned char>(c);
      const std::string upper = fmt::format("%{:02X}", byte), lower = fmt::format("%{:02x}", byte);
      const long choices = upper == lower ? 2 : 3;
      const long pick = n % choices;
      n /= choices;
      out += pick == 0 ? std::string(1, c) : pick == 1 ? upper : lower;
    }
    return out;
  };
  std::string topic = spell(ctx);
  topic += "|list|";
  topic += spell(kind);
  return topic + "|";
}

std::string ListNamespace(std::string_view topic) { return std::string(topic.substr(topic.rfind('|') + 1)); }

std::uint64_t RowHash(std::string_view id, long seq) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the id, then the label mixed in
  for (const char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  h ^= static_cast<std::uint64_t>(seq) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

ListState ExpectedList(long pods, std::string_view ns, const std::map<std::string, long>& last) {
  ListState want;
  for (long i = 0; i < pods; ++i) {
    const PodRef pod = GeneratedPod(i);
    if (!ns.empty() && pod.ns != ns) continue;
    const std::string id = pod.Id();
    const auto it = last.find(id);
    ++want.rows;
    want.digest += RowHash(id, it == last.end() ? -1 : it->second);
  }
  return want;
}

int PatchSeq(const FakeApi& api, const PodRef& pod, long seq) {
  const std::string body = fmt::format(R"({{"metadata":{{"labels":{{"bench-seq":"{}"}}}}}})", seq);
  Conn c(api.port);
  c.Send(fmt::format("PATCH /api/v1/namespaces/{}/pods/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Authorization: Bearer {}\r\nContent-Type: application/merge-patch+json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     pod.ns, pod.name, api.token, body.size(), body));
  return c.ReadResponse(Clock::now() + kCallLimit);
}

void Changes::Sent(long seq, const PodRef& pod, Clock::time_point at) {
  std::lock_guard lock(mu_);
  Change& c = all_[seq];
  c.ns = pod.ns;
  c.id = pod.Id();
  c.sent = at;
}

void Changes::Answered(long seq, int code, Clock::time_point at) {
  std::lock_guard lock(mu_);
  Change& c = all_[seq];
  c.code = code;
  c.answered = at;
}

std::map<long, Changes::Change> Changes::All() const {
  std::lock_guard lock(mu_);
  return all_;
}

std::map<std::string, long> Changes::Last() const {
  std::lock_guard lock(mu_);
  std::map<std::string, long> last;
  for (const auto& [seq, c] : all_) {
    if (c.code == 200) last[c.id] = std::max(last[c.id], seq);
  }
  return last;
}

Churn::Churn(const FakeApi& api, long pods, long rate, const std::vector<std::string>& focus, Changes& changes)
    : in_focus_(focus.size()) {
  for (long i = 0; i < pods; ++i) {
    PodRef pod = GeneratedPod(i);
    const auto f = std::find(focus.begin(), focus.end(), pod.ns);
    (f == focus.end() ? others_ : in_focus_[static_cast<std::size_t>(f - focus.begin())]).push_back(std::move(pod));
  }
  std::erase_if(in_focus_, [](const auto& pods_of) { return pods_of.empty(); });
  const auto start = Clock::now();
  for (long t = 0; t < kChurnThreads; ++t) {
    threads_.emplace_back([this, &api, rate, &changes, start, t] {
      for (long seq = t; !stop_.load(); seq += kChurnThreads) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(seq * 1000000 / rate));
        const auto tenth = static_cast<std::size_t>(seq / 10);
        // Steps through the others by a stride prime to their count, so that changes spread.
        const PodRef& pod =
            seq % 10 == 0 && !in_focus_.empty()
                ? in_focus_[tenth % in_focus_.size()][tenth / in_focus_.size() % in_focus_[tenth % in_focus_.size()].size()]
                : others_[static_cast<std::size_t>(seq * 7919) % others_.size()];
        const auto sent = Clock::now();
        changes.Sent(seq, pod, sent);
        const int code = PatchSeq(api, pod, seq);
        changes.Answered(seq, code, Clock::now());
        if (code != 200) ++failed_;
        const long took_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
        for (long was = slowest_us_.load(); took_us > was && !slowest_us_.compare_exchange_weak(was, took_us);) {
        }
        ++made_;
      }
    });
  }
}

void Churn::Stop() {
  stop_ = true;
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace torvane::bench::hubd
