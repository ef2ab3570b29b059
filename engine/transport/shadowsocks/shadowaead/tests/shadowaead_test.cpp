/*
 * Checks the framing byte for byte against Peer, a second implementation of the key derivation,
 * nonce handling and seals, so that a mistake shared by Conn's two halves would still show.
 * MemConn feeds a prepared wire image in slices, or records what is written, and RunSync runs each
 * coroutine to its end. Peer borrows Increment from the tested code, which therefore has a test of
 * its own. A Peer's calls must follow wire order, because each seal or open uses up a nonce.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/common/buf/buf.h"
#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/kdf.h"
#include "tests/support/mem_conn.h"

namespace zarvo::shadowaead {
namespace {

namespace asio = boost::asio;
using zarvo::testing::MemConn;
using zarvo::testing::RunSync;
using Vec = std::vector<uint8_t>;

// Sixteen bytes select AES-128, which makes the salt 16 bytes too; the offsets in the tests below
// are built on that.
const Vec kPsk(16, 0x42);

Vec Str(std::string_view s) { return Vec(s.begin(), s.end()); }

// The peer's side, written from the published layout rather than from the
// framing under test: the session key, a nonce counter and single seals.
struct Peer {
  explicit Peer(const Vec& salt, const Vec& psk = kPsk) {
    // The session key is as long as the pre-shared key, since Hkdf fills the whole of sub.
    Vec sub(psk.size());
    crypto::Hkdf(crypto::Digest::SHA1, psk, salt, Str("ss-subkey"), sub);
    aead = std::move(*crypto::NewAesGcm(sub));
  }
  Vec Seal(const Vec& plain) {
    Vec out(plain.size() + 16);
    aead->Seal(out, Nonce(), plain, {});
    Step();
    return out;
  }
  std::optional<Vec> Open(const Vec& sealed) {
    Vec out(sealed.size() - 16);
    auto ok = aead->Open(out, Nonce(), sealed, {});
    // The counter moves even when opening fails, as in Reader::Open.
    Step();
    if (!ok) return std::nullopt;
    return out;
  }
  // A chunk whose length field is `field` as sent (top bits included).
  Vec Chunk(uint16_t field, const Vec& payload) {
    // The length has to be sealed before the payload, as each Seal takes the next nonce.
    Vec c = Seal({static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)});
    Vec p = Seal(payload);
    c.insert(c.end(), p.begin(), p.end());
    return c;
  }
  crypto::ConstBytes Nonce() const { return {nonce.data(), 12}; }
  void Step() { Increment(nonce); }
  std::unique_ptr<crypto::Aead> aead;
  Vec nonce = Vec(12, 0);
};

CipherPtr Gcm(const Vec& psk = kPsk) { return *AESGCM(psk); }

Vec Cat(std::initializer_list<Vec> parts) {
  Vec all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(ShadowAead, NonceIsLittleEndianOverTheWholeNonce) {
  // Three-byte counters are enough to show a carry over one byte, over two, and the wrap from all
  // ff back to zero.
  struct Case {
    Vec in, out;
  } cases[] = {
      {{0, 0, 0}, {1, 0, 0}},
      {{0xff, 0, 0}, {0, 1, 0}},
      {{0xff, 0xff, 7}, {0, 0, 8}},
      {{0xff, 0xff, 0xff}, {0, 0, 0}},
  };
  for (auto& c : cases) {
    Increment(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(ShadowAead, CiphersCheckKeysAndSizeSalts) {
  EXPECT_EQ((*AESGCM(Vec(16)))->SaltSize(), 16u);
  EXPECT_EQ((*AESGCM(Vec(24)))->SaltSize(), 24u);
  EXPECT_EQ((*AESCCM(Vec(32)))->SaltSize(), 32u);
  EXPECT_EQ(AESGCM(Vec(17)).error().Text(), "crypto/aes: invalid key size 17");
  auto e = Chacha20Poly1305(Vec(16));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "key size error: need 32 bytes");
  ASSERT_NE(As<KeySizeError>(e.error()), nullptr);
  EXPECT_EQ(As<KeySizeError>(e.error())->size, 32u);
}

// What the writer puts on the wire: the salt alone, then one write per
// chunk, two nonce steps per chunk and one for a zero-length chunk.
TEST(ShadowAead, WriterFramesEachChunkInOneWrite) {
  asio::io_context io;
  auto raw = std::make_shared<MemConn>(io.get_executor());
  auto c = std::make_shared<Conn>(raw, Gcm());
  const Vec big(40000, 0x61);
  ASSERT_TRUE(RunSync(io, c->Write(Str("hello"))));
  ASSERT_TRUE(RunSync(io, c->Write({})));
  ASSERT_EQ(*RunSync(io, c->Write(big)), big.size());

  const auto& w = raw->writes();
  // One salt, one chunk for hello, one zero-length chunk and three for the 40000 bytes make six
  // writes.
  ASSERT_EQ(w.size(), 6u);
  ASSERT_EQ(w[0].size(), 16u);  // the salt, on its own
  Peer p(w[0]);
  auto chunk = [&](const Vec& wire, const Vec& want) {
    ASSERT_EQ(wire.size(), 2 + 16 + want.size() + 16);
    auto len = p.Open(Vec(wire.begin(), wire.begin() + 18));
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, (Vec{static_cast<uint8_t>(want.size() >> 8), static_cast<uint8_t>(want.size())}));
    auto body = p.Open(Vec(wire.begin() + 18, wire.end()));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, want);
  };
  chunk(w[1], Str("hello"));
  ASSERT_EQ(w[2].size(), 18u);  // zero-length chunk: the sealed length only
  EXPECT_EQ(p.Open(w[2]), (Vec{0, 0}));
  chunk(w[3], Vec(16383, 0x61));
  chunk(w[4], Vec(16383, 0x61));
  chunk(w[5], Vec(7234, 0x61));
}

TEST(ShadowAead, ReadFromSealsUntilTheEndAndAddsNothingThere) {
  asio::io_context io;
  auto raw = std::make_shared<MemConn>(io.get_executor());
  // Each source read yields at most 5000 bytes, so 20000 bytes become four chunks.
  auto src = std::make_shared<MemConn>(io.get_executor(), Vec(20000, 7), 5000);
  auto c = std::make_shared<Conn>(raw, Gcm());
  auto n = RunSync(io, c->ReadFrom(src));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 20000u);
  const auto& w = raw->writes();
  ASSERT_EQ(w.size(), 5u);  // salt and one chunk per source read
  Peer p(w[0]);
  for (size_t i = 1; i < w.size(); ++i) {
    EXPECT_EQ(p.Open(Vec(w[i].begin(), w[i].begin() + 18)), (Vec{0x13, 0x88}));
    EXPECT_EQ(p.Open(Vec(w[i].begin() + 18, w[i].end())), Vec(5000, 7));
  }
}

TEST(ShadowAead, ReaderHandsOutOneChunkAtATime) {
  const Vec salt(16, 9);
  Peer p(salt);
  const Vec a = Str("first chunk of bytes"), b = Str("second");
  // The top two bits of a length field are not part of the length.
  const Vec wire = Cat({salt, p.Chunk(static_cast<uint16_t>(a.size()), a), p.Chunk(0xC000 | b.size(), b)});
  // One-byte and seven-byte slices split the salt, lengths and tags across reads; the last size
  // hands over as much as is asked for.
  for (size_t max_read : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(max_read);
    asio::io_context io;
    auto c = std::make_shared<Conn>(std::make_shared<MemConn>(io.get_executor(), wire, max_read), Gcm());
    Vec small(10);
    // The 20-byte chunk does not fit in small, so the reader keeps it and gives out the first 10
    // bytes.
    EXPECT_EQ(*RunSync(io, c->Read(small)), 10u);
    EXPECT_EQ(small, Vec(a.begin(), a.begin() + 10));
    Vec big(20000);  // large enough to open in place, still one chunk only
    // Only the kept 10 bytes come back although big has room for more: a Read does not join the
    // next chunk to them.
    ASSERT_EQ(*RunSync(io, c->Read(big)), a.size() - 10);
    EXPECT_EQ(Vec(big.begin(), big.begin() + 10), Vec(a.begin() + 10, a.end()));
    auto n = RunSync(io, c->Read(big));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(Vec(big.begin(), big.begin() + *n), b);
    auto end = RunSync(io, c->Read(big));
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), errs::EOF_()));
  }
}

TEST(ShadowAead, ZeroChunkIsOneSharedErrorAndTheStreamGoesOn) {
  const Vec salt(16, 3);
  Peer p(salt);
  // The zero chunk is a sealed length with no payload seal, so it uses up one nonce and the chunk
  // after it starts with the second.
  Vec wire = Cat({salt, p.Seal({0, 0})});
  wire = Cat({wire, p.Chunk(3, Str("abc"))});
  asio::io_context io;
  auto c = std::make_shared<Conn>(std::make_shared<MemConn>(io.get_executor(), wire), Gcm());
  Vec buf(100);
  auto z = RunSync(io, c->Read(buf));
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().SameAs(ErrZeroChunk()));
  auto n = RunSync(io, c->Read(buf));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(Vec(buf.begin(), buf.begin() + *n), Str("abc"));
}

// Bad input ends in a clear error, never in bytes handed out; a stream
// broken part way through a chunk stays broken.
TEST(ShadowAead, BadInputFailsCleanly) {
  const Vec salt(16, 5);
  auto good = [&] {
    Peer p(salt);
    // The braced list is evaluated left to right, so the chunks take their nonces in wire order.
    // Offsets in the result: salt 0 to 15, first sealed length 16 to 33, its sealed payload 34 to
    // 53.
    return Cat({salt, p.Chunk(4, Str("data")), p.Chunk(4, Str("more"))});
  };
  const Vec g = good();
  // 0x80 flips one bit; in the salt it goes unnoticed until the wrong session key fails on the
  // first length.
  auto flipped = [&](size_t at) {
    Vec w = g;
    w[at] ^= 0x80;
    return w;
  };
  Vec other_password;
  {
    Peer p(salt, Vec(16, 0x43));
    other_password = Cat({salt, p.Chunk(4, Str("data"))});
  }
  struct Case {
    const char* name;
    Vec wire;
    const Error& want;
  } cases[] = {
      {"empty", {}, errs::EOF_()},
      {"truncated salt", Vec(salt.begin(), salt.begin() + 9), errs::UnexpectedEOF()},
      {"salt only", salt, errs::EOF_()},
      {"truncated length", Vec(g.begin(), g.begin() + 16 + 10), errs::UnexpectedEOF()},
      {"truncated payload", Vec(g.begin(), g.begin() + 16 + 18 + 3), errs::UnexpectedEOF()},
      {"flipped length tag", flipped(16 + 17), crypto::ErrOpen()},
      {"flipped payload", flipped(16 + 18 + 1), crypto::ErrOpen()},
      {"flipped salt", flipped(0), crypto::ErrOpen()},
      {"wrong password", other_password, crypto::ErrOpen()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto conn = std::make_shared<Conn>(std::make_shared<MemConn>(io.get_executor(), c.wire, 5), Gcm());
    Vec buf(64);
    auto r = RunSync(io, conn->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().Text();
    // want is a reference, so comparing addresses picks out the tag failures, given that ErrOpen
    // returns one shared object. They are read twice to see that the stored error comes back
    // instead of later chunks.
    if (&c.want == &crypto::ErrOpen()) {
      auto again = RunSync(io, conn->Read(buf));
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), crypto::ErrOpen()));
    }
  }
}

// A read that fails before a chunk's first byte (a deadline while idle)
// leaves the stream readable; one that fails inside a chunk breaks it.
TEST(ShadowAead, InterruptedReadsResumeOnlyAtChunkBoundaries) {
  const Vec salt(16, 8);
  Peer p(salt);
  const Vec wire = Cat({salt, p.Chunk(3, Str("one")), p.Chunk(3, Str("two"))});
  // The second chunk starts at byte 53: 16 of salt, 18 of sealed length, 3 of payload, 16 of tag.
  const size_t second = 16 + 18 + 3 + 16;
  // Each read's outcome: the payload, or "!" for the deadline error.
  struct Case {
    // The three offsets are 53, on the chunk boundary; 58, inside the second sealed length; and
    // 36, inside the first payload.
    size_t fail_at;
    std::vector<std::string> reads;
  } cases[] = {
      {second, {"one", "!", "two"}},
      {second + 5, {"one", "!", "!"}},
      {16 + 20, {"!", "!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    asio::io_context io;
    auto raw = std::make_shared<MemConn>(io.get_executor(), wire);
    // MemConn fails just once, so a second "!" can only be the error the reader stored.
    raw->set_fail_at(c.fail_at);
    auto conn = std::make_shared<Conn>(raw, Gcm());
    for (const auto& want : c.reads) {
      Vec buf(64);
      auto r = RunSync(io, conn->Read(buf));
      if (want == "!") {
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), errs::DeadlineExceeded())) << r.error().Text();
      } else {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(Vec(buf.begin(), buf.begin() + *r), Str(want));
      }
    }
  }
}

TEST(ShadowAead, WriteToCopiesEveryChunkAndEndsCleanly) {
  const Vec salt(16, 1);
  Peer p(salt);
  const Vec wire = Cat({salt, p.Chunk(3, Str("one")), p.Chunk(3, Str("two"))});
  asio::io_context io;
  auto c = std::make_shared<Conn>(std::make_shared<MemConn>(io.get_executor(), wire, 4), Gcm());
  auto dst = std::make_shared<MemConn>(io.get_executor());
  // The source's end at a chunk boundary counts as success, and the total is of payload bytes, 3 +
  // 3.
  auto n = RunSync(io, c->WriteTo(dst));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(dst->Written(), Str("onetwo"));
}

TEST(ShadowAead, PacketsSealAndOpenWithTheirOwnSalt) {
  auto c = Gcm();
  Vec out(100);
  auto pkt = Pack(out, Str("payload"), *c);
  ASSERT_TRUE(pkt);
  ASSERT_EQ(pkt->size(), 16 + 7 + 16u);
  Peer p(Vec(pkt->begin(), pkt->begin() + 16));  // the all-zero nonce
  EXPECT_EQ(p.Open(Vec(pkt->begin() + 16, pkt->end())), Str("payload"));

  // Opening in place overwrites the payload, so this works on a copy and pkt stays intact for the
  // last check.
  Vec datagram(pkt->begin(), pkt->end());
  auto plain = Unpack(std::span(datagram).subspan(16), datagram, *c);  // in place
  ASSERT_TRUE(plain);
  EXPECT_EQ(Vec(plain->begin(), plain->end()), Str("payload"));

  Vec empty(32);
  auto e = Pack(empty, {}, *c);
  ASSERT_TRUE(e);
  Vec none;
  auto u = Unpack(none, *e, *c);  // exactly salt + tag
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->size(), 0u);

  // One byte less than the 39 that a 7-byte payload needs.
  Vec tiny(16 + 7 + 15);
  EXPECT_TRUE(Pack(tiny, Str("payload"), *c).error().SameAs(buf::ErrShortBuffer()));
  Vec dst(64);
  // 15 bytes cannot hold the salt, and 31 is one short of salt and tag.
  EXPECT_TRUE(Unpack(dst, Vec(15), *c).error().SameAs(ErrShortPacket()));
  EXPECT_TRUE(Unpack(dst, Vec(31), *c).error().SameAs(ErrShortPacket()));
  Vec small(6);
  // datagram was already overwritten above, but the size of small is checked before the tag, so
  // the short buffer is what is reported.
  EXPECT_TRUE(Unpack(small, datagram, *c).error().SameAs(buf::ErrShortBuffer()));
  Vec bad(pkt->begin(), pkt->end());
  bad.back() ^= 1;
  EXPECT_TRUE(Unpack(dst, bad, *c).error().SameAs(crypto::ErrOpen()));
}

}  // namespace
}  // namespace zarvo::shadowaead
