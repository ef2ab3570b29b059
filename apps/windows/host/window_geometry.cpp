/*
 * Computes window sizes and positions from a DPI or monitor rectangle, and turns named window
 * operations into JSON reply texts. The geometry functions keep no state; the DPI-dependent ones
 * scale through Logical, and InCaption tests a point against the bands CaptionRegions returns.
 * HandleWindowOperation reaches the window through WindowOps alone and refuses early when no
 * window exists.
 */
#include "apps/windows/host/window_geometry.h"

#include <algorithm>
#include <cstdint>

namespace zarvo::desktophost {

int Logical(int n, int dpi) {
  int64_t p = int64_t{n} * dpi;
  // Division truncates toward zero, so half the divisor is added with the sign of p: 1 at 144 dpi
  // gives (144 + 48) / 96 = 2 for 1.5.
  int64_t q = (p >= 0 ? p + 48 : p - 48) / 96;
  return static_cast<int>(std::max<int64_t>(q, 1));
}

Placement InitialPlacement(std::optional<Rect> monitor, std::optional<Rect> work) {
  if (!monitor) return {{0, 0, 1280, 860}, false, false};
  const Rect& m = *monitor;
  bool large = m.width >= 1920 && m.height >= 1080 && (m.width > 1920 || m.height > 1080);
  // An empty work area would give a zero or negative size, so the whole monitor stands in for it.
  Rect area = (work && !work->Empty()) ? *work : m;
  int width = std::min(large ? 1920 : 1280, area.width);
  int height = std::min(large ? 1080 : 860, area.height);
  // Adding the area's origin keeps the window on its own monitor when that does not start at 0,0.
  // A 1366 x 728 work area at the origin gives 1280 x 728 at 43,0, to be maximised.
  return {{area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height}, !large, true};
}

Size MinimumSize(int dpi, std::optional<Rect> work) {
  // The caps take effect at high scaling: at 240 dpi, 2100 x 1500 becomes 1920 x 1080.
  Size s{std::min(Logical(840, dpi), 1920), std::min(Logical(600, dpi), 1080)};
  if (work && !work->Empty()) {
    s.width = std::min(s.width, work->width);
    s.height = std::min(s.height, work->height);
  }
  return s;
}

CaptionBands CaptionRegions(int client_width, int dpi) {
  int reserve = Logical(138, dpi);
  int caption = client_width - reserve;
  // A client area no wider than the reserve gets no caption; the passthrough then takes its full
  // width, so the two widths still add up. At 96 dpi, 1000 splits into 862 and 138, and 100 into 0
  // and 100.
  if (caption < 1) caption = 0;
  return {caption, Logical(40, dpi), std::max(client_width - caption, 0)};
}

bool InCaption(double x, double y, int client_width, int dpi) {
  auto bands = CaptionRegions(client_width, dpi);
  return y >= 0 && y < bands.caption_height && x >= 0 && x < bands.caption_width;
}

namespace {

constexpr std::string_view kUnavailable =
    R"({"ok":false,"error":{"code":"WINDOW_UNAVAILABLE","message":"程序窗口尚未就绪"}})";
constexpr std::string_view kUnsupported =
    R"({"ok":false,"error":{"code":"UNSUPPORTED_METHOD","message":"不支持此窗口操作"}})";
constexpr std::string_view kBusy = R"({"ok":false,"error":{"code":"WINDOW_BUSY","message":"窗口暂时忙，请稍后重试"}})";

std::string MaximizedReply(bool maximized) {
  return maximized ? R"({"ok":true,"data":{"maximized":true}})" : R"({"ok":true,"data":{"maximized":false}})";
}

}  // namespace

std::string HandleWindowOperation(std::string_view method, WindowOps& ops) {
  if (!ops.Exists()) return std::string(kUnavailable);
  if (method == "window.state") return MaximizedReply(ops.Maximized());
  std::optional<WindowOps::Op> op;
  if (method == "window.minimize") op = WindowOps::kMinimize;
  if (method == "window.maximize") op = WindowOps::kMaximizeOrRestore;
  if (method == "window.close") op = WindowOps::kClose;
  if (op) {
    auto maximized = ops.Send(*op, kWindowOperationTimeout);
    return maximized ? MaximizedReply(*maximized) : std::string(kBusy);
  }
  if (method == "window.drag") {
    // Unlike the operations above, a drag has no result to wait for, so the reply carries the
    // state read just after posting.
    ops.Post(WindowOps::kDrag);
    return MaximizedReply(ops.Maximized());
  }
  return std::string(kUnsupported);
}

}  // namespace zarvo::desktophost
