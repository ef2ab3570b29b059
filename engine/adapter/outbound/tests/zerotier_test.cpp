// The "zerotier" record as the proxy parser decodes it: the construction
// steps in order with their texts, the default state folder, the transport
// settings, the state folder's files, and this build's flows, which fail at
// once because no node library is present.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/adapter/outbound/zerotier.h"
#include "engine/common/value/yaml.h"
#include "engine/constant/path/path.h"
#include "engine/dns/config.h"
#include "platform/unavailable.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"
#include "tests/support/zerotier_node.h"

namespace zarvo::outbound {
namespace {

namespace zt = platform::zerotier;

// Sixteen hex digits. Tests below repeat this ID as the number 0x8056c2e21c000001 in
// configurations, frames and the lab, and as text in expected log lines, so all of them have to
// change together.
const std::string kZtNet = "8056c2e21c000001";
// Four fields split by colons: the address, a 0, 128 hex digits of public key and 128 of private
// key. IdentityCollisions expects the address 89e92ceee5 back as the node's own when this identity
// is configured.
const std::string kZtIdentity = "89e92ceee5:0:" + std::string(128, 'a') + ":" + std::string(128, 'b');

// Decoding is kept apart from construction so that a test can pass the option to NewZeroTier with
// its own platform and clock, as Make does. Failures of the YAML parser and of the decoder both
// come back as the Result's error.
Result<ZeroTierOption> ZtDecode(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  ZeroTierOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  return o;
}

// Decodes and then constructs, with the errors of both steps returned alike, so a caller comparing
// texts need not know which step refused the record. The default platform has no node: records can
// be checked with it, but flows fail.
Result<std::shared_ptr<ZeroTier>> ZtParse(const std::string& yaml,
                                        zt::PlatformPtr platform = zt::NewProductPlatform()) {
  auto o = ZtDecode(yaml);
  if (!o) return Fail(o.error());
  return NewZeroTier(*o, std::move(platform));
}

// The network is quoted so that YAML keeps it as text; an ID made only of digits could otherwise
// be read as a number. The comma is added only for a non-empty rest: "mtu: 1" gives {name:
// zt-office, type: zerotier, network: "8056c2e21c000001", mtu: 1}.
std::string ZtEntry(const std::string& rest, const std::string& network = kZtNet) {
  return "{name: zt-office, type: zerotier, network: \"" + network + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

// The permission bits alone, without the file type: a folder with mode 040700 gives 0700. A path
// that cannot be examined gives 0, which the tests use as "does not exist".
unsigned ZtMode(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The home folder of the engine's paths, a fresh folder for the test.
class ZeroTierOutbound : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old home is read before it is replaced, since TearDown puts it back for the tests that
    // follow in the same process.
    oldHome_ = path::Path().HomeDir();
    path::Path().SetHomeDir(home_.path());
  }
  void TearDown() override { path::Path().SetHomeDir(oldHome_); }
  // As a member it is built before SetUp and destroyed after TearDown, so the engine's home does
  // not point at a folder that is already gone.
  zarvo::testing::TempDir home_;
  std::string oldHome_;
};

// Each row breaks one step and expects that step's exact text. The first row breaks two, a
// 15-digit ID and an MTU of 1, and expects the ID's error, which pins the order of the checks.
TEST_F(ZeroTierOutbound, ConstructionStepsAndTexts) {
  {
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before a row reads the planet.
    std::ofstream(home_.File("planet")) << "world";
  }
  const std::string pub = std::string(128, 'a');
  struct Row {
    std::string rest;
    std::string err;  // empty: accepted; a text ending in ':' is a start
    std::string network = kZtNet;
  };
  // Limits are tested on both sides: 1279 is refused and 1280 taken, 10000 taken and 10001
  // refused, and likewise 509/510, 10324/10325 and 30/31. Equal ports are refused for 9993 but
  // accepted for 0, so 0 is exempt from the rule that the two differ. An ID whose first ten digits
  // are zero is refused even when the last six are not.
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
  // The private keys in the refused rows are runs of 127 or 128 'c', so a run of 100 in a message
  // would betray them even if it were cut short. The row with the complete identity is accepted
  // and has no message to search.
  for (const auto& r : rows) {
    auto z = ZtParse(ZtEntry(r.rest, r.network));
    const std::string got = z ? "" : z.error().Text();
    // The empty check has to come first, because back() on an empty string is undefined. A
    // trailing ':' selects a comparison of the start only, for messages that go on with paths that
    // differ from run to run.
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

// One record sets many options at once, and the getters are then read back. What matters is what
// construction changes: hex text becomes numbers, absent options get defaults, and some given
// values are overruled.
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
  // The record asked for both TFO and MPTCP with true; the outbound reports false for both, so
  // these options have no effect here and raise no error either.
  EXPECT_FALSE(info.TFO);
  EXPECT_FALSE(info.MPTCP);
  EXPECT_EQ(w.networkID(), 0x8056c2e21c000001ULL);
  EXPECT_EQ(w.configuredIdentity().address, 0x89e92ceee5ULL);
  // The size is asserted, not just expected, because the next lines index the second entry. That
  // entry being cafebabe02 also shows that the order of the record is kept.
  ASSERT_EQ(w.orbits().size(), 2u);
  EXPECT_EQ(w.orbits()[1].world, 0xcafebabe02ULL);
  EXPECT_EQ(w.orbits()[1].seed, 0x89e92ceee6ULL);
  EXPECT_EQ(w.remoteTraceTarget(), 0x89e92ceee7ULL);
  // The record named none of these three, so the values are defaults that construction wrote into
  // the option itself; later code can read option() without handling an empty string.
  EXPECT_EQ(w.option().TCPFallbackMode, "auto");
  EXPECT_EQ(w.option().TCPFallbackRelay, kZeroTierDefaultTCPRelay);
  EXPECT_EQ(w.option().IPStack.Mode, "auto");
  EXPECT_FALSE(w.planet());
  // The tunnel stack's paced controllers are there for ZeroTier too.
  for (const char* cc : {"bbr", "bbr3"}) {
    auto paced = ZtParse(ZtEntry(std::string("ip-stack: {congestion-controller: ") + cc + "}"));
    EXPECT_TRUE(paced) << cc << ": " << (paced ? "" : paced.error().Text());
  }
  // No `dns` without remote-dns-resolve.
  auto plain = ZtParse(ZtEntry("dns: [\"10.147.17.1\"]"));
  ASSERT_TRUE(plain);
  // The record is accepted and its server list dropped, so a `dns` entry by itself is not an
  // error.
  EXPECT_TRUE((*plain)->dns().empty());
}

TEST_F(ZeroTierOutbound, DefaultStateFolder) {
  // The digits are SHA-256 of the name, worked out apart from this code.
  EXPECT_EQ(ZeroTierDefaultStateDir(kZtNet, "zt-office"), "zerotier/" + kZtNet + "-ea1288890f0e");
  // Only the name differs from the line above, so the twelve digits depend on the name and two
  // outbounds on one network get separate folders. The results are written out as constants
  // because a changed rule would send an existing outbound to a new, empty folder.
  EXPECT_EQ(ZeroTierDefaultStateDir(kZtNet, "zt-home"), "zerotier/" + kZtNet + "-86b6600e4885");
  auto a = ZtParse(ZtEntry(""));
  auto b = ZtParse("{name: zt-home, type: zerotier, network: \"" + kZtNet + "\"}");
  // The same record a second time: the folder has to come out equal to the first, so that a
  // restarted engine finds the state it stored.
  auto again = ZtParse(ZtEntry(""));
  ASSERT_TRUE(a && b && again);
  EXPECT_EQ((*a)->option().StateDir, home_.path() + "/zerotier/" + kZtNet + "-ea1288890f0e");
  EXPECT_NE((*a)->option().StateDir, (*b)->option().StateDir);
  EXPECT_EQ((*a)->option().StateDir, (*again)->option().StateDir);
  auto own = ZtParse(ZtEntry("state-dir: mine"));
  ASSERT_TRUE(own);
  // A relative state-dir is taken from the home folder and replaces the whole default path, with
  // no network ID or digits added.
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
  // Of these rows only the one with a dialer-proxy turns shared UDP sockets off; an interface name
  // leaves them on. Ports left out become 0.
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
    // Only -1 turns the second socket off. A secondary port of 0 still means a socket, as the rows
    // without ports show.
    EXPECT_EQ(c->SecondSocket(), r.secondary != -1);
    EXPECT_EQ(c->fallbackMode, r.mode);
    EXPECT_EQ(c->fallbackRelay, kZeroTierDefaultTCPRelay);
    // The expected name is derived from the row's own text, so the three rows without
    // interface-name also check that the setting stays empty.
    EXPECT_EQ(c->interfaceName, r.rest.find("eth9") != std::string::npos ? "eth9" : "");
    ASSERT_TRUE(c->dialer);
    // The cast reaches the dialer inside the wrapper, which has to be set with and without a
    // dialer-proxy.
    EXPECT_TRUE(dynamic_cast<zeroTierTransportDialer*>(c->dialer.get())->dialer);
    ASSERT_TRUE(c->interfaces);
    auto ifs = c->interfaces();
    ASSERT_TRUE(ifs) << ifs.error().Text();
    // The list comes from the running system, so only the loopback interface, which Linux has in
    // each network namespace, can be counted on.
    EXPECT_TRUE(std::any_of(ifs->begin(), ifs->end(), [](const zt::TransportInterface& i) { return i.name == "lo"; }));
    c->log(zt::TransportLogLevel::Info, "relay up");
    c->log(zt::TransportLogLevel::Warning, "relay slow");
  }
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) relay up"));
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) relay slow"));
  // The transport's informational lines at info, the rest at debug.
  log::SetLevel(log::LogLevel::Info);
  // With the level now at info, the transport's own error line has to vanish while its info line
  // stays: at debug it is below the level. The loop above saw the warning only because it ran
  // before the level was raised.
  auto z = ZtParse(ZtEntry(""));
  auto c = (*z)->wireTransportConfig();
  c->log(zt::TransportLogLevel::Info, "info line");
  c->log(zt::TransportLogLevel::Error, "error line");
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) info line"));
  EXPECT_FALSE(logs.Has("[ZeroTier](zt-office) error line"));
}

