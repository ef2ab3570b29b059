/*
 * Parses the command line, runs the chosen form against the platform and maps the resulting code
 * to a process status. Apart from package verification, each form first tries for the instance
 * lock, and a path that gets the lock releases it before returning. A second start hands its link
 * to the running instance, or takes over when that one has ended.
 */
#include "apps/windows/host/entry.h"

#include "apps/windows/host/utf.h"

namespace zarvo::desktophost {

EntryCommand ParseEntryCommand(const std::vector<std::string>& args) {
  EntryCommand c;
  if (args.size() == 3 && args[0] == "--verify-update-package") {
    c.form = EntryCommand::kVerifyUpdatePackage;
    c.package = args[1];
    c.publisher = args[2];
  } else if (args.size() == 1 && args[0] == "--shutdown") {
    c.form = EntryCommand::kShutdown;
  } else if (args.size() == 1 && IsActivationLinkUtf8(args[0])) {
    c.link = args[0];
  }
  return c;
}

int ExitStatus(uint32_t code, bool windows) {
  if (windows) return static_cast<int>(code);
  if (code == kActivationTimeoutCode) return static_cast<int>(code & 0xFF);
  return code <= 255 ? static_cast<int>(code) : 1;
}

uint32_t RunEntry(const EntryCommand& command, EntryPlatform& platform) {
  if (command.form == EntryCommand::kVerifyUpdatePackage)
    return static_cast<uint32_t>(platform.VerifyUpdatePackage(command.package, command.publisher));
  bool shutdown = command.form == EntryCommand::kShutdown;
  auto lock = platform.CreateInstanceLock();
  if (lock == EntryPlatform::Lock::kFailed) return 1;
  if (lock == EntryPlatform::Lock::kHeldElsewhere) {
    if (shutdown) {
      if (!platform.PostQuitToRunning()) return 2;
      // Getting the lock proves that the running instance has let go of it; it is given back at
      // once.
      if (!platform.AcquireInstanceLock(kShutdownWait)) return 2;
      platform.ReleaseInstanceLock();
      return 0;
    }
    std::u16string link = Utf8ToUtf16(command.link).value_or(u"");
    if (ActivateWhenReady(link, platform.Probe())) {
      platform.ShowRunningWindow();
      return 0;
    }
    // The other instance may have ended meanwhile: then this one runs.
    if (!platform.AcquireInstanceLock(std::chrono::milliseconds(0))) return kActivationTimeoutCode;
  } else if (shutdown) {
    platform.ReleaseInstanceLock();
    return 0;
  }
  // Queued before the interface runs, so the link is already waiting when the queue is first
  // polled.
  if (!command.link.empty()) platform.Links().EnqueueUtf8(command.link);
  uint32_t result = platform.RunUserInterface();
  platform.ReleaseInstanceLock();
  return result;
}

}  // namespace zarvo::desktophost
