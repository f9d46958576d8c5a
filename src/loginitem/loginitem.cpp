#include "src/loginitem/loginitem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/files.h"
#include "lib/base/goformat.h"
#include "src/engine/userfiles.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::loginitem {

namespace {

constexpr std::string_view kEnabledDetail = "takes effect at next login";

// Joins path elements and cleans the result lexically.
std::string Join(std::string_view home, std::initializer_list<std::string_view> parts) {
  std::filesystem::path p(home);
  for (std::string_view part : parts) p /= part;
  return p.lexically_normal().string();
}

std::string Dir(const std::string& path) {
  std::string d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// The nine words of the daemon's command line.
std::vector<std::string> Args(const Config& c) {
  return {c.Exe, "--port", std::to_string(c.Port), "--db", c.DBDSN, "--log", c.LogPath, "--token-file", c.TokenFile};
}

bool InXMLRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

bool KnownChannel(std::string_view c) { return c == "stable" || c == "beta" || c == "dev"; }

}  // namespace

base::Error ErrWindowsRegistry() { return base::Error("registry operations only exist on windows"); }

std::string Manager::ArtifactPath() const {
  const std::string os = goos();
  if (os == "darwin") return Join(Home, {"Library", "LaunchAgents", "com.torvane.torvaned.plist"});
  if (os == "linux") return Join(Home, {".config", "systemd", "user", "torvaned.service"});
  return "";
}

std::string Manager::linuxWantsLink() const {
  return Join(Home, {".config", "systemd", "user", "default.target.wants", "torvaned.service"});
}

base::Result<bool> Manager::Status() {
  if (goos() == "windows") return base::Fail(ErrWindowsRegistry());
  const std::string path = ArtifactPath();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || path.empty()) return false;
  return base::Fail(base::PathError("stat", path, errno));
}

base::Status Manager::Enable() {
  const std::string os = goos();
  if (os == "darwin") return WriteFileAt(ArtifactPath(), LaunchAgentPlist(Cfg));
  if (os == "linux") {
    const std::string unit = ArtifactPath();
    if (auto st = WriteFileAt(unit, SystemdUnit(Cfg)); !st) return st;
    const std::string link = linuxWantsLink();
    if (auto st = base::MkdirAll(Dir(link), 0755); !st) return st;
    (void)base::Remove(link);
    int rc;
    do {
      rc = ::symlink(unit.c_str(), link.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(base::Errorf("symlink {} {}: {}", unit, link, base::ErrnoText(errno)));
    return base::Ok();
  }
  if (os == "windows") {
    (void)WindowsRunCommand(Cfg);  // composed for the registry, which only Windows has
    return base::Fail(ErrWindowsRegistry());
  }
  return base::Fail(base::Errorf("start at login is not supported on {}", os));
}

base::Status Manager::Disable() {
  const std::string os = goos();
  if (os == "windows") return base::Fail(ErrWindowsRegistry());
  if (os == "linux") {
    if (auto st = base::Remove(linuxWantsLink()); !st && !base::IsNotExist(st.error())) return st;
  }
  if (auto st = base::Remove(ArtifactPath()); !st && !base::IsNotExist(st.error())) return st;
  return base::Ok();
}

std::string RunningOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

std::string DefaultLogPath(std::string_view home, std::string_view goos) {
  if (goos == "darwin") return Join(home, {"Library", "Logs", "torvaned.log"});
  if (goos == "windows") return Join(home, {"AppData", "Local", "Torvane", "torvaned.log"});
  return Join(home, {".local", "state", "torvane", "torvaned.log"});
}

std::string DefaultTokenFile(std::string_view home) { return Join(home, {".torvane", "token"}); }

base::Status WriteFileAt(const std::string& path, std::string_view text) {
  if (auto st = base::MkdirAll(Dir(path), 0755); !st) return st;
  return base::WriteFile(path, text, 0644);
}

std::string LaunchAgentPlist(const Config& cfg) {
  const std::string launchd_log = XMLEscape(Join(Dir(cfg.LogPath), {"torvaned.launchd.log"}));
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>com.torvane.torvaned</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n";
  for (const std::string& word : Args(cfg)) out += "    <string>" + XMLEscape(word) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <dict><key>SuccessfulExit</key><false/></dict>\n"
      "  <key>ThrottleInterval</key><integer>30</integer>\n"
      "  <key>StandardOutPath</key><string>" +
      launchd_log +
      "</string>\n"
      "  <key>StandardErrorPath</key><string>" +
      launchd_log +
      "</string>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::string SystemdUnit(const Config& cfg) {
  std::string exec;
  for (const std::string& word : Args(cfg)) {
    if (!exec.empty()) exec += ' ';
    exec += SystemdQuote(word);
  }
  return "[Unit]\n"
         "Description=Torvane daemon\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=30\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string WindowsRunCommand(const Config& cfg) {
  std::string out;
  for (const std::string& word : Args(cfg)) {
    if (!out.empty()) out += ' ';
    out += WindowsQuote(word);
  }
  return out;
}

std::string XMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    const std::string_view bytes = text.substr(0, d.width);
    text.remove_prefix(d.width);
    switch (d.r) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // A decoding error is U+FFFD one byte wide; a real U+FFFD in the text is three bytes.
    if (!InXMLRange(d.r) || (d.r == base::kRuneError && d.width == 1)) {
      out += "\xEF\xBF\xBD";
    } else {
      out += bytes;
    }
  }
  return out;
}

