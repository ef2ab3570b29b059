// Vision's TLS filter on inner hellos, the cutting of large writes and the
// refusal of a stream without TLS beneath. Frames over real outer TLS run
// in the VLESS server's end-to-end tests.
#include "engine/transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include "engine/transport/vless/tests/fixture.h"
#include "tests/support/coro.h"

namespace zarvo::vision {
namespace {

using Vec = std::vector<uint8_t>;

// A ServerHello record with a 32-byte session id, the suite and, for TLS
// 1.3, the supported-versions extension.
Vec ServerHello(uint16_t suite, bool tls13) {
  Vec ext = tls13 ? Vec{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04} : Vec{0xff, 0x01, 0x00, 0x01, 0x00};
  Vec body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xaa);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0xbb);  // session id
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(0);  // compression
  body.push_back(0);
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Vec hs = {0x02, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Vec rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

TEST(VisionFilter, InnerHellos) {
  const struct {
    const char* name;
    Vec payload;
    bool isTLS, tls12orAbove, enableXTLS;
    int packetsLeft;
  } cases[] = {
      {"client hello", {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc}, true, false, false, 7},
      {"tls 1.3, aes-128-gcm", ServerHello(0x1301, true), true, true, true, 0},
      {"tls 1.3, chacha20", ServerHello(0x1303, true), true, true, true, 0},
      {"tls 1.3, ccm_8: no direct copy", ServerHello(0x1305, true), true, true, false, 0},
      {"tls 1.3, a suite of no name", ServerHello(0x13ff, true), true, true, false, 0},
      {"tls 1.2", ServerHello(0xc02f, false), true, true, false, 0},
      {"plain http", Vec{'G', 'E', 'T', ' ', '/', ' ', 'H'}, false, false, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficState s;
    FilterTLS(s, c.payload);
    EXPECT_EQ(s.isTLS.load(), c.isTLS);
    EXPECT_EQ(s.isTLS12orAbove.load(), c.tls12orAbove);
    EXPECT_EQ(s.enableXTLS.load(), c.enableXTLS);
    EXPECT_EQ(s.packetsToFilter.load(), c.packetsLeft);
  }
  // A ServerHello split over two payloads: inconclusive, then decided.
  TrafficState s;
  Vec hello = ServerHello(0x1301, true);
  FilterTLS(s, Vec(hello.begin(), hello.begin() + 80));
  EXPECT_FALSE(s.enableXTLS.load());
  EXPECT_GT(s.remainingServerHello.load(), 0);
  FilterTLS(s, Vec(hello.begin() + 80, hello.end()));
  EXPECT_TRUE(s.enableXTLS.load());
  EXPECT_EQ(s.packetsToFilter.load(), 0);
}

TEST(VisionReshape, CutsAtRecordStartsOrFourKiB) {
  auto sizes = [](const Vec& p) {
    std::vector<size_t> out;
    for (auto c : ReshapeBuffer(p)) out.push_back(c.size());
    return out;
  };
  EXPECT_EQ(sizes(Vec(8170, 'x')), std::vector<size_t>{8170});
  EXPECT_EQ(sizes(Vec(20000, 'x')), (std::vector<size_t>{4096, 4096, 4096, 7712}));
  Vec records(20000, 'x');
  for (size_t at : {size_t{5000}, size_t{12000}}) {
    records[at] = 0x17;
    records[at + 1] = records[at + 2] = 0x03;
  }
  EXPECT_EQ(sizes(records), (std::vector<size_t>{5000, 7000, 8000}));
  // A record start at position 20 or lower is no place to cut.
  Vec early(9000, 'x');
  early[10] = 0x17;
  early[11] = early[12] = 0x03;
  EXPECT_EQ(sizes(early), (std::vector<size_t>{4096, 4904}));
}

TEST(VisionConn, RefusesAStreamWithoutTLS) {
  auto below = std::make_shared<vless::testutil::ChunkConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto c = Conn::New(below, below, vless::UUIDBytes{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
}

}  // namespace
}  // namespace zarvo::vision