// Each write has to create the missing parent folders with mode 0700, both the state folder itself
// and moons.d, while the file gets the mode that was passed in.
TEST_F(ZeroTierOutbound, StateFolderFiles) {
  zarvo::testing::LogCapture logs;
  zeroTierStateFS fs(home_.File("state"), "zt-office");
  ASSERT_TRUE(fs.WriteFile("moons.d/000000cafebabe01.moon", "moon", 0600));
  EXPECT_EQ(ZtMode(home_.File("state")), 0700u);
  EXPECT_EQ(ZtMode(home_.File("state/moons.d")), 0700u);
  EXPECT_EQ(ZtMode(home_.File("state/moons.d/000000cafebabe01.moon")), 0600u);
  EXPECT_EQ(*fs.Open("moons.d/000000cafebabe01.moon"), "moon");
  // The second content is shorter than the first on purpose: "m2" over "moon" would read back as
  // "m2on" if the old bytes were not dropped.
  ASSERT_TRUE(fs.WriteFile("moons.d/000000cafebabe01.moon", "m2", 0600));
  EXPECT_EQ(*fs.Open("moons.d/000000cafebabe01.moon"), "m2");
  // The store: a missing object reads as none and removes as done.
  zt::StateStore store(std::make_shared<zeroTierStateFS>(home_.File("state"), "zt-office"));
  // Two layers: the Result is a success and the optional inside it is empty. Callers can so tell
  // an object that is absent from a folder that cannot be read.
  EXPECT_FALSE(store.Get("identity.secret")->has_value());
  EXPECT_TRUE(store.Delete("moons.d/000000cafebabe01.moon"));
  // The file went with the line above; deleting it again still reports success.
  EXPECT_TRUE(store.Delete("moons.d/000000cafebabe01.moon"));
  // A parent that is a file: warning, the error returned.
  {
    // "blocked" becomes a regular file, so the write below cannot create a folder of that name and
    // has to fail before it reaches identity.public.
    std::ofstream(home_.File("state/blocked")) << "x";
  }
  auto bad = fs.WriteFile("blocked/identity.public", "p", 0600);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) unable to write state object blocked/identity.public: "));
}

