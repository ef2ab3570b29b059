// Memory figures of a process, for the engine's own status report. Linux
// reads /proc/<pid>/statm; Windows asks the process status library.
#pragma once

#include <cstdint>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident bytes (the working set on Windows)
  uint64_t VMS = 0;  // virtual bytes (the page-file usage on Windows)
};

// Fails when the process cannot be queried (gone, not ours to read).
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

// This process's ID.
int32_t CurrentPid();

}  // namespace zarvo::platform
