// The wire pieces on their own: the SHAKE128 stream against OpenSSL, the
// request header and its AEAD and legacy sealing with fixed randomness,
// bodies of every security and option through writer and reader, and the
// response header's failure cases.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "engine/transport/vmess/protocol/body.h"
#include "engine/transport/vmess/protocol/client.h"
#include "engine/transport/vmess/protocol/header.h"
#include "engine/transport/vmess/protocol/tests/support.h"
#include "lib/crypto/kdf.h"

namespace zarvo::vmessproto {
namespace {

using namespace testutil;

std::string Hex(ConstBytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Counting bytes: the same "randomness" on every run.
RandomSource FixedRandom() {
  auto next = std::make_shared<uint8_t>(0);
  return [next](Bytes out) {
    for (uint8_t& b : out) b = (*next)++;
  };
}

TEST(Shake128, StreamMatchesOneShotDigestAcrossBlocks) {
  const Key16 seed{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> want(1000);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, seed.data(), seed.size());
  EVP_DigestFinalXOF(ctx, want.data(), want.size());
  EVP_MD_CTX_free(ctx);
  // Read in odd pieces so reads cross the 168-byte blocks.
  Shake128Stream s(seed);
  std::vector<uint8_t> got(want.size());
  for (size_t at = 0; at < got.size();) {
    const size_t n = std::min<size_t>(got.size() - at, 1 + at % 37);
    s.Read(Bytes(got.data() + at, n));
    at += n;
  }
  EXPECT_EQ(Hex(got), Hex(want));
}

TEST(Kdf, OneLevelIsHmacOfTheSalt) {
  // With no path the derivation is HMAC-SHA256 keyed with the fixed salt.
  const std::string key = "some key";
  auto got = KDF(AsSpan(key), {});
  EXPECT_EQ(Hex(got), Hex(crypto::Hmac(crypto::Digest::SHA256, AsSpan("VMess AEAD KDF"), AsSpan(key))));
}

TEST(AuthID, CarriesTheTimeAndFailsOnAnotherKey) {
  const Key16 cmd = CmdKey(Key16{0xb8, 0x31, 0x38, 0x1d});
  const Key16 id = CreateAuthID(cmd, 1700000000, 0x01020304);
  EXPECT_EQ(OpenAuthID(AuthIDKey(cmd), id), 1700000000);
  EXPECT_FALSE(OpenAuthID(AuthIDKey(CmdKey(Key16{9})), id).has_value());
}

RequestHeader SampleHeader(netip::Destination dst) {
  RequestHeader h;
  for (int i = 0; i < 16; ++i) {
    h.body_iv[i] = static_cast<uint8_t>(i);
    h.body_key[i] = static_cast<uint8_t>(0x40 + i);
  }
  h.response_auth = 0x5a;
  h.option = kOptionChunkStream | kOptionChunkMasking;
  h.security = static_cast<uint8_t>(Security::kAes128Gcm);
  h.command = kCommandTCP;
  h.destination = std::move(dst);
  h.padding = {1, 2, 3};
  return h;
}

TEST(RequestHeader, EncodesAndDecodesEveryAddressForm) {
  for (const netip::Destination& dst :
       {netip::Destination(netip::Addr::V4({192, 0, 2, 1}), 443), netip::Destination::Name("example.com", 80),
        *netip::Destination::Parse("[2001:db8::1]:8443")}) {
    SCOPED_TRACE(dst.ToString());
    auto plain = EncodeRequestHeader(SampleHeader(dst));
    ASSERT_TRUE(plain);
    EXPECT_EQ(RequestHeaderSize(*plain).value_or(0), plain->size());
    // Every prefix is "not yet" or the full size, never more than is there.
    for (size_t n = 0; n < plain->size(); ++n) {
      auto s = RequestHeaderSize(ConstBytes(plain->data(), n));
      ASSERT_TRUE(s);
      EXPECT_TRUE(*s == 0 || *s == plain->size());
    }
    auto back = DecodeRequestHeader(*plain);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->destination, dst);
    EXPECT_EQ(back->body_key, SampleHeader(dst).body_key);
    (*plain)[5] ^= 1;
    auto bad = DecodeRequestHeader(*plain);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrChecksum()));
  }
}

TEST(RequestHeader, AeadSealingIsFixedForFixedRandomnessAndOpens) {
  const Key16 cmd = CmdKey(Key16{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53});
  auto plain = EncodeRequestHeader(SampleHeader(netip::Destination::Name("example.com", 80)));
  ASSERT_TRUE(plain);
  auto sealed = SealAEADHeader(cmd, *plain, 1700000000, FixedRandom());
  ASSERT_EQ(sealed.size(), kAEADFixedSize + plain->size() + 16);
  // Known answer (checked against v2ray by the interop test, then frozen).
  EXPECT_EQ(Hex(ConstBytes(sealed.data(), 16)), Hex(CreateAuthID(cmd, 1700000000, 0x00010203)));
  EXPECT_EQ(Hex(ConstBytes(sealed.data() + 34, 8)), "0405060708090a0b");
  auto len = OpenAEADHeaderLength(cmd, ConstBytes(sealed.data(), kAEADFixedSize));
  ASSERT_TRUE(len);
  ASSERT_EQ(*len, plain->size() + 16);
  auto opened = OpenAEADHeader(cmd, ConstBytes(sealed.data(), kAEADFixedSize),
                               ConstBytes(sealed.data() + kAEADFixedSize, *len));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, *plain);
  // Another user's key opens nothing.
  EXPECT_FALSE(OpenAEADHeaderLength(CmdKey(Key16{1}), ConstBytes(sealed.data(), kAEADFixedSize)));
}

