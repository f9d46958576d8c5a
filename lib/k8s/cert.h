// PEM and X.509 helpers (OpenSSL underneath): decoding PEM blocks as Go's encoding/pem does, and
// reading the parts of a certificate the daemon shows (names, validity).
//
// Certificates are immutable and cheap to copy (shared); safe to read from many threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

typedef struct x509_st X509;

namespace torvane::k8s {

struct PemBlock {
  std::string type;                            // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::map<std::string, std::string> headers;  // optional "Key: value" lines
  std::string bytes;                           // the decoded body (DER)
};

// Decodes the PEM blocks of `data` in order. Text around blocks is skipped, and so is a block whose
// body is not valid base64 (decoding goes on after its BEGIN line), as Go's pem.Decode does.
std::vector<PemBlock> DecodePem(std::string_view data);

class Certificate {
 public:
  // Parses one DER certificate. Errors: "x509: malformed certificate".
  static base::Result<Certificate> ParseDer(std::string_view der);

  base::SysTime NotBefore() const;
  base::SysTime NotAfter() const;
  // The subject's common name ("" when none).
  std::string SubjectCommonName() const;
  std::string IssuerCommonName() const;
  // The DNS names of the subject alternative names, in order.
  std::vector<std::string> DNSNames() const;
  // True when the basic constraints mark a certificate authority.
  bool IsCA() const;
  // The underlying OpenSSL certificate (owned by this object).
  X509* native() const { return x509_.get(); }

 private:
  std::shared_ptr<X509> x509_;
};

// The certificates of every "CERTIFICATE" block of a PEM bundle, in order. Errors: no certificate
// block ("no certificate found in PEM data "<first bytes>""), or a block that does not parse.
base::Result<std::vector<Certificate>> ParseCertificatesPem(std::string_view pem);

}  // namespace torvane::k8s
