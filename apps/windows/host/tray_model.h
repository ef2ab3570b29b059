// The tray menu's eleven positions for the state bits the UI sets, the
// pending tray command and the exit in progress; both shells build their
// menus from it (an owner-drawn popup on Windows, a GtkMenu on Linux).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvo::desktophost {

namespace tray_bits {
inline constexpr uint32_t kRunning = 0x1, kStartStopEnabled = 0x2, kModesEnabled = 0x4, kRule = 0x8, kGlobal = 0x10,
                          kDirect = 0x20, kAutoEnabled = 0x40, kAutoOn = 0x80, kCopyEnabled = 0x100,
                          kQuitDisabled = 0x200;
}

inline constexpr int kTrayShowId = 1;
inline constexpr int kTrayQuitId = 2;

struct TrayMenuItem {
  bool separator = false;
  int id = 0;
  std::string_view text;
  bool enabled = false;
  bool checked = false;
};

using TrayMenuModel = std::array<TrayMenuItem, 11>;

TrayMenuModel BuildTrayMenuModel(uint32_t bits, bool pending, bool exit_in_progress);

// The command text that identifiers 3 to 10 raise ("start" ... "copy").
std::optional<std::string_view> TrayCommandFor(int id);

// What closing the main window does: close it (the exit is done), quit
// (no tray icon to bring a hidden window back), or hide it to the tray.
enum class CloseAction { kClose, kQuit, kHide };
CloseAction OnMainWindowClosing(bool exiting, bool tray_added);

}  // namespace zarvo::desktophost
