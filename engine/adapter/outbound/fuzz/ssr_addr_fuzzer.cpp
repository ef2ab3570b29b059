// The "ssr" reply datagram's address parse on arbitrary bytes: a parse that
// succeeds never points past the datagram.
#include <cstddef>
#include <cstdint>

#include "engine/adapter/outbound/shadowsocksr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = zarvo::outbound::detail::ParseSsrReplyAddr({data, size});
  if (r && r->second > size) __builtin_trap();
  return 0;
}
