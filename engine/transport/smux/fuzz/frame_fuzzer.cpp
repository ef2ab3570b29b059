// Any bytes from a peer, cut at any points, through the frame reader of
// either version: frames or "invalid protocol", never a crash or a frame
// longer than the wire allows.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/smux/frame.h"

using namespace zarvo::smux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FrameDecoder d((data[0] & 1) ? 2 : 1);
  size_t step = (data[1] % 16) + 1;
  for (size_t pos = 2; pos < size; pos += step) {
    d.Feed({data + pos, std::min(step, size - pos)});
    for (;;) {
      auto f = d.Next();
      if (!f || !*f) break;
      if ((*f)->data.size() > 65535) std::abort();
    }
  }
  return 0;
}
