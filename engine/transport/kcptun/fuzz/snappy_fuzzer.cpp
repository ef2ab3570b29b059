// Any bytes, cut at any points, through the Snappy framing reader: data or
// an error that stays, never a crash; what a writer frames reads back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/transport/kcptun/snappy_frame.h"

using namespace zarvo::kcptun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = (data[0] % 64) + 1;
  SnappyFrameReader r;
  std::vector<uint8_t> out;
  for (size_t pos = 1; pos < size; pos += step) {
    r.Feed({data + pos, std::min(step, size - pos)});
    if (!r.Decode(out)) break;
  }
  SnappyFrameWriter w;
  std::vector<uint8_t> framed;
  w.Append({data, size}, framed);
  SnappyFrameReader back;
  back.Feed(framed);
  std::vector<uint8_t> got;
  if (!back.Decode(got) || got != std::vector<uint8_t>(data, data + size)) std::abort();
  return 0;
}
