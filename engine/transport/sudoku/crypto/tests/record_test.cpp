#include <gtest/gtest.h>

#include "engine/common/text/encoding.h"
#include "engine/transport/sudoku/crypto/record.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::sudokucrypto {
namespace {

using zarvo::testing::Await;
using zarvo::testing::MemConn;

std::vector<uint8_t> Key(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

std::shared_ptr<RecordConn> Sender(std::shared_ptr<MemConn> sink, const std::string& method) {
  auto rc = RecordConn::New(sink, method, Key(1), Key(2));
  EXPECT_TRUE(rc) << rc.error().Text();
  return *rc;
}

std::shared_ptr<RecordConn> Receiver(std::vector<uint8_t> wire, const std::string& method,
                                     size_t max_read = 1 << 20) {
  auto rc = RecordConn::New(
      std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), std::move(wire), max_read),
      method, Key(2), Key(1));
  EXPECT_TRUE(rc) << rc.error().Text();
  return *rc;
}

TEST(SudokuRecord, RecordSizesAndRoundTrip) {
  for (const std::string method : {"chacha20-poly1305", "aes-128-gcm", ""}) {
    struct Case {
      size_t size, records;
    } cases[] = {{1, 1}, {65507, 1}, {65508, 2}, {200000, 4}};
    for (const auto& c : cases) {
      auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
      auto s = Sender(sink, method);
      auto data = zarvo::testing::FillBytes(c.size, 5);
      ASSERT_EQ(Await(s->Write(data)).value(), c.size);
      ASSERT_EQ(sink->writes().size(), c.records) << method << " " << c.size;
      if (c.size == 65507) {
        EXPECT_EQ(sink->writes()[0].size(), 65537u);
        EXPECT_EQ(sink->writes()[0][0], 0xFF);
        EXPECT_EQ(sink->writes()[0][1], 0xFF);
      }
      for (size_t chunk : {size_t{100}, size_t{70000}}) {
        auto r = Receiver(sink->out, method, 9000);
        auto [got, err] = Await(zarvo::testing::Drain(r, chunk));
        EXPECT_TRUE(err && Is(*err, errs::EOF_()));
        EXPECT_EQ(got, data) << method << " " << c.size << " " << chunk;
      }
    }
  }
  auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto s = Sender(sink, "chacha20-poly1305");
  EXPECT_EQ(Await(s->Write({})).value(), 0u);
  EXPECT_TRUE(sink->writes().empty());
}

TEST(SudokuRecord, NoneIsAPassThrough) {
  auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto rc = RecordConn::New(sink, "none", {}, {});
  ASSERT_TRUE(rc);
  std::vector<uint8_t> data{1, 2, 3};
  ASSERT_TRUE(Await((*rc)->Write(data)));
  EXPECT_EQ(sink->out, data);
}

TEST(SudokuRecord, ConstructionChecks) {
  EXPECT_EQ(RecordConn::New(nullptr, "", Key(1), Key(1)).error().Text(), "nil conn");
  auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  EXPECT_EQ(RecordConn::New(c, "", Key(1), std::vector<uint8_t>(31)).error().Text(),
            "invalid recv base key: need at least 32 bytes, got 31");
  EXPECT_EQ(RecordConn::New(c, "aes-128-gcm", {}, Key(1)).error().Text(),
            "invalid send base key: need at least 32 bytes, got 0");
  auto odd = RecordConn::New(c, "rc4", Key(1), Key(1));
  ASSERT_TRUE(odd);
  std::vector<uint8_t> one{1};
  EXPECT_EQ(Await((*odd)->Write(one)).error().Text(), "unsupported cipher: rc4");
}

// One record at a given position.
std::vector<uint8_t> RecordAt(uint32_t epoch, uint64_t seq) {
  auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto s = Sender(sink, "chacha20-poly1305");
  s->SetSendPositionForTest(epoch, seq);
  std::vector<uint8_t> one{0x42};
  EXPECT_TRUE(Await(s->Write(one)));
  return sink->out;
}

TEST(SudokuRecord, ReceivePositionRules) {
  struct Case {
    uint32_t e1;
    uint64_t s1;
    uint32_t e2;
    uint64_t s2;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {7, 100, 7, 101, nullptr},
      {7, 100, 7, 100, "out of order: epoch=7 got=100 want=101"},
      {7, 100, 7, 105, "out of order: epoch=7 got=105 want=101"},
      {7, 100, 8, 5, nullptr},
      {7, 100, 15, 1, nullptr},
      {7, 100, 16, 1, "epoch jump too large: got=9 want<=8"},
      {7, 100, 6, 101, "replayed epoch: got 6 want >=7"},
      // An epoch that wraps past the top is the next epoch, not a replay.
      {0xFFFFFFFF, 3, 0, 9, nullptr},
      {0xFFFFFFFE, 3, 6, 9, nullptr},
      {0xFFFFFFFE, 3, 7, 9, "epoch jump too large: got=9 want<=8"},
      {3, 3, 0xFFFFFFFF, 9, "replayed epoch: got 4294967295 want >=3"},
  };
  for (const auto& c : cases) {
    auto wire = RecordAt(c.e1, c.s1);
    auto second = RecordAt(c.e2, c.s2);
    wire.insert(wire.end(), second.begin(), second.end());
    auto r = Receiver(wire, "chacha20-poly1305");
    std::vector<uint8_t> buf(16);
    ASSERT_EQ(Await(r->Read(buf)).value(), 1u);
    auto n = Await(r->Read(buf));
    if (c.err) {
      ASSERT_FALSE(n) << c.err;
      EXPECT_EQ(n.error().Text(), c.err);
    } else {
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(buf[0], 0x42);
    }
  }
}

