// The redaction of secrets written inline, for Helm values and for what the assistant is shown: one
// table of texts whose secrets must go (and what stays of them) beside texts that must stay as they
// are; the names that name a secret; an object as the assistant reads it; every form of a secret
// (by its name, its text's format, its shape) through both callers; texts that do not parse.
#include "src/kube/redact.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <iostream>

#include "lib/base/base64.h"
#include "src/kube/helm.h"
#include "tests/src/kube/base64_secrets.h"
#include "tests/src/kube/text_secrets.h"

namespace torvane::kube {
namespace {

namespace json = boost::json;
using testing::Encoding;

// A PEM file of testdata/redact: "key.pem", an EC key as `openssl genpkey -algorithm EC -pkeyopt
// ec_paramgen_curve:P-256` writes it; "cert.pem", its certificate (`openssl req -new -x509 -subj
// /CN=fixture.example`); "key-bag-attributes.pem", the key as `openssl pkcs12 -nodes -nocerts` writes
// it from `openssl pkcs12 -export -name fixture` of both, its "Bag Attributes" lines before BEGIN;
// "cert-bag-attributes.pem", the certificate as `openssl pkcs12 -nokeys` writes it from the same;
// "rsa-cert.pem", an RSA certificate of 1,107 bytes (`openssl req -new -x509 -newkey rsa:2048 -subj
// /CN=rsa.fx`).
std::string PEM(std::string_view name) {
  std::string text = testing::RedactTestData(name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// Base64 as base64(1) -w `width` writes it, `indent` before each line and `eol` after it.
std::string Wrapped(std::string_view b64, std::string_view indent, std::size_t width = 76,
                    std::string_view eol = "\n") {
  std::string out;
  for (std::size_t at = 0; at < b64.size(); at += width) {
    out += std::string(indent) + std::string(b64.substr(at, width)) + std::string(eol);
  }
  return out;
}

TEST(RedactTextSecrets, HidesEverySecretAndNothingElse) {
  struct Case {
    std::string name, in, want;  // want "=" : the text stays as it is
  };
  const std::string r(kRedactedText);
  const std::string same = "=";
  const std::vector<Case> cases = {
      // ---- secrets that go, each in place ----
      {"a YAML key in a text", "user: app\npassword: V1\nport: 5432", "user: app\npassword: " + r + "\nport: 5432"},
      {"a YAML key holds the rest of its line", "db:\n  password: correct horse\n  host: db",
       "db:\n  password: " + r + "\n  host: db"},
      {"a YAML list item and a quoted value", "- token: 'V2'\n- name: x", "- token: '" + r + "'\n- name: x"},
      {"an upper-case key", "TOKEN: V3", "TOKEN: " + r},
      {"a YAML block below its key", "password: |\n  V3a\n\n  V3b\nuser: app", "password: |\n  " + r + "\nuser: app"},
      {"a folded block in a list", "- token: >- # t\n    V3c\n    V3d\n- name: x",
       "- token: >- # t\n    " + r + "\n- name: x"},
      {"an INI key", "[db]\npassword = V4 x\nhost = db", "[db]\npassword = " + r + "\nhost = db"},
      {"a properties key, a dotted name", "spring.datasource.password=V5\nserver.port=8080",
       "spring.datasource.password=" + r + "\nserver.port=8080"},
      {"helm --set of a dotted name", "helm upgrade web ./chart --set auth.password=V6 --set image.tag=1.2",
       "helm upgrade web ./chart --set auth.password=" + r + " --set image.tag=1.2"},
      {"helm --set= and a list of pairs", "--set=replicas=2,auth.rootPassword=V7",
       "--set=replicas=2,auth.rootPassword=" + r},
      {"JSON in a string keeps its quotes and items", R"({"password":"V8","user":"app","apiKey": 42})",
       R"({"password":")" + r + R"(","user":"app","apiKey": )" + r + "}"},
      {"a YAML flow map", "{password: V9, user: app}", "{password: " + r + ", user: app}"},
      {"a map below a secret name", R"({"auth": {"token": "V9b"}, "n": 1})",
       R"({"auth": {"token": ")" + r + R"("}, "n": 1})"},
      {"a URL's user info", "postgres://app:V10@db:5432/app?sslmode=require",
       "postgres://app:" + r + "@db:5432/app?sslmode=require"},
      {"a URL with an empty user", "DATABASE_URL=redis://:V11@cache:6379/0",
       "DATABASE_URL=redis://:" + r + "@cache:6379/0"},
      {"a bearer header", "curl -H 'Authorization: Bearer V12' https://api",
       "curl -H 'Authorization: Bearer " + r + "' https://api"},
      {"a basic header on its own line", "Authorization: Basic V13\nAccept: */*",
       "Authorization: Basic " + r + "\nAccept: */*"},
      {"a header that names a secret, without a blank", "curl -H X-Vault-Token:V13c https://vault",
       "curl -H X-Vault-Token:" + r + " https://vault"},
      {"a header a server sets", "proxy_set_header Authorization \"Bearer V13b\";\nproxy_pass http://app;",
       "proxy_set_header Authorization \"Bearer " + r + "\";\nproxy_pass http://app;"},
      {"curl -u user:password", "curl -u admin:V14 https://api", "curl -u admin:" + r + " https://api"},
      {"curl --user=user:password", "curl --user=admin:V15 -s", "curl --user=admin:" + r + " -s"},
      {"mysql -pV", "mysql -h db -uroot -pV16 appdb", "mysql -h db -uroot -p" + r + " appdb"},
      {"sshpass's password, then ssh's port", "sshpass -p V16b ssh -p 2222 app@host",
       "sshpass -p " + r + " ssh -p 2222 app@host"},
      {"an assignment ends at ';'", "export API_KEY=V17; run", "export API_KEY=" + r + "; run"},
      {"an assignment before a command", "PGPASSWORD=V18 psql -h db", "PGPASSWORD=" + r + " psql -h db"},
      {"a flag's value in the next word", "run --db-pass V19 --verbose", "run --db-pass " + r + " --verbose"},
      {"a flag's quoted values", "--client-secret 'a b' --secret=\"c d\" next",
       "--client-secret '" + r + "' --secret=\"" + r + "\" next"},
      {"a key's material by its owner", "AWS_SECRET_ACCESS_KEY=V20 SECRET_KEY_BASE=V21 --api-key=V22",
       "AWS_SECRET_ACCESS_KEY=" + r + " SECRET_KEY_BASE=" + r + " --api-key=" + r},
      {"a word run together", "PGPASSWORD=V23 clientSecret: V24", "PGPASSWORD=" + r + " clientSecret: " + r},
      {"a flag's value that starts with a dash", "run --db-password -V23a --port 80",
       "run --db-password " + r + " --port 80"},
      {"a flag's value after a colon", "--secret:V23b --client-secret:'V23c x' -v",
       "--secret:" + r + " --client-secret:'" + r + "' -v"},
      {"an unclosed quote ends with its line", "--secret='V25 x\nnext", "--secret='" + r + "\nnext"},
      {"a command inside a quoted string", "sh -c 'DB_TOKEN=V26 exec app'", "sh -c 'DB_TOKEN=" + r + " exec app'"},
      {"JSON of an argument list keeps its items apart",
       R"(["--sort-key=created_at","--no-password","appdb","API_KEY=V27","run_next"])",
       R"(["--sort-key=created_at","--no-password","appdb","API_KEY=)" + r + R"(","run_next"])"},
      // ---- in markup, a value's edit ends with the value: its quote, a ">" and the text after it stay ----
      {"an attribute's value before \">\" and text", "<p data-api-token=\"V30 x\">Use it</p>",
       "<p data-api-token=\"" + r + "\">Use it</p>"},
      {"an unquoted attribute's value before \">\"", "<x password=V31>text</x>", "<x password=" + r + ">text</x>"},
      {"an attribute's value before \"/>\"", "<add password=\"V32\"/><add mode=\"fast\"/>",
       "<add password=\"" + r + "\"/><add mode=\"fast\"/>"},
      {"an element's text before its end tag", "<env> DB_PASSWORD=V33</env>", "<env> DB_PASSWORD=" + r + "</env>"},
      {"a .pgpass line before its end tag", "<pgpass>\ndb:5432:app:app:V34</pgpass>",
       "<pgpass>\ndb:5432:app:app:" + r + "</pgpass>"},
      // ---- ordinary words that stay ----
      {"a count of tokens", "--max-tokens 4096 MAX_TOKENS=4096", same},
      {"secret words inside other words", "--tokenizer bpe --passive ftp.example --bypass-cache true bypass=true",
       same},
      {"a flag whose value is a flag", "--enable-ssl-passthrough -v=2 --pass-through -vv", same},
      {"flags after a secret flag", "docker login --password-stdin -u me --token -kubeconfig=/k", same},
      {"a colon after a flag that names no secret", "--auth-mode:oidc --log-level:debug --token-ttl:90m", same},
      {"a table's keys", "--primary-key id --sort-key=created_at", same},
      {"what names a Secret, a TTL or a file", "SECRET_NAME=db-credentials --token-ttl 90m --credentials-file /c",
       same},
      {"paths to key files", "--ssh-key-path /k --tls-private-key-file=/etc/kubernetes/pki/apiserver.key", same},
      {"switches", "DISABLE_PASSWORD_AUTH=true --enable-bootstrap-token-auth=true", same},
      {"a flag without a value eats nothing", "psql --no-password appdb", same},
      {"no secret word", "--monkey banana --log-level=debug LOG_LEVEL=debug HOME=/root", same},
      {"a flag at the end of a line", "run --password\nappdb --port 80", same},
      {"an assignment at the end of a line", "API_KEY=\nrun", same},
      {"a YAML key whose value is below it", "password:\n  fromFile: /p", same},
      {"a block with no lines below", "password: |\nuser: app", same},
      {"a quote that closes the string", "sh -c 'run --password ' && next", same},
      {"references", "TOKEN=$(cat /run/secrets/t) PASSWORD=${DB_PASSWORD} --token $TOKEN", same},
      {"an empty value", "--password= PASSWORD= psql \"token\": \"\"", same},
      {"one-letter flags", "-p 5432 -P 80 mysql -p appdb", same},
      {"a user without password", "sort -u names.txt curl -u admin https://x", same},
      {"a word after a flag that takes none of it", "sort -u PASSWORD=V28 --token $T API_KEY=V29",
       "sort -u PASSWORD=" + r + " --token $T API_KEY=" + r},
      {"a word in prose", "enter your password here: the token expired", same},
      {"headers without a blank that name no secret", "curl -H X-Request-Id:abc -H X-Token-Ttl:3600 -H Accept:*/*",
       same},
      {"URLs without user info", "https://example.com/a@b git@github.com:org/repo.git ssh://u@h", same},
      {"dashes that start no flag", "---password=1 --=1 -=2", same},
      {"", "", same},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(redactTextSecrets(tc.in), tc.want == same ? tc.in : tc.want) << tc.name << ": " << tc.in;
  }
}

// What a secret written inline looks like is read from the whole of its form: a value that is one
// word (an exec-form argument, an environment value) runs to the word's end whatever it holds; a
// private key is withheld by its PEM frame under any name; a name whose last word is "key" names key
// material unless the key is a table's or a scheduler's; the user of an HTTP URL and the parameters
// of its query are read like names; and a word that says the value is about the secret (a file, a
// bound, a Secret's name, a method) lets it show only when the value looks like what that word names.
TEST(RedactTextSecrets, ReadsEachValueToItsEndAndShowsOnlyWhatItsNameSays) {
  struct Case {
    std::string name;
    TextForm form;
    std::string in;
    std::string want;
    bool secret;        // whether `value` is withheld (else it must show)
    std::string value;  // the secret that may not appear, or the harmless value that must
  };
  const std::string r(kRedactedText);
  const TextForm text = TextForm::kText;
  const TextForm word = TextForm::kWord;
  const std::string key64 = base::Base64Encode(PEM("key.pem"));
  const std::string cert64 = base::Base64Encode(PEM("cert.pem"));
  // Without its last line break the key fills its last group: no padding ends its run of base64.
  std::string key_pem = PEM("key.pem");
  key_pem.pop_back();
  const std::string key64_no_eol = base::Base64Encode(key_pem);
  const std::vector<Case> cases = {
      // ---- secrets that go ----
      {"an argument holding ';'", word, "--password=Ab1;S1", "--password=" + r, true, "S1"},
      {"an argument holding a blank", word, "--password=first S2", "--password=" + r, true, "S2"},
      {"an assignment holding ')'", word, "DB_PASSWORD=Xy)S3", "DB_PASSWORD=" + r, true, "S3"},
      {"a flag's value later in the same argument", word, "--password first S3b", "--password " + r, true, "S3b"},
      {"a pair of a connection string ends at its separator", word, "Server=db;Password=Ab S3c;Encrypt=true",
       "Server=db;Password=" + r + ";Encrypt=true", true, "S3c"},
      {"an argument over two lines", word, "--password=first\nS3d", "--password=" + r, true, "S3d"},
      {"an argument over two lines after blanks", word, "  --password=first\nS3d2", "  --password=" + r, true,
       "S3d2"},
      {"an argument after a blank", word, " --password=first S3d3", " --password=" + r, true, "S3d3"},
      {"a YAML text held as one word keeps its other lines", word, "password: S3e\nuser: app",
       "password: " + r + "\nuser: app", true, "S3e"},
      {"a private key in a YAML block under key", text,
       "key: |\n  -----BEGIN PRIVATE KEY-----\n  MIIS4a\n  MIIS4b\n  -----END PRIVATE KEY-----\nother: 1",
       "key: |\n  -----BEGIN PRIVATE KEY-----\n  " + r + "\n  -----END PRIVATE KEY-----\nother: 1", true, "S4"},
      {"a private key under tls.key", text,
       "tls.key: |\n  -----BEGIN EC PRIVATE KEY-----\n  MIIS5\n"
       "  -----END EC PRIVATE KEY-----\ntls.crt: c",
       "tls.key: |\n  " + r + "\ntls.crt: c", true, "S5"},
      {"a private key in JSON held in a text", text,
       R"({"id_rsa": "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlS6\n-----END OPENSSH PRIVATE KEY-----\n"})",
       R"({"id_rsa": "-----BEGIN OPENSSH PRIVATE KEY-----\n)" + r + R"(\n-----END OPENSSH PRIVATE KEY-----\n"})", true,
       "S6"},
      {"a private key on one line", text, "ca.pem=-----BEGIN PRIVATE KEY----- MIIS7 -----END PRIVATE KEY-----",
       "ca.pem=-----BEGIN PRIVATE KEY----- " + r + " -----END PRIVATE KEY-----", true, "S7"},
      {"a private key under server.key", text,
       R"(server.key: "-----BEGIN RSA PRIVATE KEY-----\nMIIS7b\n-----END RSA PRIVATE KEY-----")",
       R"(server.key: ")" + r + R"(")", true, "S7b"},
      {"a private key in a script", text,
       "cat > /k <<EOF\n-----BEGIN RSA PRIVATE KEY-----\nMIIS8\n-----END RSA PRIVATE KEY-----\nEOF",
       "cat > /k <<EOF\n-----BEGIN RSA PRIVATE KEY-----\n" + r + "\n-----END RSA PRIVATE KEY-----\nEOF", true, "S8"},
      {"a base64 private key wrapped with escaped line breaks", text,
       R"({"k": "LS0tLS1CRUdJTiBQ\nUklWQVRFIEtFWS0t\r\nLS0tCk1JSUUKLS0t\\nLS1FTkQgUFJJVkFU\nRSBLRVktLS0tLQo="})",
       R"({"k": ")" + r + R"("})", true, "RSBLRVkt"},
      {"a base64 private key after a slash", text, "https://keys.example/tls/" + key64,
       "https://keys.example/tls/" + r, true, key64.substr(40, 40)},
      {"a base64 private key wrapped at 70 columns, then its certificate", text,
       Wrapped(key64_no_eol, "", 70) + Wrapped(cert64, "", 70), r + "\n" + Wrapped(cert64, "", 70), true,
       key64_no_eol.substr(70, 70)},
      {"a private key cut before its end", text, "-----BEGIN PRIVATE KEY-----\nMIIS9a\nMIIS9b",
       "-----BEGIN PRIVATE KEY-----\n" + r, true, "S9"},
      {"names whose last word is key", text, "APP_KEY=S10 STRIPE_KEY=S10 LICENSE_KEY=S10 HMAC_KEY=S10",
       "APP_KEY=" + r + " STRIPE_KEY=" + r + " LICENSE_KEY=" + r + " HMAC_KEY=" + r, true, "S10"},
      {"flags whose last word is key", text, "run --session-key S11 --jwt-key=S11",
       "run --session-key " + r + " --jwt-key=" + r, true, "S11"},
      {"an argument whose last word is key", word, "JWT_KEY=S12", "JWT_KEY=" + r, true, "S12"},
      {"the account key of a connection string", text,
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=S13;EndpointSuffix=core.windows.net",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + r + ";EndpointSuffix=core.windows.net", true,
       "S13"},
      {"an HTTP URL's user without a password", text, "git clone https://S14@github.com/org/repo.git",
       "git clone https://" + r + "@github.com/org/repo.git", true, "S14"},
      {"a DSN's key as its user", word, "SENTRY_DSN=https://S15@o1.ingest.sentry.io/1",
       "SENTRY_DSN=https://" + r + "@o1.ingest.sentry.io/1", true, "S15"},
      {"a query's access token", text, "curl https://api.example/v1?access_token=S16&page=2",
       "curl https://api.example/v1?access_token=" + r + "&page=2", true, "S16"},
      {"a query's token in one argument", word, "wss://h/ws?token=S17#top", "wss://h/ws?token=" + r + "#top", true,
       "S17"},
      {"a query's password", text, "jdbc:postgresql://db/app?user=app&password=S18",
       "jdbc:postgresql://db/app?user=app&password=" + r, true, "S18"},
      {"a password file that is no path", text, "passwordFile=S19 PASSWORD_FILE=S19",
       "passwordFile=" + r + " PASSWORD_FILE=" + r, true, "S19"},
      {"a bound that is no number", text, "--max-password=S20", "--max-password=" + r, true, "S20"},
      {"a header that is no header's name", text, "AUTH_HEADER='Bearer S21'", "AUTH_HEADER='Bearer " + r + "'", true,
       "S21"},
      // ---- harmless values that stay ----
      {"the name of an existing Secret", text, "existingSecret: my-db-secret", "=", false, "my-db-secret"},
      {"the Secret that holds a password", text, "passwordSecret: name", "=", false, "name"},
      {"a rate of tokens", text, "--tokens-per-second 50", "=", false, "50"},
      {"a count of tokens", text, "--context-tokens 8192", "=", false, "8192"},
      {"a method of authentication", text, "--auth-method oidc", "=", false, "oidc"},
      {"a back end of authentication", text, "--auth-backend ldap", "=", false, "ldap"},
      {"no authentication", text, "--auth none", "=", false, "none"},
      {"a password file that is a path", text, "PASSWORD_FILE=/run/secrets/db passwordFile=./pw.txt", "=", false,
       "/run/secrets/db"},
      {"a bound that is a number", word, "--max-password=64", "=", false, "64"},
      {"a header's name", text, "--auth-header X-Api-Key", "=", false, "X-Api-Key"},
      {"a table's and a scheduler's keys", text, "--partition-key tenant topologyKey: zone --foreign-key=user_id", "=",
       false, "tenant"},
      {"a user name in a URL of another scheme", text, "ssh://git@github.com/org/repo.git postgres://app@db/app", "=",
       false, "git@"},
      {"a public key", text, "PUBLIC_KEY=ssh-ed25519", "=", false, "ssh-ed25519"},
  };
  for (const auto& tc : cases) {
    const std::string got = redactTextSecrets(tc.in, tc.form);
    EXPECT_EQ(got, tc.want == "=" ? tc.in : tc.want) << tc.name << ": " << tc.in;
    if (tc.secret) {
      EXPECT_EQ(got.find(tc.value), std::string::npos) << tc.name << " shows " << tc.value << ": " << got;
    } else {
      EXPECT_NE(got.find(tc.value), std::string::npos) << tc.name << " hides " << tc.value << ": " << got;
    }
  }
}

TEST(RedactTextSecrets, WhatAnArgumentListsNextItemTakes) {
  struct Case {
    std::string text;
    bool value, user, mysql;
  };
  const std::vector<Case> cases = {
      {"--password", true, false, false}, {"run --db-pass", true, false, false}, {"--password=", false, false, false},
      {"-p", false, false, false},        {"--port", false, false, false},       {"--password\n", false, false, false},
      {"curl -u", false, true, false},    {"mysql", false, false, true},         {"mysql; run", false, false, false},
      {"--password:", true, false, false}, {"run --db-pass:", true, false, false},
  };
  for (const auto& tc : cases) {
    ArgCarry got;
    redactTextSecrets(tc.text, TextForm::kText, &got);
    EXPECT_EQ(got.value, tc.value) << tc.text;
    EXPECT_EQ(got.user, tc.user) << tc.text;
    EXPECT_EQ(got.mysql, tc.mysql) << tc.text;
  }
}

TEST(NamesSecret, SecretWordsAsWordsOnly) {
  struct Case {
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"db-password", true},
      {"DB_PASSWD", true},
      {"mysqlRootPwd", true},
      {"client-secret", true},
      {"auth-token", true},
      {"Credential", true},
      {"api-key", true},
      {"apiKey", true},
      {"APIKey", true},
      {"sshkey", true},
      {"PGPASSWORD", true},
      {"db-pass", true},
      {"spring.datasource.password", true},
      {"Authorization", true},
      {"client-key-data", true},
      {"auth", true},
      {"APP_KEY", true},
      {"AccountKey", true},
      {"sessionKey", true},
      {"SECRET_KEY_BASE", true},
      {"clientSecret", true},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"tokenizer", false},
      {"passive", false},
      {"bypass", false},
      {"monkey", false},
      {"max-tokens", false},
      {"token-ttl", false},
      {"SECRET_NAME", false},
      {"secretName", false},
      {"credentials-file", false},
      {"ssh-key-path", false},
      {"tls-private-key-file", false},
      {"primary-key", false},
      {"sort-key", false},
      {"key", false},
      {"no-password", false},
      {"DISABLE_PASSWORD_AUTH", false},
      {"enable-bootstrap-token-auth", false},
      {"checksum/secret", false},
      {"secretKeyRef", false},
      {"authorization-mode", false},
      {"existingSecretPasswordKey", false},
      {"existingSecret", false},
      {"passwordSecret", false},
      {"PASSWORD_FILE", false},
      {"context-tokens", false},
      {"auth-method", false},
      {"partition-key", false},
      {"PUBLIC_KEY", false},
      {"AWS_ACCESS_KEY_ID", false},
      {"port", false},
      {"kubeconfig", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(namesSecret(tc.name), tc.want) << tc.name;
}

TEST(RedactForAssistant, KeysValuesAndTheLastAppliedObject) {
  const json::value in = json::parse(R"({
    "kind": "ConfigMap",
    "metadata": {"name": "app", "annotations": {
      "kubectl.kubernetes.io/last-applied-configuration": "{\"data\":{\"password\":\"V1\"},\"args\":)"
                                     R"([\"--sort-key=created_at\",\"--no-password\",\"appdb\",)"
                                     R"(\"API_KEY=V2\",\"run_next\"]}\n",
      "cert-manager.io/secret-name": "tls-app"}},
    "data": {"password": "V3", "DB_PASSWORD": "V4", "token": "V5", "api_key": "V6", "pin": "1234",
             "secretName": "db-credentials", "max_tokens": "4096", "tokenizer": "bpe", "empty_token": "",
             "auth": "true",
             "app.properties": "spring.datasource.password=V7\nserver.port=8080"},
    "spec": {"automountServiceAccountToken": false, "tokens": ["V8", {"name": "t"}, ["V8b"]],
             "containers": [{"name": "c",
               "command": ["curl", "-u", "admin:V9", "mysql", "-pV10"],
               "args": ["--password", "V11 x", "--port", "80", "--max-tokens", "4096"],
               "env": [{"name": "PGPASSWORD", "value": "V12"}, {"name": "SECRET_NAME", "value": "db"}],
               "valueFrom": {"secretKeyRef": {"name": "db", "key": "password"}}}]}
  })");
  const std::string r(kRedactedText);
  const json::value want = json::parse(R"({
    "kind": "ConfigMap",
    "metadata": {"name": "app", "annotations": {
      "kubectl.kubernetes.io/last-applied-configuration": "{\"data\":{\"password\":\"torvane:redacted\"},)"
                                       R"(\"args\":[\"--sort-key=created_at\",\"--no-password\",\"appdb\",)"
                                       R"(\"API_KEY=torvane:redacted\",\"run_next\"]}",
      "cert-manager.io/secret-name": "tls-app"}},
    "data": {"password": "torvane:redacted", "DB_PASSWORD": "torvane:redacted", "token": "torvane:redacted",
             "api_key": "torvane:redacted", "pin": "torvane:redacted",
             "secretName": "db-credentials", "max_tokens": "4096", "tokenizer": "bpe", "empty_token": "",
             "auth": "true",
             "app.properties": "spring.datasource.password=torvane:redacted\nserver.port=8080"},
    "spec": {"automountServiceAccountToken": false, "tokens": ["torvane:redacted", {"name": "t"}, ["torvane:redacted"]],
             "containers": [{"name": "c",
               "command": ["curl", "-u", "admin:torvane:redacted", "mysql", "-ptorvane:redacted"],
               "args": ["--password", "torvane:redacted", "--port", "80", "--max-tokens", "4096"],
               "env": [{"name": "PGPASSWORD", "value": "torvane:redacted"}, {"name": "SECRET_NAME", "value": "db"}],
               "valueFrom": {"secretKeyRef": {"name": "db", "key": "password"}}}]}
  })");
  EXPECT_EQ(json::serialize(redactForAssistant(in)), json::serialize(want));

  // An annotation that does not parse is withheld whole.
  const json::value broken = json::parse(
      R"({"metadata": {"annotations": {"kubectl.kubernetes.io/last-applied-configuration": "{\"a\": 1"}}})");
  EXPECT_EQ(redactForAssistant(broken).at("metadata").at("annotations").at(
                "kubectl.kubernetes.io/last-applied-configuration"),
            json::value(r));
}

