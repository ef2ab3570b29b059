// Memory figures of a process, for the engine's own status report. Linux
// reads /proc/<pid>/statm; Windows asks the process status library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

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

// The C library heap's own figures, over every thread's heap: bytes in use,
// and bytes it holds free for reuse (resident or already given back).
// Nothing where the allocator does not tell.
struct HeapUsage {
  uint64_t InUse = 0;
  uint64_t Free = 0;
};
std::optional<HeapUsage> GetHeapUsage();

// Gives the free pages of every thread's heap back to the system. The heap
// keeps its address space; a page taken again is faulted in anew.
void ReleaseFreeMemory();

// When to give freed memory back. The heap keeps what a burst of
// connections freed (each thread's heap its own part), and reuse takes it
// again only for the same sizes; so once the free bytes have stood at
// least `threshold` above their lowest since the last release for two
// readings in a row (the burst is over, nothing took the memory again),
// it is time. Fed one reading per period.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(uint64_t threshold) : threshold_(threshold) {}
  // True: release now.
  bool Observe(uint64_t free_bytes) {
    if (free_bytes < mark_) mark_ = free_bytes;
    const bool above = free_bytes - mark_ >= threshold_;
    const bool release = above && above_;
    above_ = above && !release;
    // Released pages still count as free: the next burst counts from here.
    if (release) mark_ = free_bytes;
    return release;
  }

 private:
  uint64_t threshold_;
  uint64_t mark_ = UINT64_MAX;
  bool above_ = false;
};

// Reads the heap every period on a thread of its own and releases it when
// a FreedMemoryWatch says so. One per long-lived process; stops when
// destroyed. Does nothing where GetHeapUsage tells nothing.
class FreedMemoryReleaser {
 public:
  struct Options {
    uint64_t threshold = 16 << 20;
    std::chrono::milliseconds period{5000};
  };
  explicit FreedMemoryReleaser(Options o);
  FreedMemoryReleaser() : FreedMemoryReleaser(Options{}) {}
  ~FreedMemoryReleaser();
  FreedMemoryReleaser(const FreedMemoryReleaser&) = delete;
  FreedMemoryReleaser& operator=(const FreedMemoryReleaser&) = delete;

  struct State;

 private:
  std::unique_ptr<State> st_;
};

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
