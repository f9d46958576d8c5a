// A one-line debug rendering of messages that never shows the value of a field marked with the
// schema's `redact` field option (API keys, endpoint addresses, preference values): such a field
// prints as `name: [REDACTED]`, at any depth, whether single, repeated or a map.
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace torvane::connect {

// Whether the field carries a boolean field option named "redact" set to true.
bool IsRedacted(const google::protobuf::FieldDescriptor* field);

// Text-format fields on one line (`ctx: "prod" item { id: "x" } api_key: [REDACTED]`).
std::string RedactedDebugString(const google::protobuf::Message& message);

}  // namespace torvane::connect
