// The pieces of the wire formats: message codecs, gzip, envelopes and time-out headers. Pure
// functions; every failure is a connect error (code.h) with the code the protocols prescribe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "lib/base/error.h"

namespace torvane::connect {

enum class Codec { kProto, kJson };

// Binary or JSON (standard mapping: lower-camel names, defaults left out, 64-bit integers as
// strings). Fails with internal when the message cannot be written.
base::Result<std::string> Marshal(const google::protobuf::Message& message, Codec codec);

// Decodes `data` into `message` (which is cleared first). JSON ignores unknown fields, refuses a
// zero-length body with "zero-length payload is not a valid JSON object" and refuses text that is
// not UTF-8. Failures are invalid_argument.
base::Status Unmarshal(std::string_view data, Codec codec, google::protobuf::Message& message);

// gzip (RFC 1952) at the default level.
std::string GzipCompress(std::string_view data);
// Inflates a gzip stream, refusing with resource_exhausted once the output would pass `max_bytes`
// (a small body that inflates enormously never gets allocated) and with invalid_argument on a
// corrupt or truncated stream.
base::Result<std::string> GzipDecompress(std::string_view data, std::size_t max_bytes);

// Envelope flags.
inline constexpr std::uint8_t kFlagCompressed = 0x01;
inline constexpr std::uint8_t kFlagEndStream = 0x02;  // Connect end-of-stream message
inline constexpr std::uint8_t kFlagTrailers = 0x80;   // gRPC-Web trailers frame

// One length-prefixed frame: a flag byte, a 4-byte big-endian length, the payload.
std::string MakeEnvelope(std::uint8_t flags, std::string_view payload);
// The 5 bytes a frame of a `size`-byte payload starts with: written before the payload itself, they
// frame a large payload without copying it.
std::array<char, 5> EnvelopeHead(std::uint8_t flags, std::size_t size);

struct Envelope {
  std::uint8_t flags = 0;
  std::string_view payload;
};

// The single envelope that must make up a request body: invalid_argument when the body is
// truncated, carries bytes after the frame or more than one frame; resource_exhausted when the
// length prefix is above `max_bytes`.
base::Result<Envelope> ParseSingleEnvelope(std::string_view body, std::size_t max_bytes);

// Connect-Timeout-Ms: 1 to 10 ASCII digits of milliseconds. invalid_argument otherwise.
base::Result<std::chrono::milliseconds> ParseConnectTimeout(std::string_view value);
// grpc-timeout: 1 to 8 ASCII digits and a unit (H, M, S, m, u, n). invalid_argument otherwise. A
// value too long for a nanosecond count (hours beyond about 292 years) gives nanoseconds::max().
base::Result<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

// grpc-message encoding: bytes outside printable ASCII, and "%", as %XX.
std::string PercentEncodeGrpcMessage(std::string_view message);

}  // namespace torvane::connect
