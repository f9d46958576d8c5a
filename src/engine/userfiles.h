// Reading the directories of YAML files the user hands the daemon (resource packs, custom check
// rules): which files take part and the white-space trim the loaders judge blank text with.
//
// Error texts follow Go's os package ("open DIR: no such file or directory"), since they reach the
// user inside start-up failures ("--rules DIR: ...").
//
// Pure functions over the file system; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace torvane::engine {

// `s` without leading and trailing white space: the ASCII blanks and the Unicode white space (NEL,
// no-break space, the wide spaces), as Go's strings.TrimSpace trims.
std::string_view TrimSpace(std::string_view s);
// `s` split on runs of that same white space and joined with single blanks (Go's
// strings.Join(strings.Fields(s), " ")): no white space at either end.
std::string CollapseSpace(std::string_view s);

// The bare names of the files of `dir` that take part in a load: not directories (a symbolic link
// is not followed to decide), with an extension (the text from the last ".") of exactly ".yaml" or
// ".yml"; sorted by name (byte order). The directory is not read recursively. Errors: "open DIR:
// <reason>" when it cannot be opened, "readdirent DIR: <reason>" when listing fails.
base::Result<std::vector<std::string>> ListYAMLFiles(const std::string& dir);

}  // namespace torvane::engine
