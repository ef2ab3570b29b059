// The Windows form of the host's system seam, against the documented Win32
// API: the module path, the token user's SID, the local application-data
// known folder, and the hidden start of the core; the protected access list
// of the per-user folder is secure_folder_win32.cpp.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "apps/windows/config_dir.h"
#include "apps/windows/envelope.h"
#include "apps/windows/host_system.h"
#include "apps/windows/win32/handles_win32.h"
#include "platform/memory.h"
#include "platform/windows/win_text.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

// The core's command line quotes every path.
std::wstring QuoteArgument(const std::wstring& a) { return platform::win::QuoteArgument(a, true); }

class WindowsHostSystem final : public HostSystem {
 public:
  fs::path ExecutablePath() override {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) throw HostError("APP_PATH_UNAVAILABLE");
    buf.resize(n);
    return fs::path(buf);
  }

  std::string UserSid() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw HostError("APP_USER_UNAVAILABLE");
    Handle t(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) throw HostError("APP_USER_UNAVAILABLE");
    std::vector<unsigned char> info(size);
    if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) throw HostError("APP_USER_UNAVAILABLE");
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text))
      throw HostError("APP_USER_UNAVAILABLE");
    LocalPtr<wchar_t> owned(text);
    return platform::win::Narrow(text);
  }

  fs::path LegacyDataDirectory() override {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &path);
    if (FAILED(hr)) {
      CoTaskMemFree(path);
      throw std::system_error(static_cast<int>(hr), std::system_category(), "SHGetKnownFolderPath");
    }
    fs::path out = fs::path(path) / L"zarvo";
    CoTaskMemFree(path);
    return out;
  }

  uint32_t ProcessId() override { return GetCurrentProcessId(); }

  std::optional<uint64_t> WorkingSetBytes() override {
    auto m = platform::GetMemoryInfo(platform::CurrentPid());
    if (!m) return std::nullopt;
    return m->RSS;
  }

  void SecureUserFolder(const fs::path& user, std::string_view sid) override { desktop::SecureUserFolder(user, sid); }

  bool TrustedExecutable(const fs::path& exe) override {
    std::error_code ec;
    return fs::is_regular_file(exe, ec);
  }

  bool StartDetached(const fs::path& exe, const std::vector<std::string>& args) override {
    std::wstring cmd = QuoteArgument(exe.wstring());
    for (const auto& a : args) {
      cmd.push_back(L' ');
      // Switches go bare, values quoted, as the core's command line expects.
      cmd += a.starts_with("--") ? platform::win::Widen(a) : QuoteArgument(platform::win::Widen(a));
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    std::wstring dir = exe.parent_path().wstring();
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, dir.c_str(), &si,
                        &pi))
      return false;
    // No handle, job object or watchdog: the core outlives the host.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
  }

  Created CreateNewFile(const fs::path& path, std::string_view bytes) override {
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE)
      return GetLastError() == ERROR_FILE_EXISTS ? Created::kExists : Created::kFailed;
    DWORD written = 0;
    bool ok = WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(h.get());
    return ok ? Created::kCreated : Created::kFailed;
  }
};

}  // namespace

std::string_view ExecutableSuffix() { return ".exe"; }

std::unique_ptr<HostSystem> NewHostSystem() { return std::make_unique<WindowsHostSystem>(); }

}  // namespace zarvo::desktop
