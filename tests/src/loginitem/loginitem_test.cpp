#include "src/loginitem/loginitem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/base/files.h"
#include "src/kube/apierr/apierr.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::loginitem {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::TempDir;

// Status, failing the test on an error.
bool Enabled(Manager& m) {
  auto s = m.Status();
  EXPECT_TRUE(s) << s.error().Message();
  return s.value_or(false);
}

Config Sample(const std::string& home) {
  return Config{"/opt/torvane/bin/torvaned", "sqlite:" + home + "/.torvane/torvane.db", DefaultTokenFile(home),
                DefaultLogPath(home, "darwin"), 5171};
}

TEST(Files, LaunchAgentPlistLineByLine) {
  Config c{"/Applications/T&<x>.app/torvaned", "postgres://u:p@h/db?sslmode=disable", "/Users/a/.torvane/token",
           "/Users/a/Library/Logs/torvaned.log", 5171};
  EXPECT_EQ(LaunchAgentPlist(c),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.torvane.torvaned</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/T&amp;&lt;x&gt;.app/torvaned</string>\n"
            "    <string>--port</string>\n"
            "    <string>5171</string>\n"
            "    <string>--db</string>\n"
            "    <string>postgres://u:p@h/db?sslmode=disable</string>\n"
            "    <string>--log</string>\n"
            "    <string>/Users/a/Library/Logs/torvaned.log</string>\n"
            "    <string>--token-file</string>\n"
            "    <string>/Users/a/.torvane/token</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <dict><key>SuccessfulExit</key><false/></dict>\n"
            "  <key>ThrottleInterval</key><integer>30</integer>\n"
            "  <key>StandardOutPath</key><string>/Users/a/Library/Logs/torvaned.launchd.log</string>\n"
            "  <key>StandardErrorPath</key><string>/Users/a/Library/Logs/torvaned.launchd.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(Files, SystemdUnitQuotesWords) {
  Config c{"/home/a b/bin/torvaned", "sqlite:/home/a b/it's.db", "/home/a b/.torvane/token", "/x\\y.log", 5171};
  EXPECT_EQ(SystemdUnit(c),
            "[Unit]\n"
            "Description=Torvane daemon\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/home/a b/bin/torvaned\" --port 5171 --db \"sqlite:/home/a b/it's.db\" --log \"/x\\\\y.log\" "
            "--token-file \"/home/a b/.torvane/token\"\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(Files, Quoting) {
  struct Case {
    std::string in, xml, systemd, windows;
  } cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"a b", "a b", "\"a b\"", "\"a b\""},
      {"say \"hi\"", "say &#34;hi&#34;", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"it's", "it&#39;s", "\"it's\"", "it's"},
      {"C:\\dir", "C:\\dir", "\"C:\\\\dir\"", "C:\\dir"},
      {"C:\\a b\\", "C:\\a b\\", "\"C:\\\\a b\\\\\"", "\"C:\\a b\\\""},
      {"tab\there", "tab&#x9;here", "\"tab\there\"", "\"tab\there\""},
      {"nl\r\n", "nl&#xD;&#xA;", "nl\r\n", "nl\r\n"},
      {"bad\xff" "byte\x01", "bad\xEF\xBF\xBD" "byte\xEF\xBF\xBD", "bad\xff" "byte\x01", "bad\xff" "byte\x01"},
      {"ok \xEF\xBF\xBD é", "ok \xEF\xBF\xBD é", "\"ok \xEF\xBF\xBD é\"", "\"ok \xEF\xBF\xBD é\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XMLEscape(c.in), c.xml) << c.in;
    EXPECT_EQ(SystemdQuote(c.in), c.systemd) << c.in;
    EXPECT_EQ(WindowsQuote(c.in), c.windows) << c.in;
  }
  Config c{"C:\\Program Files\\torvaned.exe", "", "t", "l", 5171};
  EXPECT_EQ(WindowsRunCommand(c), "\"C:\\Program Files\\torvaned.exe\" --port 5171 --db  --log l --token-file t");
}

TEST(Paths, DefaultsPerSystem) {
  EXPECT_EQ(DefaultLogPath("/home/a", "darwin"), "/home/a/Library/Logs/torvaned.log");
  EXPECT_EQ(DefaultLogPath("/home/a/", "linux"), "/home/a/.local/state/torvane/torvaned.log");
  EXPECT_EQ(DefaultLogPath("/home/a", "freebsd"), "/home/a/.local/state/torvane/torvaned.log");
  EXPECT_EQ(DefaultLogPath("/home/a", "windows"), "/home/a/AppData/Local/Torvane/torvaned.log");
  EXPECT_EQ(DefaultTokenFile("/home/a"), "/home/a/.torvane/token");
  EXPECT_EQ(Manager(Config{}, "/h", "").ArtifactPath(), "/h/Library/LaunchAgents/com.torvane.torvaned.plist");
  EXPECT_EQ(Manager(Config{}, "/h", "linux").ArtifactPath(), "/h/.config/systemd/user/torvaned.service");
  EXPECT_EQ(Manager(Config{}, "/h", "windows").ArtifactPath(), "");
#if defined(__linux__)
  EXPECT_EQ(RunningOS(), "linux");
#endif
}

TEST(Manager, LinuxEnableTwiceLeavesOneUnitAndOneLink) {
  TempDir home;
  Manager m(Sample(home.path()), home.path(), "linux");
  const std::string unit = home.path() + "/.config/systemd/user/torvaned.service";
  const std::string link = home.path() + "/.config/systemd/user/default.target.wants/torvaned.service";
  EXPECT_EQ(Enabled(m), false);

  // A stale file where the link goes is replaced by the link.
  ASSERT_TRUE(base::MkdirAll(fs::path(link).parent_path().string(), 0755));
  base::testing::WriteFile(link, "stale");
  ASSERT_TRUE(m.Enable());
  ASSERT_TRUE(m.Enable());
  EXPECT_EQ(ReadFile(unit), SystemdUnit(m.Cfg));
  EXPECT_EQ(fs::read_symlink(link).string(), unit);
  struct stat st{};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
  int entries = 0;
  for (auto& e : fs::recursive_directory_iterator(home.path())) entries += e.is_symlink() || e.is_regular_file();
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(Enabled(m), true);

  ASSERT_TRUE(m.Disable());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(Enabled(m), false);
  EXPECT_TRUE(m.Disable());  // nothing installed: no error
}

TEST(Manager, DarwinWritesTheLaunchAgentWithPort5171) {
  TempDir home;
  Config c = Sample(home.path());
  Manager m(c, home.path(), "");
  ASSERT_TRUE(m.Enable());
  const std::string plist = ReadFile(home.path() + "/Library/LaunchAgents/com.torvane.torvaned.plist");
  EXPECT_EQ(plist, LaunchAgentPlist(c));
  EXPECT_NE(plist.find("<string>5171</string>"), std::string::npos);
  EXPECT_EQ(Enabled(m), true);
  ASSERT_TRUE(m.Disable());
  EXPECT_EQ(Enabled(m), false);
}

TEST(Manager, OtherSystems) {
  TempDir home;
  Manager win(Sample(home.path()), home.path(), "windows");
  EXPECT_EQ(win.Status().error().Message(), "registry operations only exist on windows");
  EXPECT_EQ(win.Enable().error().Message(), "registry operations only exist on windows");
  EXPECT_EQ(win.Disable().error().Message(), "registry operations only exist on windows");
  LoginItemStatus s = StatusOf(&win, "unused");
  EXPECT_TRUE(s.supported);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.detail, "registry operations only exist on windows");

  Manager plan9(Sample(home.path()), home.path(), "plan9");
  EXPECT_EQ(plan9.Enable().error().Message(), "start at login is not supported on plan9");
  EXPECT_EQ(Enabled(plan9), false);
  EXPECT_TRUE(plan9.Disable());
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(Manager, FileSystemFailuresSurface) {
  TempDir home;
  // A file where the unit's directory must go.
  base::testing::WriteFile(home.File(".config"), "not a directory");
  Manager m(Sample(home.path()), home.path(), "linux");
  auto st = SetEnabled(&m, "unused", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(apierr::HTTPStatus(st.error()), 500);
  EXPECT_NE(st.error().Message().find("not a directory"), std::string::npos) << st.error().Message();
  LoginItemStatus s = StatusOf(&m, "unused");
  EXPECT_TRUE(s.supported);
  EXPECT_FALSE(s.enabled);
  EXPECT_NE(s.detail.find("not a directory"), std::string::npos) << s.detail;
}

TEST(Status, SetEnabledAnswers) {
  TempDir home;
  Manager m(Sample(home.path()), home.path(), "linux");
  auto on = SetEnabled(&m, "unused", true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->supported);
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->detail, "takes effect at next login");
  auto off = SetEnabled(&m, "unused", false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->supported);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->detail, "");

  const std::string why = "start at login needs a persistent store (--db)";
  LoginItemStatus none = StatusOf(nullptr, why);
  EXPECT_FALSE(none.supported);
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.detail, why);
  auto refused = SetEnabled(nullptr, why, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(apierr::HTTPStatus(refused.error()), 412);
  EXPECT_EQ(refused.error().Message(), why);
}

