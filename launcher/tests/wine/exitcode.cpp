// exitcode.exe <command line> (or EXITCODE_COMMAND): runs the command line and prints the
// program's whole 32-bit exit code as 0x%08lX (Wine hands Unix only its
// low byte).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int wmain() {
  std::wstring line = GetCommandLineW();
  size_t i = 0;
  if (!line.empty() && line[0] == L'"') {
    i = line.find(L'"', 1);
    i = i == std::wstring::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != L' ' && line[i] != L'\t') ++i;
  }
  while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
  std::wstring tail = line.substr(i);
  // A command line Wine's own quoting would change comes whole from the
  // environment.
  if (tail.empty()) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"EXITCODE_COMMAND", buf, 32768);
    if (n > 0 && n < 32768) tail.assign(buf, n);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, tail.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("start failed %lu\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX\n", code);
  // With EXITCODE_RESULT the code goes to that file, made whole at once:
  // the program's children may keep the standard streams open long after.
  wchar_t result[32768];
  DWORD n = GetEnvironmentVariableW(L"EXITCODE_RESULT", result, 32768);
  if (n == 0 || n >= 32768) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    return 0;
  }
  std::wstring tmp = std::wstring(result, n) + L".tmp";
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(f, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  CloseHandle(f);
  return MoveFileExW(tmp.c_str(), result, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
