#include "platform/splice.h"

namespace zarvo::platform {

// Windows has no socket-to-socket splice; the relay copies through pooled
// buffers instead.
Result<std::unique_ptr<SplicePipe>> SplicePipe::Open() {
  static const Error e("splice is not supported");
  return Fail(e);
}
Result<std::unique_ptr<SplicePipe>> SplicePipe::Acquire() { return Open(); }
void SplicePipe::Recycle(std::unique_ptr<SplicePipe>) {}
size_t SplicePipe::PooledOnThisThread() { return 0; }

}  // namespace zarvo::platform
