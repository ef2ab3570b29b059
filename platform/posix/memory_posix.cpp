#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/memory.h"

namespace zarvo::platform {

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  std::ifstream in(path);
  if (!in) return Fail(Errorf("open {}: cannot read", path));
  // The first two figures: total program size and resident set, in pages.
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return Fail(Errorf("read {}: malformed", path));
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t p = page > 0 ? static_cast<uint64_t>(page) : 4096;
  return MemoryInfoStat{resident * p, size * p};
}

int32_t CurrentPid() { return static_cast<int32_t>(::getpid()); }

void TuneAllocatorForServer() {
#if defined(__GLIBC__)
  // Fixed values also stop glibc's own threshold adjustment, which moves
  // the top trim with every freed mapping and so gives a snapshot's large
  // strings back to the system after each reply.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

std::optional<HeapUsage> GetHeapUsage() {
#if defined(__GLIBC__)
  const struct mallinfo2 m = ::mallinfo2();
  // Blocks of their own (mmapped) are in use until freed, then unmapped.
  return HeapUsage{static_cast<uint64_t>(m.uordblks + m.hblkhd), static_cast<uint64_t>(m.fordblks)};
#else
  return std::nullopt;
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

struct FreedMemoryReleaser::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

FreedMemoryReleaser::FreedMemoryReleaser(Options o) : st_(std::make_unique<State>()) {
  if (!GetHeapUsage()) return;
  st_->thread = std::thread([st = st_.get(), o] {
    FreedMemoryWatch watch(o.threshold);
    std::unique_lock l(st->mu);
    while (!st->cv.wait_for(l, o.period, [st] { return st->stop; })) {
      l.unlock();
      if (auto u = GetHeapUsage(); u && watch.Observe(u->Free)) ReleaseFreeMemory();
      l.lock();
    }
  });
}

FreedMemoryReleaser::~FreedMemoryReleaser() {
  {
    std::lock_guard l(st_->mu);
    st_->stop = true;
  }
  st_->cv.notify_all();
  if (st_->thread.joinable()) st_->thread.join();
}

size_t PageRound(size_t bytes) {
  static const size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return (bytes + page - 1) / page * page;
}

void* MapPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* RemapPages(void* p, size_t old_bytes, size_t new_bytes) {
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
  // The kernel moves the pages themselves: no copy, however large.
  // ThreadSanitizer has no mremap interceptor: the range the pages land on
  // would keep the access history of an earlier mapping there (another
  // connection's buffer), and two connections' reads would look like a
  // race. Under it the pages are copied through mmap and munmap, which it
  // follows.
  void* q = ::mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : q;
#else
  void* q = MapPages(new_bytes);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, old_bytes < new_bytes ? old_bytes : new_bytes);
  UnmapPages(p, old_bytes);
  return q;
#endif
}

void UnmapPages(void* p, size_t bytes) { ::munmap(p, bytes); }

Result<void> LimitDataSize(uint64_t bytes) {
  struct rlimit lim {};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_DATA, &lim) != 0) return Fail(Errorf("setrlimit RLIMIT_DATA: errno {}", errno));
  return {};
}

}  // namespace zarvo::platform
