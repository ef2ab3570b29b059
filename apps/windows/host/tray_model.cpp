#include "apps/windows/host/tray_model.h"

namespace zarvo::desktophost {

TrayMenuModel BuildTrayMenuModel(uint32_t bits, bool pending, bool exit_in_progress) {
  using namespace tray_bits;
  bool ready = !pending && !exit_in_progress;
  auto on = [&](uint32_t mask) { return (bits & mask) != 0; };
  TrayMenuItem separator{.separator = true};
  bool running = on(kRunning);
  bool auto_on = on(kAutoOn);
  return {{
      {false, kTrayShowId, "显示", true, false},
      {false, running ? 4 : 3, running ? "停止" : "启动", ready && on(kStartStopEnabled), false},
      separator,
      {false, 5, "规则", ready && on(kModesEnabled), on(kRule)},
      {false, 6, "全局", ready && on(kModesEnabled), on(kGlobal)},
      {false, 7, "直连", ready && on(kModesEnabled), on(kDirect)},
      separator,
      {false, auto_on ? 9 : 8, "自启动", ready && on(kAutoEnabled), auto_on},
      {false, 10, "复制环境变量", ready && on(kCopyEnabled), false},
      separator,
      {false, kTrayQuitId, "退出", ready && !on(kQuitDisabled), false},
  }};
}

std::optional<std::string_view> TrayCommandFor(int id) {
  static constexpr std::string_view kCommands[] = {"start",  "stop",   "rule",    "global",
                                                   "direct", "autoOn", "autoOff", "copy"};
  if (id < 3 || id > 10) return std::nullopt;
  return kCommands[id - 3];
}

CloseAction OnMainWindowClosing(bool exiting, bool tray_added) {
  if (exiting) return CloseAction::kClose;
  return tray_added ? CloseAction::kHide : CloseAction::kQuit;
}

}  // namespace zarvo::desktophost
