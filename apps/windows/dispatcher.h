// One `invoke` of the UI turned into one reply text: the size check, the
// parse, and the routing to the host's own handlers, the shell's, or the
// core.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/core_routing.h"
#include "apps/windows/folders.h"
#include "apps/windows/host_system.h"
#include "apps/windows/shell.h"
#include "apps/windows/store.h"
#include "apps/windows/updates.h"

namespace zarvo::desktop {

inline constexpr size_t kInvokeLimit = 16777216;
inline constexpr size_t kExportInvokeLimit = 50331648;

class Dispatcher {
 public:
  // `automatic_installs` is the count the main window's exit path reads.
  Dispatcher(HostSystem& sys, CoreRouter& router, DesktopShell& shell, UpdatePlatform& updates,
             std::atomic<int>& automatic_installs);

  // Failures a handler raises leave it (the invoke worker's).
  std::string DispatchInvoke(std::string_view method, std::string_view params);
  // What the invoke worker answers: every escaped failure as an envelope.
  std::string Invoke(std::string_view method, std::string_view params);

  // <install root>/config/<SID>, computed once; a failure is raised and
  // tried again on the next use.
  std::filesystem::path ConfigDirectory();

 private:
  std::string LegacySettings();

  HostSystem& sys_;
  Folders folders_;
  CoreRouter& router_;
  DesktopShell& shell_;
  UpdatePlatform& updates_;
  std::atomic<int>& automatic_installs_;
  SecureStore store_;
  std::mutex config_mu_;
  std::optional<std::filesystem::path> config_;
};

}  // namespace zarvo::desktop
