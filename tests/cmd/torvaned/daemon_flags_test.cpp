#include "cmd/torvaned/daemon_flags.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

namespace torvane::torvaned {
namespace {

constexpr char kUsage[] =
    "Usage of torvaned:\n"
    "  -db string\n"
    "    \tpersistence: \"\" (memory), \"sqlite:<path>\", or \"postgres://…\"\n"
    "  -host string\n"
    "    \tbind address (use 0.0.0.0 only in-cluster) (default \"127.0.0.1\")\n"
    "  -in-cluster\n"
    "    \tuse the pod service account instead of kubeconfig\n"
    "  -log string\n"
    "    \twrite the log to this file, size-capped and rotated (default: stderr, unbounded)\n"
    "  -log-max-mb int\n"
    "    \tsize cap for --log, per generation; two generations are kept (default 16)\n"
    "  -packs string\n"
    "    \tdirectory of resource packs (*.yaml); described custom resources render first-class — see "
    "src/engine/pack\n"
    "  -port int\n"
    "    \tport to listen on (0 = random) (default 5171)\n"
    "  -prometheus prom\n"
    "    \tin-cluster Prometheus as <namespace>/<service>[:<port>]; lets pack descriptors read metrics by "
    "PromQL (the prom variable)\n"
    "  -retention-days int\n"
    "    \tjournal retention; 0 disables pruning (default 14)\n"
    "  -rules string\n"
    "    \tdirectory of custom CEL check rules (*.yaml); see src/engine/checks\n"
    "  -token string\n"
    "    \tauth token (default: $TORVANE_TOKEN, or random)\n"
    "  -token-file string\n"
    "    \tread the auth token from this file, creating it with a random value first if missing\n"
    "  -ui\n"
    "    \tserve the embedded web UI (implied by --in-cluster)\n"
    "  -watch string\n"
    "    \tcomma-separated contexts to watch from boot (fleet mode)\n"
    "  -watch-scope string\n"
    "    \tgeneric resource watching: \"all\" (eager, default) or \"lazy\" (on-demand, idle-reaped) (default "
    "\"all\")\n"
    "  -webhook string\n"
    "    \tPOST critical alerts to this URL (ntfy/Slack/…)\n";

TEST(DaemonFlags, DefaultsAndOneOrTwoDashes) {
  Options o;
  base::FlagSet fs("torvaned", base::FlagSet::OnError::kContinue);
  DefineFlags(fs, o);
  EXPECT_EQ(o.port, 5171);
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.retention_days, 14);
  EXPECT_EQ(o.watch_scope, "all");
  EXPECT_EQ(o.log_max_mb, 16);
  EXPECT_FALSE(o.in_cluster);
  ASSERT_TRUE(fs.Parse({"--port=0", "-in-cluster", "--db", "sqlite:/tmp/x.db", "-watch=a, b,", "--ui=false",
                        "-token-file", "/tmp/t"})
                  .has_value());
  EXPECT_EQ(o.port, 0);
  EXPECT_TRUE(o.in_cluster);
  EXPECT_EQ(o.db, "sqlite:/tmp/x.db");
  EXPECT_EQ(o.watch, "a, b,");
  EXPECT_FALSE(o.ui);
  EXPECT_EQ(o.token_file, "/tmp/t");
}

TEST(DaemonFlags, UsageListsEveryFlag) {
  Options o;
  base::FlagSet fs("torvaned", base::FlagSet::OnError::kContinue);
  std::string out;
  fs.SetOutput([&](std::string_view s) { out.append(s); });
  DefineFlags(fs, o);
  fs.Usage();
  EXPECT_EQ(out, kUsage);
}

struct DaemonRun {
  int status;
  std::string output;  // standard output and standard error together
};

DaemonRun RunDaemon(const std::string& args) {
  const std::string cmd = std::string(TORVANED_PATH) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  DaemonRun r{-1, ""};
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(DaemonCommandLine, ExitStatusAndTexts) {
  struct Case {
    std::string args;
    int status;
    std::string output;  // exact start of the output
  } cases[] = {
      {"--help", 0, kUsage},
      {"-h -nope", 0, kUsage},
      {"-nope", 2, std::string("flag provided but not defined: -nope\n") + kUsage},
      {"--port abc", 2, std::string("invalid value \"abc\" for flag -port: parse error\n") + kUsage},
      {"-ui=maybe", 2, std::string("invalid boolean value \"maybe\" for -ui: parse error\n") + kUsage},
      {"--log-max-mb", 2, std::string("flag needs an argument: -log-max-mb\n") + kUsage},
  };
  for (const auto& c : cases) {
    const DaemonRun r = RunDaemon(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << c.args;
  }
  const DaemonRun packs = RunDaemon("packs render");
  EXPECT_EQ(packs.status, 1);
  EXPECT_EQ(packs.output.find("Usage of"), std::string::npos);
}

}  // namespace
}  // namespace torvane::torvaned
