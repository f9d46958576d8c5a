// torvaned: the local daemon behind the desktop application (see README.md).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/torvaned/daemon.h"
#include "cmd/torvaned/daemon_flags.h"
#include "cmd/torvaned/heap_pages.h"
#include "lib/base/flags.h"
#include "lib/base/heap.h"
#include "lib/base/log.h"
#include "src/engine/pack/render.h"

int main(int argc, char** argv) {
  using namespace torvane;
  const bool packs = argc > 1 && std::string_view(argv[1]) == "packs";
  // Before anything is allocated: this may run the daemon again with its heap on huge pages.
  if (!packs) torvaned::ensureHugePageHeap(argv);
  base::ConfigureHeap();
  std::vector<std::string> args(argv + 1, argv + argc);

  if (packs) {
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

  // The daemon is never destroyed: its teardown stops every task, writes the journal out and
  // closes the store, then the process ends at once. Its caches (hundreds of megabytes with a large
  // cluster) go back to the system whole with the process instead of being freed block by block,
  // and no static destructor runs after the work has stopped.
  auto* daemon = new torvaned::Daemon(std::move(opts));
  const base::Status st = daemon->Run();
  daemon->Teardown(torvaned::Daemon::Release::kKeep);  // the log is back on standard error
  int status = 0;
  if (!st && !torvaned::IsStopping(st.error())) {
    base::LogLine(st.error().Message());
    status = 1;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}