// The same forms as the assistant reads them in an object: a container's arguments (each item one
// word, the script after a shell's -c a command line, args continuing the command), its environment
// entries (judged by name against the value, the value one word) and a ConfigMap's data.
TEST(RedactForAssistant, ArgumentsEnvironmentAndDataOfAnObject) {
  const json::value in = json::parse(R"({
    "spec": {"containers": [{"name": "app",
      "command": ["/bin/sh", "-c"],
      "args": ["PGPASSWORD=S1 psql -h db"]}, {"name": "sidecar",
      "args": ["--password=Ab1;S2", "--password=first S3", "DB_PASSWORD=Xy)S4", "--hmac-key", "S5",
               "--context-tokens", "8192", "--tokens-per-second", 50, "--auth", "none", "--auth-method", "oidc",
               "--max-password", "S6", "--password-file", "/run/pw"],
      "env": [{"name": "APP_KEY", "value": "S7"}, {"name": "LICENSE_KEY", "value": "S8"},
              {"name": "EXTRA", "value": "--password=first S9"},
              {"name": "SENTRY_DSN", "value": "https://S10@o1.ingest.sentry.io/1"},
              {"name": "PASSWORD_FILE", "value": "S11"}, {"name": "TOKEN_FILE", "value": "/run/token"},
              {"name": "AUTH_HEADER", "value": "Bearer S12"},
              {"name": "existingSecret", "value": "my-db-secret"}]}]},
    "data": {"key": "-----BEGIN PRIVATE KEY-----\nMIIS13\n-----END PRIVATE KEY-----\n",
             "id_rsa": "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlS14\n-----END OPENSSH PRIVATE KEY-----\n",
             "tls.key": "-----BEGIN EC PRIVATE KEY-----\nMIIS15\n-----END EC PRIVATE KEY-----\n",
             "STRIPE_KEY": "S16", "sort_key": "created_at",
             "existingSecret": "my-db-secret", "passwordSecret": "name", "max_tokens": 4096,
             "webhook": "https://hooks.example/x?token=S17"}
  })");
  const json::value want = json::parse(R"({
    "spec": {"containers": [{"name": "app",
      "command": ["/bin/sh", "-c"],
      "args": ["PGPASSWORD=torvane:redacted psql -h db"]}, {"name": "sidecar",
      "args": ["--password=torvane:redacted", "--password=torvane:redacted", "DB_PASSWORD=torvane:redacted",
               "--hmac-key", "torvane:redacted", "--context-tokens", "8192", "--tokens-per-second", 50,
               "--auth", "none", "--auth-method", "oidc", "--max-password", "torvane:redacted",
               "--password-file", "/run/pw"],
      "env": [{"name": "APP_KEY", "value": "torvane:redacted"}, {"name": "LICENSE_KEY", "value": "torvane:redacted"},
              {"name": "EXTRA", "value": "--password=torvane:redacted"},
              {"name": "SENTRY_DSN", "value": "https://torvane:redacted@o1.ingest.sentry.io/1"},
              {"name": "PASSWORD_FILE", "value": "torvane:redacted"}, {"name": "TOKEN_FILE", "value": "/run/token"},
              {"name": "AUTH_HEADER", "value": "torvane:redacted"},
              {"name": "existingSecret", "value": "my-db-secret"}]}]},
    "data": {"key": "-----BEGIN PRIVATE KEY-----\ntorvane:redacted\n-----END PRIVATE KEY-----\n",
             "id_rsa": "-----BEGIN OPENSSH PRIVATE KEY-----\ntorvane:redacted\n-----END OPENSSH PRIVATE KEY-----\n",
             "tls.key": "torvane:redacted",
             "STRIPE_KEY": "torvane:redacted", "sort_key": "created_at",
             "existingSecret": "my-db-secret", "passwordSecret": "name", "max_tokens": 4096,
             "webhook": "https://hooks.example/x?token=torvane:redacted"}
  })");
  EXPECT_EQ(json::serialize(redactForAssistant(in)), json::serialize(want));
}

