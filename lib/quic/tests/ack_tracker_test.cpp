#include <gtest/gtest.h>

#include "lib/quic/ack_tracker.h"
#include "lib/quic/reassembly.h"

namespace zarvo::quic {
namespace {

constexpr Duration kMsec = kMillisecond;

std::vector<std::pair<uint64_t, uint64_t>> RangesOf(const AckFrame& f) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& r : f.ranges) out.emplace_back(r.smallest, r.largest);
  return out;
}

TEST(QuicAckTracker, RangesMergeAndDuplicatesAreRefused) {
  AckTracker t(25 * kMsec);
  for (uint64_t pn : {0, 1, 2, 5, 7, 6, 10}) EXPECT_TRUE(t.OnPacketReceived(pn, true, 0)) << pn;
  for (uint64_t pn : {0, 2, 6, 10}) EXPECT_FALSE(t.OnPacketReceived(pn, true, 0)) << pn;
  auto ack = t.BuildAck(0, 3);
  ASSERT_TRUE(ack.has_value());
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(RangesOf(*ack), (R{{10, 10}, {5, 7}, {0, 2}}));
  // Filling the gaps joins the ranges.
  for (uint64_t pn : {3, 4, 8, 9}) EXPECT_TRUE(t.OnPacketReceived(pn, false, 0));
  EXPECT_EQ(RangesOf(*t.BuildAck(0, 3)), (R{{0, 10}}));
  EXPECT_EQ(t.Largest(), 10);
}

TEST(QuicAckTracker, RangesAreBoundedAndOldOnesBecomeDuplicates) {
  AckTracker t(0, 4);
  for (uint64_t pn = 0; pn < 20; pn += 2) t.OnPacketReceived(pn, true, 0);
  auto ack = t.BuildAck(0, 3);
  ASSERT_TRUE(ack.has_value());
  ASSERT_EQ(ack->ranges.size(), 4u);
  EXPECT_EQ(ack->ranges.back().smallest, 12u);
  // Below the oldest kept range everything counts as seen.
  EXPECT_TRUE(t.IsDuplicate(11));
  EXPECT_FALSE(t.IsDuplicate(13));  // gaps between kept ranges are still open
  EXPECT_FALSE(t.OnPacketReceived(3, true, 0));
  EXPECT_TRUE(t.OnPacketReceived(13, true, 0));

  // Once our ACK up to 16 is acknowledged, older ranges are dropped.
  AckTracker u(0);
  for (uint64_t pn : {1, 2, 5, 9, 16, 17, 20}) u.OnPacketReceived(pn, true, 0);
  u.OnAckAcknowledged(16);
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(RangesOf(*u.BuildAck(0, 3)), (R{{20, 20}, {16, 17}}));
  EXPECT_TRUE(u.IsDuplicate(10));
}

TEST(QuicAckTracker, WhenAnAckIsDue) {
  struct Step {
    uint64_t pn;
    bool eliciting;
    Time at;
    Time want_deadline;
  };
  struct Case {
    const char* what;
    Duration max_ack_delay;
    std::vector<Step> steps;
  } cases[] = {
      {"handshake spaces acknowledge at once", 0, {{0, true, 5 * kMsec, 5 * kMsec}}},
      {"one packet waits max_ack_delay", 25 * kMsec, {{0, true, 5 * kMsec, 30 * kMsec}}},
      {"the second ack-eliciting packet is acknowledged at once",
       25 * kMsec,
       {{0, true, 5 * kMsec, 30 * kMsec}, {1, true, 6 * kMsec, 6 * kMsec}}},
      {"non-eliciting packets set no deadline",
       25 * kMsec,
       {{0, false, 5 * kMsec, 0}, {1, false, 6 * kMsec, 0}}},
      {"a gap is acknowledged at once",
       25 * kMsec,
       {{0, true, 1 * kMsec, 26 * kMsec},
        {2, false, 2 * kMsec, 26 * kMsec},
        {4, true, 3 * kMsec, 3 * kMsec}}},
      {"a late packet is acknowledged at once",
       25 * kMsec,
       {{5, true, 1 * kMsec, 26 * kMsec}, {3, true, 2 * kMsec, 2 * kMsec}}},
  };
  for (const auto& c : cases) {
    AckTracker t(c.max_ack_delay);
    for (const auto& s : c.steps) {
      t.OnPacketReceived(s.pn, s.eliciting, s.at);
      EXPECT_EQ(t.AckDeadline(), s.want_deadline) << c.what << " at " << s.pn;
    }
  }
}

