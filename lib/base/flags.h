// Command-line flags as Go's flag package reads and prints them, since users and the desktop
// application write the daemon's command lines that way:
//   - a flag is written with one or two dashes: -port 8080, --port=8080;
//   - a value follows after "=" or as the next argument; a bool flag alone means true and takes a
//     value only after "=" (-ui, -ui=false);
//   - parsing stops at the first argument that is not a flag ("-" alone is not one) or after "--";
//     the rest is Args();
//   - an unknown flag, a missing or bad value is an error quoting the text ("flag provided but not
//     defined: -x", "invalid value \"abc\" for flag -port: parse error"); the message and the usage
//     are written to the output first;
//   - -h/-help (unless defined) writes the usage and fails with the help error (IsHelp).
// The usage is "Usage of NAME:" followed by every flag, sorted by name, as
// "  -name type\n    \thelp (default ...)".
//
// Thread safety: a FlagSet is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace torvane::base {

// Tag of the error Parse returns when -h or -help was asked for ("flag: help requested").
inline constexpr std::string_view kFlagHelpTag = "flag.help";
inline bool IsHelp(const Error& e) { return e.Is(kFlagHelpTag); }

class FlagSet {
 public:
  enum class OnError {
    kContinue,  // Parse returns the error
    kExit,      // Parse ends the process: status 0 for help, 2 for any other error
  };

  FlagSet(std::string name, OnError on_error);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag bound to *p, which is set to `def` now. A word in back quotes in `usage` names
  // the value in the usage text (Go's convention), otherwise the type does. Defining a name twice
  // is a programming error and aborts.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void IntVar(std::int64_t* p, std::string name, std::int64_t def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                   std::string usage);

  // Parses `args` (the command line without the program name). See the header comment.
  Status Parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // Where messages and the usage go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  // Replaces the usage printer (called on -h and on errors).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // The flag lines of the usage (Go's PrintDefaults), and writing them to the output.
  std::string DefaultsText() const;
  void PrintDefaults() const;
  // Writes the usage: the printer set with SetUsage, else "Usage of NAME:\n" and the defaults.
  void Usage() const;
  const std::string& Name() const { return name_; }

 private:
  enum class Kind { kString, kInt, kBool, kDuration };
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;  // the default as text, as Go's DefValue
    Kind kind;
    void* target;
  };
  void Define(Flag f);
  Status Fail(std::string message);
  // Sets the flag from text; returns Go's reason ("parse error", "value out of range") on failure.
  std::optional<std::string> SetValue(const Flag& f, std::string_view text);

  std::string name_;
  OnError on_error_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted by name, as the usage lists them
  std::vector<std::string> set_;                    // names given on the command line
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
  std::function<void()> usage_;
};

// Go's strconv.ParseInt(s, 0, 64): optional sign, then decimal, 0x/0o/0b prefixes, a leading 0 for
// octal and "_" between digits. Errors are "parse error" or "value out of range".
Result<std::int64_t> ParseGoInt(std::string_view s);
// Go's strconv.ParseBool: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseGoBool(std::string_view s);

}  // namespace torvane::base