// A text that does not parse as the format it looks like is read by the line-based rule alone, which
// still withholds a secret written on one line; and no text, however broken or deep, makes the
// redaction fail to return.
TEST(RedactTextSecrets, TextsThatDoNotParseFallBackToTheLineRule) {
  struct Case {
    std::string name, in, secret, visible;
  };
  std::string crowded = "<config";
  for (int i = 0; i < 300; ++i) crowded += " a" + std::to_string(i) + "=\"1\"";
  crowded += " password=\"S3cr3tD10\"><user>app</user></config>";
  const std::vector<Case> cases = {
      {"YAML indented with a tab", "db:\n\tpassword: S3cr3tD01\n  host: db\n", "S3cr3tD01", "host: db"},
      {"YAML naming a key twice", "password: S3cr3tD02\npassword: S3cr3tD02\nuser: app\n", "S3cr3tD02", "user: app"},
      {"YAML with a key below a plain value", "password: S3cr3tD03\n  user: app\n", "S3cr3tD03", "user: app"},
      {"JSON cut short", R"({"password": "S3cr3tD04", "user": "app")", "S3cr3tD04", R"("user": "app")"},
      {"JSON with a comma too many", R"({"token": "S3cr3tD05",, "n": 1})", "S3cr3tD05", R"("n": 1)"},
      {"XML whose tags cross", "<config><password>S3cr3tD06</config></password>", "S3cr3tD06", "<config>"},
      {"XML cut inside a tag", "<config><password>S3cr3tD07</password><add key=\"", "S3cr3tD07", "<config>"},
      {"XML with an end tag left out", "<config><password>S3cr3tD08</config>", "S3cr3tD08", "<config>"},
      {"XML with an end tag left out, then more", "<config><token>\n  S3cr3tD09\n<user>app</user></config>",
       "S3cr3tD09", "<user>app</user>"},
      {"a tag of more attributes than anyone writes", crowded, "S3cr3tD10", "<user>app</user>"},
  };
  for (const auto& tc : cases) {
    const std::string got = redactTextSecrets(tc.in);
    EXPECT_EQ(got.find(tc.secret), std::string::npos) << tc.name << ": " << got;
    EXPECT_NE(got.find(tc.visible), std::string::npos) << tc.name << ": " << got;
  }

  // Every prefix of a text in each format, and nesting far beyond any reader's bound.
  const std::vector<std::string> samples = {
      "db:\n  password: |\n    a\n  args: [--token, \"t\", '80']\n  env:\n    - name: A_KEY\n      value: v\n",
      R"({"a": {"password": "p\u00e9\n", "cfg": "{\"token\": \"t\"}"}, "l": [1, true, null]})",
      "<?xml version=\"1.0\"?><c><!-- x --><add key=\"Pwd\" value=\"v\"/><p><![CDATA[x]]></p></c>",
      "[db]\npassword = \"\"\"\nx\n\"\"\"\nmachine h login u password p\nh:5432:d:u:p\nk=v\\\n  w\n",
      "PuTTY-User-Key-File-3: ssh-rsa\nPublic-Lines: 1\nAAAA\nPrivate-Lines: 2\nBBBB\nCCCC\nPrivate-MAC: d\n",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nx: eyJhbGciOi.eyJzdWIi.c2ln\n",
      // A PEM private key in base64 wrapped at 16 columns, its line breaks escaped (in JSON in JSON too).
      "{\"k\": \"LS0tLS1CRUdJTiBQ\\nUklWQVRFIEtFWS0t\\r\\nLS0tCk1JSUUKLS0t\\\\nLS1FTkQgUFJJVkFU\\nRSBLRVktLS0tLQo=\"}",
  };
  for (const std::string& sample : samples) {
    for (std::size_t n = 0; n <= sample.size(); ++n) {
      EXPECT_NO_THROW(redactTextSecrets(sample.substr(0, n))) << sample.substr(0, n);
    }
  }
  auto repeated = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  std::string nested_yaml;
  for (std::size_t i = 0; i < 2000; ++i) nested_yaml += std::string(i, ' ') + "a:\n";
  for (const std::string& deep : {repeated("[", 100000), repeated("{\"a\": ", 50000), repeated("<a>", 50000),
                                  repeated("- ", 50000), nested_yaml, repeated("a: |\n ", 20000)}) {
    EXPECT_NO_THROW(redactForAssistant(json::object{{"data", {{"v", deep}}}})) << deep.substr(0, 20);
  }
}

