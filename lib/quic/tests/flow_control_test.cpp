/*
 * Checks the credit arithmetic of QUIC flow control, stream limits and final sizes without a
 * connection or a real clock. The objects are fed offsets, byte counts and hand-picked times.
 * Results depend on the calls made before, so the steps within a test must keep their order. A
 * refusal comes back as a value that carries a transport error code.
 */
#include <gtest/gtest.h>

#include "lib/quic/flow_control.h"
#include "lib/quic/frames.h"
#include "lib/quic/streams.h"

namespace zarvo::quic {
namespace {

constexpr Duration kMilli = kMillisecond;

TEST(QuicFlowControl, ReceiveLimitAndRetransmissions) {
  // The result is how far the highest offset moved, not the offset itself: 600, then 0, then 1000
  // - 600 = 400. That uses the limit exactly, so offset 1001 is refused.
  ReceiveFlow f(1000, 1000);
  EXPECT_EQ(f.OnHighestOffset(600).value(), 600u);
  EXPECT_EQ(f.OnHighestOffset(400).value(), 0u);  // old data again costs nothing
  EXPECT_EQ(f.OnHighestOffset(1000).value(), 400u);
  auto over = f.OnHighestOffset(1001);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, static_cast<uint64_t>(TransportErrorCode::FlowControlError));
  ReceiveFlow conn(100, 100);
  EXPECT_TRUE(conn.OnReceived(100).has_value());
  EXPECT_FALSE(conn.OnReceived(1).has_value());
}

TEST(QuicFlowControl, UpdatesAfterHalfAWindowAndAutoTuning) {
  ReceiveFlow f(1000, 4000);
  ASSERT_TRUE(f.OnHighestOffset(1000).has_value());
  f.OnConsumed(400);
  EXPECT_FALSE(f.TakeUpdate(kMilli, 10 * kMilli).has_value());  // 600 left: more than half
  // Consumption is now 500, which leaves exactly half the window and is enough: the new limit is
  // 500 consumed + 1000 window = 1500.
  f.OnConsumed(100);
  EXPECT_EQ(f.TakeUpdate(kMilli, 10 * kMilli), 1500u);
  EXPECT_FALSE(f.TakeUpdate(kMilli, 10 * kMilli).has_value());  // once
  // Used up again within two RTTs: the window doubles.
  ASSERT_TRUE(f.OnHighestOffset(1500).has_value());
  // All 1500 bytes are consumed, and 15 ms is 14 ms after the last update, within two RTTs of 10
  // ms. The window doubles first, then the limit is computed from it.
  f.OnConsumed(1000);
  EXPECT_EQ(f.TakeUpdate(15 * kMilli, 10 * kMilli), 1500u + 2000u);
  EXPECT_EQ(f.Window(), 2000u);
  // ...up to the maximum.
  ASSERT_TRUE(f.OnHighestOffset(3500).has_value());
  f.OnConsumed(2000);
  EXPECT_EQ(f.TakeUpdate(20 * kMilli, 10 * kMilli), 3500u + 4000u);
  ASSERT_TRUE(f.OnHighestOffset(7500).has_value());
  f.OnConsumed(4000);
  EXPECT_EQ(f.TakeUpdate(25 * kMilli, 10 * kMilli), 7500u + 4000u);
  // A slow reader does not grow it.
  ReceiveFlow slow(1000, 4000);
  ASSERT_TRUE(slow.OnHighestOffset(1000).has_value());
  slow.OnConsumed(600);
  ASSERT_TRUE(slow.TakeUpdate(kMilli, 10 * kMilli).has_value());
  // The updates lie 499 ms apart, far over two RTTs, so the window stays 1000 and the limit
  // becomes 1600 + 1000 = 2600.
  slow.OnConsumed(1000);
  EXPECT_EQ(slow.TakeUpdate(500 * kMilli, 10 * kMilli), 2600u);
  EXPECT_EQ(slow.Window(), 1000u);
}

TEST(QuicFlowControl, SendCreditAndBlockedReports) {
  SendFlow s(100);
  s.OnSent(60);
  EXPECT_EQ(s.Available(), 40u);
  EXPECT_FALSE(s.TakeBlocked().has_value());
  // 60 + 40 uses up the credit, and the report names the limit that was reached. A higher limit
  // allows a new report, as the one at 150 shows.
  s.OnSent(40);
  EXPECT_EQ(s.TakeBlocked(), 100u);
  EXPECT_FALSE(s.TakeBlocked().has_value());  // once per limit
  s.OnMaxData(50);                            // limits never shrink
  EXPECT_EQ(s.Limit(), 100u);
  s.OnMaxData(150);
  EXPECT_EQ(s.Available(), 50u);
  s.OnSent(50);
  EXPECT_EQ(s.TakeBlocked(), 150u);
}

TEST(QuicStreams, IdsAndDirections) {
  EXPECT_EQ(StreamIdFor(0, true, false), 0u);
  EXPECT_EQ(StreamIdFor(0, false, false), 1u);
  EXPECT_EQ(StreamIdFor(0, true, true), 2u);
  // The index sits above the two low bits: 5 * 4 = 20, plus 2 for unidirectional and 1 for
  // server-initiated, gives 23.
  EXPECT_EQ(StreamIdFor(5, false, true), 23u);
  EXPECT_EQ(StreamIndex(23), 5u);
  struct Case {
    uint64_t id;
    bool we_are_server, carries_data, ok;
  } cases[] = {
      {2, true, true, true},                            // client's uni stream, data to the server
      {2, true, false, false},                          // the server cannot be asked about sending on it
      {2, false, true, false},                          // the client receives nothing on its own uni stream
      {2, false, false, true}, {3, true, true, false},  // the server's uni stream carries no data to it
      {3, false, true, true},  {0, true, true, true},   // bidirectional streams go both ways
      {1, true, false, true},
  };
  for (const auto& c : cases) {
    auto r = CheckStreamDirection(c.id, c.we_are_server, c.carries_data, frame_type::kStream);
    EXPECT_EQ(r.has_value(), c.ok) << c.id << " server=" << c.we_are_server << " data=" << c.carries_data;
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code, static_cast<uint64_t>(TransportErrorCode::StreamStateError));
    }
  }
}

