#include "engine/transport/tlsmirror/config.h"

#include <cstring>

#include <fmt/format.h>

#include "engine/common/text/encoding.h"
#include "lib/crypto/random.h"

namespace zarvo::tlsmirror {

Result<std::chrono::nanoseconds> TimeSpec::Duration() const {
  uint64_t n = BaseNanoseconds;
  if (UniformRandomMultiplierNanoseconds != 0) {
    // Rejection sampling keeps the draw uniform over [0, multiplier).
    const uint64_t m = UniformRandomMultiplierNanoseconds;
    const uint64_t limit = UINT64_MAX - UINT64_MAX % m;
    uint64_t r = 0;
    do {
      uint8_t b[8];
      auto ok = crypto::RandomFill(b);
      if (!ok) return Fail(ok.error());
      std::memcpy(&r, b, 8);
    } while (r >= limit);
    n += r % m;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(n));
}

Result<Key32> DecodePrimaryKey(std::string_view text) {
  static const Error missing("missing tlsmirror primary key");
  static const Error bad("tlsmirror primary key must be standard base64 and decode to 32 bytes");
  if (text.empty()) return Fail(missing);
  auto raw = text::StdEncoding.DecodeString(text);
  if (!raw || raw->size() != 32) return Fail(bad);
  Key32 k;
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

Result<int32_t> NextStepWeightTotal(const TrafficStep& step) {
  int32_t total = 0;
  for (const auto& c : step.NextStep) total = int32_t(uint32_t(total) + uint32_t(c.Weight));
  if (!step.NextStep.empty() && total <= 0)
    return Fail(Error(fmt::format("tlsmirror: invalid next-step weight total {}", total)));
  return total;
}

Result<void> CheckClientConfig(const Config& cfg) {
  if (auto k = DecodePrimaryKey(cfg.PrimaryKey); !k) return Fail(k.error());
  if (!cfg.EmbeddedTrafficGenerator) return {};
  for (const auto& s : cfg.EmbeddedTrafficGenerator->Steps)
    if (auto t = NextStepWeightTotal(s); !t) return Fail(t.error());
  return {};
}

}  // namespace zarvo::tlsmirror