// Every text, key and number of a value, one a line: what a reader of it is shown.
std::string Shown(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string()) + "\n";
  if (v.is_array()) {
    std::string out;
    for (const json::value& e : v.get_array()) out += Shown(e);
    return out;
  }
  if (v.is_object()) {
    std::string out;
    for (const auto& kv : v.get_object()) out += std::string(kv.key()) + "\n" + Shown(kv.value());
    return out;
  }
  return json::serialize(v) + "\n";
}

// Where a form stands: a text (a ConfigMap's data entry, a values entry), the items of a
// container's args, a container's environment entry {name, value} (`in` is "NAME=value"), or a
// whole tree given as JSON (the object, the values).
enum class Held { kText, kArgs, kEnv, kTree };

struct FormCase {
  std::string name;
  Held held;
  std::string in;
  bool hidden;                       // whether `value` must go (else it must show)
  std::string value;                 // the secret, or the harmless value
  std::vector<std::string> visible;  // what stays visible either way
};

// The object the assistant reads and the Helm values that hold the form.
std::pair<json::value, json::value> HeldBy(const FormCase& tc) {
  switch (tc.held) {
    case Held::kText:
      return {json::object{{"kind", "ConfigMap"}, {"data", {{"config", tc.in}}}}, json::object{{"config", tc.in}}};
    case Held::kArgs: {
      const json::value args = json::parse(tc.in);
      return {json::object{{"spec", {{"containers", json::array{json::object{{"name", "c"}, {"args", args}}}}}}},
              json::object{{"args", args}}};
    }
    case Held::kEnv: {
      const std::size_t eq = tc.in.find('=');
      const json::array env{json::object{{"name", tc.in.substr(0, eq)}, {"value", tc.in.substr(eq + 1)}}};
      return {json::object{{"spec", {{"containers", json::array{json::object{{"name", "c"}, {"env", env}}}}}}},
              json::object{{"env", env}}};
    }
    case Held::kTree:
      return {json::parse(tc.in), json::parse(tc.in)};
  }
  return {};
}

// How many of the secrets went and of the harmless values showed, over both callers.
struct FormCounts {
  int hidden = 0, secrets = 0, shown = 0, harmless = 0;
};

// Each case through both callers (the assistant's view of an object that holds it, Helm values
// that hold it): a secret goes and the marker stands in its place, a harmless value shows, and what
// is visible either way stays.
FormCounts ExpectThroughBothCallers(const std::vector<FormCase>& cases) {
  FormCounts n;
  for (const FormCase& tc : cases) {
    const auto [object, values] = HeldBy(tc);
    const std::vector<std::pair<std::string, json::value>> callers = {{"assistant", redactForAssistant(object)},
                                                                      {"helm", redactUnder(values, "")}};
    for (const auto& [caller, out] : callers) {
      const std::string text = Shown(out);
      const bool present = text.find(tc.value) != std::string::npos;
      if (tc.hidden) {
        ++n.secrets;
        n.hidden += present ? 0 : 1;
        EXPECT_FALSE(present) << tc.name << " (" << caller << ") shows " << tc.value << ":\n" << text;
        EXPECT_NE(text.find(kRedactedText), std::string::npos) << tc.name << " (" << caller << ")";
      } else {
        ++n.harmless;
        n.shown += present ? 1 : 0;
        EXPECT_TRUE(present) << tc.name << " (" << caller << ") hides " << tc.value << ":\n" << text;
      }
      for (const std::string& v : tc.visible) {
        EXPECT_NE(text.find(v), std::string::npos) << tc.name << " (" << caller << ") hides " << v << ":\n" << text;
      }
    }
  }
  return n;
}

// Line `n` of a text, without its line break.
std::string Line(const std::string& text, std::size_t n) {
  std::size_t at = 0;
  for (; n > 0; --n) at = text.find('\n', at) + 1;
  return text.substr(at, text.find_first_of("\r\n", at) - at);
}

