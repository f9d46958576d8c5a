// What the redaction of secrets written inline costs the assistant's object reads: one realistic pod
// (about 6.8 KB of JSON, 2 containers, 8 environment entries each), and a ConfigMap holding 1 MiB of
// config files (YAML, properties, JSON and shell lines, one in ten naming a secret), each redacted whole
// as the Explain prompt and k8s_get redact them; then one ConfigMap value of 1 MiB in each format the
// redaction reads by its structure, and in forms that do not parse or that would cost a careless
// reader a pass per line or per bracket (the bound: well under a second each), and base64 that makes
// the reader of PEM files in base64 decode (one run of certificates) or look closer (parts of an
// encoded "-----BEGIN " over blanks and line breaks); then JSON in base64 in JSON five levels deep
// (each level read once: at most 0.5 s a MiB), and 16 MiB of small private keys in one run of base64,
// alone and as a JSON string (at most 2 s each); then the last line of a script repeating a heredoc
// operator whose word has no line break after it ("<<a ", "<<'a ", "<< "), with and without a final
// line break, at 1 and 4 MiB after two lines of base64 (each line read once: 4 MiB within 4.5 times
// the 1 MiB time). Last, the table of shapes (BM_RedactShape): each of the above and each shape that
// would make a reader go back over what it read (see Shapes()), at 1 and 4 MiB, 4 MiB within 4.5
// times the 1 MiB time. Counter: bytes of the value per second.
//
//   kube_redact_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "bench/k8s_object/pod_gen.h"
#include "lib/base/base64.h"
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

// One value of `bytes`, `piece` repeated (its "{i}" numbered), wrapped by `head` and `tail`.
std::string Repeated(std::size_t bytes, std::string_view head, std::string_view piece, std::string_view tail) {
  std::string out(head);
  for (std::size_t i = 0; out.size() + tail.size() < bytes; ++i) out += fmt::format(fmt::runtime(piece), fmt::arg("i", i));
  out += tail;
  return out;
}

