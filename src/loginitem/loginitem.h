// The login item and the update channel, two files in the user's home that the desktop application
// controls through the RPC API.
//
// The login item makes the operating system start torvaned at login with a persistent store, the
// default token file, the default log file and the default port, and start it again after it exits
// with a failure: a launch-agent property list on macOS, a systemd user unit (plus its
// default.target.wants link) on Linux; on Windows the run command is composed but not registered.
// Its only state is the presence of those files.
//
// The update channel is the one-line file "update-channel" in the user's ".torvane" directory, read
// by the desktop updater: "stable", "beta" or "dev", or no file for no channel.
//
// Every path is built from a home directory handed in, never read from the environment here, so
// tests work in a temporary directory. Errors meant for the RPC layer carry the status codes of
// src/kube/apierr (400, 412, 500) that it maps to Connect codes.
//
// Thread safety: everything here may be used from any thread; concurrent writers of one file race
// as they would on the command line.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace torvane::loginitem {

// The daemon's command line that the login item runs.
struct Config {
  std::string Exe;        // the daemon's executable
  std::string DBDSN;      // the `db` value
  std::string TokenFile;  // path of the token file
  std::string LogPath;    // path of the log file
  int Port = 0;
};

// What the RPC service needs of a login item.
class LoginItemManager {
 public:
  virtual ~LoginItemManager() = default;
  virtual base::Status Disable() = 0;
  virtual base::Status Enable() = 0;
  // Whether the login item is installed; an error when that cannot be told.
  virtual base::Result<bool> Status() = 0;
};

// The error of every registry operation on Windows: "registry operations only exist on windows".
base::Error ErrWindowsRegistry();

// The login item of one operating system ("darwin", "linux", "windows" or another; empty means
// "darwin").
class Manager final : public LoginItemManager {
 public:
  Manager(Config cfg, std::string home, std::string goos)
      : Cfg(std::move(cfg)), Home(std::move(home)), GOOS(std::move(goos)) {}

  // The launch agent (macOS) or the service unit (Linux); empty on other systems.
  std::string ArtifactPath() const;
  base::Result<bool> Status() override;
  // Writes the login item (and on Linux links it into default.target.wants).
  base::Status Enable() override;
  // Removes it; nothing installed is no error.
  base::Status Disable() override;

  const Config Cfg;
  const std::string Home;
  const std::string GOOS;

 private:
  std::string goos() const { return GOOS.empty() ? "darwin" : GOOS; }
  std::string linuxWantsLink() const;
};

// The name of the operating system this executable was built for: "darwin", "linux", "windows" or
// another lower-case name.
std::string RunningOS();

// The default log file under `home` for a system: Library/Logs (darwin), AppData/Local/Torvane
// (windows), .local/state/torvane (linux and others), each with "torvaned.log".
std::string DefaultLogPath(std::string_view home, std::string_view goos);
// home/.torvane/token
std::string DefaultTokenFile(std::string_view home);

// Creates the parent directory (mode 0755) and writes `text` to `path` (a new file gets mode 0644).
base::Status WriteFileAt(const std::string& path, std::string_view text);

// The file texts of the three systems.
std::string LaunchAgentPlist(const Config& cfg);
std::string SystemdUnit(const Config& cfg);
std::string WindowsRunCommand(const Config& cfg);

// XML text escaping; invalid UTF-8 and characters outside XML's range become U+FFFD.
std::string XMLEscape(std::string_view text);
// A word of an ExecStart= line: unchanged unless it holds a blank, tab, quote, apostrophe or
// backslash; then double-quoted with backslashes and double quotes escaped.
std::string SystemdQuote(std::string_view word);
// A word of a Windows command line: unchanged unless it holds a blank, tab or double quote; then
// double-quoted with double quotes escaped (backslashes stay as they are).
std::string WindowsQuote(std::string_view word);

// What the desktop shows about the login item.
struct LoginItemStatus {
  bool supported = false;
  bool enabled = false;
  std::string detail;
};

// The status through `m`, or unsupported with `unsupported` as the reason when there is no manager.
LoginItemStatus StatusOf(LoginItemManager* m, std::string_view unsupported);
// Enables or disables through `m`; without a manager fails with 412 and the reason; a file-system
// failure is 500 with its text. When enabling, the answer's detail is "takes effect at next login".
base::Result<LoginItemStatus> SetEnabled(LoginItemManager* m, std::string_view unsupported, bool enabled);

// What the desktop shows about the update channel.
struct UpdateChannelStatus {
  bool supported = false;
  std::string channel;
};

// dir/update-channel, or empty when `dir` is empty (no updater to steer).
std::string UpdateChannelPath(std::string_view dir);
// The channel in dir's file: "stable", "beta" or "dev" after trimming white space, anything else
// (a missing or unreadable file included) the empty name. Unsupported when `dir` is empty.
UpdateChannelStatus ReadUpdateChannel(std::string_view dir);
// Sets the channel ("" removes the file): 412 "this daemon has no desktop updater to steer" without a
// directory, 400 for a name other than the four, 500 with the file system's text when writing fails.
// Answers the status read back.
base::Result<UpdateChannelStatus> SetUpdateChannel(std::string_view dir, std::string_view channel);

}  // namespace torvane::loginitem
