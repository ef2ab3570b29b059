/*
 * Checks the v6 connection in its three modes: mode and key parsing, record sizes, the reader's
 * header checks, and full round trips. Most tests write through one V6Conn into a Sink, then hand
 * the recorded bytes to a second V6Conn with the same key and mode. Both sides must agree on
 * these, because nothing on the wire names the mode.
 */
#include <gtest/gtest.h>

#include "engine/transport/snell/tests/fixture.h"
#include "engine/transport/snell/v6.h"
#include "tests/support/coro.h"

namespace zarvo::snell {
namespace {

using testutil::ScriptConn;
using testutil::Vec;

const std::string kV6Psk = "v6-test-psk-0001";

std::shared_ptr<ScriptConn> Sink(Vec in = {}) {
  return std::make_shared<ScriptConn>(std::move(in), zarvo::testing::TestRuntime().ExecutorAt(0));
}

TEST(SnellV6, ModesAndPsk) {
  // Mode names match exactly, including case, and empty text selects the default. A case with no
  // mode expects an error that quotes the text.
  struct Case {
    std::string text;
    std::optional<V6Mode> mode;
  } cases[] = {{"", V6Mode::kDefault},     {"default", V6Mode::kDefault},
               {"Default", std::nullopt},  {"unshaped", V6Mode::kUnshaped},
               {"UNSHAPED", std::nullopt}, {"unsafe-raw", V6Mode::kUnsafeRaw}};
  for (const auto& c : cases) {
    auto m = ParseV6Mode(c.text);
    if (c.mode) {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(*m, *c.mode);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), "snell v6 unknown mode: " + c.text);
    }
  }
  // 7 matches no enumerator, so it reaches the numeric fallback after the switch.
  EXPECT_EQ(ToString(static_cast<V6Mode>(7)), "mode(7)");
  EXPECT_EQ(ToString(V6Mode::kUnsafeRaw), "unsafe-raw");
  // Both edges from each side: 12 and 255 are accepted, 11 and 256 are not.
  for (auto [len, ok] : {std::pair<size_t, bool>{11, false}, {12, true}, {255, true}, {256, false}}) {
    auto r = ValidateV6PSK(std::string(len, 'k'));
    EXPECT_EQ(bool(r), ok) << len;
    if (!ok) {
      EXPECT_EQ(r.error().Text(), "snell v6 psk length must be between 12 and 255 bytes");
    }
  }
}

TEST(SnellV6, UnshapedWriteIsOneWrite) {
  auto raw = Sink();
  V6Conn c(raw, kV6Psk, V6Mode::kUnshaped);
  Vec data(200000, 'd');
  ASSERT_TRUE(zarvo::testing::Await(c.Write(data)));
  ASSERT_EQ(raw->writes.size(), 1u);
  // 200000 bytes need four records: three of 65535 and one of 3395. Each adds a 23-byte sealed
  // header and a 16-byte tag, and the salt appears once for the whole write.
  EXPECT_EQ(raw->writes[0].size(), 16u + 4 * (23 + 16) + 200000);
}

