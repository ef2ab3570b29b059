// zarvo-dezoravu: the core process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core-adapter/cmd/dezoravu/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = zarvo::coreadapter::RunCore(args);
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads may still be serving: end without running static
  // destructors under them.
  std::_Exit(code);
}
