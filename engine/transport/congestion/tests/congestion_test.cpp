// The controllers on a manual clock: the pacers, Brutal, CUBIC/Reno and
// both BBR senders driven call by call (a controller-level path: a
// bottleneck rate, a fixed RTT, losses by index), and each on a real QUIC
// connection pair in memory crossing a bottleneck with seeded loss.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/transport/congestion/bbr.h"
#include "engine/transport/congestion/bbr_v1.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/congestion/cubic.h"
#include "engine/transport/congestion/pacer.h"
#include "engine/transport/congestion/tests/link.h"
#include "lib/quic/newreno.h"
#include "tests/support/log_capture.h"

namespace zarvo::congestion {
namespace {

using quic::ByteCount;
using quic::Duration;
using quic::Time;
constexpr Duration kMs = quic::kMillisecond;
constexpr Time kT = 5'000 * kMs;
constexpr ByteCount kMds = 1280;

struct FakeRtt final : quic::RTTStatsProvider {
  Duration smoothed = 0, latest = 0, min = 0;
  Duration SmoothedRTT() const override { return smoothed; }
  Duration LatestRTT() const override { return latest; }
  Duration MinRTT() const override { return min; }
  void Sample(Duration rtt) {
    latest = rtt;
    smoothed = smoothed == 0 ? rtt : (7 * smoothed + rtt) / 8;
    if (min == 0 || rtt < min) min = rtt;
  }
};

RandomSource Fixed(uint64_t v) {
  return [v] { return v; };
}

// The controller-level path: packets of `size` leave as the controller
// allows, cross a bottleneck of `rate` bytes per second and are
// acknowledged `rtt` later, one ACK frame each, in the transport's order
// of calls. lose(n): packet n is lost (reported when the next one is
// acknowledged).
struct Path {
  quic::CongestionControlEx& cc;
  uint64_t rate;
  Duration rtt;
  ByteCount size = 1280;
  std::function<bool(int64_t)> lose;
  FakeRtt stats;
  Time now = kT;
  int64_t next_pn = 0;
  ByteCount in_flight = 0;
  Time link_free = 0;
  struct InFlight {
    int64_t pn;
    Time sent, acked_at;
    bool lost;
  };
  std::deque<InFlight> flying;
  std::vector<int64_t> pending_lost;

  Path(quic::CongestionControlEx& c, uint64_t r, Duration t) : cc(c), rate(r), rtt(t) {
    cc.SetRTTStatsProvider(&stats);
  }

  void Ack(const InFlight& p) {
    const ByteCount prior = in_flight;
    std::vector<quic::LostPacketInfo> lost;
    for (int64_t pn : pending_lost) lost.push_back({pn, size});
    pending_lost.clear();
    stats.Sample(now - p.sent);
    cc.MaybeExitSlowStart();
    for (const auto& l : lost) cc.OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
    cc.OnPacketAcked(p.pn, size, prior, now);
    const quic::AckedPacketInfo acked[] = {{p.pn, size, 0}};
    in_flight -= size * static_cast<ByteCount>(1 + lost.size());
    cc.OnCongestionEventEx(prior, now, acked, lost);
  }

