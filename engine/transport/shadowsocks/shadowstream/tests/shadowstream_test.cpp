#include <gtest/gtest.h>

#include "engine/common/buf/buf.h"
#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"
#include "tests/support/mem_conn.h"

namespace zarvo::shadowstream {
namespace {

namespace asio = boost::asio;
using zarvo::testing::MemConn;
using zarvo::testing::RunSync;
using Vec = std::vector<uint8_t>;

TEST(ShadowStream, WriteIVIsFixedEarlyAndSentAloneThenPortions) {
  asio::io_context io;
  auto raw = std::make_shared<MemConn>(io.get_executor());
  auto cipher = *AESCFB(Vec(16, 1));
  auto c = std::make_shared<Conn>(raw, cipher);
  auto iv = c->ObtainWriteIV();
  ASSERT_TRUE(iv);
  EXPECT_EQ(*c->ObtainWriteIV(), *iv);
  const Vec data(5000, 0x33);
  ASSERT_EQ(*RunSync(io, c->Write(data)), data.size());
  const auto& w = raw->writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], *iv);
  EXPECT_EQ(w[1].size(), 2048u);
  EXPECT_EQ(w[2].size(), 2048u);
  EXPECT_EQ(w[3].size(), 904u);
  // The peer decrypts with the IV it read.
  auto peer =
      std::make_shared<Conn>(std::make_shared<MemConn>(io.get_executor(), raw->Written(), 100), cipher);
  auto read_iv = RunSync(io, peer->ObtainReadIV());
  ASSERT_TRUE(read_iv);
  EXPECT_EQ(*read_iv, *iv);
  auto sink = std::make_shared<MemConn>(io.get_executor());
  ASSERT_EQ(*RunSync(io, peer->WriteTo(sink)), data.size());
  EXPECT_EQ(sink->Written(), data);
}

TEST(ShadowStream, Rc4Md5KeystreamIsTheSameBothWays) {
  auto cipher = *RC4MD5(Vec(16, 7));
  const Vec iv(16, 2), zero(64, 0);
  Vec a(64), b(64);
  (*cipher->Encrypter(iv))->XorKeyStream(a, zero);
  (*cipher->Decrypter(iv))->XorKeyStream(b, zero);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, zero);
}

TEST(ShadowStream, PacketsAndTheirLimits) {
  for (auto make : {RC4MD5, AESCTR, ChaCha20, Chacha20IETF, Xchacha20}) {
    auto cipher = *make(Vec(32, 3));
    const size_t iv = cipher->IVSize();
    Vec out(iv + 5);
    auto pkt = Pack(out, Vec{1, 2, 3, 4, 5}, *cipher);
    ASSERT_TRUE(pkt);
    Vec again(pkt->begin(), pkt->end());
    auto plain = UnpackInplace(again, *cipher);
    EXPECT_EQ(Vec(plain->begin(), plain->end()), (Vec{1, 2, 3, 4, 5}));
    Vec just_iv(iv);
    EXPECT_EQ(UnpackInplace(just_iv, *cipher)->size(), 0u);
    Vec short_pkt(iv - 1);
    EXPECT_TRUE(UnpackInplace(short_pkt, *cipher).error().SameAs(ErrShortPacket()));
    Vec small(iv + 4);
    EXPECT_TRUE(Pack(small, Vec(5), *cipher).error().SameAs(buf::ErrShortBuffer()));
  }
  auto e = ChaCha20(Vec(16));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(AESCTR(Vec(10)).error().Text(), "crypto/aes: invalid key size 10");
}

}  // namespace
}  // namespace zarvo::shadowstream
