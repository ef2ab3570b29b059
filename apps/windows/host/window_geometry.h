// The main window's arithmetic: logical pixels, the initial placement on a
// monitor, the minimum size, the caption band, and the window operations'
// replies. Sizes are logical pixels scaled by DPI / 96, never below 1.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::desktophost {

// n x dpi / 96, rounded half away from zero as MulDiv does, at least 1.
int Logical(int n, int dpi);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool Empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect&) const = default;
};

struct Placement {
  Rect rect;
  bool maximize = false;
  bool moved = true;  // false: only resized (no monitor information)
};

// `monitor` and `work` of the monitor at the pointer; none when they could
// not be read. A monitor is large when it is at least 1920 x 1080 and larger
// in one of the two.
Placement InitialPlacement(std::optional<Rect> monitor, std::optional<Rect> work);

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
// min(L(840), 1920) x min(L(600), 1080), capped to a non-empty work area.
Size MinimumSize(int dpi, std::optional<Rect> work);

// The caption band at the top of the client area: L(40) high, all but the
// right L(138) wide (which hold the UI's own window buttons).
struct CaptionBands {
  int caption_width = 0, caption_height = 0, passthrough_width = 0;
};
CaptionBands CaptionRegions(int client_width, int dpi);
// Whether a point of the client area is in the caption band (the move).
bool InCaption(double x, double y, int client_width, int dpi);

// The window operations of the UI: what the shell's window offers.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  enum Op { kMinimize = 1, kMaximizeOrRestore = 2, kClose = 3, kDrag = 4 };
  virtual bool Exists() = 0;
  virtual bool Maximized() = 0;
  // Runs `op` on the UI thread and returns whether the window is maximised
  // afterwards; none when the UI did not answer within `timeout`.
  virtual std::optional<bool> Send(Op op, std::chrono::milliseconds timeout) = 0;
  virtual void Post(Op op) = 0;
};

inline constexpr std::chrono::milliseconds kWindowOperationTimeout{1500};

// window.minimize / maximize / close / drag / state: the literal replies.
std::string HandleWindowOperation(std::string_view method, WindowOps& ops);

}  // namespace zarvo::desktophost
