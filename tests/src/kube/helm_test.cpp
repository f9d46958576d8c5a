// Helm releases fabricated in Helm's public storage format (a Secret of type "helm.sh/release.v1"
// per revision whose "release" entry is base64 of gzipped JSON) in the fake API server; the record
// decoder with its 32 MiB cap; the values and notes redaction tables; manifest kinds.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/connect/codec.h"
#include "lib/yaml/yaml.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/detail.h"
#include "src/kube/helm.h"
#include "tests/src/kube/base64_secrets.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/src/kube/text_secrets.h"

namespace torvane::kube {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What Helm writes into the "release" entry: base64 of the gzipped release JSON.
std::string HelmRecord(const std::string& release_json, bool gzip = true) {
  return base::Base64Encode(gzip ? connect::GzipCompress(release_json) : release_json);
}

std::string ReleaseJSON(const std::string& name, int version) {
  json::object r{
      {"name", name},
      {"namespace", "apps"},
      {"version", version},
      {"info",
       {{"status", "deployed"},
        {"description", "Upgrade complete"},
        {"notes", "Visit http://web\nexport PASSWORD=$(kubectl get secret ...)\nUse your keyboard"}}},
      {"chart",
       {{"metadata", {{"name", "web"}, {"version", "1.2.3"}, {"appVersion", "2.0"}}}, {"templates", json::array()}}},
      {"config", {{"image", {{"tag", "1.2"}}}, {"auth", {{"password", "x"}, {"user", "y"}}}}},
      {"manifest",
       "---\n# Source: web/templates/svc.yaml\napiVersion: v1\nkind: Service\nmetadata:\n  name: web\n"
       "---\n# Source: web/templates/deploy.yaml\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n"},
      {"hooks", json::array()}};
  return json::serialize(r);
}

// A release Secret as the API server holds it: the record is base64 once more as Secret data.
std::string ReleaseSecret(const std::string& ns, const std::string& name, const std::string& version,
                          const std::string& status, const std::string& record, const std::string& created,
                          const std::string& type = "helm.sh/release.v1") {
  json::object s{{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"type", type},
                 {"metadata",
                  {{"name", "sh.helm.release.v1." + name + ".v" + version},
                   {"namespace", ns},
                   {"creationTimestamp", created},
                   {"labels", {{"name", name}, {"owner", "helm"}, {"status", status}, {"version", version}}}}},
                 {"data", {{"release", base::Base64Encode(record)}}}};
  return json::serialize(s);
}

class HelmTest : public testing::FakeClusterTest {
 protected:
  void Load(const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) ASSERT_TRUE(server_->Put(s)) << s;
  }
  ClusterPtr Started(std::size_t secrets) {
    auto c = StartCluster();
    EXPECT_TRUE(testing::WaitFor([&] { return c->CountOf("secrets") == static_cast<int>(secrets); }));
    return c;
  }
  k8s::Context ctx_;
};