  // Runs until `end`; each_event after every acknowledgement.
  void Run(Time end, const std::function<void()>& each_event = {}) {
    while (now < end) {
      while (cc.CanSend(in_flight)) {
        Time at = cc.TimeUntilSend(in_flight);
        if (at > now) break;
        cc.OnPacketSent(now, in_flight, next_pn, size, true);
        link_free = std::max(link_free, now) + size * 1'000'000'000 / static_cast<ByteCount>(rate);
        flying.push_back({next_pn, now, link_free + rtt, lose && lose(next_pn)});
        ++next_pn;
        in_flight += size;
      }
      Time next = end;
      if (!flying.empty()) next = std::min(next, flying.front().acked_at);
      if (cc.CanSend(in_flight)) {
        Time at = cc.TimeUntilSend(in_flight);
        if (at > now) next = std::min(next, at);
      }
      now = std::max(now, next);
      while (!flying.empty() && flying.front().acked_at <= now) {
        InFlight p = flying.front();
        flying.pop_front();
        if (p.lost) {
          pending_lost.push_back(p.pn);
          continue;
        }
        Ack(p);
        if (each_event) each_event();
      }
    }
  }
};

// --- pacers ---

TEST(Pacer, WaitsAndBursts) {
  struct Case {
    const char* name;
    PacerKind kind;
    uint64_t rate;    // the owner's: bits per second for First
    ByteCount burst;  // before the first send
    Time wait;        // after a send that leaves 500 bytes (of a 1,252-byte datagram)
  };
  const Case cases[] = {
      {"hysteria 1 MB/s: 752 us raised to 1 ms", PacerKind::Hysteria, 1'000'000, 12'520, kMs},
      {"second 1 MB/s: 752 us raised to 1 ms", PacerKind::Second, 1'000'000, 12'520, kMs},
      {"hysteria 100 kB/s", PacerKind::Hysteria, 100'000, 12'520, 7'520'000},
      {"second 7 B/s rounds up", PacerKind::Second, 7, 12'520, 107'428'571'429},
      {"first 800 kbit/s paces at 125 kB/s", PacerKind::First, 800'000, 12'520, 6'016'000},
      {"hysteria 10 MB/s bursts 2 ms", PacerKind::Hysteria, 10'000'000, 20'000, kMs},
      {"second 10 MB/s bursts 4 ms", PacerKind::Second, 10'000'000, 40'000, kMs},
      {"first 80 Mbit/s bursts 2 ms of 1.25x", PacerKind::First, 80'000'000, 25'000, kMs},
      {"a zero rate waits as long as a wait can", PacerKind::Hysteria, 0, 12'520, quic::Time{INT64_MAX} - kT},
      {"an infinite first-package rate never waits", PacerKind::First, quic::kInfiniteBandwidth,
       5'764'607'523'034'234, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer p(c.kind, 0, 1252);
    EXPECT_EQ(p.MaxBurst(c.rate), c.burst);
    EXPECT_EQ(p.Budget(kT, c.rate), c.burst);
    p.SentPacket(kT, c.wait == 0 ? 1252 : c.burst - 500, c.rate);
    const Time at = p.TimeUntilSend(c.rate);
    EXPECT_EQ(at == 0 ? 0 : at - kT, c.wait);
  }
  // The budget refills at the rate, up to the burst.
  Pacer p(PacerKind::Hysteria, 12'520, 1252);
  p.SentPacket(kT, 12'020, 1'000'000);
  EXPECT_EQ(p.Budget(kT + kMs, 1'000'000), 1'500);
  EXPECT_EQ(p.Budget(kT + 60'000 * kMs, 1'000'000), 12'520);
  EXPECT_EQ(p.Budget(kT - kMs, 1'000'000), 500);  // a clock going back adds nothing
}

// --- Brutal ---

TEST(Brutal, AckRate) {
  struct Event {
    int second;
    size_t acked, lost;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    double rate;
  };
  const std::vector<Case> cases = {
      {"49 events keep 1.0 however many were lost", {{10, 9, 40}}, 1.0},
      {"60 acknowledged and 40 lost floor at 0.8", {{10, 60, 40}}, 0.8},
      {"90 of 100", {{10, 50, 10}, {12, 40, 0}}, 0.9},
      {"a slot four seconds old counts", {{2, 0, 100}, {6, 50, 0}}, 0.8},
      {"slots over five seconds old are ignored", {{1, 0, 100}, {7, 50, 0}}, 1.0},
      {"the same second adds up", {{3, 30, 0}, {3, 15, 5}}, 0.9},
  };
  for (BrutalKind kind : {BrutalKind::Hysteria, BrutalKind::Second}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      BrutalSender b(kind, 1'000'000);
      for (const auto& e : c.events) {
        std::vector<quic::AckedPacketInfo> acked(e.acked);
        std::vector<quic::LostPacketInfo> lost(e.lost);
        b.OnCongestionEventEx(0, e.second * 1'000'000'000LL + 1, acked, lost);
      }
      EXPECT_DOUBLE_EQ(b.AckRate(), c.rate);
      EXPECT_EQ(b.PacerRate(), static_cast<uint64_t>(1'000'000 / c.rate));
    }
  }
}

TEST(Brutal, Window) {
  struct Case {
    const char* name;
    BrutalKind kind;
    uint64_t bps;
    Duration latest, smoothed;
    bool lossy;  // 60 of 100 acknowledged: ack rate 0.8
    ByteCount window;
  };
  const Case cases[] = {
      {"hysteria without an RTT", BrutalKind::Hysteria, 1'000'000, 0, 0, false, 10'240},
      {"second without an RTT", BrutalKind::Second, 1'000'000, 0, 0, false, 10'240},
      {"hysteria takes the larger RTT, x 1.5", BrutalKind::Hysteria, 1'000'000, 100 * kMs, 50 * kMs, false,
       150'000},
      {"second takes the smoothed RTT, x 2", BrutalKind::Second, 1'000'000, 100 * kMs, 50 * kMs, false,
       100'000},
      {"hysteria over the ack rate", BrutalKind::Hysteria, 1'000'000, 100 * kMs, 100 * kMs, true, 187'500},
      {"second at least a datagram", BrutalKind::Second, 1'000, 10 * kMs, 10 * kMs, false, 1'280},
      {"a huge rate saturates", BrutalKind::Hysteria, UINT64_MAX, 1'000 * kMs, 1'000 * kMs, true, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrutalSender b(c.kind, c.bps);
    FakeRtt rtt;
    rtt.latest = c.latest;
    rtt.smoothed = c.smoothed;
    b.SetRTTStatsProvider(&rtt);
    if (c.lossy) {
      std::vector<quic::AckedPacketInfo> acked(60);
      std::vector<quic::LostPacketInfo> lost(40);
      b.OnCongestionEventEx(0, kT, acked, lost);
    }
    const ByteCount w = b.GetCongestionWindow();
    EXPECT_EQ(w, c.window);
    // Hysteria's window test is strict, the second member's is not.
    if (w < INT64_MAX) {
      EXPECT_EQ(b.CanSend(w), c.kind == BrutalKind::Second);
    }
    EXPECT_TRUE(b.CanSend(w - 1));
  }
}

// A zero rate (a server that advertised nothing) would stall the pacer
// for good: no Brutal sender is made and one warning says so.
TEST(Brutal, ZeroRateMakesNoSender) {
  for (BrutalKind kind : {BrutalKind::Hysteria, BrutalKind::Second}) {
    zarvo::testing::LogCapture log;
    EXPECT_EQ(NewBrutalSender(kind, 0), nullptr);
    EXPECT_EQ(log.Count("brutal: send rate 0"), 1u);
    auto b = NewBrutalSender(kind, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Kind(), kind);
  }
}

// --- CUBIC and Reno ---

TEST(Cubic, LossResponse) {
  struct Case {
    const char* name;
    bool reno;
    ByteCount initial;
    std::vector<int64_t> losses;  // packet numbers, with 10 packets sent before each
    ByteCount window, last_max;
  };
  const std::vector<Case> cases = {
      {"cubic 100,000 -> 70,000", false, 100'000, {5}, 70'000, 100'000},
      {"reno 100,000 -> 70,000", true, 100'000, {5}, 70'000, 0},
      {"below the last maximum it shrinks to 0.85", false, 142'858, {5, 15}, 70'000, 85'000},
      {"a packet sent before the cut does not cut again", false, 100'000, {5, 8}, 70'000, 100'000},
      {"never below two datagrams", false, 2'560, {5, 15, 25}, 2'560, 2'560},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CubicSender s(c.reno, 1280, c.initial, 20'000 * 1280);
    int64_t pn = 0;
    for (int64_t lost : c.losses) {
      for (int i = 0; i < 10; ++i) s.OnPacketSent(kT, 0, pn++, 1280, true);
      s.OnCongestionEvent(lost, 1280, c.initial);
    }
    EXPECT_EQ(s.GetCongestionWindow(), c.window);
    EXPECT_EQ(s.SlowStartThreshold(), c.window);
    if (!c.reno) {
      EXPECT_EQ(s.LastMaxWindow(), c.last_max);
    }
  }
}

TEST(Cubic, Growth) {
  struct Case {
    const char* name;
    bool reno;
    bool after_loss;   // in congestion avoidance
    double in_flight;  // prior in flight as a share of the window
    int acks;
    ByteCount acked_bytes;
    ByteCount growth;
  };
  const Case cases[] = {
      {"slow start: one datagram per ack, small acks", false, false, 1.0, 3, 100, 3 * 1280},
      {"slow start: one datagram per ack, full acks", true, false, 1.0, 3, 1280, 3 * 1280},
      {"application-limited: no growth", false, false, 0.25, 20, 1280, 0},
      {"reno: one datagram per window of acks", true, true, 1.0, 54, 1280, 1280},
      {"reno: not before a window of acks", true, true, 1.0, 53, 1280, 0},
      {"application-limited in avoidance: no growth", true, true, 0.1, 200, 1280, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CubicSender s(c.reno, 1280, 100'000, 20'000 * 1280);
    FakeRtt rtt;
    rtt.Sample(50 * kMs);
    s.SetRTTStatsProvider(&rtt);
    int64_t pn = 0;
    for (int i = 0; i < 10; ++i) s.OnPacketSent(kT, 0, pn++, 1280, true);
    if (c.after_loss) s.OnCongestionEvent(0, 1280, 100'000);
    for (int i = 0; i < 300; ++i) s.OnPacketSent(kT, 0, pn++, 1280, true);
    const ByteCount before = s.GetCongestionWindow();
    for (int i = 0; i < c.acks; ++i) {
      const auto prior = static_cast<ByteCount>(c.in_flight * static_cast<double>(s.GetCongestionWindow()));
      s.OnPacketAcked(20 + i, c.acked_bytes, prior, kT + 100 * kMs);
    }
    EXPECT_EQ(s.GetCongestionWindow() - before, c.growth);
  }
}

// CUBIC grows along its curve after a loss: slower near the last maximum,
// and an application-limited spell restarts the curve instead of letting
// elapsed time jump the window.
TEST(Cubic, CurveAndEpochRestart) {
  struct Case {
    const char* name;
    bool idle_spell;
  };
  ByteCount grown[2] = {0, 0};
  for (const auto& c : {Case{"window-limited", false}, Case{"idle spell", true}}) {
    SCOPED_TRACE(c.name);
    CubicSender s(false, 1280, 200'000, 20'000 * 1280);
    FakeRtt rtt;
    rtt.Sample(50 * kMs);
    s.SetRTTStatsProvider(&rtt);
    for (int i = 0; i < 10; ++i) s.OnPacketSent(kT, 0, i, 1280, true);
    s.OnCongestionEvent(0, 1280, 200'000);
    ASSERT_EQ(s.GetCongestionWindow(), 140'000);
    int64_t pn = 10;
    Time t = kT;
    for (int round = 0; round < 40; ++round) {
      t += 50 * kMs;
      const bool idle = c.idle_spell && round < 20;
      const ByteCount w = s.GetCongestionWindow();
      for (ByteCount b = 0; b < w; b += 1280) {
        s.OnPacketSent(t, 0, pn, 1280, true);
        s.OnPacketAcked(pn++, 1280, idle ? 0 : w, t);
      }
    }
    grown[c.idle_spell] = s.GetCongestionWindow() - 140'000;
    EXPECT_GT(grown[c.idle_spell], 0);
    EXPECT_LE(s.GetCongestionWindow(), 20'000 * 1280);
  }
  EXPECT_LT(grown[1], grown[0]);
}

TEST(Cubic, HybridSlowStart) {
  struct Case {
    const char* name;
    ByteCount window;
    Duration min_rtt, latest;
    bool exits;
  };
  const Case cases[] = {
      {"delay up by more than 4 ms", 32 * 1280, 20 * kMs, 25 * kMs, true},
      {"delay up by less than 4 ms", 32 * 1280, 20 * kMs, 23 * kMs, false},
      {"threshold is an eighth of the RTT", 32 * 1280, 80 * kMs, 90 * kMs, false},
      {"an eighth, exceeded", 32 * 1280, 80 * kMs, 90 * kMs + 1, true},
      {"at most 16 ms", 32 * 1280, 200 * kMs, 216 * kMs + 1000, true},
      {"never below 16 packets", 15 * 1280, 20 * kMs, 40 * kMs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CubicSender s(false, 1280, c.window, 20'000 * 1280);
    FakeRtt rtt;
    rtt.min = c.min_rtt;
    rtt.latest = rtt.smoothed = c.latest;
    s.SetRTTStatsProvider(&rtt);
    s.OnPacketSent(kT, 0, 100, 1280, true);
    for (int i = 0; i < 12; ++i) s.MaybeExitSlowStart();
    EXPECT_EQ(s.InSlowStart(), !c.exits);
  }
}

// --- BBR ---

TEST(BBR, Profiles) {
  struct Case {
    std::string profile;
    double high_gain, high_cwnd_gain, cwnd_gain;
    int startup_rtts;
    bool conservative_features, aggressive_features;
  };
  const Case cases[] = {
      {"standard", 2.885, 2.0, 2.0, 3, false, false},   {"", 2.885, 2.0, 2.0, 3, false, false},
      {"Aggressive", 2.885, 2.0, 2.0, 3, false, false}, {"conservative", 2.25, 1.75, 1.75, 2, true, false},
      {"aggressive", 3.0, 2.25, 2.5, 4, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.profile + "\"");
    BBRSender s(1280, 40'960, 25'600'000, c.profile, Fixed(0));
    EXPECT_EQ(s.Profile(), c.profile);
    EXPECT_EQ(s.HighGain(), c.high_gain);
    EXPECT_EQ(s.DrainGain(), 1 / c.high_gain);
    EXPECT_EQ(s.HighCwndGain(), c.high_cwnd_gain);
    EXPECT_EQ(s.CwndGainConstant(), c.cwnd_gain);
    EXPECT_EQ(s.NumStartupRtts(), c.startup_rtts);
    EXPECT_EQ(s.PacingGain(), c.high_gain);  // STARTUP
    EXPECT_EQ(s.OverestimateAvoidance(), c.conservative_features);
    EXPECT_EQ(s.DrainToTarget(), c.conservative_features);
    EXPECT_EQ(s.DetectOvershooting(), c.conservative_features);
    EXPECT_EQ(s.AckAggregationDuringStartup(), c.aggressive_features);
  }
  EXPECT_DOUBLE_EQ(BBRSender(1280, 40'960, 25'600'000, "", Fixed(0)).DrainGain(), 0.3466204506065858);
}

// Without RTT samples the target assumes 100 ms; without a bandwidth
// sample it is the initial window times the gain, never below four
// datagrams. The pacer never runs below 65,536 bytes per second.
TEST(BBR, TargetWindowAndPacerFloor) {
  struct Case {
    const char* name;
    ByteCount initial;
    double gain;
    ByteCount target;
  };
  const Case cases[] = {
      {"initial x gain", 40'960, 2.885, 118'169},
      {"initial x 1", 40'960, 1, 40'960},
      {"four datagrams at least", 2'000, 1, 5'120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BBRSender s(1280, c.initial, 25'600'000, "", Fixed(0));
    EXPECT_EQ(s.TargetWindow(c.gain), c.target);
    EXPECT_EQ(s.MinRtt(), 100 * kMs);
  }
  BBRSender slow(1280, 5'120, 25'600'000, "", Fixed(0));
  FakeRtt rtt;
  rtt.min = 10'000 * kMs;  // 5,120 bytes per 10 s
  slow.SetRTTStatsProvider(&rtt);
  EXPECT_LT(slow.PacingRate() / 8, 65'536u);
  EXPECT_EQ(slow.BandwidthForPacer(), 65'536u);
}

// PROBE_BW starts in any phase but the 0.75 one: the random value picks
// among the other seven.
TEST(BBR, ProbeBWStartPhase) {
  struct Case {
    uint64_t random;
    size_t offset;
  };
  const Case cases[] = {{0, 0}, {1, 2}, {2, 3}, {5, 6}, {6, 7}, {9'999, 4}, {10'005, 6}, {7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    BBRSender s(1280, 40'960, 25'600'000, "", Fixed(c.random));
    Path path(s, 2'500'000, 20 * kMs);
    std::optional<size_t> first;
    std::optional<double> gain;
    path.Run(kT + 3'000 * kMs, [&] {
      if (!first && s.Mode() == BBRMode::ProbeBW) {
        first = s.CycleOffset();
        gain = s.PacingGain();
      }
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, c.offset);
    EXPECT_NE(*gain, 0.75);
  }
}

// Both BBR senders find the bottleneck, leave STARTUP and, once the
// minimum RTT is 10 s old, spend at least 200 ms and a round in PROBE_RTT
// at exactly four datagrams.
TEST(BBR, ModesAndProbeRtt) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<quic::CongestionControlEx>()> make;
    std::function<BBRMode(quic::CongestionControlEx&)> mode;
  };
  const Case cases[] = {
      {"second", [] { return std::make_unique<BBRSender>(1280, 40'960, 25'600'000, "", Fixed(3)); },
       [](quic::CongestionControlEx& c) { return static_cast<BBRSender&>(c).Mode(); }},
      {"first", [] { return std::make_unique<BBRv1Sender>(1280, 40'960, 12'800'000); },
       [](quic::CongestionControlEx& c) { return static_cast<BBRv1Sender&>(c).Mode(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = c.make();
    Path path(*cc, 1'250'000, 40 * kMs);
    bool left_startup = false;
    Time probe_rtt_start = 0, probe_rtt_end = 0;
    path.Run(kT + 14'000 * kMs, [&] {
      const BBRMode m = c.mode(*cc);
      if (m != BBRMode::Startup) left_startup = true;
      if (m == BBRMode::ProbeRTT) {
        if (!probe_rtt_start) probe_rtt_start = path.now;
        EXPECT_EQ(cc->GetCongestionWindow(), 4 * 1280);
        EXPECT_FALSE(cc->CanSend(4 * 1280));
      } else if (probe_rtt_start && !probe_rtt_end) {
        probe_rtt_end = path.now;
      }
    });
    EXPECT_TRUE(left_startup);
    ASSERT_NE(probe_rtt_start, 0);
    EXPECT_GE(probe_rtt_start, kT + 10'000 * kMs);
    ASSERT_NE(probe_rtt_end, 0);
    EXPECT_GE(probe_rtt_end - probe_rtt_start, 200 * kMs);
    // Afterwards it sends at the bottleneck again: a window of about a BDP.
    EXPECT_GE(cc->GetCongestionWindow(), 50'000);
  }
}

// The first sender enters recovery in every mode, the second only once
// it has found the bottleneck's bandwidth.
TEST(BBR, RecoveryInStartup) {
  BBRSender second(1280, 40'960, 25'600'000, "", Fixed(0));
  BBRv1Sender first(1280, 40'960, 12'800'000);
  for (quic::CongestionControlEx* cc :
       {static_cast<quic::CongestionControlEx*>(&second), static_cast<quic::CongestionControlEx*>(&first)}) {
    FakeRtt rtt;
    rtt.Sample(20 * kMs);
    cc->SetRTTStatsProvider(&rtt);
    for (int i = 0; i < 10; ++i) cc->OnPacketSent(kT, i * 1280, i, 1280, true);
    const quic::AckedPacketInfo acked[] = {{0, 1280, 0}};
    const quic::LostPacketInfo lost[] = {{1, 1280}};
    cc->OnCongestionEventEx(12'800, kT + 20 * kMs, acked, lost);
  }
  EXPECT_EQ(second.Recovery(), RecoveryState::NotInRecovery);
  EXPECT_EQ(first.Recovery(), RecoveryState::Conservation);
  EXPECT_LE(first.GetCongestionWindow(), 10 * 1280);
}

// The first sender's estimate is the window over the smoothed RTT, infinite
// before one: the pacer then never holds a packet back. Its floor is four
// datagrams (not the datagram size times the initial window, which would
// exceed the 10,000-datagram cap) and moves with the datagram size.
TEST(BBRv1, EstimateAndWindows) {
  BBRv1Sender s(1280, 40'960, 12'800'000);
  EXPECT_EQ(s.GetCongestionWindow(), 40'960);
  EXPECT_EQ(s.BandwidthEstimate(), quic::kInfiniteBandwidth);
  EXPECT_EQ(s.MinWindow(), 4 * 1280);
  EXPECT_EQ(s.MaxWindow(), 10'000 * 1280);
  EXPECT_LT(s.MinWindow(), s.MaxWindow());
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(s.TimeUntilSend(i * 1280), 0) << i;
    ASSERT_TRUE(s.HasPacingBudget(kT));
    s.OnPacketSent(kT, i * 1280, i, 1280, true);
  }
  FakeRtt rtt;
  rtt.Sample(100 * kMs);
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.BandwidthEstimate(), 40'960u * 8 * 10);
  // An acknowledged packet the sampler never saw: no bandwidth, no RTT.
  const quic::AckedPacketInfo unknown[] = {{5'000, 1280, 0}};
  s.OnCongestionEventEx(0, kT + 100 * kMs, unknown, {});
  EXPECT_EQ(s.MaxDeliveryRate(), 0u);
  EXPECT_EQ(s.TrackedPackets(), 200u);
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.MinWindow(), 4 * 1400);
  EXPECT_EQ(s.MaxWindow(), 10'000 * 1400);
}

// A larger datagram rescales what is counted in datagrams; a window at
// the old floor moves to the new one.
TEST(Controllers, LargerDatagramSize) {
  BBRSender bbr(1280, 40'960, 25'600'000, "", Fixed(0));
  bbr.SetMaxDatagramSize(1400);
  EXPECT_EQ(bbr.MinWindow(), 5'600);
  EXPECT_EQ(bbr.MaxWindow(), 28'000'000);
  EXPECT_EQ(bbr.GetCongestionWindow(), 44'800);  // was the initial window: the new initial one
  CubicSender cubic(false, 1280, 2'560, 25'600'000);
  cubic.SetMaxDatagramSize(1400);
  EXPECT_EQ(cubic.GetCongestionWindow(), 2'800);
  BBRv1Sender v1(1280, 5'120, 12'800'000);
  v1.SetMaxDatagramSize(1400);
  EXPECT_EQ(v1.GetCongestionWindow(), 5'600);
  // In recovery, at a recovery window on the floor: it moves too.
  BBRv1Sender recovering(1280, 40'960, 12'800'000);
  FakeRtt rtt;
  rtt.Sample(20 * kMs);
  recovering.SetRTTStatsProvider(&rtt);
  for (int i = 0; i < 4; ++i) recovering.OnPacketSent(kT, i * 1280, i, 1280, true);
  ASSERT_TRUE(recovering.CanSend(0));
  const quic::AckedPacketInfo acked[] = {{0, 1280, 0}};
  const quic::LostPacketInfo lost[] = {{1, 1280}};
  recovering.OnCongestionEventEx(5'120, kT + 20 * kMs, acked, lost);
  ASSERT_EQ(recovering.Recovery(), RecoveryState::Conservation);
  ASSERT_EQ(recovering.GetCongestionWindow(), 5'120);
  recovering.SetMaxDatagramSize(1400);
  EXPECT_EQ(recovering.GetCongestionWindow(), 5'600);
}

TEST(ControllersDeathTest, SmallerDatagramSizeStops) {
  const std::function<std::unique_ptr<quic::CongestionControl>()> makers[] = {
      [] { return std::make_unique<BBRSender>(1400, 44'800, 28'000'000, "", Fixed(0)); },
      [] { return std::make_unique<BBRv1Sender>(1400, 40'960, 12'800'000); },
      [] { return std::make_unique<CubicSender>(true, 1400, 44'800, 28'000'000); },
  };
  for (const auto& make : makers) {
    auto cc = make();
    EXPECT_DEATH(cc->SetMaxDatagramSize(1300),
                 "congestion BUG: decreased max datagram size from 1400 to 1300");
  }
}

// --- on a QUIC connection pair ---

// Each controller moves bulk data through a 20 Mbit/s, 20 ms bottleneck
// with seeded random loss; a fixed seed makes every run the same.
TEST(Controllers, OverQuicLink) {
  using Make = std::function<std::unique_ptr<quic::CongestionControl>()>;
  struct Case {
    const char* name;
    Make make;
    double loss;
    double min_share;  // of the bottleneck (Brutal: of its own rate)
    uint64_t brutal_rate = 0;
    // Without random loss, what the queue may drop. The first BBR sender's
    // estimate follows its own window, so it keeps the queue full.
    bool fills_queue = false;
  };
  const std::vector<Case> cases = {
      {"transport's NewReno", [] { return std::make_unique<quic::NewReno>(1280); }, 0, 0.5},
      {"bbr standard",
       [] { return std::make_unique<BBRSender>(kMds, 32 * kMds, 20'000 * kMds, "", Fixed(1)); }, 0.01, 0.7},
      {"bbr conservative",
       [] { return std::make_unique<BBRSender>(kMds, 32 * kMds, 20'000 * kMds, "conservative", Fixed(1)); },
       0, 0.6},
      {"bbr aggressive",
       [] { return std::make_unique<BBRSender>(kMds, 32 * kMds, 20'000 * kMds, "aggressive", Fixed(1)); }, 0,
       0.6},
      {"first bbr", [] { return std::make_unique<BBRv1Sender>(kMds, 32 * 1280, 12'800'000); }, 0, 0.6, 0,
       true},
      {"cubic", [] { return std::make_unique<CubicSender>(false, kMds, 32 * kMds, 20'000 * kMds); }, 0, 0.6},
      {"reno", [] { return std::make_unique<CubicSender>(true, kMds, 32 * kMds, 20'000 * kMds); }, 0, 0.6},
      {"hysteria brutal at 16 Mbit/s, 5 % loss",
       [] { return std::make_unique<BrutalSender>(BrutalKind::Hysteria, 2'000'000); }, 0.05, 0.85, 2'000'000},
      {"second brutal at 16 Mbit/s, 5 % loss",
       [] { return std::make_unique<BrutalSender>(BrutalKind::Second, 2'000'000); }, 0.05, 0.85, 2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LinkShape shape;
    shape.loss = c.loss;
    testing::Link link(shape);
    ASSERT_TRUE(link.Handshake());
    link.Client().SetCongestionControl(c.make());
    auto r = link.Transfer(4 << 20, 20'000 * kMs);
    ASSERT_TRUE(r.completed) << r.delivered;
    const double target = c.brutal_rate ? static_cast<double>(c.brutal_rate) * 8 : 20e6;
    EXPECT_GE(r.Goodput(), c.min_share * target) << r.Goodput() / target;
    if (c.loss == 0 && !c.fills_queue) {
      EXPECT_LT(r.dropped, r.forwarded / 20);
    }
    std::printf("%-40s %6.2f Mbit/s, %llu dropped of %llu\n", c.name, r.Goodput() / 1e6,
                static_cast<unsigned long long>(r.dropped), static_cast<unsigned long long>(r.forwarded));
  }
}

}  // namespace
}  // namespace zarvo::congestion
