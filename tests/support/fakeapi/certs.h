// A throw-away certificate authority for the fake API server: an EC P-256 CA made at start, a server
// certificate for 127.0.0.1/localhost signed by it, and client certificates on demand. PEM texts only;
// nothing touches the disk.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace torvane::fakeapi {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class CertAuthority {
 public:
  // Makes a new CA named `common_name`.
  static base::Result<CertAuthority> Create(const std::string& common_name);
  // The CA of an earlier Create (its certificate and key, PEM).
  static base::Result<CertAuthority> FromPem(const std::string& cert_pem, const std::string& key_pem);

  const std::string& CaPem() const { return ca_.cert_pem; }
  const std::string& CaKeyPem() const { return ca_.key_pem; }
  // A server certificate for the given DNS names and IP addresses.
  base::Result<KeyPair> IssueServer(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ips) const;
  // A client certificate whose subject is CN=user and O=each group (how the API server names users).
  base::Result<KeyPair> IssueClient(const std::string& user,
                                    const std::vector<std::string>& groups) const;

 private:
  KeyPair ca_;
};

// The common name of a PEM certificate's subject, empty when it cannot be read.
std::string SubjectCommonName(const std::string& cert_pem);

}  // namespace torvane::fakeapi
