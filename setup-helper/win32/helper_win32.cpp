// The Windows setup helper zarvo-setup-helper.exe: a GUI program without a
// window, linked statically with MinGW. The configuration folder is made by
// the host's own routine (apps/windows/config_dir.cpp with its Win32 step).
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/windows/config_dir.h"
#include "platform/windows/win_text.h"
#include "setup-helper/migrate.h"
#include "setup-helper/paths.h"
#include "setup-helper/setup_helper.h"

namespace zarvo::setuphelper {

namespace fs = std::filesystem;
using platform::win::Narrow;
using platform::win::Widen;

namespace {

std::string OrdinalUpper(std::string_view s) {
  std::wstring w = Widen(s);
  if (!w.empty()) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return Narrow(w.c_str());
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

PathRules NativePathRules() { return PathRules{true, &OrdinalUpper}; }

namespace {

[[noreturn]] void Fail(const char* code) { throw MigrationError(code); }

// The token user's SID as text; false when any step fails or it is empty.
bool TokenSid(HANDLE process, std::string& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  Handle t(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<unsigned char> info(size);
  if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return false;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) return false;
  sid = Narrow(text);
  LocalFree(text);
  return !sid.empty();
}

bool CurrentUserSid(std::string& sid) { return TokenSid(GetCurrentProcess(), sid); }

bool ProcessUserSid(HANDLE process, std::string& sid) { return TokenSid(process, sid); }

class WindowsMigrationFs final : public MigrationFs {
 public:
  void RequireRealDirectory(const std::string& path) override { RequireReal(Widen(path)); }

  // A link counts as there; the checks that follow refuse it.
  bool Exists(const std::string& path) override { return fs::exists(fs::symlink_status(fs::path(Widen(path)))); }

  std::string EnsureSecureConfigDir(const std::string& root, const std::string& sid) override {
    fs::path user = desktop::EnsureSecureConfigDir(fs::path(Widen(root)), sid, desktop::SecureUserFolder);
    return Narrow(user.wstring().c_str());
  }

  void CopyTree(const std::string& source_text, const std::string& target_text) override {
    const fs::path source(Widen(source_text));
    const fs::path target(Widen(target_text));
    const PathRules rules = NativePathRules();
    // Directory links are not followed; a reparse point is refused before
    // the walk would enter it.
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path relative = it->path().lexically_relative(source);
      if (!IsSafeRelative(Narrow(relative.wstring().c_str()), rules)) Fail("CONFIG_MIGRATION_PATH_INVALID");
      const fs::path dest = target / relative;
      DWORD attrs = GetFileAttributesW(it->path().c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        Fail("CONFIG_MIGRATION_REPARSE_POINT");
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        fs::create_directory(dest);
        RequireReal(dest.wstring());
        continue;
      }
      RequireReal(dest.parent_path().wstring());
      if (fs::exists(fs::symlink_status(dest))) {
        DWORD d = GetFileAttributesW(dest.c_str());
        if (d == INVALID_FILE_ATTRIBUTES || (d & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
          Fail("CONFIG_MIGRATION_TARGET_INVALID");
        continue;  // an existing file is kept
      }
      const fs::path tmp = dest.parent_path() / (L".zarvo-migrate-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                 std::to_wstring(GetTickCount64()) + L".tmp");
      if (!CopyFileW(it->path().c_str(), tmp.c_str(), TRUE)) Fail("CONFIG_MIGRATION_COPY_FAILED");
      // MoveFileW never replaces an existing file.
      if (!MoveFileW(tmp.c_str(), dest.c_str())) {
        DWORD e = GetLastError();
        DeleteFileW(tmp.c_str());
        if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) Fail("CONFIG_MIGRATION_COPY_FAILED");
      }
    }
  }

 private:
  static void RequireReal(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      Fail("CONFIG_MIGRATION_PATH_INVALID");
  }
};

// One window walk of `RequestUiClose`.
struct UiWindowMatch {
  HWND window = nullptr;
  DWORD pid = 0;
  Handle process;
};

struct UiWindowSearch {
  const UiCloseRequest* request;
  std::string sid;
  DWORD session;
  std::optional<UiWindowMatch> match;
  int error = 0;
  bool ambiguous = false;
};

int CheckUiWindowProcess(HWND window, const std::string& sid, DWORD session, const std::string& image,
                         UiWindowMatch& out) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == 0 || pid == GetCurrentProcessId()) return kExitOther;
  DWORD their_session = 0;
  if (!ProcessIdToSessionId(pid, &their_session)) return kExitQueryFailed;
  if (their_session != session) return kExitOther;
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED ? kExitDenied : kExitQueryFailed;
  std::string their_sid;
  if (!ProcessUserSid(process.get(), their_sid))
    return GetLastError() == ERROR_ACCESS_DENIED ? kExitDenied : kExitQueryFailed;
  if (their_sid != sid) return kExitOther;
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return kExitQueryFailed;
  path.resize(size);
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  if (CompareStringOrdinal(name.c_str(), -1, Widen(image).c_str(), -1, TRUE) != CSTR_EQUAL) return kExitOther;
  if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return kExitQueryFailed;
  out.window = window;
  out.pid = pid;
  out.process = std::move(process);
  return kExitOk;
}

BOOL CALLBACK MatchUiWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<UiWindowSearch*>(param);
  if (GetWindow(window, GW_OWNER)) return TRUE;
  const std::wstring title = Widen(search->request->title);
  const std::wstring legacy = Widen(search->request->legacy_title);
  if (GetWindowTextLengthW(window) != static_cast<int>(title.size())) return TRUE;
  std::wstring text(title.size() + 1, L'\0');
  int n = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (text != title && text != legacy) return TRUE;
  UiWindowMatch m;
  int r = CheckUiWindowProcess(window, search->sid, search->session, search->request->image_name, m);
  if (r == kExitOther) return TRUE;
  if (r != kExitOk) {
    search->error = r;
    return TRUE;
  }
  if (search->match && search->match->pid != m.pid)
    search->ambiguous = true;
  else
    search->match = std::move(m);
  return TRUE;
}

int RequestUiCloseWin(const UiCloseRequest& request) {
  std::string sid;
  DWORD session = 0;
  if (!CurrentUserSid(sid) || !ProcessIdToSessionId(GetCurrentProcessId(), &session)) return kExitQueryFailed;
  const ULONGLONG deadline = GetTickCount64() + request.search_ms;
  for (;;) {
    if (GetTickCount64() >= deadline) return kExitNotInTime;
    UiWindowSearch search{&request, sid, session, std::nullopt, 0, false};
    if (!EnumWindows(MatchUiWindow, reinterpret_cast<LPARAM>(&search))) return kExitQueryFailed;
    if (search.ambiguous) return kExitOther;
    if (search.match) {
      UiWindowMatch& m = *search.match;
      DWORD now_pid = 0;
      GetWindowThreadProcessId(m.window, &now_pid);
      if (now_pid != m.pid || WaitForSingleObject(m.process.get(), 0) != WAIT_TIMEOUT) continue;
      SetLastError(0);
      if (!PostMessageW(m.window, WM_APP + 0x49, 0, 0))
        return GetLastError() == ERROR_ACCESS_DENIED ? kExitDenied : kExitFailed;
      return WaitForSingleObject(m.process.get(), request.exit_wait_ms) == WAIT_OBJECT_0 ? kExitOk : kExitNotInTime;
    }
    if (search.error) return search.error;
    Handle mutex(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, Widen(request.mutex_name).c_str()));
    if (!mutex) return GetLastError() == ERROR_FILE_NOT_FOUND ? kExitOk : kExitDenied;
    DWORD w = WaitForSingleObject(mutex.get(), 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
      ReleaseMutex(mutex.get());
      return kExitOk;
    }
    if (w != WAIT_TIMEOUT) return kExitQueryFailed;
    if (GetTickCount64() >= deadline) return kExitNotInTime;
    mutex.reset();
    Sleep(50);
  }
}

class WindowsHelperActions final : public HelperActions {
 public:
  std::optional<std::string> CurrentUserSidString() override {
    std::string sid;
    if (!CurrentUserSid(sid)) return std::nullopt;
    return sid;
  }

