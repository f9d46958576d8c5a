// Small file-system helpers over POSIX calls whose errors read as Go's os package writes them
// ("open /x/y: permission denied"), for the daemon's own files: the log, the token file, the login
// item and the update channel.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace torvane::base {

// Tag of the errors below whose cause is a missing file or directory (ENOENT).
inline constexpr std::string_view kNotExistTag = "os.not_exist";

// The text of an errno value as Go's syscall package spells it ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", tagged kNotExistTag for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

// Whether the error, or one of its causes, says that a file or directory is missing.
inline bool IsNotExist(const Error& e) { return e.Is(kNotExistTag); }

// Creates `dir` and its missing ancestors with `mode` (before the umask); an existing directory is
// no error.
Status MkdirAll(const std::string& dir, mode_t mode);

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

// Writes `data` to `path`, replacing any content; a new file gets `mode` (before the umask).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to the open descriptor `fd` and closes it, also on failure; errors name
// `path`.
Status WriteAndClose(int fd, std::string_view data, const std::string& path);

// Removes the file (or empty directory) at `path`.
Status Remove(const std::string& path);

}  // namespace torvane::base