// Uses the default platform of ZtParse. Dial, packet and resolve calls each try the start and get
// the same kind of failure, matched once by text, once by the ZeroTier error and once by the
// platform-wide one, so code that checks for either error keeps working.
TEST_F(ZeroTierOutbound, FlowsFailAtOnceWithoutNode) {
  auto z = ZtParse(ZtEntry("udp: true"));
  ASSERT_TRUE(z) << z.error().Text();
  auto md = std::make_shared<Metadata>();
  md->Host = "nas.lab";
  md->DstPort = 443;
  // Taken before the first call and checked after the third, so the second is a limit for all
  // three together. A flow that waited for a configuration here would break it.
  const auto t0 = std::chrono::steady_clock::now();
  auto c = zarvo::testing::Await((*z)->DialContext(async::Context::Background(), md));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "ZeroTier client node is not available in this build");
  auto p = zarvo::testing::Await((*z)->ListenPacketContext(async::Context::Background(), md));
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), zt::ErrNotAvailable()));
  auto resolved = zarvo::testing::Await((*z)->ResolveUDP(async::Context::Background(), md));
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(Is(resolved.error(), platform::ErrNotInThisBuild()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // The start made the private state folder before asking for the transport.
  EXPECT_EQ(ZtMode((*z)->option().StateDir), 0700u);
  ASSERT_TRUE((*z)->Close());
  // A second Close succeeds as well, so owners may close without tracking whether someone already
  // did.
  ASSERT_TRUE((*z)->Close());
  // After Close the error changes from "not available" to "closed": the closed state is checked
  // before another start is tried.
  auto after = zarvo::testing::Await((*z)->DialContext(async::Context::Background(), md));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "ZeroTier outbound closed");
}


// ---- the node's lifecycle and the network's configuration ----

// A manual clock and a node of our own behind one outbound; UDP
// associations stand for flows, since they need no peer to open.
const uint8_t kZtPing[] = {'p', 'i', 'n', 'g'};

// The usual order in a test is Make, StartNode, Deliver, Listen. Make builds the outbound on
// platform_, StartNode brings up a node that has joined but has no configuration, Deliver hands
// one over and waits until it has been applied, and Listen opens a flow against the result.
class ZeroTierNetwork : public ZeroTierOutbound {
 protected:
  void SetUp() override {
    // The base goes first: the home folder has to be in place before Make builds an outbound,
    // because its state folder is derived from the home.
    ZeroTierOutbound::SetUp();
    // The parser is a process-wide hook and this one captures the fixture, so TearDown has to
    // clear it before the fixture is destroyed. It stands in for real parsing and records what it
    // was asked.
    dns::SetNameServerParser([this](const std::vector<std::string>& in) -> Result<std::vector<dns::NameServer>> {
      std::vector<dns::NameServer> out;
      for (const auto& s : in) {
        // Recorded before the check for "bad", so parsed_ also holds a server whose parsing fails.
        parsed_.push_back(s);
        if (s == "bad") return Fail(Error("bad nameserver " + s));
        out.push_back(dns::NameServer{"udp", s});
      }
      return out;
    });
  }
  void TearDown() override {
    // The outbound is closed first, while the parser and the home folder it may still use are in
    // place. z_ is null when a test ended before Make succeeded.
    if (z_) (void)z_->Close();
    dns::SetNameServerParser(nullptr);
    ZeroTierOutbound::TearDown();
  }
  void Make(const std::string& rest = "") {
    auto o = ZtDecode(ZtEntry(rest));
    ASSERT_TRUE(o) << o.error().Text();
    // The outbound reads its clock through now_, so a test moves time by storing a value and never
    // sleeps through a waiting period.
    auto z = NewZeroTier(*o, platform_, [this] { return std::chrono::steady_clock::time_point(now_.load()); });
    ASSERT_TRUE(z) << z.error().Text();
    z_ = *z;
  }
  static MetadataPtr To(const std::string& ip, uint16_t port = 53) {
    auto md = std::make_shared<Metadata>();
    md->DstIP = *netip::ParseAddr(ip);
    md->DstPort = port;
    return md;
  }
  Result<constant::PacketConnPtr> Listen(const std::string& ip = "10.147.17.1", Context ctx = Context::Background()) {
    // Blocks the calling thread until the flow is open or has failed. With the default context
    // nothing but the outbound ends the wait, so a test without a configuration at hand passes a
    // context it can end.
    return zarvo::testing::Await(z_->ListenPacketContext(ctx, To(ip)));
  }
  // A flow started now that waits for the network on a thread of its own.
  std::thread ListenLater(Result<constant::PacketConnPtr>& out, Context ctx = Context::Background()) {
    // The context is copied but the result is written through a reference: it has to outlive the
    // thread and may be read only after join().
    return std::thread([this, &out, ctx] { out = Listen("10.147.17.1", ctx); });
  }
  // Starts the node with a flow that fails because nothing is delivered.
  void StartNode() {
    auto [ctx, cancel] = async::WithCancel(Context::Background());
    Result<constant::PacketConnPtr> r = Fail(Error("none"));
    // The platform counts nodes across several Make calls. Comparing with the count from before
    // keeps a second StartNode from being satisfied by the node of an outbound closed earlier.
    const int nodes = platform_->Nodes();
    auto t = ListenLater(r, ctx);
    // The count is tested first because node() is null until the first node exists. Waiting for a
    // join as well means the node is ready to be handed a configuration.
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return platform_->Nodes() > nodes && node()->Joins() > 0; }));
    // Ends only the waiting flow. The node keeps running, which is the state the tests want:
    // joined, with no configuration and no open association.
    cancel();
    t.join();
  }
  std::shared_ptr<zarvo::testing::ZeroTierTestNode> node() const { return platform_->node(); }
  void Deliver(const platform::zerotier::NetworkConfig& c, bool changed = false) {
    // The generation is read before the hand-over, since the configuration is applied on another
    // task and could be done before a later read. Configurations that are meant to be refused go
    // to node()->Deliver directly, and the tests wait for networkError() instead.
    const uint64_t g = z_->configGeneration();
    node()->Deliver(c, changed);
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return z_->configGeneration() != g; }));
  }
  platform::zerotier::NetworkConfig Config() const { return zarvo::testing::ZeroTierTestConfig(0x8056c2e21c000001ULL); }

  // Shared by the outbounds a test makes one after another, so node counts add up. It is declared
  // before z_ and therefore destroyed after it.
  std::shared_ptr<zarvo::testing::ZeroTierTestPlatform> platform_ = std::make_shared<zarvo::testing::ZeroTierTestPlatform>();
  std::shared_ptr<ZeroTier> z_;
  // Atomic because the outbound may read the clock from its own threads while the test moves it.
  std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1)};
  std::vector<std::string> parsed_;
};

