// Vision's TLS filter and write cutting on any payloads: the filter stays
// within its counters, the cut chunks cover the payload exactly and none
// but the last is 8,171 bytes or longer.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/vless/vision/vision.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vision::TrafficState s;
  std::span<const uint8_t> in(data, size);
  // The input as several payloads, cut at its 0xff bytes.
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0xff) {
      vision::FilterTLS(s, in.subspan(start, i - start));
      start = i + 1;
    }
  }
  if (s.packetsToFilter.load() < 0) std::abort();
  auto chunks = vision::ReshapeBuffer(in);
  size_t total = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].data() != data + total) std::abort();
    if (i + 1 < chunks.size() && chunks[i].size() >= 8171) std::abort();
    total += chunks[i].size();
  }
  if (total != size) std::abort();
  return 0;
}