  void MigrateUserConfig(const std::string& old_root, const std::string& new_root, const std::string& sid) override {
    WindowsMigrationFs fs;
    setuphelper::MigrateUserConfig(old_root, new_root, sid, fs, NativePathRules());
  }

  int CheckSameUser(uint32_t pid) override {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return kExitQueryFailed;
    std::string own, theirs;
    DWORD own_session = 0, their_session = 0;
    if (!CurrentUserSid(own) || !ProcessUserSid(process.get(), theirs) ||
        !ProcessIdToSessionId(GetCurrentProcessId(), &own_session) || !ProcessIdToSessionId(pid, &their_session))
      return kExitQueryFailed;
    return own == theirs && own_session == their_session ? kExitOk : kExitOther;
  }

  int RequestUiClose(const UiCloseRequest& request) override { return RequestUiCloseWin(request); }
};

}  // namespace

std::unique_ptr<HelperActions> NewHelperActions() { return std::make_unique<WindowsHelperActions>(); }

}  // namespace zarvo::setuphelper

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return zarvo::setuphelper::kExitFailed;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(zarvo::platform::win::Narrow(argv[i]));
  LocalFree(argv);
  auto actions = zarvo::setuphelper::NewHelperActions();
  return zarvo::setuphelper::SetupHelperMain(args, *actions);
}
