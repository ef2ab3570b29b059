// Shared by the Win32 files: UTF-8 paths as the wide texts Win32 takes, and
// the calling thread's last error as an Error.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::platform::win {

inline std::wstring Widen(std::string_view s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline Error LastError() {
  return Error::FromCode(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// "op path: message".
inline Error WinError(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, LastError());
}

}  // namespace zarvo::platform::win
