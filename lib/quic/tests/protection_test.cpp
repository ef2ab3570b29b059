/*
 * Checks QUIC packet protection against fixed hex values and by sealing packets and opening them
 * again. A packet is built as header plus plaintext, and SealPacket then encrypts it and masks its
 * header in the same buffer. Opening runs the other way: RemoveHeaderProtection recovers the
 * packet number and key phase, and OpenPayload needs that result to authenticate and decrypt.
 * Swapping these two steps cannot work, since the nonce depends on the full packet number.
 */
#include <gtest/gtest.h>

#include "lib/quic/packet.h"
#include "lib/quic/protection.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::quic {
namespace {

using testutil::Cid;
using testutil::Hex;
using testutil::ToHex;

// The published Initial keys for the client's destination ID 8394c8f03e515708.
TEST(QuicProtection, InitialKeysPerVersion) {
  struct Case {
    uint32_t version;
    bool server;
    const char *secret, *key, *iv, *hp;
  } cases[] = {
      {kVersion1, false, "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
      {kVersion1, true, "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"},
      {kVersion2, false, "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b",
       "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9"},
      {kVersion2, true, "0263db1782731bf4588e7e4d93b7463907cb8cd8200b5da55a8bd488eafc37c1",
       "82db637861d55e1d011f19ea71d5d2a7", "dd13c276499c0249d3310652", "edf6d05c83121201b436e16877593c3a"},
  };
  auto dcid = Cid("8394c8f03e515708");
  for (const auto& c : cases) {
    // Both secrets come from the one destination ID the client chose, so either end can derive the
    // Initial keys of both directions.
    auto s = DeriveInitialSecrets(c.version, dcid);
    const auto& secret = c.server ? s.server : s.client;
    EXPECT_EQ(ToHex(secret), c.secret);
    // The version changes the label text as well as the secret, so keys of one version cannot open
    // packets of the other.
    const char* key_label = c.version == kVersion2 ? "quicv2 key" : "quic key";
    const char* iv_label = c.version == kVersion2 ? "quicv2 iv" : "quic iv";
    const char* hp_label = c.version == kVersion2 ? "quicv2 hp" : "quic hp";
    EXPECT_EQ(ToHex(ExpandLabel(CipherSuite::Aes128Gcm, secret, key_label, 16)), c.key);
    EXPECT_EQ(ToHex(ExpandLabel(CipherSuite::Aes128Gcm, secret, hp_label, 16)), c.hp);
    auto k = InitialKeys(c.version, dcid, c.server);
    EXPECT_EQ(ToHex(k.iv), c.iv);
    EXPECT_EQ(ToHex(ExpandLabel(CipherSuite::Aes128Gcm, secret, iv_label, 12)), c.iv);
  }
}

TEST(QuicProtection, ClientInitialHeaderMask) {
  // The sample and mask of the published client Initial (packet number 2).
  auto k = InitialKeys(kVersion1, Cid("8394c8f03e515708"), false);
  // The AES mask is the 16-byte sample encrypted under the header key and cut to five bytes: one
  // for the first header byte and up to four for the packet number.
  auto sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  EXPECT_EQ(ToHex(k.hp->Mask(sample)), "437b9aec36");
}

const char* kServerInitialPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a120013010000"
    "2e"
    "00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";

TEST(QuicProtection, ServerInitialSealsAndOpensByteForByte) {
  struct Case {
    uint32_t version;
    const char* packet;
  } cases[] = {
      {kVersion1,
       "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a"
       "9"
       "9f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd"
       "9"
       "3795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee"},
      {kVersion2,
       "dc6b3343cf0008f067a5502a4262b5004075d92faaf16f05d8a4398c47089698baeea26b91eb761d9b89237bbf87263017915"
       "3"
       "58230035f7fd3945d88965cf17f9af6e16886c61bfc703106fbaf3cb4cfa52382dd16a393e42757507698075b2c984c707f0a"
       "0"
       "812d8cd5a6881eaf21ceda98f4bd23f6fe1a3e2c43edd9ce7ca84bed8521e2e140"},
  };
  auto payload = Hex(kServerInitialPayload);
  auto odcid = Cid("8394c8f03e515708");
  for (const auto& c : cases) {
    auto keys = InitialKeys(c.version, odcid, true);
    std::vector<uint8_t> pkt;
    LongHeader h{PacketType::Initial, c.version, ConnectionID(), Cid("f067a5502a4262b5"), {}};
    // The size passed in covers the payload and the 16-byte tag that SealPacket adds later, but
    // not the packet number. The header is authenticated with the payload, so its length must
    // already be right here.
    size_t pn_off = AppendLongHeader(pkt, h, 1, 2, payload.size() + 16);
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    SealPacket(keys, pkt, pn_off, 2, 1);
    EXPECT_EQ(ToHex(pkt), c.packet);

    // The client opens it with the same derivation.
    auto client_side = InitialKeys(c.version, odcid, true);
    auto parsed = ParseHeader(pkt, 8);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->packet_len, pkt.size());
    // -1 says that no packet has been received yet, so the truncated packet number is expanded
    // from the start of the number space and yields 1.
    auto uh = RemoveHeaderProtection(*client_side.hp, pkt, parsed->pn_offset, -1);
    ASSERT_TRUE(uh.has_value());
    EXPECT_EQ(uh->pn, 1u);
    auto plain = OpenPayload(client_side, pkt, *uh);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(ToHex(*plain), kServerInitialPayload);
  }
}

TEST(QuicProtection, ChaChaShortHeaderAndKeyUpdate) {
  auto secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  auto k = DeriveKeys(CipherSuite::ChaCha20Poly1305, kVersion1, secret);
  EXPECT_EQ(ToHex(k.iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(ToHex(ExpandLabel(CipherSuite::ChaCha20Poly1305, secret, "quic key", 32)),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(ToHex(ExpandLabel(CipherSuite::ChaCha20Poly1305, secret, "quic hp", 32)),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  auto next = NextKeys(k);
  EXPECT_EQ(ToHex(next.secret), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");
  EXPECT_EQ(next.hp, k.hp);  // header protection survives key updates

  // PING in a 1-RTT packet with packet number 654360564 (0x2700bff4).
  std::vector<uint8_t> pkt = Hex("4200bff401");
  SealPacket(k, pkt, 1, 3, 654360564);
  EXPECT_EQ(ToHex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  // The largest number seen is one below, so the 24 bits 0x00bff4 expand to the nearest match,
  // 0x2700bff4.
  auto uh = RemoveHeaderProtection(*k.hp, pkt, 1, 654360563);
  ASSERT_TRUE(uh.has_value());
  EXPECT_EQ(uh->pn, 654360564u);
  EXPECT_FALSE(uh->key_phase);
  auto plain = OpenPayload(k, pkt, *uh);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(ToHex(*plain), "01");
}

TEST(QuicProtection, ReservedBitsOnlyCountAfterAuthentication) {
  auto keys = InitialKeys(kVersion1, Cid("0102030405060708"), false);
  auto seal = [&](uint8_t first_bits) {
    std::vector<uint8_t> pkt;
    LongHeader h{PacketType::Initial, kVersion1, Cid("0102030405060708"), Cid("aa"), {}};
    size_t off = AppendLongHeader(pkt, h, 7, 1, 40 + 16);
    // The bits are set before sealing, so the tag covers them. A packet with 0x04 or 0x08
    // therefore authenticates, and only its reserved bits are wrong.
    pkt[0] |= first_bits;
    pkt.resize(pkt.size() + 40, 0);  // PADDING
    SealPacket(keys, pkt, off, 1, 7);
    return std::make_pair(pkt, off);
  };
  struct Case {
    uint8_t reserved;
    bool corrupt;
    std::optional<OpenError> want;
  } cases[] = {
      {0x00, false, std::nullopt},
      {0x04, false, OpenError::ReservedBits},
      {0x08, false, OpenError::ReservedBits},
      {0x0c, true, OpenError::Undecryptable},  // a forged packet never reports its bits
      {0x00, true, OpenError::Undecryptable},
  };
  for (const auto& c : cases) {
    auto [pkt, off] = seal(c.reserved);
    // The last byte belongs to the tag and lies outside the header protection sample, so unmasking
    // still succeeds and the failure shows up in OpenPayload.
    if (c.corrupt) pkt.back() ^= 1;
    auto uh = RemoveHeaderProtection(*keys.hp, pkt, off, -1);
    ASSERT_TRUE(uh.has_value());
    auto got = OpenPayload(keys, pkt, *uh);
    if (!c.want) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want);
    }
  }
  // Too short to sample.
  std::vector<uint8_t> tiny = Hex("4000112233445566770001020304");
  // The sample would start at 9 + 4 = 13 and need 16 bytes, but the packet is 14 bytes long.
  EXPECT_EQ(RemoveHeaderProtection(*keys.hp, tiny, 9, -1).error(), OpenError::Undecryptable);
}

TEST(QuicProtection, AesKeysOfBothSizesRoundTripWithKeyPhases) {
  for (auto suite : {CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm, CipherSuite::ChaCha20Poly1305}) {
    std::vector<uint8_t> secret(SecretLen(suite), 0x42);
    auto k0 = DeriveKeys(suite, kVersion2, secret);
    auto k1 = NextKeys(k0);
    std::vector<uint8_t> pkt;
    size_t off = AppendShortHeader(pkt, Cid("0102"), 1000, 2, true);
    for (int i = 0; i < 50; ++i) pkt.push_back(static_cast<uint8_t>(i));
    SealPacket(k1, pkt, off, 2, 1000);
    // The packet was sealed with k1, yet the header key of k0 unmasks it because updates keep that
    // key. A receiver can thus read the key phase before it chooses the payload keys.
    auto uh = RemoveHeaderProtection(*k0.hp, pkt, off, 999);
    ASSERT_TRUE(uh.has_value());
    EXPECT_TRUE(uh->key_phase);
    // The attempt with the wrong keys works on a copy, so whatever it does to the buffer cannot
    // affect the second one.
    std::vector<uint8_t> copy = pkt;
    EXPECT_FALSE(OpenPayload(k0, copy, *uh).has_value());  // the old phase's keys fail
    auto plain = OpenPayload(k1, pkt, *uh);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), 50u);
  }
}

}  // namespace
}  // namespace zarvo::quic
