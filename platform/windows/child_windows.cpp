// Win32 side of platform/child.h: CreateProcessW with a hidden window and
// only the three standard handles inherited (an explicit handle list), the
// candidate written and the output read on helper threads, and the process
// terminated at the deadline; OpenProcess + WaitForSingleObject for the
// stop client.
#include <windows.h>

#include <atomic>
#include <random>
#include <thread>

#include "platform/child.h"
#include "platform/windows/win_text.h"

namespace zarvo::platform {
namespace {

using win::LastError;
using win::Widen;

std::string Narrow(std::wstring_view w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& a) { return win::QuoteArgument(a); }

}  // namespace

uint32_t CurrentProcessID() { return static_cast<uint32_t>(GetCurrentProcessId()); }

Result<std::string> SelfExecutablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return Fail(LastError());
  buf.resize(n);
  return Narrow(buf);
}

Result<ChildOutcome> RunChild(const std::string& program, const std::vector<std::string>& args, std::string_view input,
                              std::chrono::milliseconds deadline, size_t max_output,
                              const std::vector<std::string>* env) {
  // The environment block: NUL-separated entries, one more NUL at the end.
  std::wstring block;
  if (env) {
    for (const auto& e : *env) {
      block += Widen(e);
      block += L'\0';
    }
    block += L'\0';
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w;
  if (!CreatePipe(&in_r, &in_w, &inherit, 0)) return Fail(LastError());
  if (!CreatePipe(&out_r, &out_w, &inherit, 0)) {
    Error e = LastError();
    CloseHandle(in_r);
    CloseHandle(in_w);
    return Fail(e);
  }
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE list[3] = {in_r, out_w, err};
  DWORD count = (err && err != INVALID_HANDLE_VALUE) ? 3 : 2;

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in_r;
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring cmd;
  for (size_t i = 0; i < args.size(); ++i) cmd += (i ? L" " : L"") + Quote(Widen(args[i]));
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(Widen(program).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | (env ? CREATE_UNICODE_ENVIRONMENT : 0),
                                env ? block.data() : nullptr, nullptr,
                                &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(in_r);
  CloseHandle(out_w);
  ChildOutcome out;
  if (!started) {
    CloseHandle(in_w);
    CloseHandle(out_r);
    return out;
  }
  out.started = true;
  CloseHandle(pi.hThread);
  std::thread writer([in_w, input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      DWORD n = 0;
      if (!WriteFile(in_w, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) break;
      rest.remove_prefix(n);
    }
    CloseHandle(in_w);
  });
  std::thread reader([out_r, &out, max_output] {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(out_r, buf, sizeof buf, &n, nullptr) && n > 0)
      out.output.append(buf, std::min<size_t>(n, max_output - std::min(max_output, out.output.size())));
  });
  DWORD w = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(deadline.count()));
  if (w != WAIT_OBJECT_0) {
    out.timed_out = true;
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  // The child's end is gone: both helper threads finish.
  writer.join();
  reader.join();
  CloseHandle(out_r);
  DWORD code = 0;
  if (!out.timed_out && GetExitCodeProcess(pi.hProcess, &code)) {
    out.exited = true;
    out.exit_code = static_cast<int>(code);
  }
  CloseHandle(pi.hProcess);
  return out;
}

Result<std::string> MakePrivateTempDir(const std::string& parent, std::string_view prefix) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = parent + "\\" + std::string(prefix);
    for (int i = 0; i < 10; ++i) name.push_back(kAlphabet[rd() % 36]);
    // The new folder inherits the data folder's protected access list.
    if (CreateDirectoryW(Widen(name).c_str(), nullptr)) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return Fail(LastError());
  }
  return Fail(Error("could not create a temporary folder"));
}

Result<ProcessWait> WaitForProcessExit(uint32_t pid, std::chrono::milliseconds wait) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) return ProcessWait::kNoSuchProcess;
    return Fail(LastError());
  }
  DWORD w = WaitForSingleObject(h, static_cast<DWORD>(wait.count()));
  Error e = LastError();
  CloseHandle(h);
  if (w == WAIT_OBJECT_0) return ProcessWait::kEnded;
  if (w == WAIT_TIMEOUT) return ProcessWait::kTimeout;
  return Fail(e);
}

}  // namespace zarvo::platform