TEST_F(ZeroTierNetwork, OneStartForManyFlowsThatWaitForTheFirstConfiguration) {
  zarvo::testing::LogCapture logs;
  Make("orbit: [{world: \"000000cafebabe01\", seed: \"89e92ceee5\"}]");
  // The vector has its final size before the first thread starts; each thread keeps a reference to
  // one element, which a reallocation would break. The failure filled in shows up if a flow leaves
  // no result.
  std::vector<Result<constant::PacketConnPtr>> out(6, Fail(Error("none")));
  std::vector<std::thread> flows;
  for (auto& r : out) flows.push_back(ListenLater(r));
  // No configuration has been delivered yet, so the flows cannot have finished: one join here and
  // one node at the end show that six callers shared a single start.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return node() && node()->Joins() == 1; }));
  node()->Raise(platform::zerotier::EventCode::NodeUp);
  Deliver(Config());
  for (auto& t : flows) t.join();
  for (auto& r : out) EXPECT_TRUE(r) << r.error().Text();
  EXPECT_EQ(platform_->Nodes(), 1);
  EXPECT_EQ(node()->orbits, (std::vector<std::pair<uint64_t, uint64_t>>{{0xcafebabe01ULL, 0x89e92ceee5ULL}}));
  EXPECT_EQ(ZtMode(z_->option().StateDir), 0700u);
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) node 1a2b3c4d01 initialized; authorize this ID on network 8056c2e21c000001"));
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) network 8056c2e21c000001 controller configuration accepted"));
  // WaitFor rather than Has: the line comes from the task that applies configurations and may be
  // written after the generation has already moved on.
  EXPECT_TRUE(logs.WaitFor("[ZeroTier](zt-office) joined network 8056c2e21c000001 (lab), addresses=[10.147.17.2/24 "
                       "fd80::2/64] routes=[10.147.17.0/24 fd80::/64] mtu=2800"));
  // Outside the managed routes; a closed flow context ends a waiting flow.
  auto outside = Listen("8.8.8.8");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), "destination 8.8.8.8 is outside ZeroTier managed routes");
  ASSERT_TRUE(z_->Close());
  // Closing the outbound also closes the node and the transport it created, so nothing is left to
  // the platform's holder.
  EXPECT_TRUE(node()->Closed());
  EXPECT_TRUE(platform_->transport()->Closed());
  ASSERT_TRUE(z_->Close());
  EXPECT_EQ(Listen().error().Text(), "ZeroTier outbound closed");
}

TEST_F(ZeroTierNetwork, StackKeptOrReplacedByAddressesAndMTU) {
  zarvo::testing::LogCapture logs;
  Make("mtu: 1400");
  StartNode();
  Deliver(Config());
  auto first = z_->currentStack();
  ASSERT_TRUE(first);
  // The network offers 2800 and the record says 1400; the smaller one wins.
  EXPECT_EQ(*first->MTU(), 1400u);
  auto assoc = Listen();
  ASSERT_TRUE(assoc) << assoc.error().Text();
  // The same addresses in another order and one more route: kept, silently.
  auto c = Config();
  // Only the order of the addresses changes, so a comparison by position would take this for a new
  // set and replace the stack for nothing.
  std::swap(c.assigned[0], c.assigned[1]);
  c.routes.push_back({"192.168.50.0/24", "10.147.17.254", 0, 0});
  Deliver(c, true);
  EXPECT_EQ(z_->currentStack(), first);
  EXPECT_FALSE(logs.Has("updated network"));
  EXPECT_TRUE(zarvo::testing::Await((*assoc)->WriteTo(net::ConstBytes(kZtPing), *netip::ParseAddrPort("192.168.50.9:53"))));
  // Another address: a new stack, "updated", and the open association is
  // told to open again.
  c.assigned = {"10.147.17.3/24"};
  Deliver(c, true);
  EXPECT_NE(z_->currentStack(), first);
  EXPECT_TRUE(logs.WaitFor("[ZeroTier](zt-office) updated network 8056c2e21c000001 (lab), addresses=[10.147.17.3/24]"));
  auto w = zarvo::testing::Await((*assoc)->WriteTo(net::ConstBytes(kZtPing), *netip::ParseAddrPort("10.147.17.1:53")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "ZeroTier stack changed while packet connection was active");
  // This association already belongs to a replaced stack, yet the error is about the name: the
  // destination is checked before the stack is.
  auto name = zarvo::testing::Await((*assoc)->WriteTo(net::ConstBytes(kZtPing), netip::Destination::Name("nas.lab", 53)));
  EXPECT_EQ(name.error().Text(), "invalid ZeroTier UDP destination nas.lab:53");
  // The stack MTU of the network's MTU.
  const std::pair<uint32_t, uint32_t> mtus[] = {{0, 1400}, {1200, 1280}, {9000, 1400}, {12000, 1400}};
  for (auto [network, stack] : mtus) EXPECT_EQ(z_->stackMTU(network), stack) << network;
  auto wide = NewZeroTier(*ZtDecode(ZtEntry("")), platform_);
  ASSERT_TRUE(wide);
  // Without an option the default is 2800 for a network that gives none, 9000 passes unchanged,
  // and 12000 is cut to 10000. The default of 2800 is therefore no upper limit.
  const std::pair<uint32_t, uint32_t> open[] = {{0, 2800}, {1200, 1280}, {9000, 9000}, {12000, 10000}};
  for (auto [network, stack] : open) EXPECT_EQ((*wide)->stackMTU(network), stack) << network;
  // A change of the MTU alone replaces the stack too.
  auto before = z_->currentStack();
  c.mtu = 1300;
  Deliver(c, true);
  EXPECT_NE(z_->currentStack(), before);
  EXPECT_EQ(*z_->currentStack()->MTU(), 1300u);
  // A stack that fails is dropped; the next flow applies the latest
  // configuration again and gets a new one.
  auto failing = z_->currentStack();
  // Closed behind the outbound's back, which looks to it like a stack whose read failed.
  ASSERT_TRUE(failing->Close());
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return z_->currentStack() == nullptr; }));
  // rfind with position 0 tests for a prefix: the text goes on with the stack's own reason.
  EXPECT_EQ(z_->networkError()->Text().rfind("ZeroTier stack read failed: ", 0), 0u) << z_->networkError()->Text();
  auto again = Listen();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(z_->currentStack());
  EXPECT_NE(z_->currentStack(), failing);
  // Only the failed stack's task told of its end: replacing and closing
  // stacks end their packet tasks quietly.
  ASSERT_TRUE(z_->Close());
  EXPECT_EQ(logs.Count("[ZeroTier](zt-office) stack read: "), 1u) << logs.All();
  EXPECT_FALSE(logs.Has("stack write:"));
}

