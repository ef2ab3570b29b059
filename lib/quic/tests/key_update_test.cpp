#include <gtest/gtest.h>

#include "lib/quic/key_update.h"
#include "lib/quic/packet.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::quic {
namespace {

using testutil::Cid;
using Slot = KeyPhases::Slot;

constexpr Duration kPto = 100 * kMillisecond;

struct Pair {
  KeyPhases client, server;
};

Pair MakePair(uint64_t update_after = 0) {
  std::vector<uint8_t> cs(32, 0x11), ss(32, 0x22);
  auto k = [](const std::vector<uint8_t>& s) { return DeriveKeys(CipherSuite::Aes128Gcm, kVersion1, s); };
  return Pair{KeyPhases(k(ss), k(cs), update_after), KeyPhases(k(cs), k(ss), update_after)};
}

// One 1-RTT packet from `from`, opened by `to` the way a connection would;
// returns the slot that opened it (None: dropped) or the error.
expected<Slot, TransportError> Deliver(KeyPhases& from, KeyPhases& to, uint64_t pn, Time now) {
  std::vector<uint8_t> pkt;
  size_t off = AppendShortHeader(pkt, Cid("0102"), pn, 2, from.Phase());
  pkt.resize(pkt.size() + 30, 0x01);
  SealPacket(from.WriteKeys(), pkt, off, 2, pn);
  from.OnPacketSent(pn);
  auto uh = RemoveHeaderProtection(*from.WriteKeys().hp, pkt, off, static_cast<int64_t>(pn) - 1);
  if (!uh) return Slot::None;
  Slot s = to.SlotFor(uh->key_phase, uh->pn);
  const PacketKeys* keys = to.Keys(s);
  if (!keys || !OpenPayload(*keys, pkt, *uh)) {
    auto f = to.OnOpenFailed();
    if (!f) return unexpected(f.error());
    return Slot::None;
  }
  auto r = to.OnPacketOpened(s, uh->pn, now, kPto);
  if (!r) return unexpected(r.error());
  return s;
}

TEST(QuicKeyUpdate, UpdateBothWaysWithLatePackets) {
  auto [c, s] = MakePair();
  EXPECT_EQ(Deliver(c, s, 0, 0), Slot::Current);
  EXPECT_EQ(Deliver(c, s, 1, 0), Slot::Current);
  // Not before the handshake is confirmed and a packet of this phase is acknowledged.
  EXPECT_FALSE(c.CanInitiate(true));
  c.OnPacketAcked(1);
  EXPECT_FALSE(c.CanInitiate(false));
  ASSERT_TRUE(c.CanInitiate(true));

  c.Initiate(10, kPto);
  EXPECT_TRUE(c.Phase());
  EXPECT_EQ(Deliver(c, s, 3, 20), Slot::Next);  // the server follows
  EXPECT_TRUE(s.Phase());
  EXPECT_EQ(s.Updates(), 1u);
  // A packet of the old phase still on its way opens with the old keys.
  auto c_old = MakePair().client;  // phase-0 keys of the client, for the late packet
  EXPECT_EQ(Deliver(c_old, s, 2, 25), Slot::Previous);
  // The server answers in the new phase; the client opens it at once.
  EXPECT_EQ(Deliver(s, c, 0, 30), Slot::Current);
  // A second update waits for an acknowledgement of the new phase.
  EXPECT_FALSE(c.CanInitiate(true));
  c.OnPacketAcked(2);  // sent in the old phase: not enough
  EXPECT_FALSE(c.CanInitiate(true));
  c.OnPacketAcked(3);
  EXPECT_TRUE(c.CanInitiate(true));

  // The old keys go 3 PTO after the update.
  EXPECT_EQ(s.DiscardDeadline(), 20 + 3 * kPto);
  s.OnTimer(20 + 3 * kPto - 1);
  EXPECT_NE(s.Keys(Slot::Previous), nullptr);
  s.OnTimer(20 + 3 * kPto);
  EXPECT_EQ(s.Keys(Slot::Previous), nullptr);
  EXPECT_EQ(s.DiscardDeadline(), 0);
  EXPECT_EQ(Deliver(c_old, s, 1, 400 * kMillisecond), Slot::None);  // dropped now
}

TEST(QuicKeyUpdate, PeerViolationsAreKeyUpdateErrors) {
  {
    // Two updates in a row, the second before we sent anything in the first.
    auto [c, s] = MakePair();
    ASSERT_EQ(Deliver(c, s, 0, 0), Slot::Current);
    c.Initiate(0, kPto);
    ASSERT_EQ(Deliver(c, s, 1, 0), Slot::Next);
    c.Initiate(0, kPto);  // ignoring CanInitiate
    auto r = Deliver(c, s, 2, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, static_cast<uint64_t>(TransportErrorCode::KeyUpdateError));
  }
  {
    // The same, but the server had answered in the new phase: allowed.
    auto [c, s] = MakePair();
    ASSERT_EQ(Deliver(c, s, 0, 0), Slot::Current);
    c.Initiate(0, kPto);
    ASSERT_EQ(Deliver(c, s, 1, 0), Slot::Next);
    ASSERT_EQ(Deliver(s, c, 0, 0), Slot::Current);
    c.Initiate(0, kPto);
    EXPECT_EQ(Deliver(c, s, 2, 0), Slot::Next);
    EXPECT_EQ(s.Updates(), 2u);
  }
  {
    // Newer keys on a lower packet number than one already opened with the current ones.
    auto [c, s] = MakePair();
    auto late = MakePair().client;
    ASSERT_EQ(Deliver(c, s, 0, 0), Slot::Current);
    ASSERT_EQ(Deliver(late, s, 5, 0), Slot::Current);
    c.Initiate(0, kPto);
    auto r = Deliver(c, s, 4, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, static_cast<uint64_t>(TransportErrorCode::KeyUpdateError));
  }
}

TEST(QuicKeyUpdate, ForcedUpdatesAfterAPacketCount) {
  auto [c, s] = MakePair(3);
  for (uint64_t pn = 0; pn < 3; ++pn) {
    EXPECT_FALSE(c.UpdateWanted());
    ASSERT_EQ(Deliver(c, s, pn, 0), Slot::Current);
  }
  EXPECT_TRUE(c.UpdateWanted());
  EXPECT_FALSE(c.AtConfidentialityLimit());
  // By default the update comes well before AES-GCM's 2^23 packets.
  auto d = MakePair();
  EXPECT_FALSE(d.client.UpdateWanted());
}

}  // namespace
}  // namespace zarvo::quic
