// The connection's state machine on a manual clock.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "engine/transport/mkcp/tests/lossy_relay.h"
#include "engine/transport/mkcp/session.h"

namespace zarvo::mkcp {
namespace {

constexpr uint32_t kNoSeedNoHeader = 6;  // checksum overhead, no header

using testutil::Pattern;

// Copies out the segments that hold a T, in their original order, so a test can count one kind and
// ignore whatever else the same flush emitted.
template <class T>
std::vector<T> Of(const std::vector<Segment>& segs) {
  std::vector<T> out;
  for (const auto& s : segs)
    if (const auto* t = std::get_if<T>(&s)) out.push_back(*t);
  return out;
}

// Ping and terminate share one C++ type, so Of cannot tell them apart; this narrows the result to
// a single command.
std::vector<CmdOnlySegment> Cmds(const std::vector<Segment>& segs, uint8_t cmd) {
  std::vector<CmdOnlySegment> out;
  for (const auto& c : Of<CmdOnlySegment>(segs))
    if (c.cmd == cmd) out.push_back(c);
  return out;
}

DataSegment Data(uint16_t conv, uint32_t number, std::string_view payload, uint32_t ts = 0) {
  DataSegment d;
  d.conv = conv;
  d.number = number;
  d.timestamp = ts;
  d.payload.assign(payload.begin(), payload.end());
  return d;
}

// The rows can be traced by hand. Payload size is MTU less the overhead less 18, so 1350 - 6 - 18
// = 1326, with 576 as the floor: MTU 500 would give 476. The last row's send base is 2^20 / 1350 =
// 776 per second, 7 per 10 ms tick, raised to the floor of 8.
TEST(MkcpConfig, DerivedValues) {
  struct Case {
    Config cfg;
    uint32_t overhead;
    Derived want;
  } cases[] = {
      {{}, kNoSeedNoHeader, {1350, 50, 194, 776, 1326, 1553}},
      {{.MTU = 500}, kNoSeedNoHeader, {500, 50, 524, 2097, 576, 4194}},
      // Smaller than the overhead: the floor, never a wrapped size.
      {{.MTU = 10}, 4 + 16, {10, 50, 26214, 104857, 576, 209715}},
      {{.MTU = 65535, .TTI = 1000, .UplinkCapacity = 4095, .DownlinkCapacity = 4095},
       13 + 16,
       {65535, 1000, 65520, 65520, 65535 - 13 - 16 - 18, 32}},
      {{.TTI = 10, .UplinkCapacity = 1, .DownlinkCapacity = 1},
       kNoSeedNoHeader,
       {1350, 10, 8, 8, 1326, 1553}},
  };
  for (const auto& c : cases) {
    auto d = Derive(c.cfg, c.overhead);
    EXPECT_EQ(d.mtu, c.want.mtu);
    EXPECT_EQ(d.tti, c.want.tti);
    EXPECT_EQ(d.send_base, c.want.send_base) << c.cfg.MTU;
    EXPECT_EQ(d.receive_window_size, c.want.receive_window_size) << c.cfg.MTU;
    EXPECT_EQ(d.mss, c.want.mss) << c.cfg.MTU;
    EXPECT_EQ(d.write_limit, c.want.write_limit) << c.cfg.MTU;
  }
}

// Each limit is tested on both sides. A tick of 1001 ms makes the integer quotient 1000 / TTI
// zero, a capacity of 4096 times 2^20 is exactly 2^32, and 65536 no longer fits in 16 bits.
TEST(MkcpConfig, RefusesValuesTheArithmeticCannotHoldNamingTheKey) {
  struct Case {
    Config cfg;
    const char* key;  // nullptr: accepted
  } cases[] = {
      {{.TTI = 1000}, nullptr},
      {{.TTI = 1001}, "tti"},
      {{.UplinkCapacity = 4095, .DownlinkCapacity = 4095}, nullptr},
      {{.UplinkCapacity = 4096}, "uplink-capacity"},
      {{.DownlinkCapacity = 4096}, "downlink-capacity"},
      {{.MTU = 65535}, nullptr},
      {{.MTU = 65536}, "mtu"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.cfg);
    if (!c.key) {
      EXPECT_TRUE(r);
      continue;
    }
    // This has to be an ASSERT, because the next statement reads the error out of the result.
    ASSERT_FALSE(r) << c.key;
    // The space after the key is part of the search, so a longer key that merely begins with the
    // same letters does not match.
    EXPECT_NE(r.error().Text().find(std::string("mkcp: ") + c.key + " "), std::string::npos)
        << r.error().Text();
  }
}

// A low loss rate grows the window by a quarter and a high one cuts it by a quarter. From 194 it
// goes 242, 302, 377, then 471 is capped at 388, twice the start value. Repeated cuts stop at 16.
TEST(MkcpSession, StartValuesAndCongestionBounds) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  EXPECT_EQ(s.control_window(), 194u);
  EXPECT_EQ(s.rto(), 100u);
  for (int i = 0; i < 20; ++i) s.OnPacketLoss(0);
  EXPECT_EQ(s.control_window(), 388u);
  for (int i = 0; i < 40; ++i) s.OnPacketLoss(100);
  EXPECT_EQ(s.control_window(), 16u);
  struct Case {
    uint32_t rate, want;
  } cases[] = {{15, 75}, {5, 125}, {10, 100}, {6, 100}, {14, 100}, {0, 125}};
  for (const auto& c : cases) {
    // Every row restarts from 100, so 75 and 125 are one step down or up. Rates 5 and 15 are the
    // last and first values that act; 6 to 14 leave the window alone.
    s.SetControlWindow(100);
    s.OnPacketLoss(c.rate);
    EXPECT_EQ(s.control_window(), c.want) << c.rate;
  }
}

// The first sample sets srtt and half of it as variation; later ones are smoothed, so a second 100
// gives 3 * 50 / 4 = 37. The timeout is srtt plus four variations if those exceed the 50 ms
// minimum, else plus one, capped at 10000, then times 5/4: (100 + 148) * 5 / 4 = 310, but (100 +
// 7) * 5 / 4 = 133.
TEST(MkcpSession, RttUpdates) {
  struct Case {
    uint32_t srtt0, var0;
    std::vector<uint32_t> samples;
    uint32_t srtt, var, rto;
  } cases[] = {
      {0, 0, {100}, 100, 50, 375},
      {0, 0, {100, 100}, 100, 37, 310},
      {100, 10, {100}, 100, 7, 133},
      {0, 0, {20}, 20, 10, 37},
      {0, 0, {0x80000000u}, 0, 0, 100},  // ignored
      {50, 0, {20}, 50, 7, 71},          // raised to the minimum RTT (TTI)
      {0, 0, {20000}, 20000, 10000, 12500},
  };
  for (const auto& c : cases) {
    Session s(1, {}, kNoSeedNoHeader, 0);
    s.SetRtt(c.srtt0, c.var0);
    for (uint32_t r : c.samples) s.UpdateRTT(r, 5);
    EXPECT_EQ(s.srtt(), c.srtt);
    EXPECT_EQ(s.rtt_variation(), c.var);
    EXPECT_EQ(s.rto(), c.rto);
  }
}

TEST(MkcpSession, WriteCutsIntoMssSegments) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  auto bytes = Pattern(3000, 1);
  // The caller does the cutting: each Queue call passes at most Mss() bytes and comes out as one
  // segment, so 3000 bytes become 1326, 1326 and 348.
  for (size_t off = 0; off < bytes.size(); off += s.Mss())
    ASSERT_EQ(s.Queue(ConstBytes(bytes).subspan(off, std::min<size_t>(s.Mss(), bytes.size() - off))),
              Session::Queued::kOk);
  auto data = Of<DataSegment>(s.Flush(10).segments);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].payload.size(), 1326u);
  EXPECT_EQ(data[1].payload.size(), 1326u);
  EXPECT_EQ(data[2].payload.size(), 348u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(data[i].number, i);
    EXPECT_EQ(data[i].timestamp, 10u);
    EXPECT_EQ(data[i].conv, 1);
  }
}

