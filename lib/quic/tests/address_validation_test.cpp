/*
 * Checks address tokens, the amplification limit, stateless resets and the seeded random source
 * that tokens and resets draw on. Seeds are fixed and times are passed in as numbers, so runs
 * repeat and no case waits on a clock. A sealed token is first opened unchanged, then a table
 * changes the token, address, key or time. Resets are built for several trigger sizes and handed
 * straight to the detector.
 */
#include <gtest/gtest.h>

#include "lib/quic/address_validation.h"
#include "lib/quic/stateless_reset.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::quic {
namespace {

using testutil::Cid;
using testutil::Hex;

constexpr Duration kSec = 1000 * kMillisecond;

// Fills the whole seed with one byte: equal arguments give generators that produce the same
// sequence.
SeededRandom TestRng(uint8_t b = 1) {
  std::array<uint8_t, 32> seed{};
  seed.fill(b);
  return SeededRandom(seed);
}

TEST(QuicRandom, SeedDecidesTheSequence) {
  auto a = TestRng(1), b = TestRng(1), c = TestRng(2);
  uint64_t x = a.Next64();
  EXPECT_EQ(x, b.Next64());
  EXPECT_NE(x, c.Next64());
  // The bound is exclusive, so 7 itself must not appear.
  for (int i = 0; i < 100; ++i) EXPECT_LT(a.Below(7), 7u);
}

TEST(QuicAmplification, ThreeTimesWhatArrivedUntilValidated) {
  AmplificationLimit l;
  EXPECT_EQ(l.Allowance(), 0u);  // nothing before the first datagram
  l.OnReceived(1200);
  EXPECT_EQ(l.Allowance(), 3600u);
  l.OnSent(3000);
  EXPECT_EQ(l.Allowance(), 600u);
  // Sent bytes add up: 3000 and 600 use the whole 3 * 1200.
  l.OnSent(600);
  EXPECT_EQ(l.Allowance(), 0u);
  l.OnReceived(100);  // even a small datagram from the client earns credit
  // Credit counts totals, not the last datagram: 3 * 1300 received less 3600 sent.
  EXPECT_EQ(l.Allowance(), 300u);
  l.SetValidated();
  // The largest 64-bit value stands for no limit.
  EXPECT_EQ(l.Allowance(), ~uint64_t{0});
}

TEST(QuicTokens, BoundToAddressAndExpiring) {
  std::array<uint8_t, 32> key{};
  key.fill(9);
  TokenSealer sealer(key);
  auto rng = TestRng();
  // Four IP bytes, then two port bytes; the table below changes each part on its own.
  auto addr =
      Hex("7f000001"
          "1f90");
  TokenContents retry{TokenKind::Retry, 100 * kSec, Cid("8394c8f03e515708"), Cid("f067a5502a4262b5")};
  auto t = sealer.Seal(retry, addr, rng);
  auto got = sealer.Open(t, addr, 105 * kSec);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, TokenKind::Retry);
  EXPECT_EQ(got->original_dcid, retry.original_dcid);
  EXPECT_EQ(got->retry_scid, retry.retry_scid);
  EXPECT_EQ(got->issued, 100 * kSec);
  // Two tokens for the same contents differ (fresh nonce).
  EXPECT_NE(sealer.Seal(retry, addr, rng), t);

