// The desktop host's entry: the three one-shot forms and the normal run,
// one instance per user, the hand-over of a second start, and the exit
// codes. The system's steps are behind `EntryPlatform` (a kernel mutex and
// window messages on Windows, a lock file and the instance socket on Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/windows/host/activation.h"

namespace zarvo::desktophost {

struct EntryCommand {
  enum Form { kVerifyUpdatePackage, kShutdown, kRun } form = kRun;
  std::string package, publisher;  // kVerifyUpdatePackage
  std::string link;                // kRun: the start link, when the one argument is one
};

// `args` without the program name; switches compare exactly.
EntryCommand ParseEntryCommand(const std::vector<std::string>& args);

inline constexpr uint32_t kActivationTimeoutCode = 0x800705B4;
inline constexpr std::chrono::milliseconds kShutdownWait{55000};

// A code as the process's exit status: Windows exits with the code itself;
// Linux statuses are bytes, so the time-out code exits with its low byte
// (180) and any other code that does not fit exits 1.
int ExitStatus(uint32_t code, bool windows);

class EntryPlatform {
 public:
  virtual ~EntryPlatform() = default;
  // Verifies an update package: 0 accepted, 1 refused, 2 not opened.
  virtual int VerifyUpdatePackage(const std::string& package, const std::string& publisher) = 0;
  enum class Lock { kFailed, kOwned, kHeldElsewhere };
  virtual Lock CreateInstanceLock() = 0;
  // Takes the lock held elsewhere within `wait` (0: try once).
  virtual bool AcquireInstanceLock(std::chrono::milliseconds wait) = 0;
  // Sends the quit request to the running instance; false when none was found.
  virtual bool PostQuitToRunning() = 0;
  virtual InstanceProbe& Probe() = 0;
  // Shows the running instance's window and brings it to the front.
  virtual void ShowRunningWindow() = 0;
  virtual ActivationLinkQueue& Links() = 0;
  // The user interface; returns its exit code.
  virtual uint32_t RunUserInterface() = 0;
  virtual void ReleaseInstanceLock() = 0;
};

// Steps 2 to 8 of the entry; returns the exit code (not yet a status).
uint32_t RunEntry(const EntryCommand& command, EntryPlatform& platform);

}  // namespace zarvo::desktophost