TEST(MkcpSession, WindowFillsAtWriteLimitPlusOne) {
  Session s(1, {.WriteBuffer = 1350 * 4}, kNoSeedNoHeader, 0);  // write limit 4
  uint8_t b = 1;
  // One more than the limit is accepted: with four already queued the fifth still fits, and only
  // the sixth is refused.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s.Queue({&b, 1}), Session::Queued::kOk) << i;
  EXPECT_EQ(s.Queue({&b, 1}), Session::Queued::kFull);
  AckSegment ack;
  ack.conv = 1;
  // The number is cumulative: 1 acknowledges segment 0 even though the list of numbers is empty.
  // That frees one slot and raises the write wake.
  ack.receiving_next = 1;
  s.Input(std::vector<Segment>{ack}, 5);
  EXPECT_TRUE(s.TakeWakes().write);
  EXPECT_EQ(s.Queue({&b, 1}), Session::Queued::kOk);
}

// The waiting time restarts with each accepted change. 2999 is too early counted from the start,
// 3000 is accepted, and 5999 is again only 2999 ms after that.
TEST(MkcpSession, PeerRtoTakenOnlyThreeSecondsAfterTheLastChange) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  CmdOnlySegment ping;
  ping.conv = 1;
  ping.peer_rto = 500;
  s.Input(std::vector<Segment>{ping}, 2999);
  EXPECT_EQ(s.rto(), 100u);
  s.Input(std::vector<Segment>{ping}, 3000);
  EXPECT_EQ(s.rto(), 500u);
  ping.peer_rto = 700;
  s.Input(std::vector<Segment>{ping}, 5999);
  EXPECT_EQ(s.rto(), 500u);
}

