// The checks of the ZeroTier platform layer: identifiers, identities,
// orbits and transport settings with their texts, and the state store over
// a file system in memory.
#include "platform/zerotier.h"

#include <gtest/gtest.h>

#include <map>

namespace zarvo::platform::zerotier {
namespace {

const std::string kZtPub(128, 'a');
const std::string kZtPriv(128, 'b');

TEST(ZeroTierIds, NetworkAndAddressForms) {
  struct Row {
    std::string text;
    bool network;  // a network ID, else a node address
    bool ok;
  };
  const Row rows[] = {
      {"8056c2e21c000001", true, true},
      {"ff00000000000001", true, true},   // ad-hoc
      {"0000000001000000", true, true},   // just above ffffff
      {"0000000000ffffff", true, false},  // not above ffffff
      {"0000000000abcdef", true, false},
      {"0000000000000000", true, false},
      {"fe00000000000000", true, true},
      {"8056c2e21c00000", true, false},    // 15 digits
      {"8056c2e21c0000011", true, false},  // 17 digits
      {"8056c2e21c00000g", true, false},
      {"8056C2E21C000001", true, true},
      {"89e92ceee5", false, true},
      {"ff00000001", false, false},
      {"0000000000", false, false},
      {"89e92ceee", false, false},
      {"89e92ceee5a", false, false},
      {"89e92ceeez", false, false},
  };
  for (const auto& r : rows) {
    auto v = r.network ? ParseNetworkID(r.text) : ParseAddress(r.text);
    EXPECT_EQ(v.has_value(), r.ok) << r.text;
    if (!v)
      EXPECT_EQ(v.error().Text(), r.network ? "invalid ZeroTier network ID" : "invalid ZeroTier address") << r.text;
  }
  EXPECT_EQ(NetworkIDString(0x8056c2e21c000001ULL), "8056c2e21c000001");
  EXPECT_EQ(AddressString(0x1a), "000000001a");
  EXPECT_TRUE(IsAdHocNetwork(0xff00000000000001ULL));
  EXPECT_FALSE(IsAdHocNetwork(0x8056c2e21c000001ULL));
}

TEST(ZeroTierIds, IdentityFormsNeverQuoteTheKey) {
  struct Row {
    std::string text;
    std::string err;  // empty: parses
    bool priv = true;
  };
  const Row rows[] = {
      {"89e92ceee5:0:" + kZtPub + ":" + kZtPriv, ""},
      {"  89e92ceee5:0:" + kZtPub + ":" + kZtPriv + "\n", ""},
      {"89e92ceee5:0:" + kZtPub, "", false},
      {"89e92ceee5:0:" + kZtPub + ":", "", false},
      {"89e92ceee5:0", "invalid ZeroTier identity: expected address:0:public-key[:private-key]"},
      {"89e92ceee5:0:" + kZtPub + ":" + kZtPriv + ":x", "invalid ZeroTier identity: expected address:0:public-key[:private-key]"},
      {"89e92ceee:0:" + kZtPub + ":" + kZtPriv, "invalid ZeroTier identity: address must be 10 hexadecimal digits"},
      {"89e92ceee5:1:" + kZtPub + ":" + kZtPriv, "invalid ZeroTier identity: unsupported identity type"},
      {"89e92ceee5:0:" + kZtPub.substr(1) + ":" + kZtPriv, "invalid ZeroTier identity: public key must be 128 hexadecimal digits"},
      {"89e92ceee5:0:" + kZtPub + ":" + kZtPriv.substr(0, 127) + "z",
       "invalid ZeroTier identity: private key must be 128 hexadecimal digits"},
      {"89e92ceee5:0:" + kZtPub + ":" + kZtPriv + "b", "invalid ZeroTier identity: private key must be 128 hexadecimal digits"},
  };
  for (const auto& r : rows) {
    auto id = ParseIdentity(r.text);
    if (r.err.empty()) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(id->address, 0x89e92ceee5ULL);
      EXPECT_EQ(id->HasPrivate(), r.priv);
      EXPECT_EQ(id->publicKey[0], 0xaa);
      if (r.priv) EXPECT_EQ((*id->privateKey)[63], 0xbb);
    } else {
      ASSERT_FALSE(id) << r.text;
      EXPECT_EQ(id.error().Text(), r.err);
    }
  }
  // The validation: the address and the keys.
  Identity id = *ParseIdentity("89e92ceee5:0:" + kZtPub + ":" + kZtPriv);
  EXPECT_TRUE(ValidateIdentity(id));
  Identity reserved = *ParseIdentity("ff00000001:0:" + kZtPub + ":" + kZtPriv);
  EXPECT_EQ(ValidateIdentity(reserved).error().Text(), "invalid ZeroTier address");
  Identity zeroPriv = *ParseIdentity("89e92ceee5:0:" + kZtPub + ":" + std::string(128, '0'));
  EXPECT_EQ(ValidateIdentity(zeroPriv).error().Text(), "ZeroTier identity private key is zero");
}

TEST(ZeroTierIds, OrbitForms) {
  struct Row {
    std::string world, seed, err;
  };
  const Row rows[] = {
      {"000000cafebabe01", "89e92ceee5", ""},
      {"000000cafebabe0", "89e92ceee5", "ZeroTier orbit world must be a 16-digit hexadecimal ID"},
      {"000000cafebabe0x", "89e92ceee5", "ZeroTier orbit world must be a 16-digit hexadecimal ID"},
      {"0000000000000000", "89e92ceee5", "invalid ZeroTier orbit world ID"},
      {"000000cafebabe01", "ff00000001", "ZeroTier orbit seed must be a 10-digit node ID"},
      {"000000cafebabe01", "0000000000", "ZeroTier orbit seed must be a 10-digit node ID"},
      {"000000cafebabe01", "89e92ceee", "ZeroTier orbit seed must be a 10-digit node ID"},
  };
  for (const auto& r : rows) {
    auto o = ParseOrbit(r.world, r.seed);
    if (r.err.empty()) {
      ASSERT_TRUE(o) << o.error().Text();
      EXPECT_EQ(o->world, 0xcafebabe01ULL);
      EXPECT_EQ(o->seed, 0x89e92ceee5ULL);
    } else {
      ASSERT_FALSE(o) << r.world << " " << r.seed;
      EXPECT_EQ(o.error().Text(), r.err);
    }
  }
}

TEST(ZeroTierTransport, SettingChecksInOrder) {
  const auto base = [] {
    TransportConfig c;
    c.dialer = std::make_shared<TransportDialer>();
    c.fallbackRelay = "192.0.2.1:443";
    return c;
  };
  struct Row {
    std::function<void(TransportConfig&)> edit;
    std::string err;
  };
  const Row rows[] = {
      {[](TransportConfig&) {}, ""},
      {[](TransportConfig& c) { c.primaryPort = 9993, c.secondaryPort = 0; }, ""},
      {[](TransportConfig& c) { c.primaryPort = 0, c.secondaryPort = 0; }, ""},
      {[](TransportConfig& c) { c.primaryPort = 9993, c.secondaryPort = -1; }, ""},
      {[](TransportConfig& c) { c.fallbackRelay = "[2001:db8::1]:443"; }, ""},
      {[](TransportConfig& c) { c.dialer = nullptr, c.primaryPort = 70000; }, "nil ZeroTier physical transport dialer"},
      {[](TransportConfig& c) { c.primaryPort = 65536; }, "ZeroTier primary port must be between 0 and 65535"},
      {[](TransportConfig& c) { c.primaryPort = -1; }, "ZeroTier primary port must be between 0 and 65535"},
      {[](TransportConfig& c) { c.secondaryPort = -2; }, "ZeroTier secondary port must be between -1 and 65535"},
      {[](TransportConfig& c) { c.secondaryPort = 65536; }, "ZeroTier secondary port must be between -1 and 65535"},
      {[](TransportConfig& c) { c.primaryPort = 9993, c.secondaryPort = 9993; },
       "ZeroTier primary and secondary ports must differ"},
      {[](TransportConfig& c) { c.fallbackMode = static_cast<FallbackMode>(7); }, "invalid ZeroTier TCP fallback mode"},
      {[](TransportConfig& c) { c.fallbackRelay = "192.0.2.1"; },
       "invalid ZeroTier TCP fallback relay: address 192.0.2.1: missing port in address"},
      {[](TransportConfig& c) { c.fallbackRelay = "192.0.2.1:70000"; },
       "invalid ZeroTier TCP fallback relay: invalid port \"70000\""},
      {[](TransportConfig& c) { c.fallbackRelay = "192.0.2.1:x"; },
       "invalid ZeroTier TCP fallback relay: invalid port \"x\""},
      {[](TransportConfig& c) { c.fallbackRelay = "192.0.2.1:0"; },
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
      {[](TransportConfig& c) { c.fallbackRelay = ":443"; },
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    TransportConfig c = base();
    rows[i].edit(c);
    auto r = ValidateTransportConfig(c);
    if (rows[i].err.empty())
      EXPECT_TRUE(r) << i << ": " << r.error().Text();
    else
      EXPECT_EQ(r ? std::string("ok") : r.error().Text(), rows[i].err) << i;
  }
  TransportConfig one = base();
  one.secondaryPort = -1;
  EXPECT_FALSE(one.SecondSocket());
  for (const char* m : {"auto", "force", "disable"}) EXPECT_TRUE(ParseFallbackMode(m)) << m;
  for (const char* m : {"", "FORCE", "Auto"}) EXPECT_FALSE(ParseFallbackMode(m)) << m;
}

class ztMemFS final : public StateFS {
 public:
  Result<std::string> Open(const std::string& name) override {
    auto it = files.find(name);
    if (it == files.end()) return Fail(Error::FromErrno(ENOENT));
    return it->second.first;
  }
  Result<void> WriteFile(const std::string& name, std::string_view data, unsigned permission) override {
    files[name] = {std::string(data), permission};
    return {};
  }
  Result<void> Remove(const std::string& name) override {
    if (files.erase(name) == 0) return Fail(Error::FromErrno(ENOENT));
    return {};
  }
  std::map<std::string, std::pair<std::string, unsigned>> files;
};

TEST(ZeroTierStateStore, MissingIsEmptyAndFilesArePrivate) {
  auto fs = std::make_shared<ztMemFS>();
  StateStore store(fs);
  auto none = store.Get("identity.secret");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store.Put("moons.d/000000cafebabe01.moon", "x"));
  EXPECT_EQ(fs->files["moons.d/000000cafebabe01.moon"].second, 0600u);
  EXPECT_EQ(**store.Get("moons.d/000000cafebabe01.moon"), "x");
  EXPECT_TRUE(store.Delete("moons.d/000000cafebabe01.moon"));
  EXPECT_TRUE(store.Delete("moons.d/000000cafebabe01.moon"));  // missing: removed already
}

TEST(ZeroTierProduct, NoNodeInThisBuild) {
  auto p = NewProductPlatform();
  const uint8_t bytes[] = {1, 2, 3};
  auto planet = p->ParsePlanet(bytes);
  ASSERT_TRUE(planet);
  EXPECT_EQ((*planet)->bytes.size(), 3u);
  TransportConfig c;
  auto t = p->NewTransport(c);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "ZeroTier client node is not available in this build");
  EXPECT_TRUE(Is(t.error(), ErrNotAvailable()));
}

}  // namespace
}  // namespace zarvo::platform::zerotier
