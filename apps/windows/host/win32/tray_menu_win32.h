// The Windows tray menu: a popup built from the portable model, drawn by
// the owner in the dark or light colours at the DPI of the window under
// the cursor (the plain system menu under high contrast).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "apps/windows/host/tray_model.h"

namespace zarvo::desktophost {

struct TrayMenuRecord {
  std::wstring text;  // empty for a separator
  bool separator = false;
};

struct TrayMenu {
  HMENU menu = nullptr;
  bool dark = false;
  UINT dpi = 96;
  HFONT font = nullptr;
  HBRUSH brush = nullptr;
  std::vector<TrayMenuRecord> records;  // one per position
};

void BuildTrayMenu(TrayMenu& m, bool dark, bool exit_in_progress, UINT dpi, uint32_t bits, bool pending);
void DestroyTrayMenu(TrayMenu& m);
bool MeasureTrayMenuItem(const TrayMenu& m, MEASUREITEMSTRUCT* mis);
bool DrawTrayMenuItem(const TrayMenu& m, const DRAWITEMSTRUCT* dis);

}  // namespace zarvo::desktophost