// Each form a secret is written in, by its name, by its text's format and by its shape, and each
// harmless value that looks like one, through both callers: the assistant's view of an object that
// holds it and Helm values that hold it. Prints how many of the secrets are hidden and how many of
// the harmless values shown.
TEST(Redaction, EachFormThroughBothCallers) {
  using Case = FormCase;
  // PEM files in base64, as Helm values and the data of TLS Secrets carry them: on one line, or
  // wrapped as base64(1) writes them.
  auto pem = [](std::string_view label, std::string_view tag) {
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (int i = 0; i < 12; ++i) out += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC" + std::string(tag) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
  };
  const std::string key64 = base::Base64Encode(pem("PRIVATE KEY", "S3cr3tE01"));
  const std::string rsa64 = base::Base64Encode(pem("RSA PRIVATE KEY", "S3cr3tE02"));
  const std::string bundle64 =
      base::Base64Encode(pem("CERTIFICATE", "PubC3rtE03") + pem("EC PRIVATE KEY", "S3cr3tE03"));
  const std::string cert64 = base::Base64Encode(pem("CERTIFICATE", "PubC3rtE04"));
  const std::string pub64 = base::Base64Encode(pem("PUBLIC KEY", "PubK3yE05"));
  auto tail = [](const std::string& b64) { return b64.substr(b64.size() - 24); };
  // A text held `levels` deep in JSON strings, each level one more format for the readers.
  auto nested = [](std::string text, int levels) {
    for (int i = 0; i < levels; ++i) text = json::serialize(json::object{{"cfg", text}});
    return text;
  };
  // The real files (PEM), and the key with lines before its BEGIN at each byte offset (mod 3) in its
  // file: the name that `openssl pkcs12 -name` gave it one or two letters longer.
  const std::string real_key64 = base::Base64Encode(PEM("key.pem"));
  const std::string real_cert64 = base::Base64Encode(PEM("cert.pem"));
  std::vector<std::string> bags(3, PEM("key-bag-attributes.pem"));
  for (std::size_t n = 0; n < bags.size(); ++n) {
    const std::size_t shift = (3 - bags[n].find("-----BEGIN") % 3 + n) % 3;
    bags[n].replace(bags[n].find("friendlyName: fixture") + 21, 0, std::string(shift, 'x'));
    ASSERT_EQ(bags[n].find("-----BEGIN") % 3, n);
  }
  std::string blob;  // no PEM: bytes of every value
  for (int i = 0; i < 300; ++i) blob += static_cast<char>(i * 37 % 256);
  const std::string blob64 = base::Base64Encode(blob);
  std::string many_keys;
  for (int i = 0; i < 60; ++i) {
    many_keys += testing::MadeUpKey("PRIVATE KEY", "MC4CAQAwBQYDK2VwBCIEI" + std::to_string(i), 1);
  }
  const std::string many_keys64 = base::Base64Encode(many_keys);
  // The XML `inner` nested `levels` elements deep.
  auto deep_xml = [](std::string_view inner, int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += "<c>";
    out += inner;
    for (int i = 0; i < levels; ++i) out += "</c>";
    return out;
  };
  const std::vector<Case> cases = {
      // ---- formats ----
      {"YAML: a value on the line below its key", Held::kText, "db:\n  password:\n    S3cr3tA01\n  host: db\n", true,
       "S3cr3tA01", {"host: db"}},
      {"YAML: a blank before the colon", Held::kText, "password : S3cr3tA02\nuser: app\n", true, "S3cr3tA02",
       {"user: app"}},
      {"YAML: a value over two lines", Held::kText, "db:\n  password: S3cr3tA03\n    S3cr3tA03b\n  user: app\n", true,
       "S3cr3tA03b", {"user: app"}},
      {"YAML: a map below a secret", Held::kText, "auth:\n  user: S3cr3tA04\n  enabled: true\n", true, "S3cr3tA04",
       {"enabled: true"}},
      {"JSON", Held::kText, R"({"db": {"password": "S3cr3tA05"}, "port": 5432})", true, "S3cr3tA05", {"5432"}},
      {"JSON held in a JSON string", Held::kText, R"({"config": "{\"password\": \"S3cr3tA06\", \"user\": \"app\"}"})",
       true, "S3cr3tA06", {R"(\"user\": \"app\")"}},
      {"XML: an element", Held::kText, "<config><password>S3cr3tA07</password><user>app</user></config>", true,
       "S3cr3tA07", {"<user>app</user>"}},
      {"XML: a .NET pair", Held::kText,
       "<appSettings>\n  <add key=\"DbPassword\" value=\"S3cr3tA08\"/>\n  <add key=\"Mode\" value=\"fast\"/>\n"
       "</appSettings>",
       true, "S3cr3tA08", {R"(key="DbPassword")", R"(value="fast")"}},
      {"XML: a pair of elements", Held::kText,
       "<configuration><property><name>fs.s3a.secret.key</name><value>S3cr3tA09</value></property>"
       "<property><name>fs.s3a.endpoint</name><value>s3.example.com</value></property></configuration>",
       true, "S3cr3tA09", {"fs.s3a.secret.key", "s3.example.com"}},
      {"TOML", Held::kText, "[db]\npassword =\"S3cr3tA10\"\nport = 5432\n", true, "S3cr3tA10", {"port = 5432"}},
      {"properties: a continued line", Held::kText, "db.password=S3cr3tA11\\\n    S3cr3tA11b\ndb.user=app\n", true,
       "S3cr3tA11b", {"db.user=app"}},
      {".netrc", Held::kText, "machine api.example.com\n  login app\n  password S3cr3tA12\n", true, "S3cr3tA12",
       {"login app"}},
      {".pgpass", Held::kText, "db.example.com:5432:app:app:S3cr3tA13\n", true, "S3cr3tA13",
       {"db.example.com:5432:app:app:"}},
      {"an argument list written as a YAML flow list", Held::kText, "command: [app, --token, S3cr3tA14]\n", true,
       "S3cr3tA14", {"--token"}},
      {"an argument list written as a YAML list", Held::kText, "args:\n  - --password\n  - S3cr3tA15\n  - --port\n  - '80'\n",
       true, "S3cr3tA15", {"--port", "'80'"}},
      {"an environment list written as YAML", Held::kText,
       "env:\n  - name: DB_PASSWORD\n    value: S3cr3tA16\n  - name: LOG_LEVEL\n    value: debug\n", true, "S3cr3tA16",
       {"DB_PASSWORD", "value: debug"}},
      // ---- shapes ----
      {"a JSON Web Token", Held::kText, "note: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJTM2NyM3RCMDEifQ.c2lnbmF0dXJl\n", true,
       "eyJzdWIiOiJTM2NyM3RCMDEifQ", {"note: "}},
      {"a private JSON Web Key", Held::kText, R"({"kty": "RSA", "n": "pubModulus", "e": "AQAB", "d": "S3cr3tB02"})",
       true, "S3cr3tB02", {"pubModulus"}},
      {"a PuTTY private key", Held::kText,
       "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\nPublic-Lines: 1\nAAAApublic\n"
       "Private-Lines: 1\nS3cr3tB03\nPrivate-MAC: 0123abcd\n",
       true, "S3cr3tB03", {"AAAApublic", "Private-MAC"}},
      {"a GitHub token", Held::kText, "ci: ghp_S3cr3tB04aaaaaaaaaaaaaaaaaaaaaaaaaa\n", true, "S3cr3tB04", {"ghp_"}},
      {"a GitHub fine-grained token", Held::kArgs, R"(["--gh", "github_pat_S3cr3tB05aaaaaaaaaaaaaa_bbbbbbbbb"])", true,
       "S3cr3tB05", {"github_pat_"}},
      {"a GitLab token", Held::kEnv, "GITLAB=glpat-S3cr3tB06aaaaaaaaaaaa", true, "S3cr3tB06", {"glpat-"}},
      {"a Slack token", Held::kText, "notify --with xoxb-1234-S3cr3tB07abcdef\n", true, "S3cr3tB07", {"xoxb-"}},
      {"an AWS access key ID", Held::kText, "aws iam tag-user --principal AKIAS3CR3TB08EXAMPLE\n", true, "S3CR3TB08",
       {"--principal AKIA"}},
      {"a Stripe key", Held::kText, "billing: sk_live_S3cr3tB09abcdef\n", true, "S3cr3tB09", {"sk_live_"}},
      {"a shared access signature", Held::kText,
       "blob: https://acct.blob.core.windows.net/c/b?sv=2022-11-02&sig=S3cr3tB10%2Bx\n", true, "S3cr3tB10",
       {"sv=2022-11-02"}},
      {"an S3 signed URL", Held::kArgs,
       R"(["--from", "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=S3cr3tB11"])",
       true, "S3cr3tB11", {"X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature="}},
      {"a GCS signed URL", Held::kText,
       "url: https://storage.googleapis.com/b/o?X-Goog-Date=20240101&X-Goog-Signature=S3cr3tB12\n", true, "S3cr3tB12",
       {"X-Goog-Date=20240101"}},
      {"a Slack webhook", Held::kEnv, "NOTIFY=https://hooks.slack.com/services/T000/B000/S3cr3tB13", true, "S3cr3tB13",
       {"https://hooks.slack.com/services/"}},
      {"a Go MySQL DSN", Held::kEnv, "DSN=app:S3cr3tB14@tcp(db:3306)/app?parseTime=true", true, "S3cr3tB14",
       {"app:", "@tcp(db:3306)/app"}},
      // ---- names still shown before ----
      {"a value in braces after a flag", Held::kArgs, R"(["--password={S3cr3tC01}", "--port=80"])", true, "S3cr3tC01",
       {"--port=80"}},
      {"an ODBC password in braces", Held::kEnv, "ODBC=Driver={ODBC 18};Server=db;Uid=app;Pwd={S3cr3tC02;x}", true,
       "S3cr3tC02", {"Server=db;Uid=app;Pwd="}},
      {"a header that is an identifier", Held::kArgs, R"(["--auth-header", "S3cr3tC03x"])", true, "S3cr3tC03x",
       {"--auth-header"}},
      {"a mode that is an identifier", Held::kText, "run --auth-mode=S3cr3tC04x\n", true, "S3cr3tC04x", {"--auth-mode="}},
      {"a file that is a word with a dot", Held::kEnv, "PASSWORD_FILE=S3cr3tC05.abc", true, "S3cr3tC05", {}},
      {"a checksum that is no digest", Held::kText, "checksum/secret: 5f4dcc3b5aa7\n", true, "5f4dcc3b5aa7",
       {"checksum/secret"}},
      {"a value continued past a line break", Held::kText, "run --password=S3cr3tC07\\\nS3cr3tC07b --port 80\n", true,
       "S3cr3tC07b", {"run --password="}},
      {"a value continued past an escaped blank", Held::kText, "run --password=S3cr3tC08\\ S3cr3tC08b --port 80\n", true,
       "S3cr3tC08b", {"--port 80"}},
      {"Vault's secret_id", Held::kText, "secret_id: 6a174c20-f6de-a53c-74d2-601834567890\n", true,
       "6a174c20-f6de-a53c-74d2-601834567890", {"secret_id"}},
      {"an Authorization header without a blank", Held::kText, "curl -H 'Authorization:Bearer S3cr3tC10' https://api\n",
       true, "S3cr3tC10", {"Authorization:Bearer ", "https://api"}},
      {"docker login -p", Held::kArgs, R"(["docker", "login", "-u", "me", "-p", "S3cr3tC11", "registry.example.com"])",
       true, "S3cr3tC11", {"registry.example.com"}},
      {"docker login -p in a script", Held::kText, "docker login -u me -p S3cr3tC12 registry.example.com\n", true,
       "S3cr3tC12", {"registry.example.com"}},
      {"sshpass -p", Held::kText, "sshpass -p S3cr3tC13 ssh app@host\n", true, "S3cr3tC13", {"ssh app@host"}},
      {"GITHUB_PAT", Held::kEnv, "GITHUB_PAT=S3cr3tC14", true, "S3cr3tC14", {"GITHUB_PAT"}},
      {"bindPw", Held::kTree, R"({"ldap": {"bindPw": "S3cr3tC15", "bindDn": "cn=admin"}})", true, "S3cr3tC15",
       {"cn=admin"}},
      {"rootPw and adminPw", Held::kText, "rootPw: S3cr3tC16\nadminPw: S3cr3tC16\nport: 389\n", true, "S3cr3tC16",
       {"port: 389"}},
      {"a password holding a slash in a URL", Held::kEnv, "DATABASE_URL=postgres://u:pa/S3cr3tC17@db:5432/app", true,
       "S3cr3tC17", {"postgres://u:", "@db:5432/app"}},
      {"a cookie header", Held::kText, "curl -H 'Cookie: session=S3cr3tC18; theme=dark' https://app\n", true,
       "S3cr3tC18", {"Cookie: ", "https://app"}},
      // ---- key material in base64, items over lines, headers without a blank, texts nested deep ----
      {"a base64 private key under key", Held::kTree, R"({"data": {"key": ")" + key64 + R"("}})", true, tail(key64),
       {"key"}},
      {"a base64 private key under pem", Held::kTree,
       R"({"data": {"pem": ")" + key64 + R"(", "ca.crt": ")" + cert64 + R"("}})", true, tail(key64), {cert64}},
      {"a base64 private key under a neutral name", Held::kText, key64, true, tail(key64), {}},
      {"a base64 private key in a YAML text", Held::kText, "tls:\n  crt: " + cert64 + "\n  key: " + key64 + "\n",
       true, tail(key64), {"crt: " + cert64}},
      {"a base64 private key in Helm's tls.key", Held::kTree,
       R"({"tls": {"crt": ")" + cert64 + R"(", "key": ")" + key64 + R"("}})", true, tail(key64), {cert64}},
      {"a base64 private key wrapped in a YAML block", Held::kText,
       "server:\n  key.b64: |\n" + Wrapped(key64, "    ") + "  port: 8443\n", true, tail(key64), {"port: 8443"}},
      {"a base64 RSA key in the environment", Held::kEnv, "TLS_DATA=" + rsa64, true, tail(rsa64), {"TLS_DATA"}},
      {"a base64 bundle of a certificate and its key", Held::kText, "tls_bundle=" + bundle64 + "\n", true,
       tail(bundle64), {"tls_bundle="}},
      {"an argument item over two lines", Held::kArgs, R"(["--password=first\nS3cr3tE10", "--port=80"])", true,
       "S3cr3tE10", {"--password=", "--port=80"}},
      {"a flag and its value in one item over two lines", Held::kArgs, R"(["--db-pass first\nS3cr3tE11"])", true,
       "S3cr3tE11", {"--db-pass "}},
      {"an assignment in one item over two lines", Held::kArgs, R"(["DB_PASSWORD=first\nS3cr3tE12", "run"])", true,
       "S3cr3tE12", {"DB_PASSWORD=", "run"}},
      {"a token header without a blank", Held::kText, "curl -H X-Vault-Token:S3cr3tE20 https://vault:8200/v1/sys\n",
       true, "S3cr3tE20", {"X-Vault-Token:", "https://vault:8200/v1/sys"}},
      {"a key header without a blank in an argument", Held::kArgs,
       R"(["curl", "-H", "X-Api-Key:S3cr3tE21", "https://api"])", true, "S3cr3tE21", {"X-Api-Key:", "https://api"}},
      {"a quoted token header without a blank", Held::kText, "curl -H 'Private-Token:S3cr3tE22' https://gitlab\n", true,
       "S3cr3tE22", {"Private-Token:", "https://gitlab"}},
      {"JSON in a JSON string beyond the readers' depth", Held::kText,
       nested(R"({"password": "S3cr3tE30", "user": "app"})", 5), true, "S3cr3tE30", {"cfg"}},
      {"JSON in JSON strings within the readers' depth", Held::kText,
       nested(R"({"password": "S3cr3tE32", "user": "app42"})", 3), true, "S3cr3tE32", {"app42"}},
      {"an XML element beyond the readers' depth", Held::kText,
       nested("<config><password>S3cr3tE31</password></config>", 4), true, "S3cr3tE31", {"cfg"}},
      // ---- key material in base64 in any wrapping, values after blanks, dashes and colons, XML nested deep ----
      {"a base64 private key wrapped at 70 columns", Held::kText, Wrapped(real_key64, "", 70), true,
       Line(Wrapped(real_key64, "", 70), 1), {}},
      {"a base64 private key wrapped at 64 columns with CRLF", Held::kText,
       "tls.b64: |\r\n" + Wrapped(real_key64, "  ", 64, "\r\n") + "port: 8443\r\n", true,
       Line(Wrapped(real_key64, "", 64), 2), {"port: 8443"}},
      {"a base64 private key wrapped past a shorter first line", Held::kEnv,
       "TLS_DATA=" + real_key64.substr(0, 50) + "\n" + Wrapped(real_key64.substr(50), "", 70), true,
       real_key64.substr(130, 40), {"TLS_DATA"}},
      {"a base64 private key in a plain YAML scalar wrapped at 70 columns", Held::kText,
       "tls:\n  bundle: " + Wrapped(real_key64, "    ", 70).substr(4) + "  port: 8443\n", true,
       Line(Wrapped(real_key64, "", 70), 2), {"bundle: ", "port: 8443"}},
      {"a base64 private key wrapped at 70 columns, its last line going on", Held::kText,
       "echo " + Wrapped(real_key64, "", 70).substr(0, Wrapped(real_key64, "", 70).size() - 1) +
           " | base64 -d > tls.key\n",
       true, Line(Wrapped(real_key64, "", 70), 3), {"echo ", " | base64 -d > tls.key"}},
      {"a base64 PEM with Bag Attributes before its BEGIN", Held::kText,
       Wrapped(base::Base64Encode(bags[0]), "", 70), true, Line(Wrapped(base::Base64Encode(bags[0]), "", 70), 4), {}},
      {"a base64 PEM with Bag Attributes, BEGIN one byte off its group", Held::kText,
       "tls:\n  bundle: " + base::Base64Encode(bags[1]) + "\n  port: 8443\n", true,
       base::Base64Encode(bags[1]).substr(400, 40), {"bundle: ", "port: 8443"}},
      {"a base64 PEM with Bag Attributes, BEGIN two bytes off its group", Held::kTree,
       R"({"tls": {"bundle": ")" + base::Base64Encode(bags[2]) + R"("}})", true,
       base::Base64Encode(bags[2]).substr(400, 40), {"bundle"}},
      {"60 small private keys in one run of base64", Held::kText, many_keys64, true,
       many_keys64.substr(many_keys64.size() / 2, 40), {}},
      {"a base64 private key after a slash", Held::kText, "source: https://keys.example/tls/" + real_key64 + "\n",
       true, real_key64.substr(40, 40), {"source: https://keys.example/tls/"}},
      {"an argument item that starts with a blank", Held::kArgs, R"([" --password=first\nS3cr3tF01", "--port=80"])",
       true, "S3cr3tF01", {"--password=", "--port=80"}},
      {"a secret flag's value that starts with a dash", Held::kArgs,
       R"(["--db-password", "-S3cr3tF02", "--port", "80"])", true, "S3cr3tF02", {"--db-password", "--port"}},
      {"a secret flag's value that starts with a dash in a script", Held::kText,
       "run --db-password -S3cr3tF03 --port 80\n", true, "S3cr3tF03", {"run --db-password ", " --port 80"}},
      {"a secret flag's value after a colon", Held::kArgs, R"(["--secret:S3cr3tF04", "--port=80"])", true,
       "S3cr3tF04", {"--secret:", "--port=80"}},
      {"a secret flag that ends in a colon, its value the next item", Held::kArgs,
       R"(["--password:", "S3cr3tF08", "--port", "80"])", true, "S3cr3tF08", {"--password:", "--port"}},
      {"a secret flag's value after a colon in the environment", Held::kEnv, "EXTRA=--client-secret:S3cr3tF05", true,
       "S3cr3tF05", {"EXTRA", "--client-secret:"}},
      {"an XML element nested 64 deep", Held::kText, deep_xml("<password>S3cr3tF06</password>", 64), true,
       "S3cr3tF06", {}},
      {"an XML element nested 100 deep in a text", Held::kText,
       "server:\n  config: |\n    " + deep_xml("<password>S3cr3tF07</password>", 100) + "\n  port: 8443\n", true,
       "S3cr3tF07", {"port: 8443"}},
      // ---- harmless values hidden before ----
      {"paths to key material", Held::kArgs,
       R"(["--kubelet-client-key=/etc/kubernetes/pki/apiserver-kubelet-client.key", "--client-key=/etc/app/client.key",
           "--tls-key", "/etc/tls/tls.key"])",
       false, "/etc/kubernetes/pki/apiserver-kubelet-client.key", {"/etc/app/client.key", "/etc/tls/tls.key"}},
      {"a token's audience", Held::kArgs, R"(["--token-audience=sts.amazonaws.com"])", false, "sts.amazonaws.com", {}},
      {"a token's audience in the environment", Held::kEnv, "TOKEN_AUDIENCE=vault", false, "vault", {}},
      {"a credential's source", Held::kArgs, R"(["--credential-source=env"])", false, "env", {}},
      {"a key's rotation", Held::kArgs, R"(["--session-key-rotation=24h"])", false, "24h", {}},
      {"a secret store", Held::kArgs, R"(["--secret-store=vault"])", false, "vault", {}},
      {"a token's issuer", Held::kArgs, R"(["--token-issuer=https://issuer.example.com/realms/app"])", false,
       "https://issuer.example.com/realms/app", {}},
      {"a password's hash algorithm", Held::kArgs, R"(["--password-hash=bcrypt"])", false, "bcrypt", {}},
      {"an authentication realm", Held::kText, "run --auth-realm='Company SSO'\n", false, "Company SSO", {}},
      {"a public key under JWT_PUBLIC_KEY", Held::kEnv,
       "JWT_PUBLIC_KEY=-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEpublic\n-----END PUBLIC KEY-----\n",
       false, "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEpublic", {}},
      {"keycloak.url", Held::kTree, R"({"keycloak": {"url": "https://keycloak.example.com/realms/app"}})", false,
       "https://keycloak.example.com/realms/app", {}},
      {"auth.existingSecret", Held::kTree, R"({"auth": {"existingSecret": "app-auth"}})", false, "app-auth", {}},
      {"serviceAccount.tokenExpirationSeconds", Held::kTree, R"({"serviceAccount": {"tokenExpirationSeconds": 3600}})",
       false, "3600", {}},
      {"tls.secretName", Held::kTree, R"({"tls": {"secretName": "app-tls"}})", false, "app-tls", {}},
      {"db.passwordKey", Held::kTree, R"({"db": {"passwordKey": "db-password"}})", false, "db-password", {}},
      {"api.apiKeyHeader", Held::kTree, R"({"api": {"apiKeyHeader": "X-API-Key"}})", false, "X-API-Key", {}},
      {"the volumes of a token and of a Secret", Held::kTree,
       R"({"volumes": [{"projected": {"sources": [{"serviceAccountToken": {"audience": "vault", "path": "token"}}]}},
                       {"secret": {"secretName": "app", "items": [{"key": "tls.crt", "path": "cert.pem"}]}}]})",
       false, "token", {"vault", "tls.crt", "cert.pem"}},
      // ---- harmless values like the new forms ----
      {"a base64 certificate under key", Held::kTree, R"({"data": {"key": ")" + cert64 + R"("}})", false, cert64, {}},
      {"a base64 certificate wrapped in a YAML block", Held::kText, "ca.b64: |\n" + Wrapped(cert64, "  ") + "port: 1\n",
       false, tail(cert64), {"port: 1"}},
      {"a base64 public key under a neutral name", Held::kText, pub64, false, pub64, {}},
      {"a setting over two lines in an argument", Held::kArgs, R"(["--log-format=text\nplain42"])", false, "plain42",
       {"--log-format=text"}},
      {"headers without a blank that name no secret", Held::kArgs,
       R"(["-H", "X-Request-Id:abc123", "-H", "Content-Type:application/json"])", false, "abc123",
       {"Content-Type:application/json"}},
      {"a base64 certificate wrapped at 70 columns", Held::kText, Wrapped(real_cert64, "", 70), false,
       Line(Wrapped(real_cert64, "", 70), 2), {}},
      {"a plain base64 blob wrapped at 70 columns", Held::kText, Wrapped(blob64, "", 70), false,
       Line(Wrapped(blob64, "", 70), 2), {}},
      {"a plain base64 blob after a slash", Held::kText, "https://blobs.example/b/" + blob64, false, blob64, {}},
      {"a mode of authentication", Held::kArgs, R"(["--auth-mode=oidc", "--auth-mode:oidc"])", false,
       "--auth-mode=oidc", {"--auth-mode:oidc"}},
      {"flags after a secret flag", Held::kArgs, R"(["--password-stdin", "-u", "me", "--pass-through", "-vv"])", false,
       "-vv", {"-u", "me"}},
      {"an XML element nested 63 deep", Held::kText, deep_xml("<port>8443</port>", 63), false, "<port>8443</port>",
       {}},
  };
  const auto [hidden, secrets, shown, harmless] = ExpectThroughBothCallers(cases);
  std::cout << "forms through both callers: " << hidden << " of " << secrets << " secrets hidden, " << shown << " of "
            << harmless << " harmless values shown\n";
}

