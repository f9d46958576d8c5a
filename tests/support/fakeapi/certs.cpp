#include "tests/support/fakeapi/certs.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace torvane::fakeapi {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

KeyPtr ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

CertPtr ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

struct Subject {
  std::string cn;
  std::vector<std::string> orgs;
};

// Builds and signs one certificate. `issuer`/`issuer_key` null means self-signed.
base::Result<KeyPair> Make(const Subject& subject, X509* issuer, EVP_PKEY* issuer_key,
                           const std::vector<std::pair<int, std::string>>& exts) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("fakeapi: cannot make an EC key");
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& o : subject.orgs) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) {
    if (!AddExt(cert.get(), signer, nid, value)) return base::Fail("fakeapi: bad certificate extension");
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key.get(), EVP_sha256()) == 0) {
    return base::Fail("fakeapi: cannot sign certificate");
  }
  return KeyPair{CertPem(cert.get()), KeyPem(key.get())};
}

}  // namespace

base::Result<CertAuthority> CertAuthority::Create(const std::string& common_name) {
  auto ca = Make({common_name, {}}, nullptr, nullptr,
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                  {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());
  CertAuthority out;
  out.ca_ = std::move(*ca);
  return out;
}

base::Result<CertAuthority> CertAuthority::FromPem(const std::string& cert_pem, const std::string& key_pem) {
  if (!ReadCert(cert_pem) || !ReadKey(key_pem)) return base::Fail("fakeapi: the CA certificate or key does not parse");
  CertAuthority out;
  out.ca_ = KeyPair{cert_pem, key_pem};
  return out;
}

base::Result<KeyPair> CertAuthority::IssueServer(const std::vector<std::string>& dns_names,
                                                 const std::vector<std::string>& ips) const {
  std::string san;
  for (const auto& d : dns_names) {
    if (!san.empty()) san.append(",");
    san.append("DNS:").append(d);
  }
  for (const auto& ip : ips) {
    if (!san.empty()) san.append(",");
    san.append("IP:").append(ip);
  }
  CertPtr ca = ReadCert(ca_.cert_pem);
  KeyPtr ca_key = ReadKey(ca_.key_pem);
  return Make({"fakeapi-server", {}}, ca.get(), ca_key.get(),
              {{NID_basic_constraints, "critical,CA:FALSE"},
               {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
               {NID_ext_key_usage, "serverAuth"},
               {NID_subject_alt_name, san}});
}

base::Result<KeyPair> CertAuthority::IssueClient(const std::string& user,
                                                 const std::vector<std::string>& groups) const {
  CertPtr ca = ReadCert(ca_.cert_pem);
  KeyPtr ca_key = ReadKey(ca_.key_pem);
  return Make({user, groups}, ca.get(), ca_key.get(),
              {{NID_basic_constraints, "critical,CA:FALSE"},
               {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
               {NID_ext_key_usage, "clientAuth"}});
}

std::string SubjectCommonName(const std::string& cert_pem) {
  CertPtr cert = ReadCert(cert_pem);
  if (!cert) return "";
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace torvane::fakeapi
