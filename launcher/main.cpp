// zarvo: the Linux launcher.
#include <string>
#include <vector>

#include "launcher/linux/launcher_linux.h"

int main(int argc, char** argv) {
  // The host's window is not looked for yet: the wait runs its whole time
  // unless the host ends first.
  auto sys = zarvo::launcher::NewLinuxLaunchSystem(std::vector<std::string>(argv, argv + argc), nullptr);
  return zarvo::launcher::LaunchUiHost(*sys);
}