TEST_F(ZeroTierNetwork, DenialsAndLogins) {
  zarvo::testing::LogCapture logs;
  Make();
  StartNode();
  Deliver(Config());
  const std::string denied = "[ZeroTier](zt-office) network 8056c2e21c000001 access denied";
  node()->Deny();
  // The second denial in a row changes nothing and is not logged again; the count below stays at
  // 1.
  node()->Deny();
  EXPECT_EQ(z_->networkError()->Text(), "ZeroTier network access denied");
  EXPECT_FALSE(z_->currentStack());
  EXPECT_EQ(logs.Count(denied), 1u);
  // The next flow clears the error, asks for a refresh and waits; the
  // denial again fails it, with no second warning.
  Result<constant::PacketConnPtr> r = Fail(Error("none"));
  const int refreshes = node()->Refreshes();
  auto t = ListenLater(r);
  // The refresh shows that the flow has cleared the old error and is waiting. Denying any earlier
  // could be undone by that clearing and leave the flow waiting for good.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return node()->Refreshes() > refreshes; }));
  node()->Deny();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ZeroTier network access denied");
  EXPECT_EQ(logs.Count(denied), 1u);
  // Accepted again; a later denial is logged again.
  t = ListenLater(r);
  // The flow above made the first refresh after the baseline, so more than one past it means that
  // this flow has asked too.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return node()->Refreshes() > refreshes + 1; }));
  Deliver(Config());
  t.join();
  EXPECT_TRUE(r) << r.error().Text();
  // An accepted configuration in between arms the warning again, so this denial counts as new.
  node()->Deny();
  EXPECT_EQ(logs.Count(denied), 2u);
  // A login: flows wait (they do not fail) until it is done.
  node()->RequireLogin("auth-1", "https://login.lab/a1");
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) network 8056c2e21c000001 authentication required; complete login at "
                       "https://login.lab/a1"));
  EXPECT_EQ(z_->authURL(), "https://login.lab/a1");
  // A required login is kept as a URL and not as an error, which is why new flows wait for it
  // instead of failing.
  EXPECT_FALSE(z_->networkError());
  auto [ctx, cancel] = async::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto waited = Listen("10.147.17.1", ctx);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "context deadline exceeded");
  t = ListenLater(r);
  // Three flows have each asked for a refresh since the baseline: the denied one, the accepted one
  // and the one that ran out of time. More than three means the current flow has reached its wait.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return node()->Refreshes() > refreshes + 3; }));
  Deliver(Config());
  t.join();
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_EQ(z_->authURL(), "");
  // Not found, left, and a refused refresh.
  node()->SetStatus(platform::zerotier::NetworkStatus::NotFound);
  node()->Raise(platform::zerotier::EventCode::NotFound);
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) network 8056c2e21c000001: ZeroTier network not found or controller unsupported"));
  node()->refreshError = Fail(Error("controller gone"));
  // A refresh that is refused ends the flow at once; with no request on its way there would be
  // nothing to wait for.
  auto refused = Listen();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refresh network configuration: controller gone");
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) refresh network configuration: controller gone"));
}

TEST_F(ZeroTierNetwork, ConfigurationFailuresAndResolvers) {
  zarvo::testing::LogCapture logs;
  Make("remote-dns-resolve: true");
  StartNode();
  auto c = Config();
  // A configuration without addresses is refused, so the generation is not waited for here; the
  // error is the sign that it was handled.
  c.assigned.clear();
  node()->Deliver(c);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return z_->networkError().has_value(); }));
  EXPECT_EQ(z_->networkError()->Text(), "ZeroTier controller assigned no managed addresses");
  EXPECT_TRUE(logs.WaitFor("[ZeroTier](zt-office) apply network configuration: ZeroTier controller assigned no managed addresses"));
  // The controller's DNS servers, a port of 0 as the bare address.
  c = Config();
  c.dnsServers = {{"10.147.17.1", 53}, {"fd80::1", 0}};
  Deliver(c);
  EXPECT_TRUE(z_->currentResolver());
  EXPECT_EQ(parsed_, (std::vector<std::string>{"10.147.17.1:53", "fd80::1"}));
  // Servers that do not parse: recorded, and the flow fails with it.
  c.dnsServers = {{"bad", 0}};
  c.revision = 2;
  node()->Deliver(c, true);
  // This wait relies on the accepted configuration before it having cleared the earlier error; the
  // text compared next shows that the error is the new one.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return z_->networkError().has_value(); }));
  EXPECT_EQ(z_->networkError()->Text(), "parse ZeroTier controller DNS servers: bad nameserver bad");
  // The option's servers win over the controller's.
  (void)z_->Close();
  // Cleared before Make, because the option's servers are parsed during construction, before there
  // is a node, as the check after it shows.
  parsed_.clear();
  Make("remote-dns-resolve: true, dns: [\"10.147.17.53\"]");
  EXPECT_EQ(parsed_, (std::vector<std::string>{"10.147.17.53"}));
  StartNode();
  c.dnsServers = {{"10.147.17.1", 53}};
  Deliver(c);
  EXPECT_TRUE(z_->currentResolver());
  // Still one entry after the controller sent its own server: with servers in the option, the
  // controller's are not even parsed.
  EXPECT_EQ(parsed_, (std::vector<std::string>{"10.147.17.53"}));
  // Without remote-dns-resolve: no resolver of the network's own.
  (void)z_->Close();
  Make();
  StartNode();
  Deliver(c);
  EXPECT_FALSE(z_->currentResolver());
}

