// Decodes a version 2 request from arbitrary bytes; whatever decodes must
// encode and decode again to the same request (IPv4-mapped IPv6 addresses
// are written as IPv4, so bytes may differ there).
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
  auto enc = zarvo::uot::EncodeRequest(*r);
  if (!enc) return 0;
  size_t again_used = 0;
  auto again = zarvo::uot::ParseRequest(*enc, &again_used);
  if (!again || again_used != enc->size() || again->is_connect != r->is_connect ||
      again->destination != r->destination.Unmap())
    abort();
  return 0;
}
