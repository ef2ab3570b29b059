// Sequences of version 5 Packets into one reassembler on a clock the input
// moves: nothing crashes, a completed packet is no larger than what was fed,
// and the bytes held never pass the connection's budget.
#include <cstdlib>

#include "engine/transport/tuic/v5/protocol.h"

using namespace zarvo;
using namespace zarvo::tuic::v5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kBudget = 64 * 1024;
  auto budget = std::make_shared<ByteBudget>(kBudget);
  {
    Defragger d(budget, DefragLimits{std::chrono::seconds(10), 4});
    auto now = Clock::time_point{} + std::chrono::hours(1);
    size_t fed = 0;
    for (size_t at = 0; at + 5 <= size;) {
      Packet p;
      p.pktID = data[at] % 8;
      p.fragTotal = data[at + 1];
      p.fragID = data[at + 2];
      const size_t n = std::min<size_t>(data[at + 3] * 16, size - at - 5);
      now += std::chrono::milliseconds(data[at + 4] * 50);
      p.data.assign(data + at + 5, data + at + 5 + n);
      p.size = static_cast<uint16_t>(n);
      fed += n;
      at += 5 + n;
      auto out = d.Feed(std::move(p), now);
      if (out && out->data.size() > fed) std::abort();
      if (budget->Held() > kBudget) std::abort();
      if (d.Bags() > 4) std::abort();
    }
  }
  if (budget->Held() != 0) std::abort();  // everything given back with the reassembler
  return 0;
}
