#include "src/engine/runbook/patterns.h"

namespace torvane::runbook {

const RE2& exitCodeRe() {
  static const RE2 re(R"(\bexit\s+(\d+)\s*$)");
  return re;
}

const RE2& shellControlRe() {
  static const RE2 re(R"(\b(if|then|elif|else|fi|for|while|until|do|done|case|esac)\b|&&|\|\|)");
  return re;
}

const RE2& bare429Re() {
  static const RE2 re(R"((^|[^0-9a-z])429([^0-9a-z]|$))");
  return re;
}

const RE2& quotedTextRe() {
  static const RE2 re(R"("[^"]*")");
  return re;
}

const RE2& quotaDeniedRe() {
  static const RE2 re(R"(exceeded quota: ([^,]+), requested: (.+), used: (.+), limited: (.+)$)");
  return re;
}

}  // namespace torvane::runbook