// A kubeconfig as cluster tools write it: the cluster's CA as data and the lines of its user
// (`user`, below "user:").
std::string Kubeconfig(std::string_view user) {
  return "apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n    certificate-authority-data: " +
         base::Base64Encode(PEM("cert.pem")) +
         "\n    server: https://127.0.0.1:6443\n  name: kind\ncontexts:\n- context:\n    cluster: kind\n"
         "    user: admin\n  name: kind\ncurrent-context: kind\nusers:\n- name: admin\n  user:\n" +
         std::string(user);
}

// A text in base64 that holds a secret is withheld whole, however it holds it (a kubeconfig's
// client-key-data or token, a private key's base64 encoded once more) and however the base64 is
// wrapped; base64 of a text that holds none shows.
TEST(Redaction, TextsEncodedTwiceAreWithheldWhole) {
  const std::string key64 = base::Base64Encode(PEM("key.pem"));
  const std::string cert64 = base::Base64Encode(PEM("cert.pem"));
  const std::string with_key =
      Kubeconfig("    client-certificate-data: " + cert64 + "\n    client-key-data: " + key64 + "\n");
  const std::string with_token = Kubeconfig("    token: S3cr3tT0kenG02x\n");
  const std::string certs_only = Kubeconfig("    client-certificate-data: " + cert64 + "\n");
  const std::string note = "deploy at nine; the runbook is in the wiki\n";
  const std::string key64_wrapped = Wrapped(key64, "", 64);
  auto b64 = [](const std::string& s) { return base::Base64Encode(s); };
  const std::vector<FormCase> cases = {
      {"a kubeconfig whose client-key-data holds a key", Held::kText, b64(with_key), true,
       Encoding(with_key, key64), {}},
      {"a kubeconfig with a key in the environment", Held::kEnv, "KUBECONFIG_B64=" + b64(with_key), true,
       Encoding(with_key, key64), {"KUBECONFIG_B64"}},
      {"a kubeconfig with a key wrapped at 76", Held::kText, Wrapped(b64(with_key), ""), true,
       Encoding(with_key, key64, 76), {}},
      {"a kubeconfig with a key wrapped at 76 in a YAML block", Held::kText,
       "kubeconfig.b64: |\n" + Wrapped(b64(with_key), "  ") + "port: 8443\n", true, Encoding(with_key, key64, 76),
       {"kubeconfig.b64: |", "port: 8443"}},
      {"a kubeconfig whose user has a token", Held::kText, b64(with_token), true,
       Encoding(with_token, "token: S3cr3tT0kenG02x"), {}},
      {"a kubeconfig with a token wrapped at 76 in the environment", Held::kEnv,
       "KUBECONFIG_B64=" + Wrapped(b64(with_token), ""), true, Encoding(with_token, "token: S3cr3tT0kenG02x", 76),
       {"KUBECONFIG_B64"}},
      {"a key's base64 encoded once more", Held::kText, b64(key64), true, Encoding(key64, key64), {}},
      {"a key's wrapped base64 encoded once more and wrapped at 76", Held::kText, Wrapped(b64(key64_wrapped), ""),
       true, Encoding(key64_wrapped, key64_wrapped, 76), {}},
      {"a kubeconfig of certificates alone", Held::kText, b64(certs_only), false, b64(certs_only), {}},
      {"a note that names no secret", Held::kEnv, "NOTE_B64=" + b64(note), false, b64(note), {}},
  };
  ExpectThroughBothCallers(cases);
}

