/*
 * Checks both directions of connection ID handling: the IDs a peer gives us to send to, and the
 * ones we issue for it to use. Frames are built by hand and passed directly to the two classes,
 * with no connection or packets between. The steps inside a test depend on each other, since
 * sequence numbers, pending retirements and the count of live IDs carry over from one call to the
 * next.
 */
#include <gtest/gtest.h>

#include "lib/quic/connection_ids.h"
#include "lib/quic/stateless_reset.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::quic {
namespace {

using testutil::Cid;

// The ID is written in hex, and the token byte is repeated over the whole reset token, so a single
// number tells two tokens apart.
NewConnectionIDFrame Ncid(uint64_t seq, uint64_t retire_prior_to, const char* cid, uint8_t token) {
  NewConnectionIDFrame f{seq, retire_prior_to, Cid(cid), {}};
  f.reset_token.fill(token);
  return f;
}

// Success becomes 0, which lets the table hold accepted and refused cases in one column.
uint64_t CodeOf(const expected<void, TransportError>& r) { return r.has_value() ? 0 : r.error().code; }

TEST(QuicConnectionIDs, PeerIssuedRules) {
  constexpr auto kPV = static_cast<uint64_t>(TransportErrorCode::ProtocolViolation);
  constexpr auto kLimit = static_cast<uint64_t>(TransportErrorCode::ConnectionIdLimitError);
  struct Case {
    const char* what;
    std::vector<NewConnectionIDFrame> frames;
    // The result of the last frame alone; results of earlier frames in the row are overwritten
    // unchecked.
    uint64_t last_code;
  } cases[] = {
      {"within the limit", {Ncid(1, 0, "b1", 1), Ncid(2, 0, "b2", 2), Ncid(3, 0, "b3", 3)}, 0},
      {"over the limit",
       {Ncid(1, 0, "b1", 1), Ncid(2, 0, "b2", 2), Ncid(3, 0, "b3", 3), Ncid(4, 0, "b4", 4)},
       kLimit},
      {"retire prior to makes room",
       {Ncid(1, 0, "b1", 1), Ncid(2, 0, "b2", 2), Ncid(3, 0, "b3", 3), Ncid(4, 2, "b4", 4)},
       0},
      {"a retransmission", {Ncid(1, 0, "b1", 1), Ncid(1, 0, "b1", 1)}, 0},
      {"same sequence, other ID", {Ncid(1, 0, "b1", 1), Ncid(1, 0, "b9", 1)}, kPV},
      {"same sequence, other token", {Ncid(1, 0, "b1", 1), Ncid(1, 0, "b1", 2)}, kPV},
      {"same ID, other sequence", {Ncid(1, 0, "b1", 1), Ncid(2, 0, "b1", 1)}, kPV},
      {"the initial ID again", {Ncid(1, 0, "a0a0", 1)}, kPV},
  };
  for (const auto& c : cases) {
    // The initial ID is sequence 0 and counts towards the limit of 4, so three more fit and a
    // fourth is an error. With retire prior to 2, sequences 0 and 1 leave first, and 2, 3 and 4
    // remain.
    PeerConnectionIDs ids(Cid("a0a0"), std::nullopt, 4);
    expected<void, TransportError> r;
    for (const auto& f : c.frames) r = ids.OnNewConnectionID(f);
    EXPECT_EQ(CodeOf(r), c.last_code) << c.what;
  }
  // A peer that chose a zero-length ID may not issue others, so even a well-formed frame is a
  // violation.
  PeerConnectionIDs zero(ConnectionID(), std::nullopt, 4);
  EXPECT_EQ(CodeOf(zero.OnNewConnectionID(Ncid(1, 0, "b1", 1))), kPV);
}

TEST(QuicConnectionIDs, RetirementsAndSwitching) {
  PeerConnectionIDs ids(Cid("a0a0"), std::nullopt, 4);
  ASSERT_TRUE(ids.OnNewConnectionID(Ncid(1, 0, "b1", 1)).has_value());
  ASSERT_TRUE(ids.OnNewConnectionID(Ncid(2, 0, "b2", 2)).has_value());
  // New IDs are only stored; the one in use stays until it is retired or switched away from.
  EXPECT_EQ(ids.Current(), Cid("a0a0"));
  // Retire prior to 2: 0 (in use) and 1 go; the next one takes over.
  ASSERT_TRUE(ids.OnNewConnectionID(Ncid(3, 2, "b3", 3)).has_value());
  EXPECT_EQ(ids.Current(), Cid("b2"));
  EXPECT_EQ(ids.TakeRetirements(), (std::vector<uint64_t>{0, 1}));
  // Taking the list empties it, so each retirement is handed out once.
  EXPECT_TRUE(ids.TakeRetirements().empty());
  // A late frame below retire prior to is retired at once, not kept.
  ASSERT_TRUE(ids.OnNewConnectionID(Ncid(1, 0, "b1", 1)).has_value());
  EXPECT_TRUE(ids.TakeRetirements().empty());  // 1 is still awaiting its acknowledgement
  // Once acknowledged, sequence 1 is no longer tracked as pending, so the same late frame queues
  // its retirement again.
  ids.OnRetirementAcked(1);
  ASSERT_TRUE(ids.OnNewConnectionID(Ncid(1, 0, "b1", 1)).has_value());
  EXPECT_EQ(ids.TakeRetirements(), (std::vector<uint64_t>{1}));
  // Sequences 2 and 3; the late frame for 1 added nothing.
  EXPECT_EQ(ids.Active(), 2u);
  // A new path takes an unused ID and retires the old one.
  ASSERT_TRUE(ids.SwitchToUnused());
  EXPECT_EQ(ids.Current(), Cid("b3"));
  // b3 was the last spare, and a failed switch must leave it in use: only sequence 2 is retired
  // below.
  EXPECT_FALSE(ids.SwitchToUnused());
  EXPECT_EQ(ids.TakeRetirements(), (std::vector<uint64_t>{2}));
}

TEST(QuicConnectionIDs, ResetTokensOfThePeer) {
  ResetToken t0;
  t0.fill(0x70);
  // The first ID's token is given here, while later ones arrive in their NEW_CONNECTION_ID frames.
  PeerConnectionIDs ids(Cid("a0a0"), t0, 4);
  ASSERT_TRUE(ids.OnNewConnectionID(Ncid(1, 0, "b1", 0x71)).has_value());
  // Long enough to pass for a reset; only the last 16 bytes are rewritten between the checks.
  std::vector<uint8_t> d(40, 0x40);
  std::fill(d.end() - 16, d.end(), 0x71);
  // Matches although b1 is not the ID in use.
  EXPECT_TRUE(ids.MatchesResetToken(d));
  std::fill(d.end() - 16, d.end(), 0x70);
  EXPECT_TRUE(ids.MatchesResetToken(d));
  // A client's first ID has no token: an all-zero tail matches nothing.
  PeerConnectionIDs client_side(Cid("a0a0"), std::nullopt, 4);
  std::fill(d.end() - 16, d.end(), 0x00);
  EXPECT_FALSE(client_side.MatchesResetToken(d));
}

TEST(QuicConnectionIDs, OursIssuedAndRetired) {
  std::array<uint8_t, 32> seed{};
  SeededRandom rng(seed);
  std::vector<uint8_t> key(32, 5);
  LocalConnectionIDs ours(Cid("0102030405060708"), 8, key);
  auto frames = ours.Replenish(4, rng);
  ASSERT_EQ(frames.size(), 3u);  // up to the peer's limit of 4, the first included
  // Sequence 0 belongs to the ID passed to the constructor, so issued ones start at 1.
  EXPECT_EQ(frames[0].sequence, 1u);
  EXPECT_EQ(frames[2].sequence, 3u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.cid.size(), 8u);
    // The token must be computable from the key and ID alone, because an endpoint that lost its
    // state has nothing else to build it from.
    EXPECT_EQ(f.reset_token, StatelessResetToken(key, f.cid));
    EXPECT_TRUE(ours.IsOurs(f.cid));
  }
  EXPECT_TRUE(ours.Replenish(4, rng).empty());
  // Four IDs are live, so four more reach the cap even though the peer would accept 100.
  EXPECT_EQ(ours.Replenish(100, rng).size(), 4u);  // our own cap is 8

  constexpr auto kPV = static_cast<uint64_t>(TransportErrorCode::ProtocolViolation);
  EXPECT_EQ(CodeOf(ours.OnRetire(99, Cid("0102030405060708"))), kPV);  // never issued
  EXPECT_EQ(CodeOf(ours.OnRetire(1, frames[0].cid)), kPV);             // the ID the frame came on
  // The same sequence is accepted when its frame arrives on a different ID, here the first one.
  EXPECT_EQ(CodeOf(ours.OnRetire(1, Cid("0102030405060708"))), 0u);
  EXPECT_FALSE(ours.IsOurs(frames[0].cid));
  EXPECT_EQ(CodeOf(ours.OnRetire(1, Cid("0102030405060708"))), 0u);  // again: nothing to do
  // Retiring one of eight left seven, and the repeated retirement did not lower the count again.
  EXPECT_EQ(ours.Replenish(8, rng).size(), 1u);                      // replaced

  // With zero-length IDs there is nothing to tell apart, so none are issued whatever the peer's
  // limit.
  LocalConnectionIDs zero(ConnectionID(), 0, key);
  EXPECT_TRUE(zero.Replenish(8, rng).empty());
}

}  // namespace
}  // namespace zarvo::quic
