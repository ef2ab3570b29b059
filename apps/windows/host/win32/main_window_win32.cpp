#include "apps/windows/host/win32/main_window_win32.h"

#include <commctrl.h>
#include <windowsx.h>

namespace zarvo::desktophost {

namespace {

void UpdateVisible(MainWindowState& s, bool visible) {
  if (visible == s.visible) return;
  s.visible = visible;
  if (visible && s.on_restored) s.on_restored();
}

std::optional<Rect> WorkAreaOf(HWND hwnd) {
  MONITORINFO mi{sizeof(mi)};
  if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) return std::nullopt;
  return Rect{mi.rcWork.left, mi.rcWork.top, mi.rcWork.right - mi.rcWork.left, mi.rcWork.bottom - mi.rcWork.top};
}

}  // namespace

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  auto& s = *reinterpret_cast<MainWindowState*>(data);
  switch (msg) {
    case WM_SIZE:
      if (wparam == SIZE_MINIMIZED) {
        s.visible = false;
        return 0;
      }
      [[fallthrough]];
    case WM_DPICHANGED: {
      LRESULT r = DefSubclassProc(hwnd, msg, wparam, lparam);
      if (msg == WM_SIZE) UpdateVisible(s, IsWindowVisible(hwnd) && !IsIconic(hwnd));
      return r;
    }
    case WM_SHOWWINDOW:
      if (lparam == 0) UpdateVisible(s, wparam != 0 && !IsIconic(hwnd));
      break;
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lparam);
      if (pos && (pos->flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)))
        UpdateVisible(s, IsWindowVisible(hwnd) && !IsIconic(hwnd));
      break;
    }
    case WM_GETMINMAXINFO: {
      LRESULT r = DefSubclassProc(hwnd, msg, wparam, lparam);
      Size min = MinimumSize(static_cast<int>(GetDpiForWindow(hwnd)), WorkAreaOf(hwnd));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = min.width;
      info->ptMinTrackSize.y = min.height;
      return r;
    }
    case WM_NCHITTEST: {
      if (s.regions_in_force) break;
      LRESULT r = DefSubclassProc(hwnd, msg, wparam, lparam);
      if (r != HTCLIENT) return r;
      POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      RECT client{};
      if (!ScreenToClient(hwnd, &p) || !GetClientRect(hwnd, &client)) return r;
      return InCaption(p.x, p.y, client.right - client.left, static_cast<int>(GetDpiForWindow(hwnd))) ? HTCAPTION
                                                                                                    : HTCLIENT;
    }
    case kWindowOperationMessage:
      switch (wparam) {
        case WindowOps::kMinimize:
          ShowWindow(hwnd, SW_MINIMIZE);
          break;
        case WindowOps::kMaximizeOrRestore:
          ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_SHOWMAXIMIZED);
          break;
        case WindowOps::kClose:
          PostMessageW(hwnd, WM_CLOSE, 0, 0);
          break;
        case WindowOps::kDrag: {
          POINT p{};
          if (GetCursorPos(&p)) {
            ReleaseCapture();
            SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
          }
          break;
        }
        default:
          break;
      }
      return IsZoomed(hwnd) ? 1 : 0;
    default:
      break;
  }
  return DefSubclassProc(hwnd, msg, wparam, lparam);
}

bool Win32WindowOps::Exists() {
  HWND w = state_.hwnd.load();
  return w && IsWindow(w);
}

bool Win32WindowOps::Maximized() { return IsZoomed(state_.hwnd.load()) != FALSE; }

std::optional<bool> Win32WindowOps::Send(Op op, std::chrono::milliseconds timeout) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(state_.hwnd.load(), kWindowOperationMessage, static_cast<WPARAM>(op), 0, SMTO_ABORTIFHUNG,
                           static_cast<UINT>(timeout.count()), &result))
    return std::nullopt;
  return result != 0;
}

void Win32WindowOps::Post(Op op) {
  PostMessageW(state_.hwnd.load(), kWindowOperationMessage, static_cast<WPARAM>(op), 0);
}

}  // namespace zarvo::desktophost
