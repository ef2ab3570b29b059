// The protected per-user folder on Windows: created with, and re-given on
// every call, an access list for SYSTEM, the administrators and the user
// alone, after the owner check. Compiled into the setup helper as well.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "apps/windows/config_dir.h"
#include "apps/windows/envelope.h"
#include "apps/windows/win32/handles_win32.h"
#include "platform/windows/win_text.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

void SecureUserFolder(const fs::path& user, std::string_view sid) {
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + platform::win::Widen(sid) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    throw HostError("APP_CONFIG_PERMISSION");
  LocalPtr<void> sd_owned(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (!CreateDirectoryW(user.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw HostError("APP_CONFIG_PERMISSION");
  // The folder itself, not a link's target.
  Handle h(CreateFileW(user.c_str(), WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) throw HostError("APP_CONFIG_PERMISSION");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw HostError("APP_CONFIG_PERMISSION");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR owner_sd = nullptr;
  if (GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &owner_sd) != ERROR_SUCCESS)
    throw HostError("APP_CONFIG_PERMISSION");
  LocalPtr<void> owner_owned(owner_sd);
  PSID user_sid = nullptr;
  if (!ConvertStringSidToSidW(platform::win::Widen(sid).c_str(), &user_sid)) throw HostError("APP_CONFIG_PERMISSION");
  LocalPtr<void> user_owned(user_sid);
  bool accepted = owner && (EqualSid(owner, user_sid) || IsWellKnownSid(owner, WinLocalSystemSid) ||
                            IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  if (!accepted) throw HostError("APP_CONFIG_PERMISSION");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl)
    throw HostError("APP_CONFIG_PERMISSION");
  if (SetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS)
    throw HostError("APP_CONFIG_PERMISSION");
}

}  // namespace zarvo::desktop
