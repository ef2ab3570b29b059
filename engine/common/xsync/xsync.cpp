#include <algorithm>
#include <thread>

#include "engine/common/xsync/map.h"

namespace zarvo::xsync::detail {

int64_t AssistLimit() {
  // The engine runs one I/O thread per logical processor, so the scheduler's
  // parallelism and the processor count coincide.
  static const int64_t limit = [] {
    int64_t cpus = std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()));
    return AssistLimitFor(cpus);
  }();
  return limit;
}

}  // namespace zarvo::xsync::detail
