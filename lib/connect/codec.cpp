#include "lib/connect/codec.h"

#include <zlib.h>

#include <cstring>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "lib/base/goformat.h"
#include "lib/connect/code.h"

namespace torvane::connect {

namespace pb = google::protobuf;

base::Result<std::string> Marshal(const pb::Message& message, Codec codec) {
  std::string out;
  if (codec == Codec::kProto) {
    if (!message.SerializeToString(&out)) {
      return base::Fail(NewError(Code::kInternal, fmt::format("marshal message: {}", message.GetTypeName())));
    }
    return out;
  }
  pb::util::JsonPrintOptions options;
  auto status = pb::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    return base::Fail(NewError(Code::kInternal, fmt::format("marshal message: {}", std::string(status.message()))));
  }
  return out;
}

base::Status Unmarshal(std::string_view data, Codec codec, pb::Message& message) {
  message.Clear();
  if (codec == Codec::kProto) {
    if (!message.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return base::Fail(NewError(Code::kInvalidArgument,
                                 fmt::format("unmarshal into {}: invalid binary message", message.GetTypeName())));
    }
    return base::Ok();
  }
  if (data.empty()) {
    return base::Fail(NewError(Code::kInvalidArgument, "zero-length payload is not a valid JSON object"));
  }
  if (!base::ValidUTF8(data)) {
    return base::Fail(NewError(Code::kInvalidArgument,
                               fmt::format("unmarshal into {}: invalid UTF-8", message.GetTypeName())));
  }
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(data.data(), data.size()), &message, options);
  if (!status.ok()) {
    return base::Fail(NewError(Code::kInvalidArgument,
                               fmt::format("unmarshal into {}: {}", message.GetTypeName(), std::string(status.message()))));
  }
  return base::Ok();
}

namespace {

// zlib streams kept per thread and reset between uses: setting one up allocates and clears a few
// hundred KiB, far more than compressing a small message costs.
struct Deflater {
  z_stream zs{};
  Deflater() { deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); }
  ~Deflater() { deflateEnd(&zs); }
};
struct Inflater {
  z_stream zs{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
};

}  // namespace

std::string GzipCompress(std::string_view data) {
  thread_local Deflater d;
  z_stream& zs = d.zs;
  deflateReset(&zs);
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  return out;
}

base::Result<std::string> GzipDecompress(std::string_view data, std::size_t max_bytes) {
  thread_local Inflater inf;
  if (!inf.ok) {
    return base::Fail(NewError(Code::kInternal, "gzip: cannot start inflater"));
  }
  z_stream& zs = inf.zs;
  inflateReset(&zs);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > max_bytes) {
      return base::Fail(NewError(Code::kResourceExhausted,
                                 fmt::format("decompressed message is larger than configured max {}", max_bytes)));
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        break;
      }
      // Another gzip member follows (multistream), as Go's reader accepts.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      return base::Fail(NewError(Code::kInvalidArgument, "gzip: unexpected end of compressed data"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Fail(NewError(Code::kInvalidArgument,
                                 fmt::format("gzip: invalid compressed data: {}", zs.msg != nullptr ? zs.msg : "")));
    }
  }
  return out;
}

std::array<char, 5> EnvelopeHead(std::uint8_t flags, std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  return {static_cast<char>(flags), static_cast<char>((n >> 24) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

std::string MakeEnvelope(std::uint8_t flags, std::string_view payload) {
  const std::array<char, 5> head = EnvelopeHead(flags, payload.size());
  std::string out;
  out.reserve(head.size() + payload.size());
  out.append(head.data(), head.size());
  out.append(payload);
  return out;
}

base::Result<Envelope> ParseSingleEnvelope(std::string_view body, std::size_t max_bytes) {
  if (body.size() < 5) {
    return base::Fail(NewError(Code::kInvalidArgument,
                               fmt::format("protocol error: incomplete envelope: {} bytes of a 5-byte prefix", body.size())));
  }
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  const std::uint32_t n = (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) | b[4];
  if (n > max_bytes) {
    return base::Fail(NewError(Code::kResourceExhausted,
                               fmt::format("message size {} is larger than configured max {}", n, max_bytes)));
  }
  if (body.size() - 5 < n) {
    return base::Fail(NewError(Code::kInvalidArgument,
                               fmt::format("protocol error: promised {} bytes in enveloped message, got {} bytes", n,
                                           body.size() - 5)));
  }
  if (body.size() - 5 > n) {
    return base::Fail(NewError(Code::kInvalidArgument, "protocol error: expected one message, got more"));
  }
  return Envelope{b[0], body.substr(5, n)};
}

base::Result<std::chrono::milliseconds> ParseConnectTimeout(std::string_view value) {
  if (value.empty() || value.size() > 10) {
    return base::Fail(NewError(Code::kInvalidArgument, fmt::format("protocol error: invalid timeout \"{}\"", value)));
  }
  std::int64_t ms = 0;
  for (char c : value) {
    if (c < '0' || c > '9') {
      return base::Fail(NewError(Code::kInvalidArgument, fmt::format("protocol error: invalid timeout \"{}\"", value)));
    }
    ms = ms * 10 + (c - '0');
  }
  return std::chrono::milliseconds(ms);
}

base::Result<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  auto bad = [&] {
    return base::Fail(NewError(Code::kInvalidArgument, fmt::format("protocol error: invalid grpc timeout \"{}\"", value)));
  };
  if (value.size() < 2 || value.size() > 9) {
    return bad();
  }
  std::int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') {
      return bad();
    }
    n = n * 10 + (c - '0');
  }
  std::int64_t unit_ns = 0;
  switch (value.back()) {
    case 'H': unit_ns = 3'600'000'000'000; break;
    case 'M': unit_ns = 60'000'000'000; break;
    case 'S': unit_ns = 1'000'000'000; break;
    case 'm': unit_ns = 1'000'000; break;
    case 'u': unit_ns = 1'000; break;
    case 'n': unit_ns = 1; break;
    default: return bad();
  }
  // Eight digits of hours run past what a nanosecond count holds; such a time-out is unbounded.
  if (n > std::chrono::nanoseconds::max().count() / unit_ns) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(n * unit_ns);
}

std::string PercentEncodeGrpcMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    if (c < 0x20 || c > 0x7E || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace torvane::connect