// A base64 private key wrapped with blanks or tabs at its lines' ends, with "\r\r\n" for line
// breaks, or quoted with "> " before each line, is withheld over all its lines; a certificate
// wrapped so shows.
TEST(Redaction, Base64KeysWrappedWithBlanksCRsAndQuotes) {
  const std::string key64 = base::Base64Encode(PEM("key.pem"));
  const std::string cert64 = base::Base64Encode(PEM("cert.pem"));
  const std::string body = Line(Wrapped(key64, ""), 2);
  const std::vector<FormCase> cases = {
      {"a blank at each line's end", Held::kText, Wrapped(key64, "", 76, " \n"), true, body, {}},
      {"a tab at each line's end", Held::kText, Wrapped(key64, "", 76, "\t\n"), true, body, {}},
      {"\\r\\r\\n line ends", Held::kText, Wrapped(key64, "", 76, "\r\r\n"), true, body, {}},
      {"\"> \" before each line", Held::kText, "key:\n" + Wrapped(key64, "> ") + "end\n", true, body,
       {"key:", "end"}},
      {"an indented value, blanks and CRLF at each line's end", Held::kEnv,
       "TLS_B64=" + Wrapped(key64, "  ", 76, "  \r\n") + "next", true, body, {"TLS_B64", "next"}},
      {"a certificate with a blank at each line's end", Held::kText, Wrapped(cert64, "", 76, " \n"), false,
       Line(Wrapped(cert64, ""), 2), {}},
      {"a certificate quoted with \"> \"", Held::kText, Wrapped(cert64, "> "), false, Line(Wrapped(cert64, ""), 2),
       {}},
  };
  ExpectThroughBothCallers(cases);
}

