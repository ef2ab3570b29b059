/*
 * Tells whether the process runs elevated by reading TokenElevation from its own token; a token
 * that cannot be opened or queried counts as not elevated.
 */
#include <windows.h>

#include "platform/privilege.h"

namespace zarvo::platform {

bool CanAdministerNetwork() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

// Windows has no capability sets.
std::optional<bool> NetAdminInCapEff(std::string_view) { return std::nullopt; }

}  // namespace zarvo::platform
