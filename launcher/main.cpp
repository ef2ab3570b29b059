// zarvo: the Linux launcher.
#include <chrono>
#include <string>
#include <vector>

#include "launcher/linux/launcher_linux.h"

int main(int argc, char** argv) {
  // The host's window is up once its instance socket answers; each try may
  // take one step of the wait.
  const zarvo::launcher::WindowWaitLimits limits;
  auto probe = [paths = zarvo::instance::DefaultInstancePaths(), limits](int pid) {
    return zarvo::launcher::InstanceAnswersPing(paths, pid, std::chrono::milliseconds(limits.step_ms));
  };
  auto sys =
      zarvo::launcher::NewLinuxLaunchSystem(std::vector<std::string>(argv, argv + argc), probe, limits);
  return zarvo::launcher::LaunchUiHost(*sys);
}
