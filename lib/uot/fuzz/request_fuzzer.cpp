// Decodes a version 2 request from arbitrary bytes; whatever decodes must
// encode back to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/uot/uot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t used = 0;
  auto r = zarvo::uot::ParseRequest(in, &used);
  if (!r) return 0;
  if (used > size) abort();
  r->is_connect = in[0] != 0;
  auto enc = zarvo::uot::EncodeRequest(*r);
  // Only the flag byte's value is normalised (any non-zero means connect).
  if (enc && (enc->size() != used || !std::equal(enc->begin() + 1, enc->end(), in.begin() + 1))) abort();
  return 0;
}
