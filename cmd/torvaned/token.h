// The shared token of the HTTP front: where it comes from (flag, environment, token file, or made up
// here) and the refusal of the published development placeholder.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace torvane::torvaned {

// The placeholder published with the maker's development launch-agent file, and therefore public.
inline constexpr std::string_view kPlaceholderToken = "pick-a-long-unguessable-word1";

// The flag value when not empty, else $TORVANE_TOKEN (possibly empty). Either way TORVANE_TOKEN is
// removed from the process environment, so no child process inherits it.
std::string ResolveToken(std::string_view flag);

// The token of the file at `path`, trimmed of white space. A missing, empty or blank file is
// replaced by a new file of mode 0600 holding a new token and a line feed (in a directory created
// with mode 0700): the token is written beside it and renamed over it, so no file another user can
// read, or has open, ever holds it; a symbolic link at `path` keeps naming the token's file.
// A token read from a file that other users may read or write is used, and the file is named in a
// warning on the log. Fails when the file cannot be read (other than missing) or written.
base::Result<std::string> TokenFromFile(const std::string& path);

// 24 bytes from the system's secure random source as 48 lower-case hexadecimal characters.
base::Result<std::string> NewToken();

// The advice printed on standard error when the resolved token is the placeholder.
std::string PlaceholderAdvice(std::string_view token);

}  // namespace torvane::torvaned
