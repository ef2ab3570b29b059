// Memory figures of a process, for the engine's own status report. Linux
// reads /proc/<pid>/statm; Windows asks the process status library.
#pragma once

#include <cstddef>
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

// Lets the heap keep what a long-lived server keeps reusing: blocks up to
// 4 MiB come from the heap instead of fresh mappings, and up to 8 MiB of
// free space stays at the heap's top instead of being handed back (and
// faulted in again) after every large reply. Call once, before threads
// start. Nothing where the allocator has no such switches.
void TuneAllocatorForServer();

// Memory straight from the system, outside the C library's heap: what is
// unmapped or shrunk goes back at once, whatever the heap's thresholds keep
// (TuneAllocatorForServer) and whichever thread's heap would have held it.
// Sizes are whole pages (PageRound); nullptr when the system has no more.
size_t PageRound(size_t bytes);
void* MapPages(size_t bytes);
// Keeps the first min(old_bytes, new_bytes) bytes; may move them. On failure
// (nullptr) p is left as it was.
void* RemapPages(void* p, size_t old_bytes, size_t new_bytes);
void UnmapPages(void* p, size_t bytes);

// Caps the data this process may allocate (RLIMIT_DATA here, a job
// object's process memory limit on Windows): allocations past it fail,
// address ranges reserved but never filled do not count. For short-lived
// children that run untrusted work.
Result<void> LimitDataSize(uint64_t bytes);

}  // namespace zarvo::platform
