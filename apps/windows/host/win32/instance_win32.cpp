#include "apps/windows/host/win32/instance_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <vector>

#include "apps/windows/host/instance_frames.h"

namespace zarvo::desktophost {

namespace {

bool ImageIsHost(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  std::vector<wchar_t> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  bool host = false;
  if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
    std::wstring full(path.data(), size);
    size_t slash = full.find_last_of(L'\\');
    std::wstring name = slash == std::wstring::npos ? full : full.substr(slash + 1);
    host = CompareStringOrdinal(name.c_str(), -1, L"zarvo.exe", -1, TRUE) == CSTR_EQUAL;
  }
  CloseHandle(process);
  return host;
}

}  // namespace

HWND FindRunningUiWindow() {
  HWND w = nullptr;
  while ((w = FindWindowExW(nullptr, w, nullptr, L"Zarvo")) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid && ImageIsHost(pid)) return w;
  }
  return nullptr;
}

InstanceProbe::Ms WindowProbe::Now() { return Ms(static_cast<int64_t>(GetTickCount64())); }

void WindowProbe::Sleep(Ms ms) { ::Sleep(static_cast<DWORD>(ms.count())); }

bool WindowProbe::Find() {
  window_ = FindRunningUiWindow();
  return window_ != nullptr;
}

std::optional<uint32_t> WindowProbe::Ping(Ms timeout) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window_, kActivationPingMessage, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                           static_cast<UINT>(timeout.count()), &result))
    return std::nullopt;
  return static_cast<uint32_t>(result);
}

std::optional<uint32_t> WindowProbe::HandOver(std::u16string_view link, Ms timeout) {
  std::u16string units(link);
  units.push_back(u'\0');
  COPYDATASTRUCT cds{};
  cds.dwData = frames::kHandOverTag;
  cds.cbData = static_cast<DWORD>(units.size() * sizeof(char16_t));
  cds.lpData = units.data();
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                           static_cast<UINT>(timeout.count()), &result))
    return std::nullopt;
  return static_cast<uint32_t>(result);
}

Win32Entry::~Win32Entry() {
  if (mutex_) CloseHandle(mutex_);
}

EntryPlatform::Lock Win32Entry::CreateInstanceLock() {
  std::wstring name = L"Local\\zarvo-ui-" + sid_;
  mutex_ = CreateMutexW(nullptr, TRUE, name.c_str());
  if (!mutex_) return Lock::kFailed;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return Lock::kHeldElsewhere;
  owned_ = true;
  return Lock::kOwned;
}

bool Win32Entry::AcquireInstanceLock(std::chrono::milliseconds wait) {
  DWORD r = WaitForSingleObject(mutex_, static_cast<DWORD>(wait.count()));
  owned_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  return owned_;
}

bool Win32Entry::PostQuitToRunning() {
  HWND w = FindWindowW(nullptr, L"Zarvo");
  return w && PostMessageW(w, kQuitRequestMessage, 0, 0);
}

void Win32Entry::ShowRunningWindow() {
  HWND w = probe_.Window();
  if (!w) return;
  ShowWindowAsync(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(w);
}

void Win32Entry::ReleaseInstanceLock() {
  if (mutex_ && owned_) ReleaseMutex(mutex_);
  owned_ = false;
}

LRESULT CALLBACK ActivationWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  if (msg == kActivationPingMessage) return frames::kHandOverTag;
  if (msg == WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (!cds || cds->dwData != frames::kHandOverTag || !cds->lpData) return 0;
    frames::Request r{frames::kHandOverMessage, static_cast<uint32_t>(cds->dwData),
                      cds->cbData <= frames::kMaxHandOverBytes
                          ? std::string(static_cast<const char*>(cds->lpData), cds->cbData)
                          : std::string()};
    if (cds->cbData > frames::kMaxHandOverBytes) return 0;
    auto link = frames::HandOverLink(r);
    return link && reinterpret_cast<ActivationLinkQueue*>(data)->Enqueue(*link) ? 1 : 0;
  }
  return DefSubclassProc(hwnd, msg, wparam, lparam);
}

}  // namespace zarvo::desktophost
