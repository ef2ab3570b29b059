// The SOCKS5 outbound's datagram reading on arbitrary bytes from the relay:
// a datagram that reads gives a payload inside the received bytes, moved to
// the front of the buffer, from an IP source.
#include <cstdlib>
#include <cstring>

#include "engine/transport/socks5/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo;
  auto pkt = socks5::DecodeUDPPacket({data, size});
  if (!pkt) return 0;
  if (pkt->payload.data() < data || pkt->payload.data() + pkt->payload.size() != data + size) abort();
  if (3 + pkt->addr.size() + pkt->payload.size() != size) abort();
  auto from = socks5::AddrUDP(pkt->addr);
  if (from && !from->addr().IsValid()) abort();
  return 0;
}
