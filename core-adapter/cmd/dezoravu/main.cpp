// zarvo-dezoravu: the core process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core-adapter/cmd/dezoravu/entry.h"
#include "core-adapter/logs/logging.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = zarvo::coreadapter::RunCore(args);
  // Every line logged so far goes to the log file first: the last ones
  // ("... shutting down") are the ones a user reads after a stop.
  zarvo::coreadapter::logs::closeLogPump();
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads may still be serving: end without running static
  // destructors under them.
  std::_Exit(code);
}
