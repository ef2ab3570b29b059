/*
 * Turns the command line into one call on HelperActions and its outcome into an exit code. Option
 * names and argument counts must match exactly; anything else ends in kExitFailed without a job
 * being run.
 */
#include "setup-helper/setup_helper.h"

#include <cerrno>
#include <cstdlib>
#include <exception>

namespace zarvo::setuphelper {

UiCloseRequest MakeUiCloseRequest(std::string_view sid) {
  UiCloseRequest r;
#ifdef _WIN32
  r.image_name = "zarvo.exe";
#else
  r.image_name = "zarvo";
#endif
  r.mutex_name = "Local\\zarvo-ui-" + std::string(sid);
  return r;
}

std::optional<uint32_t> ParseProcessId(const std::string& text) {
  // strtoul accepts a minus and negates the value as unsigned, so "-5" would come back as a large
  // number.
  if (!text.empty() && text[0] == '-') return std::nullopt;
  // strtoul leaves errno alone on success, so an older error would otherwise look like an
  // overflow.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // Every character must be used: an argument may hold a NUL of its own.
  if (errno != 0 || end == nullptr || end == text.c_str() || end != text.c_str() + text.size() || v == 0)
    return std::nullopt;
  // unsigned long is 64 bits on LP64 systems; a process id is 32.
  if (v > 4294967295UL) return std::nullopt;
  return static_cast<uint32_t>(v);
}

int SetupHelperMain(std::span<const std::string> args, HelperActions& actions) {
  if (args.size() == 4 && args[1] == "--migrate-config") {
    auto sid = actions.CurrentUserSidString();
    if (!sid) return kExitQueryFailed;
    // Exceptions end here; the caller learns only the code, not which refusal or file error it
    // was.
    try {
      actions.MigrateUserConfig(args[2], args[3], *sid);
    } catch (const std::exception&) {
      return kExitFailed;
    }
    return kExitOk;
  }
  if (args.size() == 3 && args[1] == "--same-user") {
    auto pid = ParseProcessId(args[2]);
    if (!pid) return kExitQueryFailed;
    return actions.CheckSameUser(*pid);
  }
  if (args.size() == 2 && args[1] == "--ui") {
    auto sid = actions.CurrentUserSidString();
    // An unreadable identity is a failed query (3), and no job is started without one.
    if (!sid) return kExitQueryFailed;
    return actions.RequestUiClose(MakeUiCloseRequest(*sid));
  }
  return kExitFailed;
}

}  // namespace zarvo::setuphelper
