#include "apps/windows/host/win32/tray_menu_win32.h"

#include <algorithm>

#include "apps/windows/host/utf.h"

namespace zarvo::desktophost {

namespace {

struct TrayColours {
  COLORREF background, selected, text, grey, separator;
};
constexpr TrayColours kDark{RGB(18, 18, 19), RGB(28, 28, 30), RGB(250, 251, 253), RGB(205, 209, 218), RGB(51, 51, 55)};
constexpr TrayColours kLight{RGB(255, 255, 255), RGB(236, 238, 241), RGB(29, 36, 48), RGB(101, 112, 128),
                             RGB(221, 224, 229)};

int L(int n, UINT dpi) { return std::max(MulDiv(n, static_cast<int>(dpi), 96), 1); }

const TrayMenuRecord* RecordOf(const TrayMenu& m, ULONG_PTR data) {
  for (const auto& r : m.records)
    if (reinterpret_cast<ULONG_PTR>(&r) == data) return &r;
  return nullptr;
}

}  // namespace

void BuildTrayMenu(TrayMenu& m, bool dark, bool exit_in_progress, UINT dpi, uint32_t bits, bool pending) {
  m = TrayMenu{};
  m.dark = dark;
  m.dpi = dpi ? dpi : 96;
  m.menu = CreatePopupMenu();
  if (!m.menu) return;
  TrayMenuModel model = BuildTrayMenuModel(bits, pending, exit_in_progress);
  m.records.reserve(model.size());  // the records' addresses are the item data
  for (const TrayMenuItem& item : model) {
    TrayMenuRecord r;
    r.separator = item.separator;
    if (!item.separator) {
      auto units = Utf8ToUtf16(item.text).value_or(u"");
      r.text.assign(units.begin(), units.end());
    }
    m.records.push_back(r);
    if (item.separator) {
      AppendMenuW(m.menu, MF_SEPARATOR, 0, nullptr);
    } else {
      UINT flags = MF_STRING | (item.enabled ? 0 : MF_GRAYED) | (item.checked ? MF_CHECKED : 0);
      AppendMenuW(m.menu, flags, static_cast<UINT_PTR>(item.id), m.records.back().text.c_str());
    }
  }
  HIGHCONTRASTW hc{sizeof(hc)};
  if (SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(hc), &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON)) return;
  m.brush = CreateSolidBrush(dark ? kDark.background : kLight.background);
  MENUINFO info{sizeof(info)};
  info.fMask = MIM_BACKGROUND;
  info.hbrBack = m.brush;
  if (!m.brush || !SetMenuInfo(m.menu, &info)) return;
  NONCLIENTMETRICSW metrics{sizeof(metrics)};
  if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, m.dpi)) {
    LOGFONTW font = metrics.lfMenuFont;
    if (font.lfHeight != 0) font.lfHeight += font.lfHeight < 0 ? -L(2, m.dpi) : L(2, m.dpi);
    m.font = CreateFontIndirectW(&font);
  }
  for (UINT i = 0; i < m.records.size(); ++i) {
    MENUITEMINFOW mii{sizeof(mii)};
    mii.fMask = MIIM_FTYPE | MIIM_DATA;
    mii.fType = MFT_OWNERDRAW | (m.records[i].separator ? MFT_SEPARATOR : 0);
    mii.dwItemData = reinterpret_cast<ULONG_PTR>(&m.records[i]);
    SetMenuItemInfoW(m.menu, i, TRUE, &mii);
  }
}

void DestroyTrayMenu(TrayMenu& m) {
  if (m.menu) DestroyMenu(m.menu);
  if (m.font) DeleteObject(m.font);
  if (m.brush) DeleteObject(m.brush);
  m = TrayMenu{};
}

bool MeasureTrayMenuItem(const TrayMenu& m, MEASUREITEMSTRUCT* mis) {
  if (mis->CtlType != ODT_MENU) return false;
  const TrayMenuRecord* r = RecordOf(m, mis->itemData);
  if (!r) return false;
  mis->itemWidth = static_cast<UINT>(L(128, m.dpi));
  mis->itemHeight = static_cast<UINT>(L(32, m.dpi));
  if (r->separator) {
    mis->itemHeight = static_cast<UINT>(L(7, m.dpi));
    return true;
  }
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, m.font ? m.font : GetStockObject(DEFAULT_GUI_FONT));
  SIZE size{};
  GetTextExtentPoint32W(dc, r->text.c_str(), static_cast<int>(r->text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  mis->itemWidth = std::max<UINT>(mis->itemWidth, static_cast<UINT>(size.cx + L(42, m.dpi)));
  mis->itemHeight = std::max<UINT>(mis->itemHeight, static_cast<UINT>(size.cy + L(8, m.dpi)));
  return true;
}

bool DrawTrayMenuItem(const TrayMenu& m, const DRAWITEMSTRUCT* dis) {
  if (dis->CtlType != ODT_MENU || reinterpret_cast<HMENU>(dis->hwndItem) != m.menu) return false;
  const TrayMenuRecord* r = RecordOf(m, dis->itemData);
  if (!r) return false;
  const TrayColours& c = m.dark ? kDark : kLight;
  bool grey = (dis->itemState & (ODS_GRAYED | ODS_DISABLED)) != 0;
  bool hot = !grey && (dis->itemState & (ODS_SELECTED | ODS_HOTLIGHT)) != 0;
  int saved = SaveDC(dis->hDC);
  RECT rc = dis->rcItem;
  HBRUSH fill = CreateSolidBrush(hot ? c.selected : c.background);
  FillRect(dis->hDC, &rc, fill);
  DeleteObject(fill);
  rc.left += L(12, m.dpi);
  rc.right -= L(12, m.dpi);
  int middle = (rc.top + rc.bottom) / 2;
  if (r->separator) {
    RECT band{rc.left, middle, rc.right, middle + L(1, m.dpi)};
    HBRUSH line = CreateSolidBrush(c.separator);
    FillRect(dis->hDC, &band, line);
    DeleteObject(line);
  } else {
    SelectObject(dis->hDC, m.font ? m.font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dis->hDC, TRANSPARENT);
    COLORREF text = grey ? c.grey : c.text;
    SetTextColor(dis->hDC, text);
    if (dis->itemState & ODS_CHECKED) {
      HPEN pen = CreatePen(PS_SOLID, L(1, m.dpi), text);
      HGDIOBJ old = SelectObject(dis->hDC, pen);
      MoveToEx(dis->hDC, rc.left, middle, nullptr);
      LineTo(dis->hDC, rc.left + L(3, m.dpi), middle + L(3, m.dpi));
      LineTo(dis->hDC, rc.left + L(10, m.dpi), middle - L(4, m.dpi));
      SelectObject(dis->hDC, old);
      DeleteObject(pen);
    }
    rc.left += L(19, m.dpi);
    DrawTextW(dis->hDC, r->text.c_str(), static_cast<int>(r->text.size()), &rc,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  }
  RestoreDC(dis->hDC, saved);
  return true;
}

}  // namespace zarvo::desktophost