TEST(MkcpSession, ReceiveWindowAndDuplicates) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  const uint32_t rws = s.derived().receive_window_size;
  // Collecting the acks runs a real flush, so every use moves the session forward and needs a time
  // no earlier than the previous one.
  auto acks = [&](uint32_t now) {
    std::vector<uint32_t> nums;
    for (const auto& a : Of<AckSegment>(s.Flush(now).segments))
      nums.insert(nums.end(), a.numbers.begin(), a.numbers.end());
    return nums;
  };
  // The window covers numbers 0 to rws - 1, so rws is the first one outside it. It is dropped
  // without an ack, which leaves the peer free to send it again later.
  s.Input(std::vector<Segment>{Data(1, rws, "far")}, 1);
  EXPECT_TRUE(acks(2).empty());
  // A duplicate is acked a second time, since the sender may be repeating it because the first ack
  // got lost. Its payload must still be delivered once.
  s.Input(std::vector<Segment>{Data(1, 1, "b"), Data(1, 1, "b")}, 3);
  EXPECT_EQ(acks(4), (std::vector<uint32_t>{1, 1}));
  // Segment 1 waits behind the missing 0, so nothing counts as readable until the gap is filled.
  EXPECT_EQ(s.buffered(), 0u);
  s.Input(std::vector<Segment>{Data(1, 0, "a")}, 5);
  EXPECT_TRUE(s.TakeWakes().read);
  uint8_t out[8];
  // One read joins the payloads of consecutive segments, and recv_next moves past both.
  ASSERT_EQ(s.Read(out), 2u);
  EXPECT_EQ(std::string(out, out + 2), "ab");
  EXPECT_EQ(s.recv_next(), 2u);
}

