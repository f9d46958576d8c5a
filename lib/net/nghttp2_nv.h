// Header fields for nghttp2 (what the HTTP/2 server here and other HTTP/2 code of the daemon share):
// owned storage behind an nghttp2_nv array, and ASCII lower case for HTTP/2 field names.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane::net {

// Owned name/value storage for an nghttp2_nv array; Build's result lives as long as the list and
// until the next Add.
struct NvList {
  std::vector<std::pair<std::string, std::string>> storage;
  std::vector<nghttp2_nv> nv;
  void Add(std::string name, std::string value) { storage.emplace_back(std::move(name), std::move(value)); }
  const nghttp2_nv* Build() {
    nv.clear();
    for (auto& [n, v] : storage) {
      nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                              v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv.data();
  }
  std::size_t size() const { return nv.size(); }
};

// ASCII lower case, as HTTP/2 field names are sent.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace torvane::net