TEST(SudokuRecord, BadFrames) {
  auto good = RecordAt(1, 1);
  struct Case {
    std::vector<uint8_t> wire;
    const char* err;
  } cases[] = {
      {{0x00, 0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "frame too short"},
      {{0x00, 0x0C, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
       "decryption failed: epoch=1 seq=1: cipher: message authentication failed"},
      {std::vector<uint8_t>(good.begin(), good.end() - 1), "unexpected EOF"},
  };
  auto flipped = good;
  flipped.back() ^= 1;
  for (auto& c : cases) {
    auto r = Receiver(c.wire, "chacha20-poly1305");
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(Await(r->Read(buf)).error().Text(), c.err);
  }
  auto r = Receiver(flipped, "chacha20-poly1305");
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(Await(r->Read(buf)).error().Text(),
            "decryption failed: epoch=1 seq=1: cipher: message authentication failed");
}

TEST(SudokuRecord, EpochMovesEvery32MiB) {
  auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto s = Sender(sink, "aes-128-gcm");
  uint32_t e0 = s->SendEpochForTest();
  std::vector<uint8_t> chunk(1 << 20, 0xAB);
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(Await(s->Write(chunk)));
  EXPECT_EQ(s->SendEpochForTest(), e0);
  std::vector<uint8_t> last((1 << 20) + 10, 0xCD);
  ASSERT_TRUE(Await(s->Write(last)));
  EXPECT_EQ(s->SendEpochForTest(), e0 + 1);
  ASSERT_TRUE(Await(s->Write(chunk)));
  auto r = Receiver(std::move(sink->out), "aes-128-gcm");
  auto [got, err] = Await(zarvo::testing::Drain(r, 65536));
  EXPECT_TRUE(err && Is(*err, errs::EOF_())) << (err ? err->Text() : "");
  EXPECT_EQ(got.size(), 33u * (1 << 20) + 10);
}

TEST(SudokuRecord, RekeyDropsUndeliveredPlaintext) {
  auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto s = Sender(sink, "chacha20-poly1305");
  std::vector<uint8_t> first(100, 1);
  ASSERT_TRUE(Await(s->Write(first)));
  ASSERT_TRUE(Await(s->Rekey(Key(3), Key(4))));
  std::vector<uint8_t> second(50, 2);
  ASSERT_TRUE(Await(s->Write(second)));
  auto r = Receiver(sink->out, "chacha20-poly1305");
  std::vector<uint8_t> buf(10);
  ASSERT_EQ(Await(r->Read(buf)).value(), 10u);
  ASSERT_TRUE(Await(r->Rekey(Key(4), Key(3))));
  std::vector<uint8_t> big(200);
  auto n = Await(r->Read(big));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(*n)), second);
}

TEST(SudokuRecord, KeyForms) {
  // Scalar 1 is the base point; split (r, k) equals the master form of r + k.
  std::string one(64, '0');
  one[0] = '0';
  one[1] = '1';
  auto b = RecoverPublicKey(one);
  ASSERT_TRUE(b);
  EXPECT_EQ(EncodePoint(*b), "5866666666666666666666666666666666666666666666666666666666666666");
  std::string three = "03" + std::string(62, '0');
  std::string two = "02" + std::string(62, '0');
  auto split = RecoverPublicKey(one + two);
  auto master = RecoverPublicKey(three);
  ASSERT_TRUE(split && master);
  EXPECT_EQ(EncodePoint(*split), EncodePoint(*master));
  // The group order itself is not canonical; nor is a scalar in upper case
  // a problem for the hex decoder.
  std::string ell = "EDD3F55C1A631258D69CF7A2DEF9DE1400000000000000000000000000000010";
  auto bad = RecoverPublicKey(ell);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid scalar: ")) << bad.error().Text();
  EXPECT_TRUE(RecoverPublicKey(one + ell).error().Text().starts_with("invalid scalar k: "));
  EXPECT_TRUE(RecoverPublicKey(ell + one).error().Text().starts_with("invalid scalar r: "));
  EXPECT_EQ(RecoverPublicKey("abcd").error().Text(),
            "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  EXPECT_TRUE(RecoverPublicKey("zz").error().Text().starts_with("invalid hex: "));
}

}  // namespace
}  // namespace zarvo::sudokucrypto
