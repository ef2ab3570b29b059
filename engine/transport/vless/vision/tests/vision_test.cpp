// Vision's TLS filter on inner hellos, the cutting of large writes, the
// refusal of a stream without TLS beneath, and the reader over the
// encryption layer on frames a hostile peer sends. Frames over real outer
// TLS run in the VLESS server's end-to-end tests.
#include "engine/transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/text/encoding.h"
#include "engine/transport/vless/encryption/encryption.h"
#include "engine/transport/vless/tests/fixture.h"
#include "engine/transport/vmess/tests/ws_support.h"
#include "lib/crypto/x25519.h"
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

// What the server's Vision reader, over the encryption layer (native,
// 1-RTT, one X25519 relay, loopback TCP), makes of the bytes the client
// sends through its end: the content it hands out, then the error that
// ended the stream.
Task<std::string> ReadThroughVision(std::vector<uint8_t> wire, vless::UUIDBytes uuid) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::array<uint8_t, 32> priv{};
  priv.fill(7);
  const std::string keys = text::RawURLEncoding.EncodeToString(priv),
                    pub = text::RawURLEncoding.EncodeToString(crypto::X25519PublicKey(priv));
  auto sv = encryption::NewServer("mlkem768x25519plus.native.600s." + keys);
  auto cl = encryption::NewClient("mlkem768x25519plus.native.1rtt." + pub);
  if (!sv || !*sv || !cl || !*cl) co_return "no encryption instances";
  auto tcp = co_await vmess::testutil::MakeTcpPair();
  std::string out, sent;
  auto serve = [](std::shared_ptr<encryption::ServerInstance> s, net::ConnPtr c, vless::UUIDBytes uuid,
                  std::string* out) -> Task<void> {
    auto hs = s->Handshake(async::Context::Background(), c);
    auto common = co_await std::move(hs);
    if (!common) {
      *out = "server handshake: " + common.error().Text();
      co_return;
    }
    auto v = Conn::New(*common, *common, uuid);
    if (!v) {
      *out = "vision: " + v.error().Text();
      co_return;
    }
    std::array<uint8_t, 64> buf{};
    for (;;) {
      auto n = co_await (*v)->Read(buf);
      if (!n) {
        *out += "|" + n.error().Text();
        break;
      }
      out->append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    (*v)->Close();
  }(*sv, tcp.b, uuid, &out);
  auto dial = [](std::shared_ptr<encryption::ClientInstance> s, net::ConnPtr c, std::vector<uint8_t> wire,
                 std::string* sent) -> Task<void> {
    auto hs = s->Handshake(async::Context::Background(), c);
    auto common = co_await std::move(hs);
    if (!common) {
      *sent = "client handshake: " + common.error().Text();
      co_return;
    }
    if (auto w = co_await (*common)->Write(wire); !w) *sent = "client write: " + w.error().Text();
    // The records are out: end the stream beneath them.
    (void)co_await c->CloseWrite();
  }(*cl, tcp.a, std::move(wire), &sent);
  co_await (std::move(serve) && std::move(dial));
  tcp.a->Close();
  co_return sent.empty() ? out : sent;
}

Vec Frame(const vless::UUIDBytes* uuid, uint8_t command, std::string_view content, uint16_t padding) {
  Vec f;
  if (uuid) f.assign(uuid->begin(), uuid->end());
  f.push_back(command);
  f.push_back(static_cast<uint8_t>(content.size() >> 8));
  f.push_back(static_cast<uint8_t>(content.size()));
  f.push_back(static_cast<uint8_t>(padding >> 8));
  f.push_back(static_cast<uint8_t>(padding));
  f.insert(f.end(), content.begin(), content.end());
  f.insert(f.end(), padding, 0);
  return f;
}

// What the server's Vision reader makes of the client's bytes: the content
// it hands out, then the error that ended the stream.
TEST(VisionConn, ReaderOverEncryptionOnHostileFrames) {
  vless::UUIDBytes id{};
  id.fill(0x11);
  vless::UUIDBytes other = id;
  other[15] = 0x12;
  const auto cat = [](std::vector<Vec> parts) {
    Vec all;
    for (const Vec& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const struct {
    const char* name;
    Vec wire;
    std::string content, error;
  } cases[] = {
      {"continue then end", cat({Frame(&id, 0, "he", 3), Frame(nullptr, 1, "llo", 0), Vec{'!'}}), "hello!",
       "EOF"},
      {"wrong uuid in the first frame", Frame(&other, 0, "x", 0), "",
       "XTLS Vision server responded unknown UUID: 11111111-1111-1111-1111-111111111112"},
      {"unknown command", Frame(&id, 7, "ab", 0), "ab", "XTLS Vision read unknown command: 7"},
      {"frame cut short", Vec(id.begin(), id.begin() + 9), "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = zarvo::testing::Await(ReadThroughVision(c.wire, id));
    EXPECT_EQ(got, c.content + "|" + c.error);
  }
}

}  // namespace
}  // namespace zarvo::vision
