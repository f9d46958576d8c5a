// The protected form of the AI provider's API key: AES-256-GCM under a 32-byte key kept in the file
// "ai.key" (mode 0600) of the daemon's own directory (~/.torvane by default), outside the database,
// so the settings table never holds the provider key in the clear.
//
// Sealed text: "v1:" followed by the standard base64 of nonce (12 bytes), ciphertext and tag
// (16 bytes). The key file is made on first use, in a directory of mode 0700 made when missing.
//
// Thread safety: the functions may be called from any thread; two first uses racing to make the key
// file agree on one key (the file appears atomically).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace torvane::ai {

inline constexpr std::string_view kKeyFileName = "ai.key";

// Encrypts `secret` under the key of `dir` (made when missing). Errors name the step, never the
// secret.
base::Result<std::string> SealSecret(const std::filesystem::path& dir, std::string_view secret);

// Decrypts what SealSecret made under the key of `dir`. Fails when the key file is missing or
// unreadable, the text is not in the sealed form, or it was made under another key or altered.
base::Result<std::string> OpenSecret(const std::filesystem::path& dir, std::string_view sealed);

// Whether a stored text has the sealed form's prefix.
bool IsSealed(std::string_view text);

}  // namespace torvane::ai