// A value of about `bytes` in each format the redaction reads by its structure, and in forms that
// do not parse or that would cost a careless reader a pass per line or per bracket.
std::string FormatValue(int form, std::size_t bytes) {
  switch (form) {
    case 0:  // YAML: maps, lists of arguments and environment entries, block scalars
      return Repeated(bytes, "apps:\n",
                      "  app{i}:\n    password: s3cret{i}\n    host: db{i}\n    args: [--token, t{i}, --port, '80']\n"
                      "    env:\n      - name: DB_PASSWORD\n        value: v{i}\n    script: |\n      run --key=k{i}\n",
                      "");
    case 1:  // JSON, with JSON held in its strings
      return Repeated(bytes, "{\"items\": [",
                      "{{\"name\": \"a{i}\", \"password\": \"s{i}\", \"cfg\": \"{{\\\"token\\\": \\\"t{i}\\\"}}\"}},",
                      "{}]}");
    case 2:  // XML of .NET settings and Hadoop properties
      return Repeated(bytes, "<configuration>\n",
                      "  <add key=\"DbPassword{i}\" value=\"s{i}\"/>\n  <property><name>fs.secret.key</name>"
                      "<value>k{i}</value></property>\n",
                      "</configuration>\n");
    case 3:  // properties with continued lines, and .pgpass lines
      return Repeated(bytes, "",
                      "app{i}.password=s{i}\\\n    more{i}\napp{i}.url=jdbc:postgresql://db/app\ndb:5432:app:u:p{i}\n",
                      "");
    case 4:  // YAML that does not parse: the line-based rule alone
      return Repeated(bytes, "apps:\n", "  app{i}:\n\tpassword: s{i}\n  - broken: [\n", "");
    case 5:  // one line of unclosed quotes and brackets after secret names
      return Repeated(bytes, "", "password='a{i} token=\"b password={{c Pwd=[d ", "");
    case 6:  // nesting: flow brackets, and YAML block scalars in block scalars
      return Repeated(bytes / 2, "", "[", "") + Repeated(bytes / 2, "a: |\n", " b: |\n  c: |\n   password: x\n", "");
    case 7: {  // certificates in base64, one run wrapped at 64 columns
      const std::string pem = Repeated(bytes / 4 * 3, "",
                                       "-----BEGIN CERTIFICATE-----\nMIIBjDCCATGgAwIBAgIU{i}\n"
                                       "GjEYMBYGA1UEAwwPZml4dHVyZS5leGFtcGxlMCAXDTI2MTIxNzAyMTExMVoYDzIx\n"
                                       "-----END CERTIFICATE-----\n",
                                       "");
      const std::string b64 = base::Base64Encode(pem);
      std::string out;
      for (std::size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
      return out;
    }
    case 8:  // parts of "-----BEGIN " encoded at each offset, over blanks and line breaks
      return Repeated(bytes, "", "LS0tLS1 0tLS0t\n  tLS0tLU\\nJFR 0 tLS{i}\n", "");
    case 9: {  // JSON in base64 in JSON, five levels deep
      std::string text = Repeated(bytes / 5, "{\"items\": [", "{{\"name\": \"a{i}\", \"port\": {i}}},", "{}]}");
      for (int level = 0; level < 5; ++level) text = json::serialize(json::object{{"cfg", base::Base64Encode(text)}});
      return text;
    }
    default: {  // small PEM private keys in one run of base64; as a JSON string too
      const std::string keys = Repeated(bytes / 4 * 3, "",
                                        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI{i:016}Hq2xNfR0mW1bA9sT\n"
                                        "-----END PRIVATE KEY-----\n",
                                        "");
      const std::string b64 = base::Base64Encode(keys);
      return form == 10 ? b64 : json::serialize(json::object{{"tls", b64}});
    }
  }
}

constexpr std::array<std::string_view, 12> kFormats = {
    "yaml",    "json",       "xml",         "properties",    "broken-yaml", "unclosed",
    "nesting", "base64-pem", "begin-parts", "nested-base64", "base64-keys", "base64-keys-json"};

// The ConfigMap that holds `value` as its one entry.
json::value HoldingConfigMap(const std::string& value) {
  return json::object{{"kind", "ConfigMap"}, {"metadata", {{"name", "big"}}}, {"data", {{"value", value}}}};
}

void BM_RedactValueByFormat(benchmark::State& state) {
  const int form = static_cast<int>(state.range(0));
  constexpr std::size_t kMiB = 1 << 20;
  const std::string value = FormatValue(form, form >= 10 ? 16 * kMiB : kMiB);
  const json::value cm = HoldingConfigMap(value);
  for (auto _ : state) benchmark::DoNotOptimize(kube::redactForAssistant(cm));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
  state.SetLabel(std::string(kFormats[static_cast<std::size_t>(form)]));
}
BENCHMARK(BM_RedactValueByFormat)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);

// The operators that a script's last line repeats without a line break after their word.
constexpr std::array<std::string_view, 3> kOperators = {"<<a ", "<<'a ", "<< "};

// `bytes` of a script whose last line repeats `op` after two lines of base64, a line break after it
// or none.
std::string HeredocLine(std::string_view op, bool final_break, std::size_t bytes) {
  const std::string head =
      base::Base64Encode(std::string(57, 'x')) + "\n" + base::Base64Encode(std::string(57, 'y')) + "\n";
  return Repeated(bytes, head, op, final_break ? "\n" : "");
}

// Arguments: the operator repeated (0 "<<a ", 1 "<<'a ", 2 "<< "), whether a line break ends the
// value, and its size in MiB.
void BM_RedactHeredocLine(benchmark::State& state) {
  const std::string_view op = kOperators[static_cast<std::size_t>(state.range(0))];
  const bool final_break = state.range(1) != 0;
  const std::string value = HeredocLine(op, final_break, static_cast<std::size_t>(state.range(2)) << 20);
  const json::value cm = HoldingConfigMap(value);
  for (auto _ : state) benchmark::DoNotOptimize(kube::redactForAssistant(cm));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
  state.SetLabel(fmt::format("'{}'{}", op, final_break ? " then a line break" : ""));
}
BENCHMARK(BM_RedactHeredocLine)->ArgsProduct({{0, 1, 2}, {0, 1}, {1, 4}})->Unit(benchmark::kMillisecond);

