// The five text patterns of the runbooks, compiled once on first use and only read afterwards.
#pragma once

#include <re2/re2.h>

namespace torvane::runbook {

// "\bexit\s+(\d+)\s*$": a trailing exit and its code, in the last command of a command line.
const RE2& exitCodeRe();
// A shell control word standing alone, "&&" or "||": such a command is not a plain scripted exit.
const RE2& shellControlRe();
// A 429 that touches no digit or lower-case letter.
const RE2& bare429Re();
// One double-quoted stretch.
const RE2& quotedTextRe();
// "exceeded quota: NAME, requested: R, used: U, limited: L" at the end of a quota denial.
const RE2& quotaDeniedRe();

}  // namespace torvane::runbook
