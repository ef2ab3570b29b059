// DoH response bodies: the first two bytes are the HTTP status, the rest the
// body. A decoded answer must come from status 200 and carry id 0; every
// failure must be one of the fixed texts.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/dns/doh_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = (data[0] << 8 | data[1]) % 1000;
  std::span<const uint8_t> body(data + 2, size - 2);
  auto r = zarvo::dns::DecodeDoHResponse("https://dns.test:443/dns-query", status, body);
  if (r) {
    if (status != 200 || r->id != 0) std::abort();
    return 0;
  }
  const std::string& t = r.error().Text();
  const bool known = t.starts_with("expected status 200, got ") ||
                     t.starts_with("unpacking response from https://dns.test:443/dns-query: body is ") ||
                     t == "dns: id mismatch";
  if (!known || (status != 200) != t.starts_with("expected status")) std::abort();
  return 0;
}
