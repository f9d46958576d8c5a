#include "tests/src/engine/runbook/fixture.h"


#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/goformat.h"
#include "lib/k8s/object.h"

namespace torvane::runbook::fixture {

base::SysTime FixtureNow() {
  static const base::SysTime now = *base::ParseRFC3339("2026-03-01T12:00:00Z");
  return now;
}

std::string Ago(std::int64_t seconds) {
  return base::FormatRFC3339(FixtureNow() - std::chrono::seconds(seconds));
}

void FixtureView::Load(std::string_view yaml) {
  const base::Status added = AddText(yaml);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
}

std::string CertPem(const std::string& cn, const std::vector<std::string>& dns,
                    base::SysTime not_after, const std::string& issuer_cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  EVP_PKEY* issuer_key = issuer_cn.empty() ? key : EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
  const auto until = static_cast<time_t>(base::UnixSeconds(not_after));
  ASN1_TIME_set(X509_getm_notBefore(x), until - 90 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(x), until);
  X509_set_pubkey(x, key);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  if (issuer_cn.empty()) {
    X509_set_issuer_name(x, X509_get_subject_name(x));
  } else {
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(issuer_cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
  }
  if (!dns.empty()) {
    std::string san;
    for (const std::string& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuer_key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(x);
  if (issuer_key != key) EVP_PKEY_free(issuer_key);
  EVP_PKEY_free(key);
  return pem;
}

namespace {

std::string LogKey(std::string_view ns, std::string_view pod, std::string_view container,
                   bool previous) {
  return fmt::format("{}/{}/{}/{}", ns, pod, container, previous ? 1 : 0);
}

}  // namespace

void FixtureLogs::Set(std::string_view ns, std::string_view pod, std::string_view container,
                      bool previous, std::string text) {
  tails[LogKey(ns, pod, container, previous)] = std::move(text);
}

engine::LogTailer FixtureLogs::Tailer() {
  return [this](std::string_view ns, std::string_view pod, std::string_view container,
                bool previous, std::int64_t lines) {
    EXPECT_EQ(lines, 60);
    const std::string key = LogKey(ns, pod, container, previous);
    asked.push_back(key);
    auto it = tails.find(key);
    return it == tails.end() ? std::string() : it->second;
  };
}

void FixtureUsage::Set(std::string_view ns, std::string_view pod, std::string_view container,
                       engine::ContainerUsage u) {
  usage[fmt::format("{}/{}/{}", ns, pod, container)] = u;
}

engine::UsageFor FixtureUsage::For() {
  return [this](std::string_view ns, std::string_view pod,
                std::string_view container) -> std::optional<engine::ContainerUsage> {
    auto it = usage.find(fmt::format("{}/{}/{}", ns, pod, container));
    if (it == usage.end()) return std::nullopt;
    return it->second;
  };
}

engine::ContainerUsage TrustedPeak(double bytes) {
  engine::ContainerUsage u;
  u.PeakMemBytes = bytes;
  u.MemSamples = 120;
  u.MemWindowSec = 1800;
  return u;
}

engine::TriageItem Item(std::string cat, std::string kind, std::string ns, std::string name,
                        std::string container, std::string title) {
  engine::TriageItem item;
  item.ID = cat + ":" + ns + "/" + name;
  item.Sev = "crit";
  item.Cat = std::move(cat);
  item.Kind = std::move(kind);
  item.NS = std::move(ns);
  item.Name = std::move(name);
  item.Container = std::move(container);
  item.Title = std::move(title);
  return item;
}

engine::Report Diagnose(const engine::View& view, const engine::TriageItem& item,
                   engine::LogTailer logs, engine::UsageFor usage) {
  base::ManualClock clock(FixtureNow());
  return DiagnoseWithUsage(view, std::move(logs), std::move(usage), item, clock);
}

std::string ProbeFacts(const engine::View& view, const engine::TriageItem& item, std::string_view id,
                       const std::vector<std::pair<std::string, FactValue>>& known,
                       engine::LogTailer logs, engine::UsageFor usage) {
  base::ManualClock clock(FixtureNow());
  Case c(view, std::move(logs), std::move(usage), nullptr, item, clock);
  for (const auto& [key, value] : known) c.learn(key, value, "step");
  for (const Probe& p : probeCatalog()) {
    if (p.ID != id) continue;
    auto facts = p.Run(c);
    if (!facts) return "error: " + facts.error().Message();
    std::map<std::string, std::string> lines;
    for (const Fact& f : *facts) {
      std::string value;
      if (const auto* b = std::get_if<bool>(&f.Val)) value = *b ? "true" : "false";
      if (const auto* s = std::get_if<std::string>(&f.Val)) value = base::Quote(*s);
      if (const auto* i = std::get_if<std::int64_t>(&f.Val)) value = std::to_string(*i);
      lines[f.Key] = value;
    }
    std::string out;
    for (const auto& [key, value] : lines) out += key + "=" + value + "\n";
    return out;
  }
  ADD_FAILURE() << "no probe " << id;
  return "";
}

std::string Summary(const engine::Report& r) {
  std::string out = "headline: " + r.Headline + "\n";
  for (const engine::Finding& f : r.Findings) {
    out += "finding " + f.Sev + ": " + f.Title;
    for (std::size_t i = 0; i < f.Evidence.size(); ++i) out += (i == 0 ? " [" : " ; ") + f.Evidence[i];
    if (!f.Evidence.empty()) out += "]";
    out += "\n";
  }
  for (const std::string& c : r.Commands) out += "cmd: " + c + "\n";
  for (const std::string& s : r.Steps) out += "fix: " + s + "\n";
  for (const engine::Ref& ref : r.Refs) {
    out += fmt::format("ref: {} {} {}/{} ({})\n", ref.Kind, ref.Label, ref.NS, ref.Name, ref.Note);
  }
  for (const engine::TraceEntry& t : r.Trace) {
    out += fmt::format("trace {} {}: {}{}\n", t.Kind, t.ID, t.Note, t.Missing ? " [missing]" : "");
  }
  return out;
}

const engine::Finding& FindingTitled(const engine::Report& r, std::string_view title) {
  for (const engine::Finding& f : r.Findings) {
    if (f.Title == title) return f;
  }
  ADD_FAILURE() << "no finding titled " << title << "\n" << Summary(r);
  static const engine::Finding none;
  return none;
}

bool HasFinding(const engine::Report& r, std::string_view title) {
  for (const engine::Finding& f : r.Findings) {
    if (f.Title == title) return true;
  }
  return false;
}

}  // namespace torvane::runbook::fixture