TEST(MkcpSession, AcksGoOutInBatchesOf128) {
  Session s(1, {.DownlinkCapacity = 100}, kNoSeedNoHeader, 0);
  std::vector<Segment> in;
  // Each timestamp equals its segment number, which lets the check below tell which segment
  // supplied a batch's timestamp.
  for (uint32_t i = 0; i < 300; ++i) in.push_back(Data(1, i, "x", i));
  s.Input(in, 400);
  auto acks = Of<AckSegment>(s.Flush(400).segments);
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].numbers.size(), 128u);
  EXPECT_EQ(acks[1].numbers.size(), 128u);
  EXPECT_EQ(acks[2].numbers.size(), 44u);
  EXPECT_EQ(acks[0].timestamp, 127u);  // the latest timestamp of the batch
  EXPECT_EQ(acks[2].receiving_next, 300u);
  // Not due again before max(20, rto/2); the same list then goes out again.
  EXPECT_TRUE(Of<AckSegment>(s.Flush(419).segments).empty());
  // The rto is still 100, so the wait is max(20, 50) = 50 ms and the list is due at 400 + 50.
  EXPECT_EQ(Of<AckSegment>(s.Flush(450).segments).size(), 3u);
}

// A local close stops writing at once but keeps received data readable. The read side reports its
// end only after the four buffered bytes are drained.
TEST(MkcpSession, CloseAndReadEnd) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  s.Input(std::vector<Segment>{Data(1, 0, "tail")}, 1);
  auto r = s.Close(2);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(s.state(), State::kLocalClosing);
  // Closing is not idempotent: a second call fails with the closed error instead of repeating the
  // result.
  auto again = s.Close(3);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), errs::Closed()));
  uint8_t b = 0;
  EXPECT_EQ(s.Queue({&b, 1}), Session::Queued::kClosed);
  uint8_t out[8];
  EXPECT_EQ(s.Read(out), 4u);
  EXPECT_TRUE(s.ReadClosed());
}

TEST(MkcpSession, IdleThenTerminateRoundsThenEnd) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  uint32_t now = 0;
  Session::FlushResult r;
  for (; now < 30000; now += 50) {
    r = s.Flush(now);
    ASSERT_EQ(s.state(), State::kOpen) << now;
  }
  r = s.Flush(now);  // idle 30 s, nothing queued: straight to terminating
  EXPECT_EQ(s.state(), State::kTerminating);
  ASSERT_EQ(Cmds(r.segments, kCommandTerminate).size(), 1u);
  const uint32_t began = now;
  int terminates = 1;
  while (!r.ended) {
    now += 50;
    r = s.Flush(now);
    terminates += static_cast<int>(Cmds(r.segments, kCommandTerminate).size());
    // Bounds the loop, so a session that fails to end makes the test fail rather than hang.
    ASSERT_LE(now - began, 8050u);
  }
  EXPECT_EQ(s.state(), State::kTerminated);
  EXPECT_EQ(now - began, 8050u);
  // One terminate goes out on every 50 ms flush, including the one that ends the session: 161 in
  // the loop plus the first.
  EXPECT_EQ(terminates, 8050 / 50 + 1);
  EXPECT_TRUE(s.Flush(now + 50).segments.empty());
}

TEST(MkcpSession, PeerTerminateThenOwnTerminateAfterFourSeconds) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  CmdOnlySegment t;
  t.conv = 1;
  t.cmd = kCommandTerminate;
  s.Input(std::vector<Segment>{t}, 100);
  EXPECT_EQ(s.state(), State::kPeerTerminating);
  // Exactly 4000 ms after the peer's terminate is not enough; the state moves one millisecond
  // later.
  s.Flush(4100);
  EXPECT_EQ(s.state(), State::kPeerTerminating);
  s.Flush(4101);
  EXPECT_EQ(s.state(), State::kTerminating);
  EXPECT_EQ(Cmds(s.Flush(4150).segments, kCommandTerminate).size(), 1u);
  // The peer's terminate answers ours: the end.
  auto in = s.Input(std::vector<Segment>{t}, 4200);
  EXPECT_TRUE(in.ended);
  EXPECT_EQ(s.state(), State::kTerminated);
}

