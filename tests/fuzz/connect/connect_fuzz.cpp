// libFuzzer target: a request body as a Connect/gRPC server receives it. The first byte picks the
// message type and whether the body is enveloped and in which codec; the rest is the body. An
// enveloped body is unframed, a compressed frame inflated under a small cap, and the payload decoded
// into the message. A message that decodes is written in both codecs and must decode again. The
// time-out headers and grpc-message encoding get the raw text too. Nothing may crash, hang, read
// out of bounds or allocate past the caps.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "lib/connect/codec.h"
#include "torvane/v1/torvane.pb.h"

namespace {

using namespace torvane;

constexpr std::size_t kCap = 1 << 16;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s\n  a: %.*s\n  b: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

std::unique_ptr<google::protobuf::Message> NewMessage(unsigned pick) {
  switch (pick % 5) {
    case 0: return std::make_unique<v1::Envelope>();
    case 1: return std::make_unique<v1::Row>();
    case 2: return std::make_unique<v1::ScaleRequest>();
    case 3: return std::make_unique<v1::ApplyYamlRequest>();
    default: return std::make_unique<v1::TimelineBatch>();
  }
}

void Decode(std::string_view payload, connect::Codec codec, unsigned pick) {
  auto msg = NewMessage(pick);
  if (!connect::Unmarshal(payload, codec, *msg)) return;
  for (connect::Codec out : {connect::Codec::kProto, connect::Codec::kJson}) {
    auto wire = connect::Marshal(*msg, out);
    if (!wire) continue;  // e.g. a Struct holding a NaN has no JSON form
    auto again = NewMessage(pick);
    auto st = connect::Unmarshal(*wire, out, *again);
    if (!st) Fail("a written message does not decode", *wire, st.error().Message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static google::protobuf::LogSilencer quiet;  // invalid UTF-8 in proto strings logs each time
  if (size == 0) return 0;
  const unsigned sel = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto codec = (sel & 0x10) != 0 ? connect::Codec::kJson : connect::Codec::kProto;
  const unsigned pick = sel & 0x0f;

  if ((sel & 0x20) != 0) {
    auto env = connect::ParseSingleEnvelope(body, kCap);
    if (env) {
      std::string inflated;
      std::string_view payload = env->payload;
      if ((env->flags & connect::kFlagCompressed) != 0) {
        auto z = connect::GzipDecompress(payload, kCap);
        if (!z) return 0;
        if (z->size() > kCap) Fail("inflated past the cap", *z);
        inflated = std::move(*z);
        payload = inflated;
      }
      Decode(payload, codec, pick);
    }
  } else if ((sel & 0x40) != 0) {
    auto z = connect::GzipDecompress(body, 512);
    if (z && z->size() > 512) Fail("inflated past the cap", *z);
    if (z) Decode(*z, codec, pick);
  } else {
    Decode(body, codec, pick);
  }

  (void)connect::ParseConnectTimeout(body);
  (void)connect::ParseGrpcTimeout(body);
  (void)connect::PercentEncodeGrpcMessage(body);
  return 0;
}