TEST_F(ZeroTierNetwork, IdentityCollisions) {
  zarvo::testing::LogCapture logs;
  // A configured identity: starts are refused for 30 s.
  Make("identity-secret: \"" + kZtIdentity + "\"");
  StartNode();
  Deliver(Config());
  platform::zerotier::Event ev;
  // The address of kZtIdentity, so the collision concerns the running node itself.
  ev.nodeAddress = 0x89e92ceee5ULL;
  node()->Raise(platform::zerotier::EventCode::IdentityCollision, ev);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return z_->networkError().has_value(); }));
  EXPECT_EQ(z_->networkError()->Text(), "configured ZeroTier identity 89e92ceee5: ZeroTier identity collision");
  EXPECT_TRUE(logs.WaitFor("[ZeroTier](zt-office) configured ZeroTier identity 89e92ceee5: ZeroTier identity "
                           "collision; the next use can retry in 30s"));
  // Milliseconds since the collision and the time shown as left. After 10400 ms 19.6 s remain and
  // read 20s; 0.4 s and 0.1 s both read 1s, so a refusal does not announce 0s.
  const std::pair<int, std::string> waits[] = {{0, "30s"}, {10400, "20s"}, {29600, "1s"}, {29900, "1s"}};
  const auto base = now_.load();
  for (const auto& [ms, left] : waits) {
    now_ = base + std::chrono::milliseconds(ms);
    auto r = Listen();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "configured ZeroTier identity 89e92ceee5 can retry in " + left +
                                    ": ZeroTier identity collision") << ms;
  }
  // The four refused flows started nothing: the limit is checked before a node is made.
  EXPECT_EQ(platform_->Nodes(), 1);
  // Exactly 30 s is already enough, so the end of the period belongs to the allowed side.
  now_ = base + std::chrono::seconds(30);
  StartNode();
  EXPECT_EQ(platform_->Nodes(), 2);
  // A configured identity is not replaced: the retry comes back under the same address.
  EXPECT_EQ(node()->Address(), 0x89e92ceee5ULL);
  (void)z_->Close();

  // A generated identity: kept aside, and the node comes back as another.
  Make("state-dir: gen");
  StartNode();
  // Known content is put in place so that the test can tell whether the old secret is moved or
  // lost when the new identity is made.
  ASSERT_TRUE(z_->stateStore()->Put("identity.secret", "old secret"));
  const uint64_t first = node()->Address();
  ev.nodeAddress = first;
  const int nodes = platform_->Nodes();
  node()->Raise(platform::zerotier::EventCode::IdentityCollision, ev);
  // No flow is opened here. Unlike a configured identity, a generated one is replaced by the
  // outbound itself, without a waiting period.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return platform_->Nodes() == nodes + 1; }));
  EXPECT_NE(node()->Address(), first);
  EXPECT_TRUE(logs.WaitFor("[ZeroTier](zt-office) node " + platform::zerotier::AddressString(first) +
                           " has an identity collision; generating a new identity"));
  // The outer dereference opens the optional and the inner one the Result. The old secret survives
  // under another name, and its first name is free for the new node.
  EXPECT_EQ(**z_->stateStore()->Get("identity.secret.collided"), "old secret");
  EXPECT_FALSE(z_->stateStore()->Get("identity.secret")->has_value());
  EXPECT_EQ(ZtMode(home_.File("gen/identity.secret.collided")), 0600u);
}

// Frames queued by a node that has been replaced never reach the link: an
// ARP request for our address is answered only when the current node
// hands it over.
TEST_F(ZeroTierNetwork, FramesOfAReplacedRuntimeAreDropped) {
  std::mutex mu;
  std::vector<platform::zerotier::Frame> sent;
  // The bridge sees what the outbound sends and runs on threads other than the test's, hence the
  // lock around the list.
  platform_->SetBridge([&](const platform::zerotier::Frame& f) -> Result<void> {
    std::lock_guard lock(mu);
    sent.push_back(f);
    return {};
  });
  // Counts ARP replies: EtherType 0x0806, and byte 7, the low byte of the ARP operation, equal to
  // 2. The size check keeps the index inside short payloads.
  const auto answers = [&] {
    std::lock_guard lock(mu);
    return std::count_if(sent.begin(), sent.end(), [](const auto& f) {
      return f.etherType == 0x0806 && f.payload.size() >= 8 && f.payload[7] == 2;
    });
  };
  const std::vector<uint8_t> ask = {0, 1, 8, 0, 6, 4, 0, 1, 0x32, 0xaa, 0, 0, 0, 9, 10, 147, 17, 1,
                                    0, 0, 0, 0, 0, 0, 10, 147, 17, 2};
  const platform::zerotier::Frame request{0x8056c2e21c000001ULL, 0x32aa00000009ULL, 0xffffffffffffULL, 0x0806, ask};
  Make("state-dir: frames");
  StartNode();
  Deliver(Config());
  // Keeps the first node alive after the outbound has replaced it, so that it can still inject
  // frames.
  auto old = node();
  old->Inject(request);
  // One answer proves that the path works while this node is current; a missing answer later is
  // then due to the replacement.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return answers() == 1; }));
  // A generated identity collides: a new node, and the old one's frames go.
  platform::zerotier::Event ev;
  ev.nodeAddress = old->Address();
  const int nodes = platform_->Nodes();
  old->Raise(platform::zerotier::EventCode::IdentityCollision, ev);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return platform_->Nodes() == nodes + 1 && node()->Joins() > 0; }));
  // The new node has joined but knows no address yet. Without a configuration it could not answer,
  // and its silence would look like a dropped frame.
  Deliver(Config());
  old->Inject(request);
  node()->Inject(request);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return answers() >= 2; }));
  // The frame task takes them in order: the old node's came first, and
  // got no answer.
  std::lock_guard lock(mu);
  // Counts by hand because answers() would lock mu again, which a std::mutex does not allow for
  // the thread that holds it. Two in all: one before the replacement and one from the new node.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& f) {
              return f.etherType == 0x0806 && f.payload.size() >= 8 && f.payload[7] == 2;
            }), 2);
}

