// The Windows main window's own procedure: visibility and the restored
// event, the minimum size, the caption band's hit test (while the
// non-client regions are not in force), and the window operations sent by
// invoke workers.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

#include "apps/windows/host/window_geometry.h"

namespace zarvo::desktophost {

inline constexpr UINT kWindowOperationMessage = WM_APP + 0x50;

struct MainWindowState {
  std::atomic<HWND> hwnd{nullptr};  // published by start-up, read by workers
  bool visible = false;             // UI thread
  bool regions_in_force = false;    // the Windows App SDK's caption regions
  std::function<void()> on_restored;  // EmitWindowRestored
};

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR data);

// The window operations through WindowOperationMessage.
class Win32WindowOps final : public WindowOps {
 public:
  explicit Win32WindowOps(MainWindowState& state) : state_(state) {}
  bool Exists() override;
  bool Maximized() override;
  std::optional<bool> Send(Op op, std::chrono::milliseconds timeout) override;
  void Post(Op op) override;

 private:
  MainWindowState& state_;
};

}  // namespace zarvo::desktophost
