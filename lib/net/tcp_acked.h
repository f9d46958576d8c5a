// What a TCP peer has acknowledged of a connection's bytes.
#pragma once

#include <cstdint>
#include <optional>

namespace torvane::net::detail {

// The bytes of the connection on `fd` that the peer's side has acknowledged so far (TCP_INFO's
// bytes_acked): it grows as the peer takes bytes, whatever the sender's socket buffers do meanwhile.
// nullopt when the kernel cannot tell.
std::optional<std::uint64_t> AckedBytes(int fd);

}  // namespace torvane::net::detail