TEST_F(ZeroTierNetwork, EventLines) {
  zarvo::testing::LogCapture logs;
  Make();
  StartNode();
  using C = platform::zerotier::EventCode;
  using R = platform::zerotier::PeerRole;
  struct Row {
    C code;
    platform::zerotier::Event ev;
    std::string line;
  };
  // The previous endpoint is filled in for each event although only the surface change prints it,
  // so the other rows also show that it does not leak into their lines.
  auto E = [](std::string endpoint, uint64_t peer = 0, R role = R::Leaf, int route = 0, int paths = 0) {
    platform::zerotier::Event e;
    e.endpoint = std::move(endpoint);
    e.peer = peer;
    e.role = role;
    e.route = route;
    e.pathCount = paths;
    e.previousEndpoint = "198.51.100.1:9993";
    return e;
  };
  // Wording follows the fields: planets and moons are called roots and leaves peers. Direct route
  // 1 with no path count names its endpoint, the same route with a count of 3 names the number of
  // paths, 2 is the relay, and an unlisted route or code is printed as a number.
  const Row rows[] = {
      {C::NodeOnline, E("203.0.113.9:9993"), "node 1a2b3c4d01 is online via 203.0.113.9:9993"},
      {C::NodeOffline, E(""), "node 1a2b3c4d01 is offline"},
      {C::NodeDown, E(""), "node 1a2b3c4d01 shut down"},
      {C::ConfigPending, E(""), "requesting configuration for network 8056c2e21c000001"},
      {C::PeerIdentityLearned, E("", 0x778cde7190, R::Planet), "loaded planet root identity 778cde7190"},
      {C::PeerIdentityLearned, E("", 0x1122334455), "loaded peer identity 1122334455"},
      {C::PeerPathLearned, E("203.0.113.1:9993", 0x778cde7190, R::Moon), "moon root 778cde7190 authenticated path 203.0.113.1:9993"},
      {C::PeerPathLearned, E("203.0.113.2:9993", 0x1122334455), "peer 1122334455 authenticated path 203.0.113.2:9993"},
      {C::PeerRouteChanged, E("203.0.113.2:9993", 0x1122334455, R::Leaf, 1), "peer 1122334455 selected direct route via 203.0.113.2:9993"},
      {C::PeerRouteChanged, E("", 0x1122334455, R::Leaf, 1, 3), "peer 1122334455 selected 3 direct paths"},
      {C::PeerRouteChanged, E("", 0x1122334455, R::Leaf, 2), "peer 1122334455 selected upstream relay route"},
      {C::PeerRouteChanged, E("", 0x1122334455, R::Leaf, 7), "peer 1122334455 selected unknown route 7"},
      {C::LocalSurfaceChanged, E("198.51.100.2:9993", 0x778cde7190, R::Planet, 0, 4),
       "external surface changed 198.51.100.1:9993 -> 198.51.100.2:9993 after report from planet root 778cde7190; revalidating 4 paths"},
      {static_cast<C>(99), E(""), "ignored unknown node event 99"},
  };
  for (const auto& r : rows) {
    node()->Raise(r.code, r.ev);
    EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) " + r.line)) << r.line;
  }
  // Ad-hoc networks: no hint to authorise, their own words for configurations.
  (void)z_->Close();
  auto o = ZtDecode(ZtEntry("", "ff00000000000001"));
  // Built without Make, which writes the default network into the record. StartNode still works
  // because it goes through z_ and platform_ only.
  z_ = *NewZeroTier(*o, platform_);
  StartNode();
  node()->Raise(C::NodeUp);
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) node " + platform::zerotier::AddressString(node()->Address()) + " initialized"));
  EXPECT_FALSE(logs.Has("authorize this ID on network ff00000000000001"));
  // Config() carries the other network's ID, so the configuration is made here with the ad-hoc
  // one.
  auto c = zarvo::testing::ZeroTierTestConfig(0xff00000000000001ULL);
  node()->Deliver(c);
  EXPECT_TRUE(logs.WaitFor("[ZeroTier](zt-office) network ff00000000000001 ad-hoc configuration created"));
  // The same status as in DenialsAndLogins, but an ad-hoc ID has no controller to ask, so the text
  // speaks of an unsupported ID.
  node()->SetStatus(platform::zerotier::NetworkStatus::NotFound);
  node()->Raise(C::NotFound);
  EXPECT_TRUE(logs.Has("[ZeroTier](zt-office) network ff00000000000001: unsupported ZeroTier ad-hoc network ID"));
  // A replaced runtime's events: ignored, node down aside.
  auto old = node();
  (void)z_->Close();
  // Counted after Close, so lines that closing itself writes are part of the baseline and not
  // blamed on the events below.
  const size_t offline = logs.Count("is offline"), down = logs.Count("shut down");
  old->Raise(C::NodeOffline);
  old->Raise(C::NodeDown);
  EXPECT_EQ(logs.Count("is offline"), offline);
  EXPECT_EQ(logs.Count("shut down"), down + 1);
}

// Node callbacks, flows and the configuration task at once (the race
// test of this outbound, run under ThreadSanitizer too): configurations
// that replace the stack, denials, frames and flows from five threads; at
// the end the last configuration stands and a flow gets through.
TEST_F(ZeroTierNetwork, CallbacksFlowsAndConfigurationsAcrossThreads) {
  Make("udp: true");
  StartNode();
  // One node is kept for the whole test: nothing here raises an identity collision, so the
  // outbound does not replace it.
  auto n = node();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      auto c = Config();
      c.revision = static_cast<uint64_t>(i);
      // The last octet runs 2, 3, 4, 2 and so on, so each delivery differs from the one before and
      // asks for a new stack. The same address twice would keep the stack and test nothing.
      c.assigned = {"10.147.17." + std::to_string(2 + i % 3) + "/24"};
      n->Deliver(c, i > 0);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      n->Deny();
      n->Raise(platform::zerotier::EventCode::NodeOnline);
    }
  });
  threads.emplace_back([&] {
    const auto arp = std::vector<uint8_t>{0, 1, 8, 0, 6, 4, 0, 1, 0x32, 0xaa, 0, 0, 0, 9, 10, 147, 17, 1,
                                          0, 0, 0, 0, 0, 0, 10, 147, 17, 2};
    while (!stop) n->Inject({0x8056c2e21c000001ULL, 0x32aa00000009ULL, 0xffffffffffffULL, 0x0806, arp});
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Flows may be denied, run out of time or succeed, depending on how the threads meet, so
        // the result is not checked. The 20 ms keep a flow from waiting without end after the last
        // delivery.
        auto [ctx, cancel] = async::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
        auto r = Listen("10.147.17.1", ctx);
        if (r) (*r)->Close();
      }
    });
  // Index 2 is the frame thread, which loops until stop is set. It is joined last, after the flag,
  // so frames keep arriving for as long as the other threads work.
  threads[0].join();
  threads[1].join();
  threads[3].join();
  threads[4].join();
  stop = true;
  threads[2].join();
  auto c = Config();
  // Higher than the 0 to 39 used by the delivery thread, so this one is the newest.
  c.revision = 99;
  n->Deliver(c, true);
  auto r = Listen();
  ASSERT_TRUE(r) << r.error().Text();
  (*r)->Close();
  // Denials may have left an error behind; the last configuration has to clear it and leave a
  // stack in place.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return !z_->networkError() && z_->currentStack(); }));
  EXPECT_EQ(*z_->currentStack()->MTU(), 2800u);
}

