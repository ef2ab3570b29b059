// A stand-in desktop host for the Wine tests, app\zarvo.exe. stub.txt
// beside it says what it does, one "key value" a line:
//   window now|hidden|none|<ms>   a "Zarvo" window shown at once, never
//                                 shown, not made, or shown after <ms>
//   title <text>                  another window title
//   mutex 1                       holds "Local\zarvo-ui-<SID>"
//   quit 0                        ignores WM_APP+0x49 (default: quits)
//   life <ms>                     ends after <ms> (default: with the quit)
//   exit <code>                   its exit code (decimal or 0x hex)
// Once its lock and window are made it writes its command line
// (GetCommandLineW), pid and SID to <its name>.run.txt beside it, one a line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "apps/windows/host_system.h"
#include "platform/windows/win_text.h"

namespace {

constexpr UINT kQuitRequest = WM_APP + 0x49;
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kLifeTimer = 2;

std::string Utf8(const std::wstring& w) { return zarvo::platform::win::Narrow(w.c_str()); }

std::wstring Wide(const std::string& s) { return zarvo::platform::win::Widen(s); }

// The user's SID by the host's own routine.
std::string Sid() {
  try {
    return zarvo::desktop::NewHostSystem()->UserSid();
  } catch (...) {
    return "";
  }
}

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kQuitRequest) {
    // The window's user data says whether the request is obeyed.
    if (GetWindowLongPtrW(hwnd, GWLP_USERDATA) != 0) PostQuitMessage(0);
    return 0;
  }
  if (msg == WM_TIMER && wp == kShowTimer) {
    KillTimer(hwnd, kShowTimer);
    ShowWindow(hwnd, SW_SHOW);
    return 0;
  }
  if (msg == WM_TIMER && wp == kLifeTimer) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring base = self.substr(0, self.find_last_of(L'.'));
  std::wstring dir = self.substr(0, self.find_last_of(L'\\') + 1);
  const std::string sid = Sid();
  std::map<std::string, std::string> conf;
  std::ifstream in(Utf8(dir) + "stub.txt");
  for (std::string key, value; in >> key && std::getline(in >> std::ws, value);) conf[key] = value;
  auto get = [&](const char* k, const char* d) { return conf.count(k) ? conf[k] : std::string(d); };
  const DWORD code = static_cast<DWORD>(std::strtoul(get("exit", "0").c_str(), nullptr, 0));
  const bool quit = get("quit", "1") != "0";
  HANDLE mutex = nullptr;
  if (get("mutex", "0") == "1") mutex = CreateMutexW(nullptr, TRUE, Wide("Local\\zarvo-ui-" + sid).c_str());

  const std::string window = get("window", "none");
  const DWORD life = static_cast<DWORD>(std::strtoul(get("life", "0").c_str(), nullptr, 0));
  // Ready once the record is there: the lock is held and the window made.
  auto record = [&] {
    std::ofstream run(Utf8(base) + ".run.txt", std::ios::binary);
    run << Utf8(GetCommandLineW()) << "\n" << GetCurrentProcessId() << "\n" << sid << "\n";
  };
  if (window == "none" && life == 0) {
    record();
    if (mutex) ReleaseMutex(mutex);
    return static_cast<int>(code);
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.lpszClassName = L"ZarvoStubHost";
  RegisterClassW(&wc);
  HWND hwnd = nullptr;
  if (window != "none") {
    hwnd = CreateWindowExW(0, wc.lpszClassName, Wide(get("title", "Zarvo")).c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 320,
                           200, nullptr, nullptr, instance, nullptr);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, quit ? 1 : 0);
    if (window == "now") ShowWindow(hwnd, show == SW_HIDE ? SW_SHOW : show);
    else if (window != "hidden") SetTimer(hwnd, kShowTimer, static_cast<UINT>(std::strtoul(window.c_str(), nullptr, 0)), nullptr);
  }
  if (life) SetTimer(hwnd, kLifeTimer, life, nullptr);
  record();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // A thread timer (no window) arrives here without a window procedure.
    if (msg.message == WM_TIMER && !msg.hwnd) break;
    DispatchMessageW(&msg);
  }
  if (mutex) ReleaseMutex(mutex);
  return static_cast<int>(code);
}
