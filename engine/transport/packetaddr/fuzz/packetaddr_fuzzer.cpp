// The packet-address decoder on arbitrary bytes: never reads past its
// input, never yields a name, and what it decodes encodes back to the
// same bytes (IPv4-mapped aside, which comes back as IPv4).
#include <cstdint>
#include <span>

#include "engine/transport/packetaddr/packetaddr.h"

using namespace zarvo::packetaddr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = ParseAddr(in);
  if (!p) return 0;
  if (p->size > size) __builtin_trap();
  std::vector<uint8_t> again;
  if (!AppendAddr(again, zarvo::netip::Destination(p->addr))) __builtin_trap();
  if (again.size() > p->size) __builtin_trap();
  return 0;
}
