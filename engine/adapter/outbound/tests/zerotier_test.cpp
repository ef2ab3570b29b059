// The "zerotier" record as the proxy parser decodes it: the construction
// steps in order with their texts, the default state folder, the transport
// settings, the state folder's files, and this build's flows, which fail at
// once because no node library is present.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "engine/adapter/outbound/zerotier.h"
#include "engine/common/value/yaml.h"
#include "engine/constant/path/path.h"
#include "engine/dns/config.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"

namespace zarvo::outbound {
namespace {

namespace zt = platform::zerotier;

const std::string kZtNet = "8056c2e21c000001";
const std::string kZtIdentity = "89e92ceee5:0:" + std::string(128, 'a') + ":" + std::string(128, 'b');

Result<ZeroTierOption> ZtDecode(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  ZeroTierOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  return o;
}

Result<std::shared_ptr<ZeroTier>> ZtParse(const std::string& yaml,
                                        zt::PlatformPtr platform = zt::NewProductPlatform()) {
  auto o = ZtDecode(yaml);
  if (!o) return Fail(o.error());
  return NewZeroTier(*o, std::move(platform));
}

std::string ZtEntry(const std::string& rest, const std::string& network = kZtNet) {
  return "{name: zt-office, type: zerotier, network: \"" + network + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

unsigned ZtMode(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The home folder of the engine's paths, a fresh folder for the test.
class ZeroTierOutbound : public ::testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = path::Path().HomeDir();
    path::Path().SetHomeDir(home_.path());
  }
  void TearDown() override { path::Path().SetHomeDir(oldHome_); }
  zarvo::testing::TempDir home_;
  std::string oldHome_;
};

TEST_F(ZeroTierOutbound, ConstructionStepsAndTexts) {
  {
    std::ofstream(home_.File("planet")) << "world";
  }
  const std::string pub = std::string(128, 'a');
  struct Row {
    std::string rest;
    std::string err;  // empty: accepted; a text ending in ':' is a start
    std::string network = kZtNet;
  };
  const Row rows[] = {
      // 1: the network ID first, whatever else is wrong.
      {"mtu: 1", "invalid ZeroTier network ID", "8056c2e21c00000"},
      {"", "invalid ZeroTier network ID", "8056c2e21c0000011"},
      {"", "invalid ZeroTier network ID", "0000000000abcdef"},
      {"", "invalid ZeroTier network ID", "0000000000000000"},
      {"", "", "ff00000000000001"},
      // 2
      {"identity-secret: \"89e92ceee5:0:" + pub + "\"",
       "ZeroTier identity-secret must contain private keys: ZeroTier identity has no private key"},
      {"identity-secret: \"89e92ceee5:0:" + pub + ":" + std::string(127, 'c') + "\"",
       "parse ZeroTier identity-secret: invalid ZeroTier identity: private key must be 128 hexadecimal digits"},
      {"identity-secret: \"ff00000001:0:" + pub + ":" + std::string(128, 'c') + "\"",
       "validate ZeroTier identity-secret: invalid ZeroTier address"},
      {"identity-secret: \" " + kZtIdentity + "\n\"", ""},
      // 3, 4
      {"mtu: 1279", "ZeroTier MTU must be between 1280 and 10000"},
      {"mtu: 10001", "ZeroTier MTU must be between 1280 and 10000"},
      {"mtu: 1280, physical-mtu: 510", ""},
      {"mtu: 10000, physical-mtu: 10324", ""},
      {"physical-mtu: 509", "ZeroTier physical MTU must be between 510 and 10324"},
      {"physical-mtu: 10325", "ZeroTier physical MTU must be between 510 and 10324"},
      // 5
      {"planet: planet", ""},
      {"planet: missing", "read ZeroTier planet: open " + home_.File("missing") + ": no such file or directory"},
      {"planet: /etc/hostname", "path is not subpath of home directory or SAFE_PATHS:"},
      // 6
      {"orbit: [{world: \"000000cafebabe01\", seed: \"89e92ceee5\"}, {world: \"000000cafebabe01\", seed: "
       "\"89e92ceee6\"}]",
       "duplicate ZeroTier orbit world 000000cafebabe01"},
      {"orbit: [{world: \"cafe\", seed: \"89e92ceee5\"}]", "ZeroTier orbit world must be a 16-digit hexadecimal ID"},
      {"orbit: [{world: \"0000000000000000\", seed: \"89e92ceee5\"}]", "invalid ZeroTier orbit world ID"},
      {"orbit: [{world: \"000000cafebabe01\", seed: \"ff00000001\"}]", "ZeroTier orbit seed must be a 10-digit node ID"},
      // 7
      {"tcp-fallback-mode: FORCE", "invalid ZeroTier TCP fallback mode \"FORCE\"; expected auto, force, or disable"},
      {"tcp-fallback-mode: disable", ""},
      // 8
      {"ip-stack: {mode: nope}", "invalid IP stack mode \"nope\"; expected auto, gvisor, or mips"},
      // 10, 11
      {"remote-trace-target: ff00000001", "ZeroTier remote trace target must be a 10-digit node ID"},
      {"remote-trace-target: \"89e92ceee\"", "ZeroTier remote trace target must be a 10-digit node ID"},
      {"remote-trace-target: \"89e92ceee5\", remote-trace-level: 30", ""},
      {"remote-trace-level: 31", "ZeroTier remote trace level must be between 0 and 30"},
      // 13
      {"state-dir: /etc/zt", "path is not subpath of home directory or SAFE_PATHS:"},
      // 15
      {"primary-port: 9993, secondary-port: 9993", "ZeroTier primary and secondary ports must differ"},
      {"primary-port: 0, secondary-port: 0", ""},
      {"primary-port: 70000", "ZeroTier primary port must be between 0 and 65535"},
      {"secondary-port: -2", "ZeroTier secondary port must be between -1 and 65535"},
      {"tcp-fallback-relay: \"192.0.2.1:0\"",
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
  };
  for (const auto& r : rows) {
    auto z = ZtParse(ZtEntry(r.rest, r.network));
    const std::string got = z ? "" : z.error().Text();
    if (!r.err.empty() && r.err.back() == ':')
      EXPECT_EQ(got.substr(0, r.err.size()), r.err) << r.rest;
    else
      EXPECT_EQ(got, r.err) << r.rest << " / " << r.network;
    // The secret half of an identity never shows in a message.
    EXPECT_EQ(got.find(std::string(100, 'c')), std::string::npos);
  }
  // Nothing was made in the home folder but the planet itself.
  EXPECT_EQ(ZtMode(home_.File("zerotier")), 0u);
}

TEST_F(ZeroTierOutbound, NormalisedRecord) {
  auto z = ZtParse(ZtEntry("udp: true, dialer-proxy: up, tfo: true, mptcp: true, identity-secret: \"" + kZtIdentity +
                       "\", orbit: [{world: \"000000cafebabe01\", seed: \"89e92ceee5\"}, {world: "
                       "\"000000cafebabe02\", seed: \"89e92ceee6\"}], remote-trace-target: \"89e92ceee7\""));
  ASSERT_TRUE(z) << z.error().Text();
  const ZeroTier& w = **z;
  EXPECT_EQ(w.Name(), "zt-office");
  EXPECT_EQ(w.Addr(), kZtNet);
  EXPECT_EQ(w.Type(), constant::AdapterType::ZeroTier);
  EXPECT_TRUE(w.SupportUDP());
  EXPECT_TRUE(w.IsL3Protocol(Metadata{}));
  const auto info = w.ProxyInfo();
  EXPECT_EQ(info.DialerProxy, "up");
  EXPECT_FALSE(info.TFO);
  EXPECT_FALSE(info.MPTCP);
  EXPECT_EQ(w.networkID(), 0x8056c2e21c000001ULL);
  EXPECT_EQ(w.configuredIdentity().address, 0x89e92ceee5ULL);
  ASSERT_EQ(w.orbits().size(), 2u);
  EXPECT_EQ(w.orbits()[1].world, 0xcafebabe02ULL);
  EXPECT_EQ(w.orbits()[1].seed, 0x89e92ceee6ULL);
  EXPECT_EQ(w.remoteTraceTarget(), 0x89e92ceee7ULL);
  EXPECT_EQ(w.option().TCPFallbackMode, "auto");
  EXPECT_EQ(w.option().TCPFallbackRelay, kZeroTierDefaultTCPRelay);
  EXPECT_EQ(w.option().IPStack.Mode, "auto");
  EXPECT_FALSE(w.planet());
  // No `dns` without remote-dns-resolve.
  auto plain = ZtParse(ZtEntry("dns: [\"10.147.17.1\"]"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->dns().empty());
}

TEST_F(ZeroTierOutbound, DefaultStateFolder) {
  // The digits are SHA-256 of the name, worked out apart from this code.
  EXPECT_EQ(ZeroTierDefaultStateDir(kZtNet, "zt-office"), "zerotier/" + kZtNet + "-ea1288890f0e");
  EXPECT_EQ(ZeroTierDefaultStateDir(kZtNet, "zt-home"), "zerotier/" + kZtNet + "-86b6600e4885");
  auto a = ZtParse(ZtEntry(""));
  auto b = ZtParse("{name: zt-home, type: zerotier, network: \"" + kZtNet + "\"}");
  auto again = ZtParse(ZtEntry(""));
  ASSERT_TRUE(a && b && again);
  EXPECT_EQ((*a)->option().StateDir, home_.path() + "/zerotier/" + kZtNet + "-ea1288890f0e");
  EXPECT_NE((*a)->option().StateDir, (*b)->option().StateDir);
  EXPECT_EQ((*a)->option().StateDir, (*again)->option().StateDir);
  auto own = ZtParse(ZtEntry("state-dir: mine"));
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->option().StateDir, home_.File("mine"));
}

TEST_F(ZeroTierOutbound, TransportSettings) {
  zarvo::testing::LogCapture logs;
  struct Row {
    std::string rest;
    bool shared;
    int64_t primary, secondary;
    zt::FallbackMode mode;
  };
  const Row rows[] = {
      {"", true, 0, 0, zt::FallbackMode::Auto},
      {"dialer-proxy: up", false, 0, 0, zt::FallbackMode::Auto},
      {"primary-port: 9993, secondary-port: -1, tcp-fallback-mode: force", true, 9993, -1, zt::FallbackMode::Force},
      {"interface-name: eth9, tcp-fallback-mode: disable", true, 0, 0, zt::FallbackMode::Disable},
  };
  for (const auto& r : rows) {
    auto z = ZtParse(ZtEntry(r.rest));
    ASSERT_TRUE(z) << z.error().Text();
    auto c = (*z)->wireTransportConfig();
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->sharedUDPSockets, r.shared) << r.rest;
    EXPECT_EQ(c->primaryPort, r.primary);
    EXPECT_EQ(c->secondaryPort, r.secondary);
    EXPECT_EQ(c->SecondSocket(), r.secondary != -1);
    EXPECT_EQ(c->fallbackMode, r.mode);
    EXPECT_EQ(c->fallbackRelay, kZeroTierDefaultTCPRelay);
    EXPECT_EQ(c->interfaceName, r.rest.find("eth9") != std::string::npos ? "eth9" : "");
    ASSERT_TRUE(c->dialer);
    EXPECT_TRUE(dynamic_cast<zeroTierTransportDialer*>(c->dialer.get())->dialer);
    ASSERT_TRUE(c->interfaces);
    auto ifs = c->interfaces();
    ASSERT_TRUE(ifs) << ifs.error().Text();
    EXPECT_TRUE(std::any_of(ifs->begin(), ifs->end(), [](const zt::TransportInterface& i) { return i.name == "lo"; }));
    c->log(zt::TransportLogLevel::Info, "relay up");
    c->log(zt::TransportLogLevel::Warning, "relay slow");
  }
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) relay up"));
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) relay slow"));
  // The transport's informational lines at info, the rest at debug.
  log::SetLevel(log::LogLevel::Info);
  auto z = ZtParse(ZtEntry(""));
  auto c = (*z)->wireTransportConfig();
  c->log(zt::TransportLogLevel::Info, "info line");
  c->log(zt::TransportLogLevel::Error, "error line");
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) info line"));
  EXPECT_FALSE(logs.Has("[ZeroTier](zt-office) error line"));
}