TEST_F(HelmTest, ListsTheNewestRevisionOfEveryRelease) {
  Load({ReleaseSecret("apps", "web", "1", "superseded", HelmRecord(ReleaseJSON("web", 1)), "2024-01-01T10:00:00Z"),
        ReleaseSecret("apps", "web", "3", "deployed", HelmRecord(ReleaseJSON("web", 3)), "2024-01-03T10:00:00Z"),
        ReleaseSecret("apps", "web", "2", "superseded", HelmRecord(ReleaseJSON("web", 2)), "2024-01-02T10:00:00Z"),
        ReleaseSecret("apps", "db", "0", "deployed", "x", "2024-01-01T10:00:00Z"),
        ReleaseSecret("apps", "db", "", "deployed", "x", "2024-01-01T10:00:00Z"),
        ReleaseSecret("apps", "db", "x1", "deployed", "x", "2024-01-01T10:00:00Z"),
        ReleaseSecret("apps", "notes", "1", "deployed", "x", "2024-01-01T10:00:00Z", "Opaque"),
        ReleaseSecret("another", "web", "1", "failed", "x", "2024-01-05T10:00:00Z")});
  auto c = Started(8);
  auto all = HelmReleases(*c, "");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_THAT(*all, ElementsAre(HelmReleaseInfo{"web", "another", 1, "failed", "2024-01-05T10:00:00Z"},
                                HelmReleaseInfo{"web", "apps", 3, "deployed", "2024-01-03T10:00:00Z"}));
  EXPECT_EQ(HelmReleases(*c, "apps")->size(), 1u);

  auto d = HelmReleaseDetailFor(*c, ctx_, "apps", "web");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_THAT(d->History, ElementsAre(HelmRevision{3, "deployed", "2024-01-03T10:00:00Z"},
                                      HelmRevision{2, "superseded", "2024-01-02T10:00:00Z"},
                                      HelmRevision{1, "superseded", "2024-01-01T10:00:00Z"}));
  EXPECT_EQ(d->Chart, "web");
  EXPECT_EQ(d->ChartVersion, "1.2.3");
  EXPECT_EQ(d->AppVersion, "2.0");
  EXPECT_EQ(d->Description, "Upgrade complete");
  EXPECT_EQ(d->Status, "deployed");
  EXPECT_EQ(d->Revision, 3);
  EXPECT_EQ(d->ValuesYAML, "auth:\n  password: torvane:redacted\n  user: torvane:redacted\nimage:\n  tag: \"1.2\"\n");
  EXPECT_EQ(d->Notes, "Visit http://web\n  torvane:redacted (line withheld: it names a credential)\nUse your keyboard");
  EXPECT_THAT(d->ManifestKinds, ElementsAre("Service web", "Deployment web"));
  // Only the newest revision's record is read, and only once.
  EXPECT_EQ(server_->RequestCount("GET /api/v1/namespaces/apps/secrets/sh.helm.release.v1.web.v3"), 1);
  EXPECT_EQ(server_->RequestCount("GET /api/v1/namespaces/apps/secrets/sh.helm.release.v1.web.v2"), 0);
}

TEST_F(HelmTest, DetailRefusals) {
  std::string bomb = R"({"name":"big","manifest":")" + std::string(40u << 20, 'a') + "\"}";
  Load({ReleaseSecret("apps", "bomb", "1", "deployed", HelmRecord(bomb), "2024-01-01T10:00:00Z"),
        ReleaseSecret("apps", "plain", "1", "deployed", HelmRecord(ReleaseJSON("plain", 1), false),
                      "2024-01-01T10:00:00Z"),
        ReleaseSecret("apps", "junk", "1", "deployed", "%%%", "2024-01-01T10:00:00Z"),
        ReleaseSecret("apps", "broken", "1", "deployed", base::Base64Encode("\x1f\x8bnot gzip"),
                      "2024-01-01T10:00:00Z")});
  auto c = Started(4);
  struct Case {
    std::string ns, name;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"apps", "bomb", 500, "decode helm release: gunzip: "},
      {"apps", "junk", 500, "decode helm release: base64: "},
      {"apps", "broken", 500, "decode helm release: gunzip: "},
      {"apps", "nope", 404, "helm release apps/nope not found"},
      {"", "plain", 404, "helm release /plain not found"},
  };
  for (const auto& tc : cases) {
    auto d = HelmReleaseDetailFor(*c, ctx_, tc.ns, tc.name);
    ASSERT_FALSE(d) << tc.name;
    EXPECT_EQ(apierr::HTTPStatus(d.error()), tc.code) << tc.name;
    EXPECT_THAT(d.error().Message(), StartsWith(tc.message)) << tc.name;
  }
  // A record stored without gzip decodes as well.
  auto plain = HelmReleaseDetailFor(*c, ctx_, "apps", "plain");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Chart, "web");

  // The API's refusal of the live read keeps its code.
  server_->AddFault(
      {"/secrets/sh.helm.release.v1.plain.v1", "GET", fakeapi::FaultAction::kStatus, 403, "no reading", 1});
  auto refused = HelmReleaseDetailFor(*c, ctx_, "apps", "plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(apierr::HTTPStatus(refused.error()), 403);
  EXPECT_EQ(refused.error().Message(), "no reading");
}

