// The 2022 stream header decoders on arbitrary plaintext (what an AEAD
// message could open to): request fixed and variable headers and the
// response header. Nothing may read past its input.
#include <cstdint>
#include <span>

#include "lib/shadowsocks/protocol.h"

using namespace zarvo::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // A fixed clock: the timestamps in the input decide.
  Clock now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  (void)ParseRequestFixed(in, now);
  if (auto v = ParseRequestVariable(in); v && (v->payload.data() < data || v->payload.data() + v->payload.size() > data + size))
    __builtin_trap();
  for (size_t salt : {16, 32})
    if (size > salt) (void)ParseResponseFixed(in.subspan(salt), in.first(salt), now);
  return 0;
}
