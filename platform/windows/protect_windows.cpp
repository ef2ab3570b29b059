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
  if (!ok) return Fail(lastError(protect ? "CryptProtectData" : "CryptUnprotectData"));
  std::string out(reinterpret_cast<const char*>(dst.pbData), dst.cbData);
  ::SecureZeroMemory(dst.pbData, dst.cbData);
  ::LocalFree(dst.pbData);
  return out;
}

}  // namespace

Result<std::string> ProtectData(std::string_view plain) { return run(true, plain); }
Result<std::string> UnprotectData(std::string_view sealed) { return run(false, sealed); }

// DPAPI keeps its keys with the user's profile; there is no key file.
void SetProtectionKeyPath(std::string) {}
std::string ProtectionKeyPath() { return {}; }

}  // namespace zarvo::platform
