#include "lib/connect/debug.h"

#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

namespace torvane::connect {

namespace pb = google::protobuf;

bool IsRedacted(const pb::FieldDescriptor* field) {
  const pb::FieldOptions& options = field->options();
  const pb::Reflection* r = options.GetReflection();
  std::vector<const pb::FieldDescriptor*> set;
  r->ListFields(options, &set);
  for (const pb::FieldDescriptor* f : set) {
    if (f->is_extension() && f->name() == "redact" && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL &&
        !f->is_repeated() && r->GetBool(options, f)) {
      return true;
    }
  }
  return false;
}

namespace {

void Sep(std::string& out) {
  if (!out.empty()) {
    out += ' ';
  }
}

void PrintMessage(const pb::Message& m, std::string& out);

void PrintElement(const pb::Message& m, const pb::FieldDescriptor* f, int index, std::string& out) {
  const pb::Reflection* r = m.GetReflection();
  Sep(out);
  out += f->name();
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    const pb::Message& sub = index < 0 ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, index);
    out += " {";
    PrintMessage(sub, out);
    out += out.back() == '{' ? "}" : " }";
    return;
  }
  std::string value;
  pb::TextFormat::PrintFieldValueToString(m, f, index, &value);
  out += ": ";
  out += value;
}

void PrintMessage(const pb::Message& m, std::string& out) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (IsRedacted(f)) {
      Sep(out);
      out += f->name();
      out += ": [REDACTED]";
      continue;
    }
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        PrintElement(m, f, i, out);
      }
    } else {
      PrintElement(m, f, -1, out);
    }
  }
}

}  // namespace

std::string RedactedDebugString(const pb::Message& message) {
  std::string out;
  PrintMessage(message, out);
  return out;
}

}  // namespace torvane::connect
