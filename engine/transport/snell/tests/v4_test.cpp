/*
 * Checks the v4 framing from both ends: exact wire sizes for the writer, error texts for the
 * reader, and the padding helpers on their own. V4Writer drives a V4Conn over a recording
 * connection with a settable clock and scripted random draws, and its ReadBack feeds the recorded
 * bytes to a second V4Conn. The size sums spell out salt, sealed header, padding and sealed
 * payload in wire order, so a layout change shows up in the term it touches.
 */
#include <gtest/gtest.h>

#include <bit>
#include <numeric>

#include "engine/transport/snell/tests/fixture.h"
#include "engine/transport/snell/v4.h"
#include "tests/support/coro.h"

namespace zarvo::snell {
namespace {

using testutil::ScriptConn;
using testutil::Vec;

// Draw 44 makes the first frame's padding 256 + 44 = 300.
constexpr uint64_t kPad300 = 44;

struct V4Writer {
  std::shared_ptr<ScriptConn> raw =
      std::make_shared<ScriptConn>(Vec{}, zarvo::testing::TestRuntime().ExecutorAt(0));
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::shared_ptr<V4Conn> conn;
  // The clock lambda shares the time point with the struct, so a test moves time by assigning
  // through now after the connection exists.
  explicit V4Writer(std::deque<uint64_t> draws = {kPad300}) {
    auto t = now;
    conn = std::make_shared<V4Conn>(
        raw, "psk", [t] { return *t; }, testutil::FixedRandom(std::move(draws)));
  }
  // A failed ASSERT ends this helper but not the calling test. The data counts up from 0 and wraps
  // every 256 bytes.
  void Write(size_t n) {
    Vec data(n);
    std::iota(data.begin(), data.end(), uint8_t{0});
    ASSERT_TRUE(zarvo::testing::Await(conn->Write(data)));
  }
  // Everything written, read back by a fresh reader with the same key.
  Vec ReadBack() {
    Vec all;
    for (const auto& w : raw->writes) all.insert(all.end(), w.begin(), w.end());
    auto in = std::make_shared<ScriptConn>(all, zarvo::testing::TestRuntime().ExecutorAt(0));
    in->max_read = 1000;
    V4Conn r(in, "psk");
    Vec out;
    // The first error of any kind ends the loop, so callers must check the returned length to
    // notice a frame that did not open.
    for (;;) {
      uint8_t b[4096];
      auto n = zarvo::testing::Await(r.Read(b));
      if (!n) break;
      out.insert(out.end(), b, b + *n);
    }
    return out;
  }
};

TEST(SnellV4, FirstFrameCarriesSaltAndPadding) {
  V4Writer w;
  w.Write(100);
  w.Write(100);
  ASSERT_EQ(w.raw->writes.size(), 2u);
  // 16 + 23 + 300 + 116 = 455 bytes in a single write; the 116 is 100 payload bytes and a 16-byte
  // tag.
  EXPECT_EQ(w.raw->writes[0].size(), 16u + 23 + 300 + 116);
  EXPECT_EQ(w.raw->writes[1].size(), 23u + 116);
  EXPECT_EQ(w.ReadBack().size(), 200u);
}

TEST(SnellV4, PayloadLimitGrowsAndResetsAfterSilence) {
  V4Writer w;
  w.Write(3000);
  ASSERT_EQ(w.raw->writes.size(), 2u);
  // 1405 - 300 leaves 1105 for the first payload. The next limit is 1105 + 1421 = 2526, which
  // covers the remaining 1895.
  EXPECT_EQ(w.raw->writes[0].size(), 16u + 23 + 300 + 1105 + 16);
  EXPECT_EQ(w.raw->writes[1].size(), 23u + 1895 + 16);
  *w.now += std::chrono::seconds(31);
  w.Write(5000);
  ASSERT_GE(w.raw->writes.size(), 3u);
  // 31 seconds is past the 30-second idle limit, so the size drops to 1421 instead of going on
  // from 3947.
  EXPECT_EQ(w.raw->writes[2].size(), 23u + 1421 + 16);
  Vec back = w.ReadBack();
  ASSERT_EQ(back.size(), 8000u);
  EXPECT_EQ(back[2999], static_cast<uint8_t>(2999));
}

TEST(SnellV4, PacketFrameKeepsTheLimit) {
  V4Writer w;
  Vec pkt(5000, 'u');
  ASSERT_TRUE(zarvo::testing::Await(w.conn->WritePacketFrame(pkt)));
  ASSERT_EQ(w.raw->writes.size(), 1u);
  EXPECT_EQ(w.raw->writes[0].size(), 16u + 23 + 300 + 5000 + 16);
  w.Write(3000);  // the first stream frame still gets the opening limit
  // The packet already took the salt and padding, so neither appears here, yet the limit still
  // subtracts the 300.
  EXPECT_EQ(w.raw->writes[1].size(), 23u + 1105 + 16);
  Vec big(kV4MaxField + 1);
  auto r = zarvo::testing::Await(w.conn->WritePacketFrame(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "snell v4 frame too large");
}

// Frames sealed by hand: the reader's checks in order.
TEST(SnellV4, ReaderChecksHeaders) {
  // The length bytes 0x40, 0x00 give 16384, one above the limit. The last case shows that the
  // second and third header bytes are not checked.
  struct Case {
    Vec header;
    size_t body;  // sealed payload bytes that follow
    std::string err;
  } cases[] = {
      {{4, 0, 0, 0, 0, 0, 0}, 0, "zero chunk"},
      {{4, 0, 0, 0, 5, 0, 0}, 0, "snell v4 zero chunk with padding"},
      {{4, 0, 0, 0, 0, 0x40, 0x00}, 0, "snell v4 frame too large"},
      {{5, 0, 0, 0, 0, 0, 1}, 0, "snell v4 invalid frame header"},
      {{4, 9, 9, 0, 0, 0, 1}, 1, ""},
  };
  for (const auto& c : cases) {
    Vec salt(16, 's');
    auto aead = NewSessionAead("psk", salt);
    ASSERT_TRUE(aead);
    std::array<uint8_t, 12> nonce{};
    Vec wire = salt;
    Vec sh(23);
    (*aead)->Seal(sh, nonce, c.header, {});
    // The payload must be sealed under the nonce after the header's, as the reader steps once per
    // opened piece.
    StepNonce(nonce);
    wire.insert(wire.end(), sh.begin(), sh.end());
    if (c.body) {
      Vec payload(c.body, 'z'), sealed(c.body + 16);
      (*aead)->Seal(sealed, nonce, payload, {});
      wire.insert(wire.end(), sealed.begin(), sealed.end());
    }
    auto in = std::make_shared<ScriptConn>(wire, zarvo::testing::TestRuntime().ExecutorAt(0));
    V4Conn r(in, "psk");
    auto f = zarvo::testing::Await(r.ReadFrame());
    if (c.err.empty()) {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ(*f, Vec(c.body, 'z'));
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), c.err);
    }
  }
}

TEST(SnellV4, BitCountPadding) {
  auto rnd = testutil::FixedRandom({});
  auto bad = MakeV4BitCountPadding(2, 17, rnd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "snell v4 invalid padding bit count");
  // With all bits set, or none, any shuffle gives the same bytes, so the result does not depend on
  // the draws.
  EXPECT_EQ(*MakeV4BitCountPadding(2, 16, rnd), (Vec{0xff, 0xff}));
  EXPECT_EQ(*MakeV4BitCountPadding(3, 0, rnd), (Vec{0, 0, 0}));
  auto some = MakeV4BitCountPadding(40, 123, rnd);
  ASSERT_TRUE(some);
  int ones = 0;
  for (uint8_t b : *some) ones += std::popcount(b);
  EXPECT_EQ(ones, 123);
}

TEST(SnellV4, ExchangeEvenPositions) {
  Vec d(300), s(17);
  std::iota(d.begin(), d.end(), uint8_t{0});
  std::fill(s.begin(), s.end(), 0xEE);
  const Vec d0 = d, s0 = s;
  V4Exchange(d, s);
  for (size_t j = 0; j < 300; ++j) EXPECT_EQ(d[j], (j < 17 && j % 2 == 0) ? 0xEE : d0[j]) << j;
  for (size_t j = 0; j < 17; ++j) EXPECT_EQ(s[j], j % 2 == 0 ? d0[j] : 0xEE) << j;
  V4Exchange(d, s);
  EXPECT_EQ(d, d0);
  EXPECT_EQ(s, s0);
}

}  // namespace
}  // namespace zarvo::snell