TEST(QuicStreams, IncomingLimitAndCreditBack) {
  IncomingStreamLimit l(4);
  // The argument is a stream index, not an ID, and the result counts the newly opened streams,
  // skipped lower ones included. A limit of 4 makes 3 the last usable index.
  EXPECT_EQ(l.OnStreamUsed(2, frame_type::kStream).value(), 3u);  // opens 0, 1 and 2
  EXPECT_EQ(l.OnStreamUsed(1, frame_type::kStream).value(), 0u);
  EXPECT_EQ(l.OnStreamUsed(3, frame_type::kStream).value(), 1u);
  auto over = l.OnStreamUsed(4, frame_type::kStream);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, static_cast<uint64_t>(TransportErrorCode::StreamLimitError));
  l.OnStreamClosed();
  EXPECT_FALSE(l.TakeUpdate().has_value());  // wait for half the window
  l.OnStreamClosed();
  // Two closed streams out of a window of 4 raise the limit to 4 + 2 = 6, so index 5 becomes
  // usable.
  EXPECT_EQ(l.TakeUpdate(), 6u);
  EXPECT_TRUE(l.OnStreamUsed(5, frame_type::kStream).has_value());
  IncomingStreamLimit one(1);
  one.OnStreamClosed();
  EXPECT_EQ(one.TakeUpdate(), 2u);
  IncomingStreamLimit none(0);
  EXPECT_FALSE(none.OnStreamUsed(0, frame_type::kStream).has_value());
}

TEST(QuicStreams, FinalSizeRules) {
  using C = TransportErrorCode;
  struct Op {
    bool reset;
    // Offset just past the data, or the final size when reset is set; fin plays no part in a
    // reset.
    uint64_t end;
    bool fin;
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::optional<C> last_error;
  } cases[] = {
      {"fin then data below it", {{false, 10, true}, {false, 5, false}}, std::nullopt},
      {"data past the fin", {{false, 10, true}, {false, 11, false}}, C::FinalSizeError},
      {"second fin elsewhere", {{false, 10, true}, {false, 12, true}}, C::FinalSizeError},
      {"same fin again", {{false, 10, true}, {false, 10, true}}, std::nullopt},
      {"fin below data seen", {{false, 20, false}, {false, 10, true}}, C::FinalSizeError},
      {"reset below data seen", {{false, 20, false}, {true, 19, false}}, C::FinalSizeError},
      {"reset matching fin", {{false, 10, true}, {true, 10, false}}, std::nullopt},
      {"reset changing fin", {{false, 10, true}, {true, 11, false}}, C::FinalSizeError},
      {"data after reset past it", {{true, 8, false}, {false, 9, false}}, C::FinalSizeError},
  };
  for (const auto& c : cases) {
    FinalSize f;
    expected<void, TransportError> r;
    for (const auto& op : c.ops) {
      // Each step overwrites r, so the expectation applies to the last operation; earlier ones
      // build up the state.
      r = op.reset ? f.OnReset(op.end, frame_type::kResetStream)
                   : f.OnData(op.end, op.fin, frame_type::kStream);
    }
    EXPECT_EQ(r.has_value(), !c.last_error) << c.what;
    if (c.last_error && !r.has_value()) {
      EXPECT_EQ(r.error().code, static_cast<uint64_t>(*c.last_error)) << c.what;
    }
  }
}

}  // namespace
}  // namespace zarvo::quic
