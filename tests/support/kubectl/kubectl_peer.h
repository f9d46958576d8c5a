// The kubectl that the peer tests run, and which client version it is. The set-up installs Debian's
// kubectl (an older release) where none is on the machine, so the peer tests always run; a test of
// what that release cannot do skips itself by name, through KubectlMinor.
#pragma once

#include <cstdio>
#include <string>

namespace torvane::kubectl_peer {

inline constexpr const char* kKubectl = "/usr/bin/kubectl";

// The client's minor version ("v1.20.2" gives 20); 0 when it cannot be told.
inline int KubectlMinor() {
  static const int minor = [] {
    FILE* p = ::popen((std::string(kKubectl) + " version --client -o json 2>/dev/null").c_str(), "r");
    if (p == nullptr) return 0;
    std::string out;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // {"clientVersion": {"major": "1", "minor": "20", ...}}; a vendor's minor may end in "+".
    const std::string key = "\"minor\": \"";
    const auto at = out.find(key);
    if (at == std::string::npos) return 0;
    int v = 0;
    for (std::size_t i = at + key.size(); i < out.size() && out[i] >= '0' && out[i] <= '9'; ++i) v = v * 10 + (out[i] - '0');
    return v;
  }();
  return minor;
}

}  // namespace torvane::kubectl_peer