// The shapes of the table: each a value of about `bytes`. Besides the formats and the heredoc lines
// above: a "<<-" heredoc whose closing word stands after as many tabs as its body has bytes; help
// texts whose lines start with placeholders ("<password-file>"); start tags that never close, one a
// line and many on one line; markup in the quoted arguments of echo and printf with escaped quotes
// and line breaks, and JSON-escaped in log lines; XML written by heredocs after a line of HTML; a
// second root after a first that closed on its line, over one long line; quotes that open markup
// and close on a later line or never; names whose last word says the value describes the secret.
struct Shape {
  std::string_view name;
  std::function<std::string(std::size_t)> make;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = [] {
    std::vector<Shape> out;
    for (int form = 0; form < static_cast<int>(kFormats.size()); ++form) {
      out.push_back({kFormats[static_cast<std::size_t>(form)], [form](std::size_t b) { return FormatValue(form, b); }});
    }
    constexpr std::array<std::string_view, 6> kHeredocNames = {"heredoc <<a ",
                                                               "heredoc <<'a ",
                                                               "heredoc << ",
                                                               "heredoc <<a then a break",
                                                               "heredoc <<'a then a break",
                                                               "heredoc << then a break"};
    for (std::size_t k = 0; k < kHeredocNames.size(); ++k) {
      out.push_back({kHeredocNames[k], [k](std::size_t b) { return HeredocLine(kOperators[k % 3], k >= 3, b); }});
    }
    out.push_back({"<<- closed after tabs", [](std::size_t b) {
                     const std::string body =
                         Repeated(b / 2, "cat <<-EOF > /etc/app.conf\n", "\tline {i} of the file\n", "");
                     return body + std::string(b - std::min(b, body.size() + 4), '\t') + "EOF\n";
                   }});
    // The others: a piece repeated between a head and a tail.
    struct Pattern {
      std::string_view name, head, piece, tail;
    };
    static constexpr Pattern kPatterns[] = {
        {"placeholder lines", "Options:\n",
         "<password-file{i}>  path to a file that holds the password\n<token>  must be set\n"
         "  --verbose   print more detail\n",
         ""},
        {"unclosed start tags", "", "<item{i} id=\"{i}\"> value {i} <T> <password>\n", ""},
        {"unclosed start tags on one line", "", "<x a=\"{i}\" <y b ", ">"},
        {"echo and printf of escaped markup", "",
         "echo \"<properties><entry key=\\\"db.password\\\">v{i}</entry></properties>\" > f{i}\n"
         "RUN mkdir -p /app && printf '%s\\n' '<configuration>\\n<add key=\"ApiKey\" "
         "value=\"k{i}\"/>\\n</configuration>' > /app/c{i}\n",
         ""},
        {"JSON-escaped markup in log lines", "",
         "{{\"level\":\"info\",\"msg\":\"loaded <properties>\\n<entry "
         "key=\\\"db.password\\\">v{i}</entry>\\n</properties>\"}}\n",
         ""},
        {"XML in heredocs after a line of HTML", "<p align=\"center\"><img src=\"logo.png\"></p>\n\n",
         "cat > /etc/app{i}.xml <<EOF\n<properties>\n  <entry key=\"db.password\">v{i}</entry>\n</properties>\nEOF\n",
         ""},
        {"second roots on one line", "",
         "<label>Password {i}</label><input type=\"password\" name=\"password\" value=\"v{i}\">", "\n"},
        {"quotes that open markup", "",
         "export APP_CONFIG{i}='<configuration>\n<add key=\"ApiKey\" value=\"k{i}\"/>\necho \"<config>\n", ""},
        {"names about a secret", "",
         "password_hint: Enter your password {i}\nPASSWORD_TEXT=Summer{i}!\n"
         "<string name=\"password_label\">Password</string>\n",
         ""},
    };
    for (const Pattern& p : kPatterns) {
      out.push_back({p.name, [p](std::size_t b) { return Repeated(b, p.head, p.piece, p.tail); }});
    }
    return out;
  }();
  return shapes;
}

// Arguments: the shape (Shapes()) and the value's size in MiB. Each shape costs one pass a reader:
// 4 MiB within 4.5 times the 1 MiB time.
void BM_RedactShape(benchmark::State& state) {
  const Shape& shape = Shapes()[static_cast<std::size_t>(state.range(0))];
  const std::string value = shape.make(static_cast<std::size_t>(state.range(1)) << 20);
  const json::value cm = HoldingConfigMap(value);
  for (auto _ : state) benchmark::DoNotOptimize(kube::redactForAssistant(cm));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
  state.SetLabel(std::string(shape.name));
}
BENCHMARK(BM_RedactShape)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int shape = 0; shape < static_cast<int>(Shapes().size()); ++shape) {
        for (int mib : {1, 4}) b->Args({shape, mib});
      }
    })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
