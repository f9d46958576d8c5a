// Secrets as workloads are handed them in base64: a made-up private key, a kubeconfig whose user
// holds it, and the characters of a base64 text that encode a part of what it holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/base64.h"

namespace torvane::kube::testing {

// A private key in PEM of type `type` ("PRIVATE KEY", "EC PRIVATE KEY", ...) whose body is `lines`
// lines of `stem` and the line's number: made up, not a key.
inline std::string MadeUpKey(std::string_view type, std::string_view stem, int lines) {
  std::string key = "-----BEGIN " + std::string(type) + "-----\n";
  for (int i = 0; i < lines; ++i) key += std::string(stem) + std::to_string(i) + "\n";
  return key + "-----END " + std::string(type) + "-----\n";
}

// The least kubeconfig whose user's client-key-data is the base64 of `key`.
inline std::string KubeconfigWithClientKey(const std::string& key) {
  return "apiVersion: v1\nkind: Config\nusers:\n- name: admin\n  user:\n    client-key-data: " +
         base::Base64Encode(key) + "\n";
}

// Characters of the base64 of `plain` that encode the middle of `part` of it: 40 of them, or the
// line that holds them when the base64 is wrapped at `width`.
inline std::string Encoding(const std::string& plain, std::string_view part, std::size_t width = 0) {
  const std::string b64 = base::Base64Encode(plain);
  const std::size_t mid = (plain.find(part) + part.size() / 2) / 3 * 4;
  return width == 0 ? b64.substr(mid - 20, 40) : b64.substr(mid / width * width, width);
}

}  // namespace torvane::kube::testing