  // This kind carries no connection IDs and is sealed to the IP bytes alone, without a port.
  TokenContents nt{TokenKind::NewToken, 100 * kSec, {}, {}};
  auto long_lived = sealer.Seal(nt, Hex("7f000001"), rng);
  auto altered = t;
  // One flipped bit is enough: Open must refuse the token instead of returning changed contents.
  altered[20] ^= 1;
  std::array<uint8_t, 32> other_key{};
  struct Case {
    const char* what;
    // Null selects the sealer with the other key, which is constructed only after this table.
    const TokenSealer* sealer;
    std::vector<uint8_t> token;
    std::vector<uint8_t> address;
    // The retry token was issued at 100 s, so 110 s is the last instant it opens and one tick more
    // expires it. The NEW_TOKEN rows sit an hour either side of a day.
    Time now;
    std::optional<TokenError> want;
  } cases[] = {
      {"retry token at 10 s", &sealer, t, addr, 110 * kSec, std::nullopt},
      {"retry token past 10 s", &sealer, t, addr, 110 * kSec + 1, TokenError::Expired},
      {"issued in the future", &sealer, t, addr, 99 * kSec, TokenError::Expired},
      {"another port", &sealer, t, Hex("7f0000011f91"), 101 * kSec, TokenError::Invalid},
      {"another address", &sealer, t, Hex("7f0000021f90"), 101 * kSec, TokenError::Invalid},
      {"altered", &sealer, altered, addr, 101 * kSec, TokenError::Invalid},
      {"another key", nullptr, t, addr, 101 * kSec, TokenError::Invalid},
      {"garbage", &sealer, Hex("00112233"), addr, 101 * kSec, TokenError::Invalid},
      {"empty", &sealer, {}, addr, 101 * kSec, TokenError::Invalid},
      {"NEW_TOKEN after 23 h", &sealer, long_lived, Hex("7f000001"), 100 * kSec + 23 * 3600 * kSec,
       std::nullopt},
      {"NEW_TOKEN after 25 h", &sealer, long_lived, Hex("7f000001"), 100 * kSec + 25 * 3600 * kSec,
       TokenError::Expired},
  };
  TokenSealer other(other_key);
  for (const auto& c : cases) {
    const TokenSealer& s = c.sealer ? *c.sealer : other;
    auto r = s.Open(c.token, c.address, c.now);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
    }
  }
}

TEST(QuicStatelessReset, TokensResetsAndDetection) {
  auto key = Hex("000102030405060708090a0b0c0d0e0f");
  auto tok = StatelessResetToken(key, Cid("0102030405060708"));
  EXPECT_EQ(tok, StatelessResetToken(key, Cid("0102030405060708")));  // stable across restarts
  EXPECT_NE(tok, StatelessResetToken(key, Cid("0102030405060709")));
  auto rng = TestRng();
  // A trigger of 22 leaves room for exactly the 21-byte minimum, and 21 for nothing. At 44 the
  // length is still fixed at 43; at 100 it is drawn from 43 to 99, and at 1500 the cap of 1200
  // applies.
  struct Case {
    size_t trigger;
    size_t min_len, max_len;  // 0: no reset
  } cases[] = {{21, 0, 0}, {22, 21, 21}, {43, 42, 42}, {44, 43, 43}, {1500, 43, 1200}, {100, 43, 99}};
  for (const auto& c : cases) {
    auto r = BuildStatelessReset(tok, c.trigger, rng);
    if (c.max_len == 0) {
      EXPECT_FALSE(r.has_value()) << c.trigger;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.trigger;
    // Strictly smaller, so two endpoints answering each other's resets run out of size and stop.
    EXPECT_LT(r->size(), c.trigger);
    EXPECT_GE(r->size(), c.min_len);
    EXPECT_LE(r->size(), c.max_len);
    EXPECT_EQ((*r)[0] & 0xc0, 0x40);  // looks like a short header
    EXPECT_TRUE(IsStatelessReset(*r, tok));
    auto other = *r;
    // Changes the last byte of the token, which fills the datagram's final 16 bytes.
    other.back() ^= 1;
    EXPECT_FALSE(IsStatelessReset(other, tok));
  }
  EXPECT_FALSE(IsStatelessReset(ConstBytes(tok), tok));  // 16 bytes is too short to be one
}

TEST(QuicStatelessReset, RateLimited) {
  ResetRateLimiter l(10, 3);  // one per 100 ms, bursts of 3
  Time t = 5 * kSec;
  EXPECT_TRUE(l.Allow(t));
  EXPECT_TRUE(l.Allow(t));
  EXPECT_TRUE(l.Allow(t));
  // Each allowed reset moves full_at_ on by 100 ms, so it now stands at 300 ms past t. A fourth
  // would make the debt 400 ms, over the 300 ms that three tokens are worth. At 99 ms the debt
  // would be 301 ms, at 100 ms exactly 300.
  EXPECT_FALSE(l.Allow(t));
  EXPECT_FALSE(l.Allow(t + 99 * kMillisecond));
  EXPECT_TRUE(l.Allow(t + 100 * kMillisecond));
  EXPECT_FALSE(l.Allow(t + 100 * kMillisecond));
  // A long quiet time refills the burst, and no more.
  int n = 0;
  while (l.Allow(t + 60 * kSec)) ++n;
  // The loop ends because the clock stands still while the debt grows; idle time before now earns
  // nothing beyond the burst.
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace zarvo::quic
