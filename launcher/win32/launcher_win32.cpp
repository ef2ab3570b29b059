// The Windows launcher zarvo.exe: a GUI program without windows of its own,
// linked statically with MinGW.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "platform/windows/win_text.h"

namespace zarvo::launcher {

namespace {

constexpr LONG kAppModelErrorNoPackage = 15700;  // APPMODEL_ERROR_NO_PACKAGE

struct WindowSearch {
  DWORD pid;
  bool found;
};

// Skips hidden windows and those of other processes. Returning FALSE ends the enumeration at the
// first match, while TRUE goes on to the next window.
BOOL CALLBACK FindUiWindowProc(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != search->pid || !IsWindowVisible(hwnd)) return TRUE;
  // A longer title is cut to 15 characters, which still differ from the five of Zarvo, so only the
  // whole title matches, in either letter case.
  wchar_t title[16] = {};
  GetWindowTextW(hwnd, title, 16);
  if (CompareStringOrdinal(title, -1, L"Zarvo", -1, TRUE) != CSTR_EQUAL) return TRUE;
  search->found = true;
  return FALSE;
}

// Order matters: FindInstallFolder sets target_, StartHost starts that path and sets process_ and
// pid_, and the waits and HostExitCode use those. The process handle stays open until the
// destructor, so Windows cannot give the pid to another process during the window search.
class WindowsLaunchSystem final : public LaunchSystem {
 public:
  WindowsLaunchSystem(const wchar_t* tail, int show)
      : tail_(tail ? tail : L""), show_(show), messages_(MessagesFor("app\\zarvo.exe")) {}
  ~WindowsLaunchSystem() override {
    if (process_) CloseHandle(process_);
  }

  // The split arguments serve this check only; StartHost passes on the raw tail. Index 0, the
  // program's own name, is skipped.
  bool HasPassThroughSwitch() override {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(platform::win::Narrow(argv[i]));
    LocalFree(argv);
    return launcher::HasPassThroughSwitch(args);
  }

  void EnsureAppUserModelId() override {
    // Looked up at run time: systems without package identities lack the
    // first call, and the result is ignored either way.
    using PackageName = LONG(WINAPI*)(UINT32*, PWSTR);
    using SetAppId = HRESULT(WINAPI*)(PCWSTR);
    auto package_name = reinterpret_cast<PackageName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetCurrentPackageFullName")));
    UINT32 length = 0;
    // With a zero length a packaged process gets a buffer-too-small error instead, so it returns
    // here and keeps the identity of its package. Where the call does not exist the id is still
    // set.
    if (package_name && package_name(&length, nullptr) != kAppModelErrorNoPackage) return;
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell) return;
    auto set_id = reinterpret_cast<SetAppId>(
        reinterpret_cast<void*>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")));
    if (set_id) set_id(L"Dranel.Zarvo");
  }

  bool FindInstallFolder(uint32_t& error) override {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A path that does not fit is cut and n equals the buffer size, so that counts as a failure
    // too.
    if (n == 0 || n >= buf.size()) {
      error = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
      return false;
    }
    buf.resize(n);
    // Keeps the last separator: C:\Z\zarvo.exe gives C:\Z\app\zarvo.exe.
    target_ = buf.substr(0, buf.find_last_of(L"\\/") + 1) + L"app\\zarvo.exe";
    return true;
  }

  Start StartHost() override {
    // The tail as Windows handed it over, never rebuilt from split
    // arguments.
    std::wstring cmd = L"\"" + target_ + L"\"";
    if (!tail_.empty()) cmd += L" " + tail_;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(show_);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, hence the mutable cmd.data(). The quotes
    // around target_ keep a path with spaces one argument.
    if (!CreateProcessW(target_.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      DWORD e = GetLastError();
      return Start{e, e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND};
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    return Start{};
  }

  Wait WaitForEnd(uint32_t& error) override {
    if (WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0) return Wait::kEnded;
    error = GetLastError();
    return Wait::kFailed;
  }

  // Each round waits up to 100 ms on the process, which also paces the window search. kTimedOut
  // stands for a host still running, whether its window was found or the 10 seconds ran out.
  Wait WaitForUiWindow(uint32_t& error) override {
    const ULONGLONG deadline = GetTickCount64() + 10000;
    do {
      DWORD r = WaitForSingleObject(process_, 100);
      if (r == WAIT_OBJECT_0) return Wait::kEnded;
      if (r != WAIT_TIMEOUT) {
        error = GetLastError();
        return Wait::kFailed;
      }
      WindowSearch search{pid_, false};
      EnumWindows(FindUiWindowProc, reinterpret_cast<LPARAM>(&search));
      if (search.found) return Wait::kTimedOut;
    } while (GetTickCount64() < deadline);
    return Wait::kTimedOut;
  }

  // Meant for after the end: a running process would yield STILL_ACTIVE (259) as its code.
  bool HostExitCode(uint32_t& code, uint32_t& error) override {
    DWORD c = 0;
    if (!GetExitCodeProcess(process_, &c)) {
      error = GetLastError();
      return false;
    }
    code = c;
    return true;
  }

  uint32_t DllNotFoundCode() override { return 0xC0000135u; }  // STATUS_DLL_NOT_FOUND

  std::string SystemText(uint32_t code) override {
    wchar_t buf[512];
    // No insert arguments are given, so placeholders such as %1 must stay as text.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 512,
                             nullptr);
    if (n == 0) return {};
    return platform::win::Narrow(std::wstring(buf, n).c_str());
  }

  void ShowError(const std::string& text) override {
    MessageBoxW(nullptr, platform::win::Widen(text).c_str(), L"Zarvo", MB_OK | MB_ICONERROR);
  }

  const LaunchMessages& Messages() override { return messages_; }

 private:
  std::wstring tail_;
  int show_;
  LaunchMessages messages_;
  std::wstring target_;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

}  // namespace

}  // namespace zarvo::launcher

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR tail, int show) {
  zarvo::launcher::WindowsLaunchSystem sys(tail, show);
  return zarvo::launcher::LaunchUiHost(sys);
}