TEST_F(HelmTest, UnreadableSecretsAre412) {
  server_->AddFault({"/secrets", "GET", fakeapi::FaultAction::kStatus, 403, "secrets is forbidden"});
  auto c = StartCluster();
  ASSERT_TRUE(testing::WaitFor([&] { return c->synced(); }));
  for (auto err : {HelmReleases(*c, "").error(), HelmReleaseDetailFor(*c, ctx_, "apps", "web").error()}) {
    EXPECT_EQ(apierr::HTTPStatus(err), 412);
    EXPECT_EQ(err.Message(),
              "cannot read Helm releases: this daemon cannot list Secrets in cluster \"fake\" — the secrets cache has "
              "not synced yet, or there is no RBAC rule granting list on secrets");
  }
}

// A secret written inline (a flag's value in the next list item or the next word, an environment
// assignment) reaches the user through a release's values and the AI provider through the object
// the values rendered: both go through one redaction. A one-letter flag ("-p" is often a port) stays.
TEST_F(HelmTest, SecretsWrittenInlineAreRedactedInValuesAndForTheAssistant) {
  struct Case {
    std::string name;
    json::object container;         // the chart's values for the container, and the container itself
    std::string secret;             // what may not appear ("" when nothing is secret)
    std::vector<std::string> kept;  // what stays
  };
  // A kubeconfig in base64 whose client-key-data holds a private key, and base64 that encodes the key.
  const std::string key = testing::MadeUpKey("PRIVATE KEY", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCS3cr3tK", 12);
  const std::string kubeconfig = testing::KubeconfigWithClientKey(key);
  const std::string kubeconfig64 = base::Base64Encode(kubeconfig);
  const std::string encoded_key = testing::Encoding(kubeconfig, base::Base64Encode(key));
  const std::vector<Case> cases = {
      {"the value in the next list item", {{"args", json::array{"--password", "S3cr3t-one", "--port", "5432"}}},
       "S3cr3t-one", {"--password", "--port", "5432"}},
      {"the value after a blank", {{"command", json::array{"sh", "-c", "run --db-pass S3cr3t-two --verbose"}}},
       "S3cr3t-two", {"run --db-pass", "--verbose"}},
      {"an environment assignment", {{"command", json::array{"sh", "-c", "PGPASSWORD=S3cr3t-three psql -h db"}}},
       "S3cr3t-three", {"PGPASSWORD=", "psql -h db"}},
      {"a flag with =", {{"args", json::array{"--api-key=S3cr3t-four"}}}, "S3cr3t-four", {"--api-key="}},
      {"an environment entry", {{"env", json::array{json::object{{"name", "PGPASSWORD"}, {"value", "S3cr3t-five"}}}}},
       "S3cr3t-five", {"PGPASSWORD"}},
      {"a one-letter flag", {{"args", json::array{"-p", "5433", "--log-level", "debug"}}}, "", {"-p", "5433", "debug"}},
      {"a config file and a URL in one text",
       {{"args", json::array{"--config", "db:\n  password: S3cr3t six\n  url: postgres://app:S3cr3t-7@db/app\n"}}},
       "S3cr3t", {"password: torvane:redacted\n", "postgres://app:torvane:redacted@db/app"}},
      {"a kubeconfig in base64 in the environment",
       {{"env", json::array{json::object{{"name", "KUBECONFIG_B64"}, {"value", kubeconfig64}}}}}, encoded_key,
       {"KUBECONFIG_B64"}},
      {"ordinary flags that name no secret",
       {{"args", json::array{"--max-tokens", "4096", "--token-ttl", "90m", "--no-password", "appdb",
                             "SECRET_NAME=db-credentials"}}},
       "", {"4096", "90m", "appdb", "db-credentials"}},
  };
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json::object release = json::parse(ReleaseJSON("rel" + std::to_string(i), 1)).as_object();
    release["config"] = json::object{{"app", cases[i].container}};
    json::object container = cases[i].container;
    container["name"] = "app";
    container["image"] = "app:1";
    json::object deployment{
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", "dep" + std::to_string(i)}, {"namespace", "apps"}}},
        {"spec", {{"template", {{"spec", {{"containers", json::array{container}}}}}}}}};
    secrets.push_back(ReleaseSecret("apps", "rel" + std::to_string(i), "1", "deployed",
                                    HelmRecord(json::serialize(release)), "2024-01-01T10:00:00Z"));
    ASSERT_TRUE(server_->Put(json::serialize(deployment)));
  }
  Load(secrets);
  auto c = Started(cases.size());
  ASSERT_TRUE(testing::WaitFor([&] { return c->CountOf("deployments") == static_cast<int>(cases.size()); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    auto values = HelmReleaseDetailFor(*c, ctx_, "apps", "rel" + std::to_string(i));
    ASSERT_TRUE(values) << tc.name << ": " << values.error().Message();
    auto shown = AssistantYAML(*c, ctx_, "deployments", "apps", "dep" + std::to_string(i));
    ASSERT_TRUE(shown) << tc.name << ": " << shown.error().Message();
    for (const std::string& text : {values->ValuesYAML, *shown}) {
      if (!tc.secret.empty()) {
        EXPECT_THAT(text, Not(HasSubstr(tc.secret))) << tc.name;
        EXPECT_THAT(text, HasSubstr("torvane:redacted")) << tc.name;
      } else {
        EXPECT_THAT(text, Not(HasSubstr("torvane:redacted"))) << tc.name;
      }
      for (const std::string& k : tc.kept) EXPECT_THAT(text, HasSubstr(k)) << tc.name;
    }
  }
}

json::value Y(const std::string& yaml_text) { return yaml::ToJSON(yaml_text).value(); }

// Pages, scripts, .npmrc files and certificate files (text_secrets.h) as a chart's values and as a
// ConfigMap's data that the assistant reads: each secret goes from both, and a text that holds none
// shows whole.
TEST_F(HelmTest, TextsOfEveryFormInValuesAndForTheAssistant) {
  const std::vector<testing::HeldText> texts = testing::AllHeldTexts();
  json::object release = json::parse(ReleaseJSON("texts", 1)).as_object();
  release["config"] = json::object{{"files", testing::AsEntries(texts)}};
  Load({ReleaseSecret("apps", "texts", "1", "deployed", HelmRecord(json::serialize(release)), "2024-01-01T10:00:00Z")});
  ASSERT_TRUE(server_->Put(json::serialize(json::object{{"apiVersion", "v1"},
                                                        {"kind", "ConfigMap"},
                                                        {"metadata", {{"name", "texts"}, {"namespace", "apps"}}},
                                                        {"data", testing::AsEntries(texts)}})));
  auto c = Started(1);
  auto values = HelmReleaseDetailFor(*c, ctx_, "apps", "texts");
  ASSERT_TRUE(values) << values.error().Message();
  auto shown = AssistantYAML(*c, ctx_, "configmaps", "apps", "texts");
  ASSERT_TRUE(shown) << shown.error().Message();
  const json::value values_read = Y(values->ValuesYAML);
  const json::value shown_read = Y(*shown);
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const std::string key = testing::EntryName(n);
    EXPECT_EQ(testing::WrongIn(texts[n], values_read.at("files").at(key).as_string()), "") << texts[n].name;
    EXPECT_EQ(testing::WrongIn(texts[n], shown_read.at("data").at(key).as_string()), "") << texts[n].name;
  }
}

// ---- Decoding and redaction ---------------------------------------------------------------------

TEST(DecodeHelmRelease, Layers) {
  auto ok = DecodeHelmRelease(HelmRecord(ReleaseJSON("web", 7)));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Name, "web");
  EXPECT_EQ(ok->Version, 7);
  EXPECT_EQ(ok->Config.at("image").at("tag"), "1.2");
  EXPECT_THAT(DecodeHelmRelease("!!").error().Message(), StartsWith("base64: "));
  EXPECT_THAT(DecodeHelmRelease(base::Base64Encode("{")).error().Message(), StartsWith("release JSON: "));
  EXPECT_THAT(DecodeHelmRelease(base::Base64Encode(R"({"version":"3"})")).error().Message(),
              StartsWith("release JSON: "));
  // Exactly at the cap still decodes; one byte more is refused.
  std::string at_cap = R"({"manifest":")" + std::string(kHelmReleaseMaxBytes - 15, 'a') + "\"}";
  ASSERT_EQ(at_cap.size(), kHelmReleaseMaxBytes);
  EXPECT_TRUE(DecodeHelmRelease(HelmRecord(at_cap)));
  EXPECT_THAT(DecodeHelmRelease(HelmRecord(at_cap + " ")).error().Message(), StartsWith("gunzip: "));
}

