/*
 * Drives RttStats, LossRecovery and NewReno with hand-picked packet numbers and times, then
 * compares exact windows, deadlines and controller calls. Time is passed in as an argument, so the
 * sends, acknowledgements and timeouts in a test body are its whole schedule, and their order
 * matters. LossRecovery takes ownership of a controller that writes into a string vector owned by
 * the test, which is how the call order can be checked afterwards. The NewReno tests call the
 * controller directly and give it a fixed RTT source. Times count nanoseconds, so 112'500'000 is
 * 112.5 ms.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "lib/quic/newreno.h"
#include "lib/quic/recovery.h"

namespace zarvo::quic {
namespace {

constexpr Duration kMs = kMillisecond;

// Writes down every call in order, with its arguments; ms() for times.
class RecordingController : public CongestionControlEx {
 public:
  // The log belongs to the caller and must outlive the controller; the tests declare it before
  // LossRecovery, so it is destroyed later. window_open is the fixed answer of CanSend, whatever
  // the bytes in flight.
  explicit RecordingController(std::vector<std::string>* log, bool window_open = true)
      : log_(log), open_(window_open) {}

  bool CanSend(ByteCount bif) override {
    Log(fmt::format("CanSend({})", bif));
    return open_;
  }
  // Not logged, so asking for the window leaves no trace in the expected call lists.
  ByteCount GetCongestionWindow() override { return 0; }
  bool HasPacingBudget(Time now) override {
    Log(fmt::format("HasPacingBudget({})", now));
    return true;
  }
  bool InRecovery() override {
    Log("InRecovery");
    return false;
  }
  bool InSlowStart() override {
    Log("InSlowStart");
    return false;
  }
  void MaybeExitSlowStart() override { Log("MaybeExitSlowStart"); }
  void OnCongestionEvent(int64_t pn, ByteCount lost, ByteCount prior) override {
    Log(fmt::format("Lost({},{},{})", pn, lost, prior));
  }
  // The division by kMs is an integer one and drops fractions of a millisecond: 112'500'000 is
  // written as 112ms.
  void OnPacketAcked(int64_t pn, ByteCount acked, ByteCount prior, Time t) override {
    Log(fmt::format("Acked({},{},{},{}ms)", pn, acked, prior, t / kMs));
  }
  void OnPacketSent(Time t, ByteCount bif, int64_t pn, ByteCount bytes, bool retransmittable) override {
    Log(fmt::format("Sent({}ms,{},{},{},{})", t / kMs, bif, pn, bytes, retransmittable));
  }
  void OnRetransmissionTimeout(bool) override { Log("OnRetransmissionTimeout"); }
  void SetMaxDatagramSize(ByteCount s) override { Log(fmt::format("SetMaxDatagramSize({})", s)); }
  // Reads the provider at once, so the log holds the smoothed RTT of the moment the controller was
  // attached, in raw nanoseconds. p must not be null.
  void SetRTTStatsProvider(const RTTStatsProvider* p) override {
    Log(fmt::format("SetRTTStatsProvider(srtt={})", p->SmoothedRTT()));
  }
  Time TimeUntilSend(ByteCount bif) override {
    Log(fmt::format("TimeUntilSend({})", bif));
    return 0;
  }
  // Both spans are flattened into one string before returning, so no reference to the caller's
  // arrays is kept. An entry ends in a space, the last one too, and the expected strings must
  // repeat it.
  void OnCongestionEventEx(ByteCount prior, Time t, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    std::string s = fmt::format("Ex({},{}ms,acked[", prior, t / kMs);
    for (const auto& a : acked) s += fmt::format("{}:{}:{} ", a.PacketNumber, a.BytesAcked, a.ReceivedTime);
    s += "],lost[";
    for (const auto& l : lost) s += fmt::format("{}:{} ", l.PacketNumber, l.BytesLost);
    Log(s + "])");
  }

 private:
  void Log(std::string s) { log_->push_back(std::move(s)); }
  std::vector<std::string>* log_;
  bool open_;
};

// The same without the extension.
class PlainController : public CongestionControl {
 public:
  // Derives from the basic interface alone and forwards to an inner RecordingController, so the
  // log format is the same but no Ex line can appear.
  explicit PlainController(std::vector<std::string>* log) : rec_(log) {}
  bool CanSend(ByteCount b) override { return rec_.CanSend(b); }
  ByteCount GetCongestionWindow() override { return 0; }
  bool HasPacingBudget(Time t) override { return rec_.HasPacingBudget(t); }
  bool InRecovery() override { return rec_.InRecovery(); }
  bool InSlowStart() override { return rec_.InSlowStart(); }
  void MaybeExitSlowStart() override { rec_.MaybeExitSlowStart(); }
  void OnCongestionEvent(int64_t a, ByteCount b, ByteCount c) override { rec_.OnCongestionEvent(a, b, c); }
  void OnPacketAcked(int64_t a, ByteCount b, ByteCount c, Time d) override { rec_.OnPacketAcked(a, b, c, d); }
  void OnPacketSent(Time a, ByteCount b, int64_t c, ByteCount d, bool e) override {
    rec_.OnPacketSent(a, b, c, d, e);
  }
  void OnRetransmissionTimeout(bool a) override { rec_.OnRetransmissionTimeout(a); }
  void SetMaxDatagramSize(ByteCount s) override { rec_.SetMaxDatagramSize(s); }
  void SetRTTStatsProvider(const RTTStatsProvider* p) override { rec_.SetRTTStatsProvider(p); }
  Time TimeUntilSend(ByteCount b) override { return rec_.TimeUntilSend(b); }

 private:
  RecordingController rec_;
};

// Both flags are true here; the ACK-only packet in the call order test sets both to false and is
// left out of the bytes in flight. The packet number also fills the last field.
SentPacket Eliciting(uint64_t pn, Time t, ByteCount size = 1000) { return {pn, t, size, true, true, pn}; }

// Ranges are smallest then largest, both included: {{3, 6}} acknowledges 3, 4, 5 and 6.
AckFrame Ack(std::vector<AckRange> ranges) { return AckFrame{.ack_delay = 0, .ranges = std::move(ranges)}; }

// The steps share one estimator, so each expected value builds on the rows before it and the rows
// can't be reordered.
TEST(QuicRtt, EstimatorFollowsTheRfcRules) {
  RttStats r;
  EXPECT_EQ(r.SmoothedRTT(), 0);  // nothing before the first sample
  EXPECT_EQ(r.MinRTT(), 0);
  EXPECT_EQ(r.SmoothedOrInitial(), 333 * kMs);
  struct Step {
    Duration latest, ack_delay;
    bool confirmed;
    Duration want_srtt, want_var, want_min;
  } steps[] = {
      {100 * kMs, 10 * kMs, true, 100 * kMs, 50 * kMs, 100 * kMs},  // first sample: delay ignored
      {200 * kMs, 20 * kMs, true, 110 * kMs, 57'500'000, 100 * kMs},
      // The delay is capped at max_ack_delay (25 ms) once confirmed; here
      // taking it off would go below min_rtt, so it stays.
      {90 * kMs, 50 * kMs, true, 107'500'000, 48'125'000, 90 * kMs},
      // Before confirmation the full delay counts: 300 - 150.
      {300 * kMs, 150 * kMs, false, 112'812'500, 46'718'750, 90 * kMs},
  };
  // Second row: 200 - 20 = 180 ms, variance 3/4 * 50 + 1/4 * |100 - 180| = 57.5, smoothed 7/8 *
  // 100 + 1/8 * 180 = 110. The variance uses the smoothed value from before the update. In the
  // third row min_rtt has already become 90 when the delay is weighed, and 90 - 25 would fall
  // below it.
  for (const auto& s : steps) {
    r.Update(s.latest, s.ack_delay, s.confirmed, 25 * kMs);
    EXPECT_EQ(r.SmoothedRTT(), s.want_srtt) << s.latest;
    EXPECT_EQ(r.RttVar(), s.want_var) << s.latest;
    EXPECT_EQ(r.MinRTT(), s.want_min) << s.latest;
    EXPECT_EQ(r.LatestRTT(), s.latest);
  }
}

// Pins the order for one ACK frame: the slow start check, then losses, then acknowledgements, then
// the combined event. The prior bytes in flight stay at 6000 throughout, taken before the frame
// removed anything.
TEST(QuicRecovery, ControllerCallOrderPerAckFrame) {
  std::vector<std::string> log;
  LossRecovery lr(false);
  lr.SetCongestionControl(std::make_unique<RecordingController>(&log));
  for (uint64_t pn = 0; pn < 6; ++pn) lr.OnPacketSent(PacketSpace::Application, Eliciting(pn, pn * kMs));
  lr.OnPacketSent(PacketSpace::Application, {6, 6 * kMs, 50, false, false, 6});  // ACK-only
  // Packet 6 left at 6 ms, so the sample is 50 ms and the time threshold 9/8 * 50 = 56.25 ms.
  // Packet 0 is 56 ms old, just under it, so the three losses come from the packet count alone.
  auto ev = lr.OnAckReceived(PacketSpace::Application, Ack({{3, 6}}), 0, 56 * kMs);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->rtt_updated);
  std::vector<std::string> want = {
      "SetRTTStatsProvider(srtt=0)",
      "Sent(0ms,0,0,1000,true)",
      "Sent(1ms,1000,1,1000,true)",
      "Sent(2ms,2000,2,1000,true)",
      "Sent(3ms,3000,3,1000,true)",
      "Sent(4ms,4000,4,1000,true)",
      "Sent(5ms,5000,5,1000,true)",
      "Sent(6ms,6000,6,50,false)",
      "MaybeExitSlowStart",
      // 0-2 are lost by the packet threshold (3 behind the largest acked).
      "Lost(0,1000,6000)",
      "Lost(1,1000,6000)",
      "Lost(2,1000,6000)",
      "Acked(3,1000,6000,56ms)",
      "Acked(4,1000,6000,56ms)",
      "Acked(5,1000,6000,56ms)",
      "Ex(6000,56ms,acked[3:1000:0 4:1000:0 5:1000:0 ],lost[0:1000 1:1000 2:1000 ])",
  };
  EXPECT_EQ(log, want);
  // 3000 bytes acknowledged plus 3000 lost empty the 6000; the 50-byte packet was not part of
  // them.
  EXPECT_EQ(lr.BytesInFlight(), 0);
  EXPECT_EQ(lr.PacketsLost(), 3u);
  EXPECT_EQ(lr.Rtt().LatestRTT(), 50 * kMs);  // from the largest acknowledged (6)
  ASSERT_EQ(ev->acked.size(), 4u);            // the ACK-only packet is acknowledged too
  EXPECT_EQ(ev->lost.size(), 3u);
}

TEST(QuicRecovery, ControllerWithoutExtensionAndUnusedOperations) {
  std::vector<std::string> log;
  LossRecovery lr(true);
  lr.SetCongestionControl(std::make_unique<PlainController>(&log));
  lr.OnPacketSent(PacketSpace::Initial, Eliciting(0, 0));
  ASSERT_TRUE(lr.OnAckReceived(PacketSpace::Initial, Ack({{0, 0}}), 0, 10 * kMs).has_value());
  // The controller is asked with the current bytes in flight, which the acknowledgement has
  // brought down to 0, hence CanSend(0) in the log.
  EXPECT_TRUE(lr.CanSend());
  EXPECT_EQ(lr.TimeUntilSend(), 0);
  lr.SetMaxDatagramSize(1400);
  std::vector<std::string> want = {"SetRTTStatsProvider(srtt=0)",
                                   "Sent(0ms,0,0,1000,true)",
                                   "MaybeExitSlowStart",
                                   "Acked(0,1000,1000,10ms)",
                                   "CanSend(0)",
                                   "TimeUntilSend(0)",
                                   "SetMaxDatagramSize(1400)"};
  EXPECT_EQ(log, want);
  // These operations belong to the interface, but this run of LossRecovery must get by without
  // calling them.
  for (const auto& l : log) {
    EXPECT_NE(l, "InRecovery");
    EXPECT_NE(l, "InSlowStart");
    EXPECT_NE(l, "OnRetransmissionTimeout");
  }
}

TEST(QuicRecovery, TimeThresholdLossArmsTheTimer) {
  std::vector<std::string> log;
  LossRecovery lr(true);
  lr.SetCongestionControl(std::make_unique<RecordingController>(&log));
  lr.OnPacketSent(PacketSpace::Handshake, Eliciting(0, 0));
  lr.OnPacketSent(PacketSpace::Handshake, Eliciting(1, 1 * kMs));
  // The sample is 101 - 1 = 100 ms. Packet 0 left at 0, so its loss time is 112.5 ms, which
  // becomes the deadline.
  auto ev = lr.OnAckReceived(PacketSpace::Handshake, Ack({{1, 1}}), 0, 101 * kMs);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->lost.empty());  // only one behind: not lost by count, not yet by time
  // 9/8 of the 100 ms RTT after it was sent.
  EXPECT_EQ(lr.Deadline(), 112'500'000);
  // Leaves only what the timeouts cause in the log.
  log.clear();
  EXPECT_TRUE(lr.OnTimeout(112 * kMs).lost.empty());  // early: nothing happens
  auto t = lr.OnTimeout(112'500'000);
  ASSERT_EQ(t.lost.size(), 1u);
  EXPECT_EQ(t.lost[0].pn, 0u);
  // This deadline was a loss time and not a probe timeout, so packets are declared lost and no
  // probe is asked for.
  EXPECT_EQ(t.probes, 0);
  // No MaybeExitSlowStart here, unlike on an ACK frame; the acked list is empty.
  std::vector<std::string> want = {"Lost(0,1000,1000)", "Ex(1000,112ms,acked[],lost[0:1000 ])"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(lr.BytesInFlight(), 0);
  EXPECT_EQ(lr.Deadline(), 0);  // server, nothing in flight
}

TEST(QuicRecovery, ProbeTimeoutBacksOffAndWaitsForConfirmation) {
  LossRecovery lr(true);
  // Application data before the handshake is confirmed arms no PTO.
  lr.OnPacketSent(PacketSpace::Application, Eliciting(0, 0));
  EXPECT_EQ(lr.Deadline(), 0);
  // Confirmation itself must rearm the timer, as no further packet is sent. The deadline counts
  // from the send time of packet 0, which is 0.
  lr.SetHandshakeConfirmed(0);
  // 333 ms + 4 * 166.5 ms + max_ack_delay 25 ms.
  EXPECT_EQ(lr.Deadline(), 1024 * kMs);
  // A probe timeout asks for probes and raises the count; the next deadline is 2 * 1024 ms, still
  // from the send at 0 and not from the time of the timeout.
  auto ev = lr.OnTimeout(1024 * kMs);
  EXPECT_EQ(ev.probes, 2);
  EXPECT_EQ(ev.probe_space, PacketSpace::Application);
  EXPECT_EQ(lr.PtoCount(), 1);
  EXPECT_EQ(lr.Deadline(), 2048 * kMs);  // doubled, max_ack_delay included
  // The probes' acknowledgement resets the backoff.
  lr.OnPacketSent(PacketSpace::Application, Eliciting(1, 1100 * kMs));
  ASSERT_TRUE(lr.OnAckReceived(PacketSpace::Application, Ack({{1, 1}}), 0, 1200 * kMs).has_value());
  EXPECT_EQ(lr.PtoCount(), 0);
}

TEST(QuicRecovery, ClientAntiDeadlockAndServerAmplificationLimit) {
  LossRecovery client(false);
  client.OnPacketSent(PacketSpace::Initial, Eliciting(0, 0));
  EXPECT_EQ(client.Deadline(), 999 * kMs);  // no max_ack_delay in the handshake spaces
  // The sample of 20 ms gives a variance of 10 ms, so the timeout is 20 + 4 * 10 = 60 ms and the
  // new deadline is 80 ms.
  ASSERT_TRUE(client.OnAckReceived(PacketSpace::Initial, Ack({{0, 0}}), 0, 20 * kMs).has_value());
  // Nothing in flight, but the server may still be waiting for proof of
  // our address: the timer stays armed from now.
  Time pto = client.Rtt().SmoothedRTT() + 4 * client.Rtt().RttVar();
  EXPECT_EQ(client.Deadline(), 20 * kMs + pto);
  auto ev = client.OnTimeout(client.Deadline());
  EXPECT_EQ(ev.probes, 1);
  EXPECT_EQ(ev.probe_space, PacketSpace::Initial);
  // With Handshake keys the anti-deadlock probe moves from Initial to Handshake. The time is read
  // back from Deadline(), so the test doesn't depend on the backoff left by the first timeout.
  client.SetHasHandshakeKeys(100 * kMs);
  EXPECT_EQ(client.OnTimeout(client.Deadline()).probe_space, PacketSpace::Handshake);
  // Once the server has validated the address, an idle client has no reason to keep the timer
  // armed.
  client.SetPeerCompletedAddressValidation(200 * kMs);
  EXPECT_EQ(client.Deadline(), 0);

  LossRecovery server(true);
  server.OnPacketSent(PacketSpace::Initial, Eliciting(0, 0));
  // A server that may not send can't send a probe either, so the limit disarms the timer. Lifting
  // it at 5 ms gives 999 ms again, because the deadline still counts from the packet's send at 0.
  server.SetAmplificationLimited(true, 0);
  EXPECT_EQ(server.Deadline(), 0);
  server.SetAmplificationLimited(false, 5 * kMs);
  EXPECT_EQ(server.Deadline(), 999 * kMs);
}

TEST(QuicRecovery, BadAcksAndDiscardedSpaces) {
  LossRecovery lr(true);
  // Nothing sent yet in this space.
  auto none = lr.OnAckReceived(PacketSpace::Handshake, Ack({{0, 0}}), 0, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, static_cast<uint64_t>(TransportErrorCode::ProtocolViolation));
  EXPECT_EQ(none.error().frame_type, frame_type::kAck);
  lr.OnPacketSent(PacketSpace::Initial, Eliciting(0, 0));
  lr.OnPacketSent(PacketSpace::Initial, Eliciting(1, 0));
  // Only 0 and 1 were sent, so a range reaching 2 is refused although part of it is valid.
  EXPECT_FALSE(lr.OnAckReceived(PacketSpace::Initial, Ack({{0, 2}}), 0, kMs).has_value());
  // An ACK of packets already acknowledged changes nothing.
  ASSERT_TRUE(lr.OnAckReceived(PacketSpace::Initial, Ack({{1, 1}}), 0, kMs).has_value());
  auto again = lr.OnAckReceived(PacketSpace::Initial, Ack({{1, 1}}), 0, 2 * kMs);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->acked.empty());
  EXPECT_FALSE(again->rtt_updated);
  // Packet 0 is still in flight. With an RTT of 1 ms its loss time was 1.125 ms, already past at 2
  // ms, yet an ACK without newly acknowledged packets does not declare it lost.
  EXPECT_EQ(lr.BytesInFlight(), 1000);
  // Dropping the Initial keys takes its packets out of flight.
  lr.DiscardSpace(PacketSpace::Initial, 3 * kMs);
  EXPECT_EQ(lr.BytesInFlight(), 0);
  // The pending loss time of packet 0 must go with its space, or the timer would fire for packets
  // that are no longer tracked.
  EXPECT_EQ(lr.Deadline(), 0);
}

TEST(QuicRecovery, SwappingControllersKeepsBytesInFlight) {
  std::vector<std::string> log;
  LossRecovery lr(true);
  lr.OnPacketSent(PacketSpace::Initial, Eliciting(0, 0));
  ASSERT_TRUE(lr.OnAckReceived(PacketSpace::Initial, Ack({{0, 0}}), 0, 40 * kMs).has_value());
  lr.OnPacketSent(PacketSpace::Initial, Eliciting(1, 50 * kMs, 1200));
  // The new controller is handed the RTT already measured, 40 ms, and is not told of packet 1,
  // which was sent earlier. Its bytes stay counted in LossRecovery, so the later Acked call still
  // reports 1200 in flight.
  lr.SetCongestionControl(std::make_unique<RecordingController>(&log));
  EXPECT_EQ(lr.BytesInFlight(), 1200);
  ASSERT_TRUE(lr.CanSend());
  ASSERT_TRUE(lr.OnAckReceived(PacketSpace::Initial, Ack({{1, 1}}), 0, 90 * kMs).has_value());
  std::vector<std::string> want = {"SetRTTStatsProvider(srtt=40000000)", "CanSend(1200)",
                                   "MaybeExitSlowStart", "Acked(1,1200,1200,90ms)",
                                   "Ex(1200,90ms,acked[1:1200:0 ],lost[])"};
  EXPECT_EQ(log, want);
}

// A fixed RTT for the controller tests.
class FixedRtt : public RTTStatsProvider {
 public:
  // One settable value answers for all three RTT queries; 0 stands for no sample yet.
  Duration srtt = 0;
  Duration SmoothedRTT() const override { return srtt; }
  Duration LatestRTT() const override { return srtt; }
  Duration MinRTT() const override { return srtt; }
};

TEST(QuicNewReno, WindowsFollowRfc9002) {
  struct Case {
    ByteCount mds, initial;
  } cases[] = {{1200, 12000}, {1452, 14520}, {1500, 14720}, {8000, 16000}};
  // The initial window is ten datagrams, but at most the larger of 14720 bytes and two datagrams:
  // 1500 gives 14720 and not 15000, while 8000 gives 2 * 8000 = 16000.
  for (const auto& c : cases) EXPECT_EQ(NewReno(c.mds).GetCongestionWindow(), c.initial) << c.mds;
  EXPECT_EQ(NewReno(1280, 32 * 1280, 20000 * 1280).GetCongestionWindow(), 40960);

  NewReno nr(1000, 10000);
  FixedRtt rtt;
  nr.SetRTTStatsProvider(&rtt);
  EXPECT_TRUE(nr.InSlowStart());
  // Packets 0 to 19 are out before the loss; 19 therefore marks the end of the recovery period
  // checked below.
  for (int pn = 0; pn < 20; ++pn) nr.OnPacketSent(0, pn * 1000, pn, 1000, true);
  // Slow start: one byte per byte acknowledged.
  nr.OnPacketAcked(0, 1000, 20000, kMs);
  nr.OnPacketAcked(1, 1000, 20000, kMs);
  EXPECT_EQ(nr.GetCongestionWindow(), 12000);
  // A loss halves the window once for everything sent before it.
  nr.OnCongestionEvent(2, 1000, 20000);
  EXPECT_EQ(nr.GetCongestionWindow(), 6000);
  EXPECT_EQ(nr.SlowStartThreshold(), 6000);
  EXPECT_TRUE(nr.InRecovery());
  // Packet 5 was sent before the cut, so its loss belongs to the same event and does not halve the
  // window again.
  nr.OnCongestionEvent(5, 1000, 20000);
  EXPECT_EQ(nr.GetCongestionWindow(), 6000);
  nr.OnPacketAcked(10, 1000, 20000, kMs);  // sent before the reduction: no growth
  EXPECT_EQ(nr.GetCongestionWindow(), 6000);
  // Congestion avoidance: one datagram per window of acknowledged bytes.
  nr.OnPacketSent(0, 0, 20, 1000, true);
  // Packet 20 is the first one sent after the cut, and its acknowledgement ends recovery. The
  // window equals the threshold at 6000, which already counts as congestion avoidance.
  nr.OnPacketAcked(20, 1000, 1000, kMs);
  EXPECT_FALSE(nr.InRecovery());
  EXPECT_FALSE(nr.InSlowStart());
  // With packet 20 these five make 6000 acknowledged bytes, one full window, so it grows once by
  // 1000.
  for (int pn = 21; pn < 26; ++pn) {
    nr.OnPacketSent(0, 0, pn, 1000, true);
    nr.OnPacketAcked(pn, 1000, 1000, kMs);
  }
  EXPECT_EQ(nr.GetCongestionWindow(), 7000);
  // The window never drops below two datagrams.
  for (int pn = 26; pn < 40; ++pn) {
    // Sending first puts the packet after the previous cut, so its loss counts as a new event:
    // 7000, 3500, then 2000 in place of 1750.
    nr.OnPacketSent(0, 0, pn, 1000, true);
    nr.OnCongestionEvent(pn, 1000, 1000);
  }
  EXPECT_EQ(nr.GetCongestionWindow(), 2000);
  // Sending needs bytes in flight strictly below the window.
  EXPECT_TRUE(nr.CanSend(1999));
  EXPECT_FALSE(nr.CanSend(2000));
  // Datagram size changes only upward.
  nr.SetMaxDatagramSize(500);
  nr.SetMaxDatagramSize(1400);
  // The window stood at its minimum of two datagrams, so it follows the new size: 2 * 1400. The
  // call with 500 had no effect.
  EXPECT_EQ(nr.GetCongestionWindow(), 2800);
}

TEST(QuicNewReno, WindowCapAndPacer) {
  NewReno capped(1000, 10000, 11000);
  capped.OnPacketSent(0, 0, 0, 1000, true);
  // Slow start would lead to 15000; the third constructor argument holds it at 11000.
  capped.OnPacketAcked(0, 5000, 0, 0);
  EXPECT_EQ(capped.GetCongestionWindow(), 11000);

  NewReno nr(1000, 10000);
  FixedRtt rtt;
  nr.SetRTTStatsProvider(&rtt);
  // Without an RTT sample nothing is paced.
  for (int pn = 0; pn < 30; ++pn) nr.OnPacketSent(0, 0, pn, 1000, true);
  // Thirty datagrams at one instant would exceed a burst of ten, but with a smoothed RTT of 0 the
  // pacer doesn't hold them back.
  EXPECT_TRUE(nr.HasPacingBudget(0));
  EXPECT_EQ(nr.TimeUntilSend(0), 0);

  // 100 ms RTT, 10000-byte window: 1.25 windows per RTT = 125 bytes/ms.
  rtt.srtt = 100 * kMs;
  NewReno p(1000, 10000);
  p.SetRTTStatsProvider(&rtt);
  // Time stands still during the loop below, so no budget is refilled and the burst limit alone
  // ends it. sent also serves as the packet number.
  Time now = kMs;
  int sent = 0;
  while (p.HasPacingBudget(now)) p.OnPacketSent(now, 0, sent, 1000, true), ++sent;
  EXPECT_EQ(sent, 10);  // a full burst of ten datagrams
  // The next datagram needs 1000 bytes of budget: 8 ms.
  EXPECT_EQ(p.TimeUntilSend(0), now + 8 * kMs);
  // One nanosecond early must still be refused, so that TimeUntilSend and HasPacingBudget agree on
  // the same instant.
  EXPECT_FALSE(p.HasPacingBudget(now + 8 * kMs - 1));
  EXPECT_TRUE(p.HasPacingBudget(now + 8 * kMs));
  // ACK-only packets spend no budget.
  p.OnPacketSent(now + 8 * kMs, 0, sent, 50, false);
  EXPECT_TRUE(p.HasPacingBudget(now + 8 * kMs));
}

TEST(QuicCongestionUnits, BandwidthFromBytesAndDuration) {
  // The result is in bits per second: 1000 bytes in one second are 8000.
  EXPECT_EQ(BandwidthFromDelta(1000, 1'000'000'000), 8000u);
  // Multiplying first would give 2666666666 instead of 2666666664.
  EXPECT_EQ(BandwidthFromDelta(1, 3), 333333333u * 8);  // divide first, then times 8
  // A zero duration must be caught before the division.
  EXPECT_EQ(BandwidthFromDelta(1000, 0), kInfiniteBandwidth);
}

}  // namespace
}  // namespace zarvo::quic

namespace zarvo::quic {
namespace {

TEST(QuicRecovery, LostMtuProbesAreNoCongestion) {
  std::vector<std::string> log;
  LossRecovery lr(true);
  lr.SetCongestionControl(std::make_unique<RecordingController>(&log));
  SentPacket probe = Eliciting(0, 0, 1452);
  probe.mtu_probe = true;
  lr.OnPacketSent(PacketSpace::Application, probe);
  // With the probe, 1452 + 4 * 1000 = 5452 bytes are in flight, the prior value the controller
  // sees later. All leave at 0 and the RTT is 10 ms, so 2 and 3 stay below the 11.25 ms time
  // threshold.
  for (uint64_t pn = 1; pn < 5; ++pn) lr.OnPacketSent(PacketSpace::Application, Eliciting(pn, 0));
  log.clear();
  auto ev = lr.OnAckReceived(PacketSpace::Application, Ack({{4, 4}}), 0, 10 * kMs);
  ASSERT_TRUE(ev.has_value());
  // 0 (the probe) and 1 are lost by count; only 1 reaches the controller.
  ASSERT_EQ(ev->lost.size(), 2u);
  EXPECT_TRUE(ev->lost[0].mtu_probe);
  std::vector<std::string> want = {"MaybeExitSlowStart", "Lost(1,1000,5452)", "Acked(4,1000,5452,10ms)",
                                   "Ex(5452,10ms,acked[4:1000:0 ],lost[1:1000 ])"};
  EXPECT_EQ(log, want);
  // The loss counter skips the probe as well, while ev->lost reports it so that the caller can
  // react to it.
  EXPECT_EQ(lr.PacketsLost(), 1u);
  EXPECT_EQ(lr.BytesInFlight(), 2000);  // the probe left flight all the same
}

}  // namespace
}  // namespace zarvo::quic
