#include <gtest/gtest.h>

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
  EXPECT_EQ(FindTLS12Suite(0x009c), nullptr);  // no RSA key exchange
  EXPECT_EQ(HkdfExpand(Hash::SHA384, std::vector<uint8_t>(48, 1), {}, 100).size(), 100u);
  EXPECT_EQ(Prf12(Hash::SHA256, std::vector<uint8_t>(48, 1), "key expansion", {}, 72).size(), 72u);
}

}  // namespace
}  // namespace zarvo::tlsengine