TEST(QuicAckTracker, AckDelayIsEncodedWithTheExponent) {
  AckTracker t(25 * kMsec);
  t.OnPacketReceived(7, true, 10 * kMsec);
  t.OnPacketReceived(3, true, 12 * kMsec);  // older: does not move the delay's start
  auto ack = t.BuildAck(18 * kMsec, 3);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->ack_delay, 8000u >> 3);  // 8 ms in microseconds, over 2^3
  EXPECT_EQ(t.AckDeadline(), 0);          // sent: nothing due
  EXPECT_FALSE(AckTracker().BuildAck(0, 3).has_value());
}

std::string ReadAll(ReassemblyBuffer& b) {
  std::string s(b.Readable(), '\0');
  size_t n = b.Read({reinterpret_cast<uint8_t*>(s.data()), s.size()});
  s.resize(n);
  return s;
}

ConstBytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(QuicReassembly, OutOfOrderOverlappingChunks) {
  ReassemblyBuffer b(100);
  using IR = ReassemblyBuffer::InsertResult;
  EXPECT_EQ(b.Insert(6, Text("world")), IR::Ok);
  EXPECT_EQ(b.Readable(), 0u);
  EXPECT_EQ(b.Insert(4, Text("o wor")), IR::Ok);  // overlaps the held chunk
  EXPECT_EQ(b.Insert(0, Text("hel")), IR::Ok);
  EXPECT_EQ(ReadAll(b), "hel");
  EXPECT_EQ(b.Insert(0, Text("hell")), IR::Ok);  // partly read already
  EXPECT_EQ(ReadAll(b), "lo world");
  EXPECT_EQ(b.BufferedBytes(), 0u);
  EXPECT_EQ(b.Chunks(), 0u);
  EXPECT_EQ(b.ReadOffset(), 11u);
  // A chunk covering several held ones and the gaps between them.
  EXPECT_EQ(b.Insert(13, Text("b")), IR::Ok);
  EXPECT_EQ(b.Insert(15, Text("d")), IR::Ok);
  EXPECT_EQ(b.Insert(11, Text("XYZbYdEF")), IR::Ok);
  EXPECT_EQ(ReadAll(b), "XYbbddEF");  // held bytes win over the new copy
  EXPECT_EQ(b.HighestOffset(), 19u);
}

TEST(QuicReassembly, BoundsInBytesAndChunks) {
  using IR = ReassemblyBuffer::InsertResult;
  ReassemblyBuffer b(10, 3);
  EXPECT_EQ(b.Insert(5, Text("123456")), IR::BeyondWindow);  // ends at 11
  EXPECT_EQ(b.Insert(5, Text("12345")), IR::Ok);             // ends at 10
  EXPECT_EQ(b.Insert(1, Text("a")), IR::Ok);
  EXPECT_EQ(b.Insert(3, Text("b")), IR::Ok);
  EXPECT_EQ(b.Insert(0, Text("x")), IR::TooFragmented);
  EXPECT_EQ(b.BufferedBytes(), 7u);  // nothing kept from the refused inserts
  // A chunk that only fills a gap between held ones merges nothing but
  // still counts; reading frees the chunks.
  EXPECT_EQ(b.Insert(0, Text("xaxb")), IR::TooFragmented);  // two new gaps: 0 and 2
  ReassemblyBuffer c(10, 3);
  c.Insert(1, Text("a"));
  c.Insert(0, Text("x"));
  EXPECT_EQ(ReadAll(c), "xa");
  EXPECT_EQ(c.Chunks(), 0u);
  // A partial read keeps the rest.
  c.Insert(2, Text("hello"));
  uint8_t two[2];
  EXPECT_EQ(c.Read(two), 2u);
  EXPECT_EQ(ReadAll(c), "llo");
  // The window moves with the read offset.
  EXPECT_EQ(c.Insert(7, Text("0123456789")), IR::Ok);
  // Frames following each other past a gap grow one chunk, and one that
  // bridges two chunks joins them: the bound counts gaps, not frames.
  ReassemblyBuffer d(20, 2);
  for (uint64_t i = 0; i < 4; ++i)
    EXPECT_EQ(d.Insert(1 + i, Text(std::string(1, static_cast<char>('a' + i)))), IR::Ok);
  EXPECT_EQ(d.Chunks(), 1u);
  EXPECT_EQ(d.Insert(7, Text("g")), IR::Ok);
  EXPECT_EQ(d.Insert(9, Text("i")), IR::TooFragmented);
  EXPECT_EQ(d.Insert(5, Text("ef")), IR::Ok);
  EXPECT_EQ(d.Chunks(), 1u);
  EXPECT_EQ(d.Insert(0, Text("x")), IR::Ok);
  EXPECT_EQ(ReadAll(d), "xabcdefg");
  EXPECT_EQ(d.BufferedBytes(), 0u);
}

}  // namespace
}  // namespace zarvo::quic