TEST(RequestHeader, LegacySealingDecryptsWithTheCommandKey) {
  const Key16 id{0x27, 0x84, 0x87, 0x39};
  const Key16 cmd = CmdKey(id);
  auto alters = AlterIDs(id, 4);
  ASSERT_EQ(alters.size(), 4u);
  EXPECT_NE(alters[0], id);
  EXPECT_NE(alters[1], alters[0]);
  auto plain = EncodeRequestHeader(SampleHeader(netip::Destination::Name("example.com", 80)));
  ASSERT_TRUE(plain);
  auto sealed = SealLegacyHeader(alters[2], cmd, *plain, 1700000000);
  EXPECT_EQ(Hex(ConstBytes(sealed.data(), 16)), Hex(LegacyAuth(alters[2], 1700000000)));
  std::vector<uint8_t> body(sealed.begin() + 16, sealed.end());
  AesCfb(cmd, LegacyHeaderIV(1700000000), false).Apply(body);
  EXPECT_EQ(body, *plain);
}

TEST(ResponseHeader, AeadRoundTripAndRefusals) {
  const Key16 key{1}, iv{2};
  auto sealed = SealAEADResponse(key, iv, EncodeResponseHeader({0x77, 0, 0, {}}));
  auto len = OpenAEADResponseLength(key, iv, ConstBytes(sealed.data(), 18));
  ASSERT_TRUE(len);
  auto h = OpenAEADResponse(key, iv, ConstBytes(sealed.data() + 18, *len));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->response_auth, 0x77);
  sealed[3] ^= 0x10;
  EXPECT_FALSE(OpenAEADResponseLength(key, iv, ConstBytes(sealed.data(), 18)));
  // Plain forms whose command length disagrees with the bytes.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 0, 0},
                                   std::vector<uint8_t>{1, 0, 0, 2, 9}, std::vector<uint8_t>{1, 0, 0, 0, 9}})
    EXPECT_FALSE(DecodeResponseHeader(bad)) << Hex(bad);
}

// Everything a reader makes of the writer's bytes, fed in Need() pieces.
Result<std::vector<std::string>> ReadBack(BodyReader& r, std::vector<uint8_t> wire) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < wire.size()) {
    size_t n = r.Need();
    if (n == 0) n = wire.size() - at;
    if (at + n > wire.size()) return Fail(Error("short"));
    auto f = r.Feed(Bytes(wire.data() + at, n));
    at += n;
    if (!f) return Fail(f.error());
    if (!*f) {
      out.push_back("<eof>");
      break;
    }
    if (!(*f)->empty()) out.push_back(AsString(**f));
  }
  return out;
}

TEST(Body, EverySecurityAndOptionRoundTrips) {
  const std::string big(20000, 'x');
  for (Security sec : {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kNone, Security::kLegacy})
    for (uint8_t opt : {uint8_t(kOptionChunkStream), uint8_t(kOptionChunkStream | kOptionChunkMasking),
                        uint8_t(kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding),
                        uint8_t(kOptionChunkStream | kOptionAuthenticatedLength), uint8_t(0)})
      for (bool packet : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "security " << int(sec) << " option " << int(opt) << " packet " << packet);
        BodyParams p{sec, opt, Key16{3}, Key16{4}, false, packet};
        BodyWriter w(p);
        std::vector<uint8_t> wire;
        w.Write(AsSpan("hello"), wire, packet);
        w.Write(AsSpan(big), wire, packet);
        w.WriteEnd(wire);
        BodyReader r(p);
        auto got = ReadBack(r, wire);
        ASSERT_TRUE(got) << got.error().Text();
        std::string joined;
        for (const std::string& s : *got) joined += s;
        if (!(opt & kOptionChunkStream)) {
          EXPECT_EQ(joined, "hello" + big);
        } else {
          EXPECT_EQ(joined, "hello" + big + "<eof>");
          // Datagrams stay whole; streams are cut at the chunk limit.
          if (packet) {
            EXPECT_EQ(got->size(), 3u);
          } else {
            EXPECT_EQ(got->size(), 2 + (big.size() + kMaxChunkPayload - 1) / kMaxChunkPayload);
          }
        }
      }
}

TEST(Body, TamperedChunkFailsAndStaysFailed) {
  for (Security sec : {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kLegacy}) {
    BodyParams p{sec, kOptionChunkStream | kOptionChunkMasking, Key16{3}, Key16{4}};
    BodyWriter w(p);
    std::vector<uint8_t> wire;
    w.Write(AsSpan("payload bytes"), wire);
    wire[wire.size() - 1] ^= 1;
    BodyReader r(p);
    auto got = ReadBack(r, wire);
    EXPECT_FALSE(got) << int(sec);
    std::vector<uint8_t> more(r.Need() ? r.Need() : 1);
    EXPECT_FALSE(r.Feed(more)) << int(sec);
  }
}

TEST(Client, UnknownSecurityIsRefusedByName) {
  auto c = Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", "aes-256-gcm", 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "vmess: unsupported security type: aes-256-gcm");
  EXPECT_TRUE(Is(c.error(), ErrUnsupportedSecurity()));
  // A user id that is no UUID is mapped, not refused.
  EXPECT_TRUE(Client::New("any text", "none", 0));
}

}  // namespace
}  // namespace zarvo::vmessproto
