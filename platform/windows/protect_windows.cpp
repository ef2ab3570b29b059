// Secrets sealed with DPAPI for the current user (CryptProtectData).
#include <windows.h>
#include <dpapi.h>

#include "platform/protect.h"

namespace zarvo::platform {

namespace {

Error lastError(std::string_view op) {
  return Errorf("{}: {}", op, Error::FromCode(std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
}

Result<std::string> run(bool protect, std::string_view in) {
  DATA_BLOB src{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB dst{};
  BOOL ok = protect ? ::CryptProtectData(&src, L"zarvo", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &dst)
                    : ::CryptUnprotectData(&src, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &dst);
  if (!ok) {
    const DWORD code = ::GetLastError();
    Error e = lastError(protect ? "CryptProtectData" : "CryptUnprotectData");
    // The blob itself cannot be opened (changed, another user's or
    // machine's, its key gone), as against a passing failure.
    switch (code) {
      case ERROR_INVALID_DATA:
      case ERROR_INVALID_PASSWORD:
      case ERROR_INVALID_PARAMETER:
      case static_cast<DWORD>(NTE_BAD_KEY):
      case static_cast<DWORD>(NTE_BAD_DATA):
      case static_cast<DWORD>(NTE_BAD_KEY_STATE):
      case static_cast<DWORD>(NTE_NO_KEY):
      case static_cast<DWORD>(NTE_BAD_KEYSET):
        if (!protect) return Fail(Error::Wrapping(e.Text(), {ErrSealedUnreadable(), e}));
        break;
      default:
        break;
    }
    return Fail(e);
  }
  std::string out(reinterpret_cast<const char*>(dst.pbData), dst.cbData);
  ::SecureZeroMemory(dst.pbData, dst.cbData);
  ::LocalFree(dst.pbData);
  return out;
}

}  // namespace

const Error& ErrSealedUnreadable() {
  static const Error* e = new Error("protected data cannot be opened");
  return *e;
}

Result<std::string> ProtectData(std::string_view plain) { return run(true, plain); }
Result<std::string> UnprotectData(std::string_view sealed) { return run(false, sealed); }

// DPAPI keeps its keys with the user's profile; there is no key file.
void SetProtectionKeyPath(std::string) {}
std::string ProtectionKeyPath() { return {}; }

}  // namespace zarvo::platform
