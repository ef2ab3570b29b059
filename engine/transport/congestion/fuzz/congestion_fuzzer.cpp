// Arbitrary sequences of contract calls, with arbitrary times, sizes and
// packet numbers, against every controller: nothing may overflow (UBSan)
// or crash, and the window stays within its floor and cap. The datagram
// size only grows, as the transport guarantees.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/transport/congestion/bbr.h"
#include "engine/transport/congestion/bbr_v1.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/congestion/cubic.h"

using namespace zarvo;
using namespace zarvo::congestion;

namespace {

// Turns the fuzzer's bytes into numbers, first byte most significant. Past the end it yields
// zeros, so an operation cut short by the end of the input still completes with defined values.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Empty() const { return i_ >= n_; }
  uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint64_t Bytes(int k) {
    uint64_t v = 0;
    for (int j = 0; j < k; ++j) v = v << 8 | Byte();
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// The RTT figures the controllers read through their provider pointer; the loop changes them in
// place between calls.
struct Rtt final : quic::RTTStatsProvider {
  quic::Duration smoothed = 0, latest = 0, min = 0;
  quic::Duration SmoothedRTT() const override { return smoothed; }
  quic::Duration LatestRTT() const override { return latest; }
  quic::Duration MinRTT() const override { return min; }
};

}  // namespace

// The first bytes choose a controller and its parameters, the rest is a stream of operations.
// After each operation the window is checked against the bounds for that controller, and a
// violation aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // 0 to 2 pick a BBRSender profile, 3 BBRv1Sender, 4 CUBIC, 5 Reno and 6 Brutal.
  const uint8_t which = in.Byte() % 7;
  const quic::ByteCount mds = 1200 + static_cast<quic::ByteCount>(in.Bytes(1));
  std::unique_ptr<quic::CongestionControlEx> cc;
  uint64_t seed = in.Bytes(2);
  // A generator seeded from the input instead of a system source, so the same input replays the
  // same run. The unsigned arithmetic wraps by definition.
  auto random = [seed]() mutable { return seed = seed * 6364136223846793005u + 1442695040888963407u; };
  // Brutal keeps these defaults, so its window is only required not to be negative.
  quic::ByteCount floor = 0, cap = INT64_MAX;
  switch (which) {
    case 0:
    case 1:
    case 2: {
      const char* profiles[] = {"standard", "conservative", "aggressive"};
      cc = std::make_unique<BBRSender>(mds, 32 * mds, 20'000 * mds, profiles[which], random);
      floor = 4 * mds;
      break;
    }
    case 3:
      cc = std::make_unique<BBRv1Sender>(mds, 32 * 1280, 12'800'000);
      floor = 4 * mds;
      break;
    case 4:
    case 5:
      cc = std::make_unique<CubicSender>(which == 5, mds, 32 * mds, 20'000 * mds);
      floor = 2 * mds;
      break;
    default:
      // The remainder is at most UINT64_MAX - 1, so the rate spans 1 to UINT64_MAX and never
      // breaks the constructor's rule against 0.
      cc = std::make_unique<BrutalSender>(in.Byte() & 1 ? BrutalKind::Hysteria : BrutalKind::Second,
                                          1 + in.Bytes(8) % UINT64_MAX);
      break;
  }
  Rtt rtt;
  cc->SetRTTStatsProvider(&rtt);
  quic::ByteCount cur_mds = mds;
  quic::Time now = static_cast<quic::Time>(in.Bytes(4));
  int64_t pn = static_cast<int64_t>(in.Bytes(1));
  std::vector<quic::AckedPacketInfo> acked;
  std::vector<quic::LostPacketInfo> lost;
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    switch (op % 8) {
      case 0:
        // Time only moves forward: up to about 17 ms per step, or about 18 minutes with the top
        // bit of the operation set.
        now += static_cast<quic::Time>(in.Bytes(op & 0x80 ? 5 : 3));
        break;
      case 1: {
        const auto in_flight = static_cast<quic::ByteCount>(in.Bytes(4));
        // Packet numbers strictly increase. With the top bit set the jump can reach 65,536, well
        // past the gap at which PacketNumberQueue starts afresh.
        pn += 1 + static_cast<int64_t>(op & 0x80 ? in.Bytes(2) : 0);
        cc->OnPacketSent(now, in_flight, pn, static_cast<quic::ByteCount>(in.Bytes(2)), (op & 0x40) != 0);
        break;
      }
      case 2: {
        acked.clear();
        lost.clear();
        // The range may begin far behind the newest packet, so it can name numbers that were
        // skipped or were already reported.
        int64_t p = std::max<int64_t>(0, pn - static_cast<int64_t>(in.Bytes(2)));
        // At most 15 packets in increasing order, each either acknowledged or lost but not both,
        // and none above the last one sent.
        for (int k = in.Byte() % 16; k > 0 && p <= pn; --k) {
          if (in.Byte() & 1)
            acked.push_back({p, static_cast<quic::ByteCount>(in.Bytes(2)), 0});
          else
            lost.push_back({p, static_cast<quic::ByteCount>(in.Bytes(2))});
          p += 1 + in.Byte() % 4;
        }
        const auto prior = static_cast<quic::ByteCount>(in.Bytes(4));
        // Both styles of callback get the same event, as some controllers work per packet and
        // others from the batch. Losses go first.
        for (const auto& l : lost) cc->OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
        for (const auto& a : acked) cc->OnPacketAcked(a.PacketNumber, a.BytesAcked, prior, now);
        cc->OnCongestionEventEx(prior, now, acked, lost);
        break;
      }
      case 3:
        rtt.latest = static_cast<quic::Duration>(in.Bytes(op & 0x80 ? 6 : 3));
        rtt.smoothed = op & 0x40 ? rtt.latest : static_cast<quic::Duration>(in.Bytes(3));
        // A minimum of 0 means no sample yet; otherwise it only falls.
        if (rtt.min == 0 || rtt.latest < rtt.min) rtt.min = rtt.latest;
        cc->MaybeExitSlowStart();
        break;
      case 4:
        cur_mds += static_cast<quic::ByteCount>(in.Byte());
        cc->SetMaxDatagramSize(cur_mds);
        // CUBIC moves only a window at its floor to the new floor.
        if (which <= 3) floor = 4 * cur_mds;
        break;
      case 5:
        (void)cc->CanSend(static_cast<quic::ByteCount>(in.Bytes(4)));
        (void)cc->TimeUntilSend(static_cast<quic::ByteCount>(in.Bytes(4)));
        break;
      case 6:
        (void)cc->HasPacingBudget(now + static_cast<quic::Time>(in.Bytes(3)));
        break;
      default:
        break;
    }
    const quic::ByteCount w = cc->GetCongestionWindow();
    if (which <= 2) cap = 20'000 * cur_mds;
    if (which == 3) cap = 10'000 * cur_mds;
    // Slow start adds a whole datagram to any window still below the maximum. At 1,200 bytes a
    // window of 23,999,999 may become 24,001,199, hence one datagram of slack.
    if (which == 4 || which == 5) cap = 20'000 * cur_mds + cur_mds;
    if (w < floor || w > cap) {
      std::fprintf(stderr, "controller %d: window %lld outside [%lld, %lld]\n", which,
                   static_cast<long long>(w), static_cast<long long>(floor), static_cast<long long>(cap));
      std::abort();
    }
  }
  return 0;
}
