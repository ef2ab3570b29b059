// The Windows side (CreateProcess with a hidden window and a job object,
// OpenProcess + WaitForSingleObject) lands with the Windows build of the
// core; until then these calls answer that they are not available.
#include "platform/child.h"

#include <windows.h>

namespace zarvo::platform {

namespace {
Error Unavailable() { return Error("not supported on this platform yet"); }
}  // namespace

uint32_t CurrentProcessID() { return static_cast<uint32_t>(::GetCurrentProcessId()); }
Result<std::string> SelfExecutablePath() { return Fail(Unavailable()); }
Result<ChildOutcome> RunChild(const std::string&, const std::vector<std::string>&, std::string_view,
                              std::chrono::milliseconds, size_t) {
  return Fail(Unavailable());
}
Result<std::string> MakePrivateTempDir(const std::string&, std::string_view) { return Fail(Unavailable()); }
Result<ProcessWait> WaitForProcessExit(uint32_t, std::chrono::milliseconds) { return Fail(Unavailable()); }

}  // namespace zarvo::platform