TEST(UpdateChannel, ReadAndSet) {
  TempDir home;
  const std::string dir = home.path() + "/.torvane";
  const std::string file = dir + "/update-channel";

  EXPECT_EQ(ReadUpdateChannel(dir).supported, true);
  EXPECT_EQ(ReadUpdateChannel(dir).channel, "");
  EXPECT_FALSE(ReadUpdateChannel("").supported);

  auto beta = SetUpdateChannel(dir, "beta");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->channel, "beta");
  EXPECT_EQ(ReadFile(file), "beta\n");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  struct Content {
    std::string text, channel;
  } contents[] = {{"beta  \n", "beta"}, {"  dev", "dev"}, {"Beta\n", ""}, {"nightly\n", ""}, {"", ""}};
  for (const Content& c : contents) {
    base::testing::WriteFile(file, c.text);
    EXPECT_EQ(ReadUpdateChannel(dir).channel, c.channel) << c.text;
  }

  struct Set {
    std::string channel;
    int code;  // 0: success
  } sets[] = {{"Beta", 400}, {" beta", 400}, {"nightly", 400}, {"stable", 0}, {"", 0}, {"", 0}};
  for (const Set& s : sets) {
    auto r = SetUpdateChannel(dir, s.channel);
    if (s.code == 0) {
      ASSERT_TRUE(r) << s.channel << ": " << r.error().Message();
      EXPECT_EQ(r->channel, s.channel);
    } else {
      ASSERT_FALSE(r) << s.channel;
      EXPECT_EQ(apierr::HTTPStatus(r.error()), s.code);
      EXPECT_EQ(r.error().Message(), R"(channel must be "", "stable", "beta" or "dev")");
    }
  }
  EXPECT_FALSE(fs::exists(file));

  auto unsupported = SetUpdateChannel("", "beta");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(apierr::HTTPStatus(unsupported.error()), 412);
  EXPECT_EQ(unsupported.error().Message(), "this daemon has no desktop updater to steer");
}

}  // namespace
}  // namespace torvane::loginitem
