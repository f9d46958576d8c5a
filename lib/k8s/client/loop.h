// The shared threads of every API client in the process (internal to the client):
//   - the network loop, kNetThreads threads: dialing, TLS, HTTP/1.1 and HTTP/2 framing of every
//     connection (each connection on a strand of its own). Work on it never blocks.
//   - the workers, kWorkerThreads threads: informers (list and watch decoding, caches, event
//     handlers; each informer on a strand of its own).
// Both start on first use and run until the process ends, whatever the number of clients, clusters or
// watches; a thread that could not be started (a pids limit) is started by a later use or a later try
// on the process's timer thread, and work waits for it meanwhile (base::ServedContext). (Name lookups
// of dials add Asio's one resolver thread, whose refused start fails the lookup; the next one tries
// it again.)
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace torvane::k8s::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

inline constexpr int kNetThreads = 2;
inline constexpr int kWorkerThreads = 4;

boost::asio::io_context& NetContext();
boost::asio::io_context& Workers();

}  // namespace torvane::k8s::detail
