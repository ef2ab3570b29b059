// The addons decoder on any bytes: an error, or addons that encode and
// decode back to themselves.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/vless/vless.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = vless::DecodeAddons(std::span<const uint8_t>(data, size));
  if (!a) return 0;
  auto again = vless::DecodeAddons(vless::EncodeAddons(*a));
  if (!again || !(*again == *a)) std::abort();
  return 0;
}
