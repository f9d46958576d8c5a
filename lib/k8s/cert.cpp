#include "lib/k8s/cert.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/saturate.h"

namespace torvane::k8s {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

base::SysTime FromAsn1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return base::SatFromUnixSeconds(timegm(&tm));
}

std::string NameEntry(const X509_NAME* name, int nid) {
  if (name == nullptr) return {};
  // The last entry wins, as Go fills pkix.Name.
  int idx = -1, last = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, nid, idx)) >= 0) last = idx;
  if (last < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

}  // namespace

std::vector<PemBlock> DecodePem(std::string_view data) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  while (pos < data.size()) {
    // A BEGIN line starts the data or follows a newline.
    std::size_t begin;
    if (pos == 0 && data.starts_with(kBegin)) {
      begin = 0;
    } else {
      const std::size_t nl = data.find(std::string("\n") + std::string(kBegin), pos == 0 ? 0 : pos - 1);
      if (nl == std::string_view::npos) break;
      begin = nl + 1;
    }
    const std::size_t type_start = begin + kBegin.size();
    std::size_t eol = data.find('\n', type_start);
    if (eol == std::string_view::npos) eol = data.size();
    std::string_view type_line = data.substr(type_start, eol - type_start);
    if (!type_line.empty() && type_line.back() == '\r') type_line.remove_suffix(1);
    type_line = TrimSpace(type_line);
    pos = eol;  // on failure, go on after the BEGIN line
    if (!type_line.ends_with(kDashes)) continue;
    PemBlock block;
    block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));
    const std::string end_marker = "-----END " + block.type + kDashes.data();
    std::size_t body_start = eol < data.size() ? eol + 1 : eol;
    std::size_t end = data.find(end_marker, body_start);
    if (end == std::string_view::npos) continue;
    // The END marker must start a line (or end an empty body).
    if (end != body_start && data[end - 1] != '\n') continue;
    std::size_t after = end + end_marker.size();
    std::size_t after_eol = data.find('\n', after);
    std::string_view trailing = data.substr(after, (after_eol == std::string_view::npos ? data.size() : after_eol) - after);
    if (!TrimSpace(trailing).empty()) continue;
    std::string_view body = data.substr(body_start, end - body_start);
    // Optional headers: "Key: value" lines, ended by a blank line.
    while (!body.empty()) {
      const std::size_t line_end = body.find('\n');
      std::string_view line = body.substr(0, line_end);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers[std::string(TrimSpace(line.substr(0, colon)))] =
          std::string(TrimSpace(line.substr(colon + 1)));
      body = line_end == std::string_view::npos ? std::string_view() : body.substr(line_end + 1);
    }
    std::string compact;
    for (char c : body) {
      if (!IsSpace(c)) compact.push_back(c);
    }
    auto bytes = base::Base64Decode(compact);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    blocks.push_back(std::move(block));
    pos = after_eol == std::string_view::npos ? data.size() : after_eol + 1;
  }
  return blocks;
}

base::Result<Certificate> Certificate::ParseDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return base::Fail(std::string("x509: malformed certificate"));
  Certificate c;
  c.x509_ = std::shared_ptr<X509>(x, X509_free);
  return c;
}

base::SysTime Certificate::NotBefore() const { return FromAsn1(X509_get0_notBefore(x509_.get())); }
base::SysTime Certificate::NotAfter() const { return FromAsn1(X509_get0_notAfter(x509_.get())); }

std::string Certificate::SubjectCommonName() const {
  return NameEntry(X509_get_subject_name(x509_.get()), NID_commonName);
}

std::string Certificate::IssuerCommonName() const {
  return NameEntry(X509_get_issuer_name(x509_.get()), NID_commonName);
}

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> names;
  auto* gens = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x509_.get(), NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(gens);
  return names;
}

bool Certificate::IsCA() const { return X509_check_ca(x509_.get()) > 0; }

base::Result<std::vector<Certificate>> ParseCertificatesPem(std::string_view pem) {
  std::vector<Certificate> certs;
  for (const PemBlock& b : DecodePem(pem)) {
    if (b.type != "CERTIFICATE") continue;
    auto c = Certificate::ParseDer(b.bytes);
    if (!c) return base::Fail(c.error());
    certs.push_back(std::move(*c));
  }
  if (certs.empty()) {
    return base::Fail(fmt::format("no certificate found in PEM data {:?}", pem.substr(0, 40)));
  }
  return certs;
}

}  // namespace torvane::k8s
