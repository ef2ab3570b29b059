// Decodes arbitrary transport parameters from either side; what decodes
// must encode and decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "lib/quic/transport_params.h"

using namespace zarvo::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool from_server = data[0] & 1;
  auto p = DecodeTransportParameters(ConstBytes(data + 1, size - 1), from_server);
  if (!p) return 0;
  auto enc = EncodeTransportParameters(*p);
  auto q = DecodeTransportParameters(enc, from_server);
  if (!q || !(*q == *p)) std::abort();
  return 0;
}
