// The daemon's command line: every flag of torvaned with its default and help text.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/flags.h"

namespace torvane::torvaned {

// The values of the daemon's flags, in the order they are defined.
struct Options {
  std::int64_t port = 0;
  std::string host;
  std::string token;
  std::string db;
  std::int64_t retention_days = 0;
  std::string watch;
  std::string webhook;
  bool in_cluster = false;
  std::string watch_scope;
  bool ui = false;
  std::string log;
  std::int64_t log_max_mb = 0;
  std::string rules;
  std::string packs;
  std::string prometheus;
  std::string token_file;
};

// Defines the daemon's flags on `fs`, bound to the fields of `opts` (which take the defaults).
void DefineFlags(base::FlagSet& fs, Options& opts);

}  // namespace torvane::torvaned