TEST_F(ZeroTierOutbound, StateFolderFiles) {
  zarvo::testing::LogCapture logs;
  zeroTierStateFS fs(home_.File("state"), "zt-office");
  ASSERT_TRUE(fs.WriteFile("moons.d/000000cafebabe01.moon", "moon", 0600));
  EXPECT_EQ(ZtMode(home_.File("state")), 0700u);
  EXPECT_EQ(ZtMode(home_.File("state/moons.d")), 0700u);
  EXPECT_EQ(ZtMode(home_.File("state/moons.d/000000cafebabe01.moon")), 0600u);
  EXPECT_EQ(*fs.Open("moons.d/000000cafebabe01.moon"), "moon");
  ASSERT_TRUE(fs.WriteFile("moons.d/000000cafebabe01.moon", "m2", 0600));
  EXPECT_EQ(*fs.Open("moons.d/000000cafebabe01.moon"), "m2");
  // The store: a missing object reads as none and removes as done.
  zt::StateStore store(std::make_shared<zeroTierStateFS>(home_.File("state"), "zt-office"));
  EXPECT_FALSE(store.Get("identity.secret")->has_value());
  EXPECT_TRUE(store.Delete("moons.d/000000cafebabe01.moon"));
  EXPECT_TRUE(store.Delete("moons.d/000000cafebabe01.moon"));
  // A parent that is a file: warning, the error returned.
  {
    std::ofstream(home_.File("state/blocked")) << "x";
  }
  auto bad = fs.WriteFile("blocked/identity.public", "p", 0600);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) unable to write state object blocked/identity.public: "));
}

TEST_F(ZeroTierOutbound, FlowsFailAtOnceWithoutNode) {
  auto z = ZtParse(ZtEntry("udp: true"));
  ASSERT_TRUE(z) << z.error().Text();
  auto md = std::make_shared<Metadata>();
  md->Host = "nas.lab";
  md->DstPort = 443;
  const auto t0 = std::chrono::steady_clock::now();
  auto c = zarvo::testing::Await((*z)->DialContext(async::Context::Background(), md));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "ZeroTier client node is not available in this build");
  auto p = zarvo::testing::Await((*z)->ListenPacketContext(async::Context::Background(), md));
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), zt::ErrNotAvailable()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // The start made the private state folder before asking for the transport.
  EXPECT_EQ(ZtMode((*z)->option().StateDir), 0700u);
  ASSERT_TRUE((*z)->Close());
  ASSERT_TRUE((*z)->Close());
  auto after = zarvo::testing::Await((*z)->DialContext(async::Context::Background(), md));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "ZeroTier outbound closed");
}

}  // namespace
}  // namespace zarvo::outbound
