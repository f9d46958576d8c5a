// What the redaction of secrets written inline costs the assistant's object reads: one realistic pod
// (about 6.8 KB of JSON, 2 containers, 8 environment entries each), and a ConfigMap holding 1 MiB of
// config files (YAML, properties, JSON and shell lines, one in ten naming a secret), each redacted whole
// as the Explain prompt and k8s_get redact them. Counter: bytes of input JSON per second.
//
//   kube_redact_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>

#include "bench/k8s_object/pod_gen.h"
#include "src/kube/redact.h"

namespace {

namespace json = boost::json;
using namespace torvane;

std::string ConfigText(std::size_t bytes) {
  static const char* const kLines[] = {
      "server:\n  port: 8080\n  host: 0.0.0.0\n",
      "spring.datasource.url=jdbc:postgresql://db:5432/app\nspring.datasource.password=s3cret\n",
      "{\"logLevel\":\"debug\",\"maxTokens\":4096,\"features\":[\"a\",\"b\"]}\n",
      "exec /app/run --max-tokens 4096 --token-ttl 90m --sort-key=created_at --log-level=info\n",
      "cache:\n  ttl: 60s\n  size: 1024\n  url: redis://cache:6379/0\n",
      "worker.threads=8\nworker.queue=256\nworker.name=batch\n",
      "retry:\n  attempts: 5\n  backoff: exponential\n",
      "export PATH=/usr/local/bin:$PATH; cd /srv && ./start.sh --port 9000\n",
      "metrics:\n  enabled: true\n  path: /metrics\n",
      "db:\n  user: app\n  password: correct horse battery\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kLines[i % std::size(kLines)];
  return out;
}

void BM_RedactPod(benchmark::State& state) {
  const std::string text = bench::GeneratePodJson(7);
  const json::value pod = json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(kube::redactForAssistant(pod));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactPod);

void BM_RedactConfigMap(benchmark::State& state) {
  json::object data;
  for (int i = 0; i < 16; ++i) data[fmt::format("file-{}.conf", i)] = ConfigText(64 * 1024);
  const json::value cm = json::object{{"kind", "ConfigMap"}, {"metadata", {{"name", "big"}}}, {"data", data}};
  const std::size_t bytes = json::serialize(cm).size();
  for (auto _ : state) benchmark::DoNotOptimize(kube::redactForAssistant(cm));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RedactConfigMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
