/*
 * Computes how many bytes may leave now and when the next datagram may go, from the budget left
 * after the last packet and the time since. Budget refills at the owner's rate up to a burst,
 * SentPacket stores what remains, and TimeUntilSend turns a shortfall into an absolute time.
 * Products are widened or saturated, so extreme rates and times give clamped results.
 */
#include "engine/transport/congestion/pacer.h"

#include <algorithm>
#include <cmath>

#include "engine/transport/congestion/arith.h"

namespace zarvo::congestion {

using quic::ByteCount;
using quic::Time;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinWait = quic::kMillisecond;
constexpr ByteCount kSecondBudgetCeiling = (int64_t{1} << 62) - 1;

}  // namespace

Pacer Pacer::FirstPackage(uint64_t owner_rate) {
  Pacer p(PacerKind::First, 0, 1252);
  p.budget_at_last_sent_ = p.MaxBurst(owner_rate);
  return p;
}

uint64_t Pacer::BytesPerSecond(uint64_t owner_rate) const {
  if (kind_ != PacerKind::First) return owner_rate;
  // An owner rate of 8,000,000 bits per second is 1,000,000 bytes, paced at 1,250,000.
  return ClampU64(static_cast<U128>(owner_rate / 8) * 5 / 4);
}

ByteCount Pacer::MaxBurst(uint64_t owner_rate) const {
  const int64_t interval = kind_ == PacerKind::Second ? 4 * quic::kMillisecond : 2 * quic::kMillisecond;
  ByteCount burst = MulDivI64(BytesPerSecond(owner_rate), interval, kSecond);
  // At 1,250,000 bytes per second 2 ms allow 2,500 bytes, so ten datagrams of 1,252, or 12,520,
  // win.
  return std::max(burst, ClampI64(static_cast<U128>(NonNegative(max_datagram_size_)) * 10));
}

ByteCount Pacer::Budget(Time now, uint64_t owner_rate) const {
  const ByteCount burst = MaxBurst(owner_rate);
  // A last-sent time of 0 means nothing was sent yet, so owners must not use 0 as a real send
  // time.
  if (last_sent_time_ == 0) return burst;
  const uint64_t elapsed = now > last_sent_time_ ? NonNegative(SatSub(now, last_sent_time_)) : 0;
  ByteCount gained = MulDivI64(BytesPerSecond(owner_rate), elapsed, kSecond);
  ByteCount budget = SatAdd(std::max<ByteCount>(budget_at_last_sent_, 0), gained);
  if (kind_ == PacerKind::Second) budget = std::min(budget, kSecondBudgetCeiling);
  return std::min(burst, budget);
}

void Pacer::SentPacket(Time sent_time, ByteCount size, uint64_t owner_rate) {
  ByteCount budget = Budget(sent_time, owner_rate);
  // A packet larger than the budget leaves 0, not a debt.
  budget_at_last_sent_ = std::max<ByteCount>(SatSub(budget, std::max<ByteCount>(size, 0)), 0);
  last_sent_time_ = sent_time;
}

Time Pacer::TimeUntilSend(uint64_t owner_rate) const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const uint64_t rate = BytesPerSecond(owner_rate);
  const uint64_t missing = NonNegative(max_datagram_size_ - budget_at_last_sent_);
  int64_t wait;
  if (rate == 0) {
    // No rate at all: the next packet waits as long as a wait can.
    wait = kMaxI64;
  } else if (kind_ == PacerKind::Second) {
    uint64_t num;
    // The 64-bit path serves ordinary values; on overflow the same ceiling division runs in 128
    // bits.
    if (!__builtin_mul_overflow(missing, static_cast<uint64_t>(kSecond), &num)) {
      wait = ClampI64(num / rate + (num % rate != 0));
    } else {
      wait = ClampI64((static_cast<U128>(missing) * kSecond + rate - 1) / rate);
    }
  } else {
    wait = SatI64(std::ceil(static_cast<double>(missing) * 1e9 / static_cast<double>(rate)));
  }
  // Waits below 1 ms are raised to it: 1,252 missing bytes at 12,500,000 per second need only 0.1
  // ms.
  return SatAdd(last_sent_time_, std::max(wait, kMinWait));
}

}  // namespace zarvo::congestion
