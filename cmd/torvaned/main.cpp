// torvaned: the local daemon behind the desktop application (see README.md).
#include <iostream>
#include <string>
#include <vector>

#include "cmd/torvaned/daemon.h"
#include "cmd/torvaned/daemon_flags.h"
#include "lib/base/flags.h"
#include "lib/base/log.h"
#include "src/engine/pack/render.h"

int main(int argc, char** argv) {
  using namespace torvane;
  std::vector<std::string> args(argv + 1, argv + argc);

  if (!args.empty() && args[0] == "packs") {
    // `torvaned packs render --packs DIR [FILE ...]`: offline rendering through resource packs.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (auto st = pack::runPacks(rest, std::cin, std::cout, std::cerr); !st) {
      base::LogLine(st.error().Message());
      return 1;
    }
    return 0;
  }

  // A malformed command line ends here with status 2 and -h/--help with status 0, both after the
  // usage went to standard error.
  torvaned::Options opts;
  base::FlagSet fs("torvaned", base::FlagSet::OnError::kExit);
  torvaned::DefineFlags(fs, opts);
  (void)fs.Parse(args);

  base::Status st;
  {
    torvaned::Daemon daemon(std::move(opts));
    st = daemon.Run();
  }  // the teardown has run: the log is back on standard error
  if (!st && !torvaned::IsStopping(st.error())) {
    base::LogLine(st.error().Message());
    return 1;
  }
  return 0;
}
