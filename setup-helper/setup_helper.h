// The setup helper the installation steps run: one job per start, chosen by
// the command line, reported only through the exit code.
//
//   --migrate-config <old install root> <new install root>
//   --same-user <process id>
//   --ui
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo::setuphelper {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNotInTime = 2;
inline constexpr int kExitQueryFailed = 3;
inline constexpr int kExitOther = 4;
inline constexpr int kExitDenied = 5;
inline constexpr int kExitFailed = 6;

// A refused migration; its text is one of the "CONFIG_MIGRATION_..." codes.
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What `--ui` looks for: the host's window titles, image name and instance
// lock, and its two time limits.
struct UiCloseRequest {
  std::string title = "Zarvo";
  std::string legacy_title = "zarvo";
  std::string image_name;
  std::string mutex_name;
  uint32_t search_ms = 5000;
  uint32_t exit_wait_ms = 55000;
};

UiCloseRequest MakeUiCloseRequest(std::string_view sid);

// The jobs, one form per system; tests and the fuzzer stand in their own.
class HelperActions {
 public:
  virtual ~HelperActions() = default;
  // The user's identity text; none when it cannot be read.
  virtual std::optional<std::string> CurrentUserSidString() = 0;
  // Raises on any failure (a MigrationError, the folder routine's errors,
  // a file-system error).
  virtual void MigrateUserConfig(const std::string& old_root, const std::string& new_root, const std::string& sid) = 0;
  virtual int CheckSameUser(uint32_t pid) = 0;
  virtual int RequestUiClose(const UiCloseRequest& request) = 0;
};

// The unsigned decimal conversion of `--same-user` (leading white space
// skipped, as strtoul does); none for an overflow, no digits, trailing
// characters, 0, a leading minus, or a value above 4294967295.
std::optional<uint32_t> ParseProcessId(const std::string& text);

// The form of this system.
std::unique_ptr<HelperActions> NewHelperActions();

// `args` is the whole argument vector, the program name first.
int SetupHelperMain(std::span<const std::string> args, HelperActions& actions);

}  // namespace zarvo::setuphelper