TEST(ZeroTierFrameDrops, FirstAtOnceThenEveryTenSeconds) {
  zeroTierFrameDrops drops;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::vector<uint64_t> reports;
  // The drops are 600 µs apart, so the last of the 5000 falls at 2.9994 s, well inside the first
  // ten seconds: only the very first is reported.
  for (int i = 0; i < 5000; ++i)
    if (auto n = drops.Drop(t0 + std::chrono::microseconds(600 * i))) reports.push_back(*n);
  EXPECT_EQ(reports, std::vector<uint64_t>{1});
  EXPECT_FALSE(drops.Drop(t0 + std::chrono::milliseconds(9999)));
  // The report covers the drops since the last one: 5000 in the loop, one at 9.999 s and this one
  // make 5002, less the 1 already reported, which is 5001. The ten seconds run from that first
  // report.
  EXPECT_EQ(drops.Drop(t0 + std::chrono::seconds(10)), std::optional<uint64_t>(5001));
  EXPECT_FALSE(drops.Drop(t0 + std::chrono::seconds(11)));
}


// ---- through the kernel ----
//
// The network's other member is the kernel of a namespace "zt" behind a TAP
// device: nginx and dnsmasq on 10.147.17.1 and fd80::1 there. Streams go
// through our stack, IP link and node to them; names resolve through the
// network with the controller's DNS server.
// Writes req and reads to the end, on the connection's own executor.
Task<std::string> ZtExchange(constant::ConnPtr c, std::string req) {
  // Connection and request are taken by value, so the coroutine owns them; the write looks at
  // req's bytes while suspended, and the caller's string may be gone by then.
  std::string out;
  auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) co_return "write: " + w.error().Text();
  std::vector<uint8_t> buf(4096);
  for (;;) {
    // A read error and the end of the stream both stop the loop, and what had arrived is returned.
    // A failed write gives its text in place of a page, so it appears in the test's message.
    auto n = co_await c->Read(net::Bytes(buf));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  c->Close();
  co_return out;
}

std::string ZtFetch(const constant::ConnPtr& c, const std::string& host) {
  // HTTP/1.0 without keep-alive makes the server close after the page, and that close is what ends
  // the read loop.
  return zarvo::testing::RunOn(c->GetExecutor(), ZtExchange(c, "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n"));
}

TEST_F(ZeroTierNetwork, ThroughTheKernelBehindATapDevice) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  zarvo::testing::ZeroTierLab lab;
  if (!lab.Error().empty()) ZARVO_SKIP_OR_FAIL_IN_CI(lab.Error());
  // Attached before Make, so the bridge to the kernel is there when the first node starts.
  lab.Attach(*platform_, 0x8056c2e21c000001ULL);

  // Replaces the fixture's recording parser with one that captures nothing, as the servers are
  // only needed for real lookups here. TearDown clears it as usual.
  dns::SetNameServerParser([](const std::vector<std::string>& in) -> Result<std::vector<dns::NameServer>> {
    std::vector<dns::NameServer> out;
    for (const auto& s : in) out.push_back(dns::NameServer{"udp", s});
    return out;
  });
  // The engine's IPv6 switch on, as a profile with `ipv6: true` has it.
  const bool noIPv6 = resolver::DisableIPv6();
  resolver::SetDisableIPv6(false);
  // An ASSERT returns from the test body at once; the destructor puts the process-wide switch back
  // on that way out too.
  struct Restore {
    bool v;
    ~Restore() { resolver::SetDisableIPv6(v); }
  } restore{noIPv6};
  Make("remote-dns-resolve: true, udp: true");
  StartNode();
  auto c = Config();
  c.dnsServers = {{"10.147.17.1", 53}};
  Deliver(c);
  ASSERT_TRUE(z_->currentResolver());

  struct Row {
    std::string host;  // a name resolved through the network, or an IP
    uint16_t port;
    std::string want;  // the page, or the error's text
  };
  const Row rows[] = {
      {"nas.lab", 80, "zerotier page"},
      {"10.147.17.1", 80, "zerotier page"},
      {"fd80::1", 80, "zerotier page"},
      {"::ffff:10.147.17.1", 80, "zerotier page"},
      {"8.8.8.8", 80, "destination 8.8.8.8 is outside ZeroTier managed routes"},
  };
  for (const auto& r : rows) {
    auto md = std::make_shared<Metadata>();
    // Text that parses as an address goes into DstIP and is dialled directly; anything else is a
    // host name for the outbound to resolve through the network.
    if (auto ip = netip::ParseAddr(r.host))
      md->DstIP = *ip;
    else
      md->Host = r.host;
    md->DstPort = r.port;
    auto [ctx, cancel] = async::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto conn = zarvo::testing::Await(z_->DialContext(ctx, md));
    // A row that should give a page but fails lands here too, and the comparison shows the error
    // beside the text that was wanted.
    if (!conn) {
      EXPECT_EQ(conn.error().Text(), r.want) << r.host;
      continue;
    }
    const std::string page = ZtFetch(*conn, md->Host.empty() ? "lab" : r.host);
    EXPECT_NE(page.find(r.want), std::string::npos) << r.host << ": " << page;
  }
  EXPECT_NE(lab.DnsLog().find("query[A] nas.lab from 10.147.17.2"), std::string::npos);

  // An address change while a UDP association is open: "updated", and the
  // association has to be opened again.
  zarvo::testing::LogCapture logs;
  auto assoc = Listen();
  ASSERT_TRUE(assoc) << assoc.error().Text();
  // Nothing has to listen on port 9: a write that succeeds is enough to show that the association
  // works before the addresses change.
  ASSERT_TRUE(zarvo::testing::Await((*assoc)->WriteTo(net::ConstBytes(kZtPing), *netip::ParseAddrPort("10.147.17.1:9"))));
  c.assigned = {"10.147.17.3/24", "fd80::3/64"};
  Deliver(c, true);
  EXPECT_TRUE(logs.WaitFor("[ZeroTier](zt-office) updated network 8056c2e21c000001 (lab), addresses=[10.147.17.3/24 fd80::3/64]"));
  auto w = zarvo::testing::Await((*assoc)->WriteTo(net::ConstBytes(kZtPing), *netip::ParseAddrPort("10.147.17.1:9")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "ZeroTier stack changed while packet connection was active");
  // The new address works: the kernel learns it afresh.
  auto md = std::make_shared<Metadata>();
  md->DstIP = *netip::ParseAddr("10.147.17.1");
  md->DstPort = 80;
  auto conn = zarvo::testing::Await(z_->DialContext(Context::Background(), md));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_NE(ZtFetch(*conn, "10.147.17.1").find("zerotier page"), std::string::npos);
  (void)z_->Close();
  // Closed and released here because lab is a local and is destroyed before TearDown runs; a z_
  // left for TearDown would outlive the TAP device behind its node.
  z_.reset();
}

}  // namespace
}  // namespace zarvo::outbound
