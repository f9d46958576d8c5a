// Apart from the rest of the transport: the kernel's struct tcp_info with bytes_acked is in
// <linux/tcp.h>, which cannot stand beside the C library's <netinet/tcp.h>.
#include "lib/net/tcp_acked.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace torvane::net::detail {

std::optional<std::uint64_t> AckedBytes(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel older than the field fills less of the struct.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace torvane::net::detail
