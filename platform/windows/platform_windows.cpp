// Win32 implementations of platform/platform.h.
#include <windows.h>
#include <shlobj.h>

#include <string>
#include <system_error>

#include "platform/platform.h"

namespace zarvo::platform {

namespace {

std::string Narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Widen(std::string_view s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Result<std::string> KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path);
  if (FAILED(hr)) {
    CoTaskMemFree(path);
    return Fail(Error("cannot locate the user's folder"));
  }
  std::string out = Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

unsigned NumCPU() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
    unsigned n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1;
}

std::optional<std::string> GetEnv(std::string_view name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(got);
  return Narrow(buf.c_str());
}

Result<void> SetEnv(std::string_view name, std::string_view value) {
  if (!SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str()))
    return Fail(Error::FromCode(std::error_code(static_cast<int>(GetLastError()), std::system_category()), "SetEnvironmentVariable"));
  return {};
}

// Local application data holds both: Windows has no separate runtime folder
// (pipes live in their own namespace).
Result<std::string> UserRuntimeDir() { return KnownFolder(FOLDERID_LocalAppData); }
Result<std::string> UserConfigDir() { return KnownFolder(FOLDERID_RoamingAppData); }

Result<std::string> UserHomeDir() {
  if (auto p = GetEnv("USERPROFILE"); p && !p->empty()) return *p;
  return Fail(Error("%userprofile% is not defined"));
}

// RtlGetVersion is not subject to the manifest-based version lie of
// GetVersionEx; it is looked up at run time since the SDK only declares it
// for drivers.
std::optional<WindowsVersion> GetWindowsVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return std::nullopt;
  auto fn =
      reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (!fn) return std::nullopt;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (fn(&info) != 0) return std::nullopt;
  return WindowsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

std::string SystemHostsPath() {
  char dir[MAX_PATH];
  UINT n = GetSystemDirectoryA(dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return std::string(dir, n) + "/Drivers/etc/hosts";
  return "C:/Windows/System32/Drivers/etc/hosts";
}

}  // namespace zarvo::platform

namespace zarvo::platform {

// Windows has no per-process limit of open handles to raise.
std::optional<uint64_t> RaiseOpenFileLimit() { return std::nullopt; }

}  // namespace zarvo::platform
