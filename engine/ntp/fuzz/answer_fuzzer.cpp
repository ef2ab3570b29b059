// The SNTP answer reader over arbitrary bytes: the first 8 bytes choose the
// request's nonce (so the originate check can pass), the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/ntp/sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t nonce = 0;
  std::memcpy(&nonce, data, 8);
  auto t1 = zarvo::ntp::SysClock::time_point(std::chrono::seconds(1'800'000'000));
  auto t4 = t1 + std::chrono::milliseconds(3);
  auto r = zarvo::ntp::ParseResponse(std::span<const uint8_t>(data + 8, size - 8), nonce, t1, t4);
  if (r && r->RTT < std::chrono::nanoseconds::zero()) __builtin_trap();
  return 0;
}
