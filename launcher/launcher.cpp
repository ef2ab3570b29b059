#include "launcher/launcher.h"

#include <cstdio>

namespace zarvo::launcher {

bool HasPassThroughSwitch(std::span<const std::string> args) {
  for (const std::string& a : args)
    if (a == "--shutdown" || a == "--native-test" || a == "--verify-update-package") return true;
  return false;
}

std::string LaunchErrorText(std::string_view message, uint32_t code, std::string_view system_text) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  std::string text(message);
  text += "\n\n错误代码：";
  text += hex;
  if (!system_text.empty()) {
    text += '\n';
    text += system_text;
  }
  return text;
}

LaunchMessages MessagesFor(std::string_view host) {
  const std::string h(host);
  return LaunchMessages{
      "无法确定 Zarvo 安装目录。",
      "缺少 " + h + "，请重新安装完整程序。",
      "Windows 无法启动 " + h + "。",
      "无法查询 Zarvo 界面程序的退出状态。",
      "Windows 无法加载 Zarvo 所需的 DLL。请重新安装完整程序，并在反馈时附上以下错误代码。",
      "Zarvo 界面程序在启动时退出。请在反馈时附上以下错误代码。",
      "无法查询 Zarvo 界面程序状态。",
  };
}

int LaunchUiHost(LaunchSystem& sys) {
  const bool silent = sys.HasPassThroughSwitch();
  if (!silent) sys.EnsureAppUserModelId();
  const LaunchMessages& m = sys.Messages();
  auto fail = [&](const std::string& message, uint32_t code, int exit_code) {
    if (!silent) sys.ShowError(LaunchErrorText(message, code, sys.SystemText(code)));
    return exit_code;
  };
  uint32_t error = 0;
  if (!sys.FindInstallFolder(error)) return fail(m.no_install_folder, error, 1);
  LaunchSystem::Start start = sys.StartHost();
  if (start.error != 0) return start.missing ? fail(m.host_missing, start.error, 2) : fail(m.host_not_started, start.error, 3);
  LaunchSystem::Wait wait = silent ? sys.WaitForEnd(error) : sys.WaitForUiWindow(error);
  switch (wait) {
    case LaunchSystem::Wait::kEnded: {
      uint32_t code = 0;
      if (!sys.HostExitCode(code, error)) return fail(m.no_exit_code, error, 4);
      if (code == 0) return 0;
      return fail(code == sys.DllNotFoundCode() ? m.dll_missing : m.start_up_exit, code, static_cast<int>(code));
    }
    case LaunchSystem::Wait::kTimedOut:
      // The window is up, or still coming: the host goes on alone.
      return 0;
    case LaunchSystem::Wait::kFailed:
      break;
  }
  return fail(m.wait_failed, error, 4);
}

}  // namespace zarvo::launcher
