// The two text functions the AI code applies to everything it takes from outside and hands on
// (object YAML and log tails in prompts, provider error bodies, agent errors, MCP tool answers):
// cutting at a byte limit on a UTF-8 character boundary, and redacting secrets.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::ai {

// The marker `truncate` appends to a cut text.
inline constexpr std::string_view kTruncatedMark = "\n…(truncated)";

// What redactSecrets puts in place of a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

// The limits at which the AI code cuts texts (bytes).
inline constexpr std::size_t kPromptYAMLLimit = 8000;
inline constexpr std::size_t kPromptLogLimit = 5000;
inline constexpr std::size_t kAgentErrorLimit = 400;
inline constexpr std::size_t kProviderErrorLimit = 300;
inline constexpr std::size_t kSelfCheckCauseLimit = 200;
inline constexpr std::size_t kToolAnswerLimit = 30000;
inline constexpr std::size_t kChatTitleLimit = 72;
// The longest answer text taken from the agent or a streamed provider answer; a run whose answer
// grows past it is stopped and fails (answers are asked for in at most 2048 tokens, some 10 KB).
inline constexpr std::size_t kAnswerTextLimit = 1024 * 1024;

// The first `limit` bytes of s, moved back so that the cut never falls inside a multi-byte UTF-8
// character (a continuation byte is never the first byte dropped); s itself when it is not longer.
std::string cutBytes(std::string_view s, std::size_t limit);

// s unchanged when it is at most `limit` bytes; otherwise cutBytes(s, limit) followed by
// kTruncatedMark.
std::string truncate(std::string_view s, std::size_t limit);

// s with every occurrence of every secret longer than 3 bytes replaced by kRedacted; shorter
// secrets are left in place (too likely to match ordinary text).
std::string redactSecrets(std::string_view s, const std::vector<std::string>& secrets);

// The time of day of Unix seconds in UTC, as "15:04:05" (how prompts and tool answers date entries).
std::string ClockUTC(std::int64_t unix_seconds);

// s without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

}  // namespace torvane::ai
