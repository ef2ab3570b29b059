// The launcher at the install root: starts the desktop host from the "app"
// folder beside it with its own arguments, waits until the host shows its
// window (or ends), and turns every failure to start into a box with an
// error code and an exit code. Three switches make it a silent
// pass-through that waits for the host's end and returns its code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarvo::launcher {

// Whether an argument after the program name equals a pass-through switch
// exactly ("--shutdown", "--native-test", "--verify-update-package").
bool HasPassThroughSwitch(std::span<const std::string> args_after_program);

// The box's text: the message, "\n\n错误代码：", the code as "0x%08lX", and
// "\n" and the system's text for the code when there is one.
std::string LaunchErrorText(std::string_view message, uint32_t code, std::string_view system_text);

// The messages; `host` names the desktop host as the system spells it
// ("app\zarvo.exe", "app/zarvo").
struct LaunchMessages {
  std::string no_install_folder;
  std::string host_missing;
  std::string host_not_started;
  std::string no_exit_code;
  std::string dll_missing;
  std::string start_up_exit;
  std::string wait_failed;
};
LaunchMessages MessagesFor(std::string_view host);

// What a run asks of the system, one form per system.
class LaunchSystem {
 public:
  virtual ~LaunchSystem() = default;

  virtual bool HasPassThroughSwitch() = 0;
  virtual void EnsureAppUserModelId() = 0;
  // Starts the host beside the launcher. 0 when started, else the error
  // code; `missing` set when the error says the host is not there.
  struct Start {
    uint32_t error = 0;
    bool missing = false;
  };
  // Fails with the error code when the launcher's own path is unknown.
  virtual bool FindInstallFolder(uint32_t& error) = 0;
  virtual Start StartHost() = 0;
  enum class Wait { kEnded, kTimedOut, kFailed };
  // Silent runs wait for the end; others for the host's window, up to
  // 10,000 ms. kFailed leaves its error in `error`.
  virtual Wait WaitForEnd(uint32_t& error) = 0;
  virtual Wait WaitForUiWindow(uint32_t& error) = 0;
  // The ended host's exit code; false (with the error) when unreadable.
  virtual bool HostExitCode(uint32_t& code, uint32_t& error) = 0;
  // The exit code that means a library could not be loaded.
  virtual uint32_t DllNotFoundCode() = 0;
  virtual std::string SystemText(uint32_t code) = 0;
  // The error box (the Linux form: standard error, and a dialog when a
  // display is there).
  virtual void ShowError(const std::string& text) = 0;
  virtual const LaunchMessages& Messages() = 0;
};

// One run; returns the launcher's exit code.
int LaunchUiHost(LaunchSystem& sys);

}  // namespace zarvo::launcher
