// Decodes datagram frame headers from arbitrary bytes in both modes; a
// header that decodes never claims more bytes than it was given, and
// encodes back to them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/uot/uot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (bool connect : {false, true}) {
    auto h = zarvo::uot::ParsePacketHeader(in, connect);
    if (!h) continue;
    if (h->size > size) abort();
    size_t body = std::min<size_t>(h->length, size - h->size);
    std::vector<uint8_t> out;
    if (!zarvo::uot::AppendPacket(out, in.subspan(h->size, body), h->addr, connect)) continue;
    if (body == h->length && !std::equal(out.begin(), out.end(), in.begin())) abort();
  }
  return 0;
}
