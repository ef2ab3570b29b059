// Decodes datagram frame headers from arbitrary bytes in both modes; a
// header that decodes never claims more bytes than it was given, and its
// frame encodes and decodes again to the same header (IPv4-mapped IPv6
// addresses are written as IPv4).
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
    auto again = zarvo::uot::ParsePacketHeader(out, connect);
    if (!again || again->addr != h->addr.Unmap() || again->length != body) abort();
  }
  return 0;
}