TEST(RedactUnder, Table) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"plain values stay", "{image: {tag: '1.2'}, replicas: 2}", "{image: {tag: '1.2'}, replicas: 2}"},
      {"a map under a credential key keeps its keys", "{auth: {password: x, user: 'y'}}",
       "{auth: {password: torvane:redacted, user: torvane:redacted}}"},
      {"the names of Secrets in a list under a secret word stay", "{imagePullSecrets: [{name: a}, {name: b}]}",
       "{imagePullSecrets: [{name: a}, {name: b}]}"},
      {"scalars under credential-like keys, and an address, a lifetime and a word that only hold a secret word's letters",
       "{apiKey: k, externalURL: u, tokenTTL: 5, keycloak: on, pin: 1234, spin: 3}",
       "{apiKey: torvane:redacted, externalURL: u, tokenTTL: 5, keycloak: on, pin: torvane:redacted, spin: 3}"},
      {"null stays null", "{password: null}", "{password: null}"},
      {"env pairs by name", "{env: [{name: DB_PASSWORD, value: s3cret}, {name: LOG_LEVEL, value: debug}]}",
       "{env: [{name: DB_PASSWORD, value: torvane:redacted}, {name: LOG_LEVEL, value: debug}]}"},
      {"a pair labelled by key", "{extra: [{key: API_TOKEN, value: t}]}",
       "{extra: [{key: API_TOKEN, value: torvane:redacted}]}"},
      {"tolerations stay", "{tolerations: [{key: dedicated, operator: Equal, value: gpu}]}",
       "{tolerations: [{key: dedicated, operator: Equal, value: gpu}]}"},
      {"a pair with an operator is no secret", "{rules: [{key: secret-thing, operator: In, value: a}]}",
       "{rules: [{key: secret-thing, operator: In, value: a}]}"},
      {"match expressions keep their key",
       "{matchExpressions: [{key: kubernetes.io/hostname, operator: In, values: [a, b]}]}",
       "{matchExpressions: [{key: kubernetes.io/hostname, operator: In, values: [a, b]}]}"},
      {"a bare key is a map's key", "{labels: {key: x}}", "{labels: {key: x}}"},
      {"topologyKey under any parent", "{podAffinity: {topologyKey: zone}}", "{podAffinity: {topologyKey: zone}}"},
      {"securityContext holds no secret word", "{securityContext: {runAsUser: 1000, privileged: false}}",
       "{securityContext: {runAsUser: 1000, privileged: false}}"},
      {"node affinity holds no secret word",
       "{affinity: {nodeAffinity: {requiredDuringSchedulingIgnoredDuringExecution: {nodeSelectorTerms: [1]}}}}",
       "{affinity: {nodeAffinity: {requiredDuringSchedulingIgnoredDuringExecution: {nodeSelectorTerms: [1]}}}}"},
      {"the short spelling of a password", "{mysqlRootPwd: x, DB_PWD: w, pwd_file: z}",
       "{mysqlRootPwd: torvane:redacted, DB_PWD: torvane:redacted, pwd_file: torvane:redacted}"},
      {"an env pair named with pwd", "{env: [{name: MYSQL_ROOT_PWD, value: s3cret}]}",
       "{env: [{name: MYSQL_ROOT_PWD, value: torvane:redacted}]}"},
      {"keys that name no secret stay", "{imagePullPolicy: Always, kind: Deployment, replicaCount: 2}",
       "{imagePullPolicy: Always, kind: Deployment, replicaCount: 2}"},
      {"flags in an argument list",
       "{args: ['--db-password=s3cret', '--port=5432', '--api-key=k', '-token=t', '--log-level=debug']}",
       "{args: ['--db-password=torvane:redacted', '--port=5432', '--api-key=torvane:redacted', "
       "'-token=torvane:redacted', '--log-level=debug']}"},
      {"flags inside a command line and an env value",
       "{command: \"run --client-secret='a b' --verbose\", env: [{name: ARGS, value: '--credentials=c -v'}]}",
       "{command: \"run --client-secret='torvane:redacted' --verbose\", env: [{name: ARGS, value: "
       "'--credentials=torvane:redacted'}]}"},
      {"a secret flag's value in the next item of an argument list",
       "{args: ['--password', 'S1', '--port', '5432', '-p', '80', '--token', '--verbose', --db-pass, 42]}",
       "{args: ['--password', torvane:redacted, '--port', '5432', '-p', '80', '--token', '--verbose', --db-pass, "
       "torvane:redacted]}"},
      {"a secret flag and its value in one command line", "{command: [sh, -c, 'run --db-pass S2 --verbose']}",
       "{command: [sh, -c, 'run --db-pass torvane:redacted --verbose']}"},
      {"an environment assignment in a text", "{extraEnv: 'PGPASSWORD=S3', script: 'API_KEY=S4 ./run -p 8080'}",
       "{extraEnv: 'PGPASSWORD=torvane:redacted', script: 'API_KEY=torvane:redacted ./run -p 8080'}"},
      {"a container's args go on from its shell's -c; any other item is one word",
       "{command: [sh, -c], args: ['PGPASSWORD=S5 psql -h db'], extraArgs: ['--password=Ab1;S6']}",
       "{command: [sh, -c], args: ['PGPASSWORD=torvane:redacted psql -h db'], "
       "extraArgs: ['--password=torvane:redacted']}"},
      {"pod anti-affinity holds no secret word",
       "{affinity: {podAntiAffinity: {requiredDuringSchedulingIgnoredDuringExecution: [{topologyKey: zone}]}}}",
       "{affinity: {podAntiAffinity: {requiredDuringSchedulingIgnoredDuringExecution: [{topologyKey: zone}]}}}"},
  };
  for (const auto& tc : cases) {
    json::value in = Y(tc.in);
    json::value before = in;
    EXPECT_EQ(redactUnder(in, ""), Y(tc.want)) << tc.name;
    EXPECT_EQ(in, before) << tc.name;
  }
  EXPECT_EQ(renderHelmValues({}), "");
}

