// The system stack's NAT table under whole sequences of segments in both
// directions, with time moving: it stays within its bounds, and a flow's
// port always maps back to the flow.
#include <cstdint>
#include <cstdlib>

#include "lib/netstack/nat.h"

using namespace zarvo;
using namespace zarvo::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TcpNat nat(TcpNat::Limits{.port_lo = 40000, .port_hi = 40063, .max_half_open = 16});
  TcpNat::Clock::time_point now{};
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint8_t kind = data[i], who = data[i + 1], flags = data[i + 2], step = data[i + 3];
    now += std::chrono::seconds(step);
    netip::AddrPort src(netip::Addr::V4({10, 0, 0, static_cast<uint8_t>(who & 7)}), static_cast<uint16_t>(who)),
        dst(netip::Addr::V4({1, 1, 1, 1}), 443);
    if (kind & 1) {
      if (auto p = nat.Outbound(src, dst, flags, now)) {
        auto f = nat.Find(*p);
        if (!f || f->src != src || f->dst != dst) std::abort();
      }
    } else {
      (void)nat.Inbound(static_cast<uint16_t>(40000 + (who & 63)), flags, now);
    }
    if (kind & 2) nat.Expire(now);
    if (nat.Size() > 64 || nat.HalfOpen() > 16) std::abort();
  }
  return 0;
}
