#include <unistd.h>

#include <fstream>
#include <string>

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

}  // namespace zarvo::platform