std::string SystemdQuote(std::string_view word) {
  if (word.find_first_of(" \t\"'\\") == std::string_view::npos) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string WindowsQuote(std::string_view word) {
  if (word.find_first_of(" \t\"") == std::string_view::npos) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

LoginItemStatus StatusOf(LoginItemManager* m, std::string_view unsupported) {
  if (m == nullptr) return {false, false, std::string(unsupported)};
  auto enabled = m->Status();
  if (!enabled) return {true, false, enabled.error().Message()};
  return {true, *enabled, ""};
}

base::Result<LoginItemStatus> SetEnabled(LoginItemManager* m, std::string_view unsupported, bool enabled) {
  if (m == nullptr) return base::Fail(apierr::New(412, std::string(unsupported)));
  auto st = enabled ? m->Enable() : m->Disable();
  if (!st) return base::Fail(apierr::New(500, st.error().Message()));
  LoginItemStatus out = StatusOf(m, unsupported);
  if (enabled) out.detail = kEnabledDetail;
  return out;
}

std::string UpdateChannelPath(std::string_view dir) {
  if (dir.empty()) return "";
  return Join(dir, {"update-channel"});
}

UpdateChannelStatus ReadUpdateChannel(std::string_view dir) {
  const std::string path = UpdateChannelPath(dir);
  if (path.empty()) return {false, ""};
  auto text = base::ReadFile(path);
  if (!text) return {true, ""};
  std::string channel(engine::TrimSpace(*text));
  if (!KnownChannel(channel)) channel.clear();
  return {true, channel};
}

base::Result<UpdateChannelStatus> SetUpdateChannel(std::string_view dir, std::string_view channel) {
  const std::string path = UpdateChannelPath(dir);
  if (path.empty()) return base::Fail(apierr::New(412, "this daemon has no desktop updater to steer"));
  base::Status st;
  if (channel.empty()) {
    st = base::Remove(path);
    if (!st && base::IsNotExist(st.error())) st = base::Ok();
  } else if (KnownChannel(channel)) {
    st = base::MkdirAll(Dir(path), 0700);
    if (st) st = base::WriteFile(path, std::string(channel) + "\n", 0644);
  } else {
    return base::Fail(apierr::New(400, R"(channel must be "", "stable", "beta" or "dev")"));
  }
  if (!st) return base::Fail(apierr::New(500, st.error().Message()));
  return ReadUpdateChannel(dir);
}

}  // namespace torvane::loginitem
