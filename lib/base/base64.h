// Standard base64 (RFC 4648 alphabet with "=" padding), as Kubernetes carries bytes in JSON
// (Secret data, binaryData, certificate data in kubeconfigs) and as PEM bodies hold them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvane::base {

// The padded standard encoding of `bytes`.
std::string Base64Encode(std::string_view bytes);

// Decodes padded standard base64. Carriage returns and newlines anywhere are skipped (as Go's
// decoder does); any other byte outside the alphabet, missing or misplaced padding, or text after
// the padding gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

// Decodes base64 written without padding, as a run of it cut out of a text holds it: a last group
// of two or three characters gives one or two bytes, a last character alone none. Any byte outside
// the alphabet (padding and line breaks too) gives nullopt.
std::optional<std::string> Base64DecodeUnpadded(std::string_view chars);

}  // namespace torvane::base
