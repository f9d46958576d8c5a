// A stand-in for the daemon's entry point in `packs` mode: hands the arguments after "packs" to
// runPacks and turns its result into the exit status and one log line, so the tests can run the
// offline renderer as a real process.
#include <iostream>
#include <string>
#include <vector>

#include "lib/base/log.h"
#include "src/engine/pack/render.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "packs") {
    std::cerr << "usage: packs_cli packs render --packs DIR [FILE ...]\n";
    return 2;
  }
  args.erase(args.begin());
  auto st = torvane::pack::runPacks(args, std::cin, std::cout, std::cerr);
  std::cout.flush();
  if (!st) {
    torvane::base::LogLine(st.error().Message());
    return 1;
  }
  return 0;
}
