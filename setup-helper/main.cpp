// zarvo-setup-helper: the Linux program.
#include <string>
#include <vector>

#include "setup-helper/setup_helper.h"

// Copies the command line into strings and returns whatever exit code SetupHelperMain gets from
// this system's actions.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto actions = zarvo::setuphelper::NewHelperActions();
  return zarvo::setuphelper::SetupHelperMain(args, *actions);
}
