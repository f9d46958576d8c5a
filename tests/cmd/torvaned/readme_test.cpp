// The README's examples, read from README.md itself and run as written, through the shell, against
// the real torvaned started as `make run` starts it: the in-memory store, no cluster, the made-up
// token it prints. The one change is the port: a free one, so that runs side by side do not collide;
// the README's own port is checked against the daemon's default.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cmd/torvaned/daemon_process.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::torvaned {
namespace {

using testing::DaemonProcess;

// The commands of the README's `sh` blocks, each with its continuation lines, leaving out the
// set-up commands (`make ...`), which build and start the daemon.
std::vector<std::string> ReadmeExamples(const std::string& readme) {
  std::vector<std::string> out;
  std::istringstream in(readme);
  bool in_block = false;
  std::string command;
  for (std::string line; std::getline(in, line);) {
    if (!in_block) {
      in_block = line == "```sh";
      continue;
    }
    if (line == "```") {
      in_block = false;
      continue;
    }
    command += line + "\n";
    if (line.ends_with("\\")) continue;
    if (!command.starts_with("make ")) out.push_back(command);
    command.clear();
  }
  return out;
}

// Each example answers 200 with no error, from the daemon as a newcomer starts it, and the examples
// name the port the daemon listens on by default.
TEST(Readme, EveryExampleAnswersAsWritten) {
  const std::string readme = base::testing::ReadFile(std::string(TORVANE_TEST_SOURCE_DIR) + "/README.md");
  const std::vector<std::string> examples = ReadmeExamples(readme);
  ASSERT_FALSE(examples.empty()) << "no examples found in README.md";

  const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(examples.front(), m, address)) << examples.front();
  const std::string readme_port = m[1];
  {
    DaemonProcess help({"--help"});
    help.WaitReady();  // reads its output to the end
    help.Wait();
    EXPECT_NE(help.Stderr().find("port to listen on (0 = random) (default " + readme_port + ")"), std::string::npos)
        << help.Stderr();
  }

  // A machine without a cluster: no kubeconfig (HOME is a fresh directory).
  DaemonProcess d({"--port", "0"}, {{"KUBECONFIG", ""}});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  ASSERT_FALSE(d.Token().empty());
  const std::string here = "127.0.0.1:" + std::to_string(d.Port());
  // Quiet, bounded, never through a proxy, and with the status after the body.
  const std::string curl =
      "curl() { command curl --silent --show-error --noproxy '*' --max-time 60 --write-out '\\n%{http_code}' "
      "\"$@\"; }\n";
  for (std::string example : examples) {
    SCOPED_TRACE(example);
    ASSERT_TRUE(example.starts_with("curl ")) << "an example this test cannot judge";
    const std::string written = "127.0.0.1:" + readme_port;
    for (auto at = example.find(written); at != std::string::npos; at = example.find(written, at + here.size())) {
      example.replace(at, written.size(), here);
    }
    DaemonProcess run({"-c", curl + example}, {{"TOKEN", d.Token()}}, "/bin/sh");
    run.WaitReady(std::chrono::seconds(90));  // reads its output to the end
    const testing::ExitStatus st = run.Wait(std::chrono::seconds(90));
    EXPECT_TRUE(st.exited && st.code == 0) << run.Stderr();
    const std::string& out = run.Stdout();
    const std::size_t eol = out.rfind('\n');
    ASSERT_NE(eol, std::string::npos) << out;
    EXPECT_EQ(out.substr(eol + 1), "200") << out;
    EXPECT_EQ(out.find("\"code\""), std::string::npos) << out;
  }

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().code, 0) << d.Stderr();
}

}  // namespace
}  // namespace torvane::torvaned