// HTML leaves void elements and the end tags of some elements out: they add no level of nesting,
// so a page of many shows whole. A page nested deeper than the reader goes shows as read when it
// names no secret, and goes whole when it does.
TEST(Redaction, HTMLPagesShowWhole) {
  const auto times = testing::Times;
  auto n = [](int i) { return std::to_string(i); };
  const std::vector<FormCase> cases = {
      {"a select of 70 options", Held::kText,
       "<html><body><form><select name=\"region\">" +
           times(70, [&](int i) { return "\n<option value=\"r" + n(i) + "\">Region " + n(i); }) +
           "\n</select></form></body></html>\n",
       false, "Region 69", {"<select name=\"region\">"}},
      {"a table of 70 cells without end tags", Held::kText,
       "<table><tr>" + times(70, [&](int i) { return "<td>cell " + n(i); }) + "</table>", false, "cell 69", {}},
      {"70 line breaks", Held::kText, "<div>" + times(70, [&](int i) { return "line " + n(i) + "<br>"; }) + "</div>",
       false, "line 69<br>", {}},
      {"a head of 70 links", Held::kText,
       "<html><head>" + times(70, [&](int i) { return "<link rel=\"stylesheet\" href=\"/s" + n(i) + ".css\">"; }) +
           "</head><body>ok</body></html>",
       false, "/s69.css", {}},
      {"70 nested blocks that name no secret", Held::kText,
       times(70, [](int) { return "<div>"; }) + "deep text" + times(70, [](int) { return "</div>"; }), false,
       "deep text", {}},
      {"70 nested blocks around a secret input", Held::kText,
       times(70, [](int) { return "<div>"; }) + "<input type=\"hidden\" name=\"api_token\" value=\"S3cr3tH01\">" +
           times(70, [](int) { return "</div>"; }),
       true, "S3cr3tH01", {}},
  };
  ExpectThroughBothCallers(cases);
}

// The texts of text_secrets.h, each held as a text.
std::vector<FormCase> AsTexts(const std::vector<testing::HeldText>& texts) {
  std::vector<FormCase> out;
  for (const testing::HeldText& t : texts) out.push_back({t.name, Held::kText, t.text, t.hidden, t.value, {}});
  return out;
}

// A page is read as HTML's tokenizer reads it: attributes boolean, unquoted or single-quoted, with
// blanks around "="; a script's text raw; a stray end tag passed over. A password field's value goes
// whatever the field is named, a text area's text and a meta element's content by their names, an
// element's text by the rules of lines, and a pair of name and value elements at any depth. XML is
// read as XML (no void elements, no end tags left out, a byte order mark before it or none): a value
// goes by the label of its element's own attribute, of a sibling "X-name" for "X-value", or of the
// property list's <key> before it. However many elements stand open, a page that holds no secret
// shows whole.
TEST(Redaction, PagesAreReadAsHTMLWritesThem) { ExpectThroughBothCallers(AsTexts(testing::PageTexts())); }

// A fragment whose root is one of HTML's elements is read as HTML (its inputs void, a button's text
// no value), and a name whose last word says its value describes the secret (a hint, a label, a
// pattern) shows that value, in XML and in lines alike, unless it reads as a random string.
TEST(Redaction, FragmentsAreReadAsHTMLAndDescriptionsOfSecretsShow) {
  ExpectThroughBothCallers(AsTexts(testing::FragmentTexts()));
}

// A name whose last word says its value describes the secret shows a value that reads as prose
// (words, a pattern, a placeholder); one word under it, and any value under "…text" or "…message",
// goes.
TEST(Redaction, DescriptionsOfSecretsShowOnlyAsProse) {
  ExpectThroughBothCallers(AsTexts(testing::DescriptionTexts()));
}

// XML that starts on a later line of a text (in a heredoc, after a comment or a title, in the
// argument of `echo '…'` or `printf '…'`) is read as markup from there, and an element named for a
// secret is judged wherever it stands on a line.
TEST(Redaction, MarkupIsReadWhereverItStarts) { ExpectThroughBothCallers(AsTexts(testing::EmbeddedMarkupTexts())); }

// Markup is read wherever it opens, the same in every wrapper and under any root: each pair of a
// label and a secret goes, in a heredoc (one of "<<-" too), after a comment or a line of HTML, in
// echo's and printf's arguments of either quote, an assignment, a here-string, a JSON string or log
// line; an element labelled by its own name or key goes under a root named as HTML's elements too.
TEST(Redaction, MarkupIsReadWhereverItOpensUnderAnyRoot) {
  ExpectThroughBothCallers(AsTexts(testing::OpenedMarkupTexts()));
}

// A placeholder ("<token>", "<password-file>") is no markup and hides nothing after it; HTML
// fragments, captions named for a secret and labels in prose show whole.
TEST(Redaction, PlaceholdersAndHarmlessMarkupShowWhole) {
  ExpectThroughBothCallers(AsTexts(testing::HarmlessMarkupTexts()));
}

// A redaction whose caller gave up stops: what it has not read goes whole, so the copy is still safe
// to show, and a caller that asks again with a live stop gets the texts read.
TEST(Redaction, ACallerThatGaveUpGetsNothingUnread) {
  const json::value object = json::parse(R"({"kind": "ConfigMap", "metadata": {"name": "app"},
      "data": {"note": "deploy at nine", "app.properties": "db.password=S3cr3tK01\nport=80"}})");
  std::stop_source gave_up;
  gave_up.request_stop();
  const json::value stopped = redactForAssistant(object, gave_up.get_token());
  EXPECT_EQ(stopped.at("data").at("note"), json::value(kRedactedText));
  EXPECT_EQ(stopped.at("data").at("app.properties"), json::value(kRedactedText));
  EXPECT_EQ(withholdSecretLines("a\nb", "[withheld]", gave_up.get_token()), "[withheld]\n[withheld]");
  const json::value read = redactForAssistant(object, std::stop_source().get_token());
  EXPECT_EQ(read.at("data").at("note"), json::value("deploy at nine"));
  EXPECT_EQ(read.at("data").at("app.properties"),
            json::value("db.password=" + std::string(kRedactedText) + "\nport=80"));
}

// A run of base64 that a word of base64 letters closes ("EOF", "done" ending a heredoc, a word after
// it on its line) is read without that word, so the text it encodes is read as a text.
TEST(Redaction, Base64TextsClosedByAWordAreReadWithoutIt) {
  ExpectThroughBothCallers(AsTexts(testing::ScriptTexts()));
}

// An .npmrc setting of a registry ("//host/path/:_authToken") is judged by its name after the last
// "/" or ":", written and in base64 at every level.
TEST(Redaction, NpmrcSettingsAreJudgedByTheNameAfterTheirRegistry) {
  ExpectThroughBothCallers(AsTexts(testing::NpmrcTexts()));
}

// A certificate in base64 shows as it is written, its padding too, whatever shares its run, and a
// certificate file as openssl writes it (its "Bag Attributes", localKeyID, subject= and issuer= lines) shows
// whole, written or in base64.
TEST(Redaction, Base64CertificatesShowWhole) {
  const std::string rsa = PEM("rsa-cert.pem");
  const std::string x_rsa64 = base::Base64Encode("x" + rsa);
  ASSERT_TRUE(x_rsa64.ends_with("Cg=="));
  const std::vector<FormCase> cases = {
      {"\"x\" and an RSA certificate", Held::kText, x_rsa64, false, x_rsa64, {}},
      {"\"x\" and an RSA certificate in the environment", Held::kEnv, "CA_B64=" + x_rsa64, false, x_rsa64, {}},
      {"\"x\" and an RSA certificate wrapped at 76", Held::kText, Wrapped(x_rsa64, ""), false,
       Wrapped(x_rsa64, "").substr(Wrapped(x_rsa64, "").size() - 30), {}},
      {"an RSA certificate", Held::kText, base::Base64Encode(rsa), false, base::Base64Encode(rsa), {}},
  };
  ExpectThroughBothCallers(cases);
  // A certificate file as openssl writes it, its lines of attributes before the PEM too.
  ExpectThroughBothCallers(AsTexts(testing::CertificateFileTexts()));
}

}  // namespace
}  // namespace torvane::kube