TEST(SnellV6, PacketSizeLimit) {
  auto raw = Sink();
  V6Conn c(raw, kV6Psk, V6Mode::kUnsafeRaw);
  Vec big(65536), max(65535);
  // The size is checked before a writer exists, so the refused packet leaves no trace and the next
  // one is the sole write.
  auto r = zarvo::testing::Await(c.WritePacketFrame(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "snell v6 payload too large");
  ASSERT_TRUE(zarvo::testing::Await(c.WritePacketFrame(max)));
  ASSERT_EQ(raw->writes.size(), 1u);
  EXPECT_EQ(raw->writes[0].size(), 7u + 65535);
}

TEST(SnellV6, RawReaderChecks) {
  // The first header announces one byte of padding, the second has a non-zero byte in a place that
  // must be zero. The zero-length header has no body after it.
  struct Case {
    Vec in;
    std::string err;
  } cases[] = {
      {{4, 0, 0, 0, 1, 0, 1, 'x'}, "snell v6 unexpected padding in record"},
      {{4, 0, 1, 0, 0, 0, 1, 'x'}, "snell v6 invalid record header"},
      {{4, 0, 0, 0, 0, 0, 0}, "zero chunk"},
      {{4, 0, 0, 0, 0, 0, 1, 'x'}, ""},
  };
  for (const auto& c : cases) {
    V6Conn conn(Sink(c.in), "", V6Mode::kUnsafeRaw);
    auto r = zarvo::testing::Await(conn.ReadRecord());
    if (c.err.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, Vec{'x'});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// Every mode: stream writes of several sizes, a packet and the zero-length
// end, read back by a reader of the same key; a zero record with padding
// (the default mode pads early records) is read past.
TEST(SnellV6, RoundTripEveryMode) {
  for (V6Mode mode : {V6Mode::kDefault, V6Mode::kUnshaped, V6Mode::kUnsafeRaw}) {
    auto raw = Sink();
    V6Conn w(raw, kV6Psk, mode);
    Vec want;
    // 70000 exceeds the largest record, so that write has to be split in every mode.
    for (size_t n : {1, 700, 5000, 70000}) {
      Vec d(n);
      // The write size is mixed into the pattern, so bytes from different writes tend to differ
      // and a mix-up shows.
      for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 31 + n);
      ASSERT_TRUE(zarvo::testing::Await(w.Write(d)));
      want.insert(want.end(), d.begin(), d.end());
    }
    Vec pkt(30000, 'p');
    ASSERT_TRUE(zarvo::testing::Await(w.WritePacketFrame(pkt)));
    ASSERT_TRUE(zarvo::testing::Await(w.Write(ConstBytes{})));
    Vec all;
    for (const auto& x : raw->writes) all.insert(all.end(), x.begin(), x.end());
    auto in = Sink(all);
    in->max_read = 4096;
    V6Conn r(in, kV6Psk, mode);
    Vec got;
    // A Read returns bytes from one record at a time, so the loop stops exactly at the end of the
    // last stream record. The packet is then still untouched for ReadRecord, which does not look
    // at Read's leftover bytes.
    while (got.size() < want.size()) {
      uint8_t b[10000];
      auto n = zarvo::testing::Await(r.Read(b));
      ASSERT_TRUE(n) << ToString(mode) << ": " << n.error().Text();
      got.insert(got.end(), b, b + *n);
    }
    EXPECT_EQ(got, want) << ToString(mode);
    auto p = zarvo::testing::Await(r.ReadRecord());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 30000u);
    auto end = zarvo::testing::Await(r.ReadRecord());
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), shadowaead::ErrZeroChunk())) << ToString(mode);
  }
}

TEST(SnellV6, ShapedZeroRecordWithPaddingIsAccepted) {
  auto raw = Sink();
  V6Conn w(raw, kV6Psk, V6Mode::kDefault);
  ASSERT_TRUE(zarvo::testing::Await(w.Write(ConstBytes{})));
  auto p = NewV6Profile(kV6Psk);
  // The first record (seq 0) is always padded: padCount is at least 2.
  ASSERT_GT(raw->writes[0].size(), p.saltBlockLen + p.recordPrefixLen(0) + 23);
  V6Conn r(Sink(raw->writes[0]), kV6Psk, V6Mode::kDefault);
  // The reader has to take in the padding before it reports the end.
  auto end = zarvo::testing::Await(r.ReadRecord());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), shadowaead::ErrZeroChunk()));
}

// ReadPacket takes one whole v6 record, even one larger than the chunk
// framings allow, and cuts its payload to the caller's buffer.
TEST(SnellV6, ReadPacketTakesOneLargeRecord) {
  auto raw = Sink();
  V6Conn w(raw, kV6Psk, V6Mode::kUnshaped);
  Vec first = {4, 9, 9, 9, 9, 0, 53};
  first.resize(7 + 40000, 'a');
  Vec second = {4, 1, 1, 1, 1, 0, 53, 'b'};
  ASSERT_TRUE(zarvo::testing::Await(w.WritePacketFrame(first)));
  ASSERT_TRUE(zarvo::testing::Await(w.WritePacketFrame(second)));
  Vec all;
  for (const auto& x : raw->writes) all.insert(all.end(), x.begin(), x.end());
  auto in = Sink(all);
  in->max_read = 1500;
  auto r = std::make_shared<V6Conn>(in, kV6Psk, V6Mode::kUnshaped);
  Vec buf(16384);
  auto p1 = zarvo::testing::Await(ReadPacket(r, buf));
  ASSERT_TRUE(p1);
  // 40000 payload bytes are cut to the 16384 that fit. The rest is dropped, as the next call
  // returns the second packet and not the remainder.
  EXPECT_EQ(p1->n, 16384u);
  EXPECT_EQ(p1->from.ToString(), "9.9.9.9:53");
  auto p2 = zarvo::testing::Await(ReadPacket(r, buf));
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->n, 1u);
  EXPECT_EQ(p2->from.ToString(), "1.1.1.1:53");
}

}  // namespace
}  // namespace zarvo::snell