TEST(MkcpSession, StateTable) {
  CmdOnlySegment terminate{.conv = 1, .cmd = kCommandTerminate};
  CmdOnlySegment close_ping{.conv = 1, .cmd = kCommandPing, .option = kOptionClose};
  struct Case {
    const char* what;
    std::vector<std::variant<int, Segment>> steps;  // int: local Close
    State want;
  } cases[] = {
      {"close", {0}, State::kLocalClosing},
      {"peer close", {Segment(close_ping)}, State::kPeerClosing},
      {"peer close, close", {Segment(close_ping), 0}, State::kTerminating},
      {"peer close, terminate", {Segment(close_ping), Segment(terminate)}, State::kPeerTerminating},
      {"close, peer close", {0, Segment(close_ping)}, State::kTerminating},
      {"close, terminate", {0, Segment(terminate)}, State::kTerminating},
      {"terminate, close", {Segment(terminate), 0}, State::kTerminated},
      {"foreign conversation", {Segment(CmdOnlySegment{.conv = 2, .cmd = kCommandTerminate})}, State::kOpen},
  };
  for (const auto& c : cases) {
    Session s(1, {}, kNoSeedNoHeader, 0);
    // The clock advances 1 ms per step and nothing is flushed, so only the listed events, not a
    // timer, can change the state.
    uint32_t now = 10;
    for (const auto& step : c.steps) {
      if (std::holds_alternative<int>(step))
        (void)s.Close(now);
      else
        s.Input(std::vector<Segment>{std::get<Segment>(step)}, now);
      ++now;
    }
    EXPECT_EQ(s.state(), c.want) << c.what;
  }
}

// The first ping comes a full interval after the start, not on the first flush.
TEST(MkcpSession, PingEveryThreeSeconds) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  std::vector<uint32_t> at;
  for (uint32_t now = 0; now <= 9000; now += 50) {
    if (!Cmds(s.Flush(now).segments, kCommandPing).empty()) at.push_back(now);
  }
  EXPECT_EQ(at, (std::vector<uint32_t>{3000, 6000, 9000}));
}

TEST(MkcpSession, FastRetransmitBringsEarlierSegmentsForward) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  uint8_t b = 1;
  for (int i = 0; i < 4; ++i) s.Queue({&b, 1});
  ASSERT_EQ(Of<DataSegment>(s.Flush(0).segments).size(), 4u);
  // Sent at 0 with an rto of 100, so without the ack segment 1 would be repeated at 100.
  ASSERT_EQ(s.send_window()[1].timeout, 100u);
  AckSegment ack;
  ack.conv = 1;
  // Number 1 is skipped while 2 and 3 are acknowledged. One such ack shortens the wait once,
  // however many later numbers it lists.
  ack.numbers = {0, 2, 3};
  ack.timestamp = 0;
  s.Input(std::vector<Segment>{ack}, 40);
  ASSERT_EQ(s.send_window().size(), 1u);
  EXPECT_EQ(s.send_window()[0].number, 1u);
  // rto 100 before the sample of 40 ms; lowered by rto/3 = 33.
  EXPECT_EQ(s.send_window()[0].timeout, 67u);
  EXPECT_TRUE(Of<DataSegment>(s.Flush(66).segments).empty());
  auto again = Of<DataSegment>(s.Flush(67).segments);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].number, 1u);
  EXPECT_EQ(again[0].transmit, 2u);
}

// Two sessions joined by a lossy link on one manual clock.
struct Link {
  Session a, b;
  uint32_t now;
  // The fixed seed makes each run drop the same segments, so a failure can be repeated.
  std::mt19937 rng;
  unsigned loss_percent;
  size_t sent = 0, dropped = 0;

  Link(uint32_t start, unsigned loss, Config cfg = {}, uint32_t seed = 7)
      : a(1, cfg, kNoSeedNoHeader, start),
        b(1, cfg, kNoSeedNoHeader, start),
        now(start),
        rng(seed),
        loss_percent(loss) {}

  void Carry(std::vector<Segment> segs, Session& to) {
    for (auto& s : segs) {
      ++sent;
      // A loss of 0 never drops, since the remainder is never below 0.
      if (rng() % 100 < loss_percent) {
        ++dropped;
        continue;
      }
      // Through the wire form, as a datagram would.
      auto wire = Serialize(s);
      auto parsed = ReadSegment(wire);
      to.Input(std::vector<Segment>{parsed->segment}, now);
    }
  }
  // b flushes after a's segments have arrived, so its acks can return within the same 10 ms round.
  void Round() {
    now += 10;
    Carry(a.Flush(now).segments, b);
    Carry(b.Flush(now).segments, a);
  }
};

