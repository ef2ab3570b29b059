#include "platform/splice.h"

namespace zarvo::platform {

// Windows has no socket-to-socket splice; the relay copies through pooled
// buffers instead.
Result<std::unique_ptr<SplicePipe>> SplicePipe::Open() {
  static const Error e("splice is not supported");
  return Fail(e);
}

}  // namespace zarvo::platform
