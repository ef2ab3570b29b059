// Any bytes from a peer, cut at any points, through the yamux frame reader:
// frames or a protocol error, never a crash or a payload beyond the window.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/yamux/frame.h"

using namespace zarvo::yamux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FrameDecoder d(initialStreamWindow);
  size_t step = (data[0] % 16) + 1;
  for (size_t pos = 1; pos < size; pos += step) {
    d.Feed({data + pos, std::min(step, size - pos)});
    for (;;) {
      auto f = d.Next();
      if (!f || !*f) break;
      if ((*f)->data.size() > initialStreamWindow) std::abort();
      if ((*f)->hdr.type != typeData && !(*f)->data.empty()) std::abort();
    }
  }
  return 0;
}
