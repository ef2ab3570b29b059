// The Windows form of the elevation prompt: ShellExecuteExW with the verb
// "runas", the process handle kept for waiting.
#include <windows.h>
#include <shellapi.h>

#include "apps/windows/handover.h"
#include "platform/windows/win_text.h"

namespace zarvo::desktop {

namespace {

class RunasProcess final : public ElevatedProcess {
 public:
  explicit RunasProcess(HANDLE h) : h_(h) {}
  ~RunasProcess() override { CloseHandle(h_); }
  uint32_t Pid() override { return GetProcessId(h_); }
  bool Exited() override { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }
  bool WaitExit(std::chrono::milliseconds timeout) override {
    return WaitForSingleObject(h_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  }
  bool Declined() override { return false; }  // the prompt reports it itself

 private:
  HANDLE h_;
};

class RunasStarter final : public ElevatedStarter {
 public:
  Started Start(const std::filesystem::path& exe, const std::vector<std::string>& args) override {
    std::wstring params;
    for (const auto& a : args) {
      if (!params.empty()) params.push_back(L' ');
      params += a.starts_with("--") ? platform::win::Widen(a) : platform::win::QuoteArgument(platform::win::Widen(a), true);
    }
    std::wstring dir = exe.parent_path().wstring();
    std::wstring file = exe.wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = dir.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info))
      return {GetLastError() == ERROR_CANCELLED ? Outcome::kCancelled : Outcome::kFailed, nullptr};
    if (!info.hProcess) return {Outcome::kNoProcess, nullptr};
    return {Outcome::kStarted, std::make_shared<RunasProcess>(info.hProcess)};
  }
};

}  // namespace

std::unique_ptr<ElevatedStarter> NewElevatedStarter() { return std::make_unique<RunasStarter>(); }

}  // namespace zarvo::desktop
