// The Linux form of the launcher: the host is app/zarvo beside the
// launcher's real path (/proc/self/exe), watched through a pidfd.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/windows/instance/client_linux.h"
#include "launcher/launcher.h"

namespace zarvo::launcher {

// Whether the host's window is up: its instance socket answers and is
// served by the process `pid`.
using WindowProbe = std::function<bool(int pid)>;

// The probe's one try: the socket at `paths` is served by the process `pid`
// of this user and answers a ping with the hand-over tag within `timeout`.
// The host serves its socket once its main window is made.
bool InstanceAnswersPing(const instance::InstancePaths& paths, int pid, std::chrono::milliseconds timeout);

struct WindowWaitLimits {
  int total_ms = 10000;
  int step_ms = 100;
};

// Polls the process behind `pidfd` and the probe every step until the
// limit: kEnded when it ended, kTimedOut when the window came up or the
// time ran out, kFailed (with errno) when the wait itself failed.
LaunchSystem::Wait WaitForUiWindowOnPidfd(int pidfd, int pid, const WindowProbe& probe, WindowWaitLimits limits,
                                          uint32_t& error);

// `args` is the launcher's whole argument vector; `probe` may be empty
// (the window is then never seen and the wait runs its whole time).
std::unique_ptr<LaunchSystem> NewLinuxLaunchSystem(std::vector<std::string> args, WindowProbe probe,
                                                   WindowWaitLimits limits = {});

}  // namespace zarvo::launcher