TEST(RedactSecretish, WithholdsLinesThatNameACredential) {
  struct Case {
    std::string in, want;
  };
  const std::string w(kWithheldNoteLine);
  const std::vector<Case> cases = {
      {"", ""},
      {"Use your keyboard\nthe key is here", "Use your keyboard\n" + w},
      {"a\nexport PASSWORD=x\n\nb", "a\n" + w + "\n\nb"},
      {"echo $TOKEN | base64 -d", w},
      {"monkey business", "monkey business"},
      // A line that holds a secret by its shape or below a secret name goes too.
      {"Notify https://hooks.slack.com/services/T0/B0/XYZ123\nthen wait", w + "\nthen wait"},
      {"auth:\n  user: admin\nstatus: ready", w + "\n" + w + "\nstatus: ready"},
      // A placeholder is no markup: the lines after it stay.
      {"<pin> is printed on the device's label\nThen restart the device.\nIt shows the dashboard.",
       "<pin> is printed on the device's label\nThen restart the device.\nIt shows the dashboard."},
  };
  for (const auto& tc : cases) EXPECT_EQ(redactSecretish(tc.in), tc.want) << tc.in;
}

TEST(ManifestKinds, FirstHundredThenACount) {
  std::string manifest;
  for (int i = 0; i < 120; ++i) manifest += fmt::format("---\nkind: ConfigMap\nmetadata:\n  name: c{}\n", i);
  manifest += "---\n# only a comment\n---\nkind: Secret\n";
  auto kinds = ManifestKinds(manifest);
  ASSERT_EQ(kinds.size(), 101u);
  EXPECT_EQ(kinds.front(), "ConfigMap c0");
  EXPECT_EQ(kinds[99], "ConfigMap c99");
  EXPECT_EQ(kinds.back(), "+21 more");
  EXPECT_THAT(ManifestKinds("kind: Namespace\n---\n: bad: yaml: [\n---\nkind: ''\n"), ElementsAre("Namespace "));
}

}  // namespace
}  // namespace torvane::kube