std::vector<uint8_t> Transfer(Link& l, size_t n, uint32_t rounds_limit) {
  auto data = Pattern(n, 3);
  size_t queued = 0;
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  // The limit on rounds turns a stalled transfer into a failed size check instead of an endless
  // loop.
  for (uint32_t r = 0; r < rounds_limit && got.size() < n; ++r) {
    while (queued < n) {
      const size_t len = std::min<size_t>(l.a.Mss(), n - queued);
      // On a full window the piece stays uncounted and is offered again next round, after b's acks
      // have had a chance to free room.
      if (l.a.Queue(ConstBytes(data).subspan(queued, len)) != Session::Queued::kOk) break;
      queued += len;
    }
    l.Round();
    for (size_t k; (k = l.b.Read(buf)) > 0;) got.insert(got.end(), buf, buf + k);
  }
  EXPECT_EQ(got.size(), n);
  EXPECT_TRUE(got == data);
  return got;
}

// The last case starts 300 ms short of the largest clock value, so time wraps to 0 in round 31
// with the transfer still running.
TEST(MkcpSession, DeliversInOrderUnderLossAndAcrossClockWrap) {
  struct Case {
    const char* what;
    uint32_t start;
    unsigned loss;
    bool congestion;
  } cases[] = {
      {"clean", 0, 0, false},
      {"10% loss", 0, 10, false},
      {"10% loss, congestion control", 0, 10, true},
      // A connection alive past 2^31 ms keeps sending new segments.
      {"past 2^31 ms", 0x80000000u + 1000, 5, false},
      {"across the 2^32 wrap", 0xFFFFFFFFu - 300, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Link l(c.start, c.loss, {.Congestion = c.congestion});
    Transfer(l, 400 * 1000, 20000);
    // Without a dropped segment the lossy cases would prove nothing beyond the clean one.
    if (c.loss) {
      EXPECT_GT(l.dropped, 0u);
    }
  }
}

TEST(MkcpSession, CloseHandshakeEndsBothSides) {
  Link l(0, 0);
  Transfer(l, 5000, 1000);
  ASSERT_TRUE(l.a.Close(l.now));
  bool a_end = false, b_end = false;
  // b sees a terminate without a close of its own: it answers 4 s later.
  for (int i = 0; i < 1000 && !(a_end && b_end); ++i) {
    l.now += 10;
    auto fa = l.a.Flush(l.now);
    a_end = a_end || fa.ended;
    // Input stands left of the operator on purpose: with the flag first, short-circuiting would
    // stop delivering segments once b had ended.
    for (auto& s : fa.segments) b_end = l.b.Input(std::vector<Segment>{s}, l.now).ended || b_end;
    auto fb = l.b.Flush(l.now);
    b_end = b_end || fb.ended;
    for (auto& s : fb.segments) a_end = l.a.Input(std::vector<Segment>{s}, l.now).ended || a_end;
  }
  EXPECT_EQ(l.a.state(), State::kTerminated);
  EXPECT_EQ(l.b.state(), State::kTerminated);
}

}  // namespace
}  // namespace zarvo::mkcp

namespace zarvo::mkcp {
namespace {

// The foreign segment discards the rest of its batch too: "c" belongs to conversation 1 and is
// next in order, yet it is not delivered.
TEST(MkcpSession, ForeignConversationEndsTheDatagram) {
  Session s(1, {}, kNoSeedNoHeader, 0);
  s.Input(std::vector<Segment>{Data(1, 0, "a"), Data(2, 1, "b"), Data(1, 1, "c")}, 5);
  std::vector<uint8_t> out(8);
  ASSERT_EQ(s.Read(out), 1u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(s.recv_next(), 1u);
}

}  // namespace
}  // namespace zarvo::mkcp
