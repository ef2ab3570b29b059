// Shared by the Win32 files: UTF-8 texts as the wide texts Win32 takes and
// back, and the calling thread's last error as an Error.
#pragma once

#include <windows.h>

#include <optional>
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

// One argument quoted the way CommandLineToArgvW reads it back
// (backslashes double only before a quote); bare when it needs no quotes
// and `always` is false.
inline std::wstring QuoteArgument(std::wstring_view a, bool always = false) {
  if (!always && !a.empty() && a.find_first_of(L" \t\"") == std::wstring_view::npos) return std::wstring(a);
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Like Widen, but none for a text that is not valid UTF-8.
inline std::optional<std::wstring> WidenChecked(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// A NUL-terminated wide text as UTF-8; null gives "".
inline std::string Narrow(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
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
