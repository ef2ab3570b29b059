#include <gtest/gtest.h>

#include "lib/tls/hello/presets.h"
#include "lib/tls/tlsengine/keyschedule.h"

namespace zarvo::tlsengine {
namespace {

std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// The secrets of RFC 8448's simple 1-RTT handshake.
TEST(KeySchedule, Rfc8448Secrets) {
  Hash h = Hash::SHA256;
  std::vector<uint8_t> zeros(32, 0);
  auto early = HkdfExtract(h, {}, zeros);
  EXPECT_EQ(early, Hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
  auto derived = DeriveSecret(h, early, "derived", HashOf(h, {}));
  EXPECT_EQ(derived, Hex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
  auto hs = HkdfExtract(h, derived, Hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"));
  EXPECT_EQ(hs, Hex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));
}

TEST(KeySchedule, SuitesAndExpandLengths) {
  ASSERT_NE(FindTLS13Suite(0x1302), nullptr);
  EXPECT_EQ(FindTLS13Suite(0x1302)->hash, Hash::SHA384);
  EXPECT_EQ(FindTLS13Suite(0x1304), nullptr);  // CCM is not offered
  EXPECT_EQ(FindTLS12Suite(0x1301), nullptr);
  EXPECT_EQ(HkdfExpand(Hash::SHA384, std::vector<uint8_t>(48, 1), {}, 100).size(), 100u);
  EXPECT_EQ(Prf12(Hash::SHA256, std::vector<uint8_t>(48, 1), "key expansion", {}, 72).size(), 72u);
}

// What each kind of TLS 1.2 suite needs from the record layer and the key
// schedule.
TEST(KeySchedule, Tls12SuiteParameters) {
  struct Case {
    uint16_t id;
    KeyExchange kx;
    Hash prf;
    RecordMac mac;
    size_t key_len, mac_len, fixed_iv;
    bool ecdsa, tdes;
  };
  const Case cases[] = {
      {0xc02b, KeyExchange::ECDHE, Hash::SHA256, RecordMac::None, 16, 0, 4, true, false},
      {0xcca8, KeyExchange::ECDHE, Hash::SHA256, RecordMac::None, 32, 0, 12, false, false},
      {0xc013, KeyExchange::ECDHE, Hash::SHA256, RecordMac::SHA1, 16, 20, 0, false, false},
      {0xc00a, KeyExchange::ECDHE, Hash::SHA256, RecordMac::SHA1, 32, 20, 0, true, false},
      {0xc027, KeyExchange::ECDHE, Hash::SHA256, RecordMac::SHA256, 16, 32, 0, false, false},
      {0xc024, KeyExchange::ECDHE, Hash::SHA384, RecordMac::SHA384, 32, 48, 0, true, false},
      {0xc012, KeyExchange::ECDHE, Hash::SHA256, RecordMac::SHA1, 24, 20, 0, false, true},
      {0x009d, KeyExchange::RSA, Hash::SHA384, RecordMac::None, 32, 0, 4, false, false},
      {0x003d, KeyExchange::RSA, Hash::SHA256, RecordMac::SHA256, 32, 32, 0, false, false},
      {0x000a, KeyExchange::RSA, Hash::SHA256, RecordMac::SHA1, 24, 20, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto* s = FindTLS12Suite(c.id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kx, c.kx);
    EXPECT_EQ(s->hash, c.prf);
    EXPECT_EQ(s->mac, c.mac);
    EXPECT_EQ(s->cbc(), c.mac != RecordMac::None);
    EXPECT_EQ(s->key_len, c.key_len);
    EXPECT_EQ(s->MacLen(), c.mac_len);
    EXPECT_EQ(s->FixedIvLen(), c.fixed_iv);
    EXPECT_EQ(s->ecdsa, c.ecdsa);
    EXPECT_EQ(s->tdes, c.tdes);
  }
}

// A suite a preset offers but the engine cannot run ends the handshake
// when a server picks it: every offered suite must be known.
TEST(KeySchedule, EveryOfferedSuiteIsRunnable) {
  std::vector<hello::HelloID> ids;
  for (const auto& [client, version] : hello::PresetIDs()) ids.push_back({client, version});
  ids.push_back({});
  for (uint8_t s = 0; s < 16; ++s) {
    auto seed = std::make_shared<hello::Seed>();
    seed->fill(s);
    ids.push_back({hello::kRandomizedClient, "0", seed, nullptr});
  }
  for (const auto& id : ids) {
    SCOPED_TRACE(id.client + " " + id.version);
    auto built = hello::BuildClientHello(id, {});
    ASSERT_TRUE(built) << built.error().Text();
    for (uint16_t c : built->hello.cipher_suites) {
      if (hello::IsGrease(c)) continue;
      EXPECT_TRUE(FindTLS13Suite(c) || FindTLS12Suite(c)) << std::hex << c;
    }
  }
}

}  // namespace
}  // namespace zarvo::tlsengine
