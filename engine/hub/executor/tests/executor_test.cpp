// The configuration apply against the real engine singletons: the status
// gate and the apply lock, users, certificates, sniffer, DNS (with dnsmasq
// and dig), listeners (with curl through nginx), providers and stored
// selections.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/healthcheck.h"
#include "engine/common/async/timeout.h"
#include "engine/common/once/latch.h"
#include "engine/common/value/yaml.h"
#include "engine/component/ca/ca.h"
#include "engine/component/fakeip/fakeip.h"
#include "engine/component/profile/cachefile/cachefile.h"
#include "engine/component/profile/profile.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/updater/updater.h"
#include "engine/constant/path/path.h"
#include "engine/dns/server.h"
#include "engine/hub/executor/executor.h"
#include "engine/hub/executor/steps.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/config/config.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/listener.h"
#include "lib/tls/ssl/x509.h"
#include "platform/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::executor {
namespace {

using namespace std::chrono_literals;
using constant::ProxyPtr;
using zarvo::testing::LogCapture;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

outboundgroup::GroupCommonOption Opt(std::string name) {
  outboundgroup::GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = "http://127.0.0.1:9/";
  return o;
}

// DIRECT, REJECT and a select group "sel" over both, as the parse makes them.
config::ProxyMap BuiltinProxies() {
  ProxyPtr direct = adapter::NewProxy(outbound::NewDirect());
  ProxyPtr reject = adapter::NewProxy(outbound::NewReject());
  std::vector<ProxyPtr> members{direct, reject};
  auto hc = provider::NewHealthCheck(members, "", 0, 0, true, *utils::NewUnsignedRanges<uint16_t>(""));
  auto compat = provider::NewCompatibleProvider("sel", members, hc);
  EXPECT_TRUE(compat);
  auto sel =
      outboundgroup::NewSelector("", adapter::NewProxy(outbound::NewCompatible()), {*compat}, Opt("sel"));
  EXPECT_TRUE(sel);
  return {{"DIRECT", direct}, {"REJECT", reject}, {"sel", adapter::NewProxy(*sel)}};
}

std::shared_ptr<config::Config> BaseConfig() {
  auto c = std::make_shared<config::Config>();
  c->General = std::make_shared<config::General>();
  c->General->LogLevel = log::LogLevel::Info;
  // The document's default: every address (used only with allow-lan).
  c->General->Inbound.LanAllowedIPs = {*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")};
  c->Controller = std::make_shared<config::Controller>();
  c->Experimental = std::make_shared<config::Experimental>();
  c->IPTables = std::make_shared<config::IPTables>();
  c->NTP = std::make_shared<config::NTP>();
  c->DNS = std::make_shared<config::DNS>();
  c->Profile = std::make_shared<config::Profile>();
  c->TLS = std::make_shared<config::TLS>();
  c->Sniffer = std::make_shared<sniff::Config>();
  c->Proxies = BuiltinProxies();
  return c;
}

std::string SelectedOf(const config::Config& c) {
  auto* g = dynamic_cast<outboundgroup::Selector*>(c.Proxies.at("sel")->Adapter().get());
  return g ? g->Now() : "";
}

Result<void> Apply(const std::shared_ptr<config::Config>& c, bool force = true, BeforeRunning cb = nullptr) {
  return ZarvoApplyConfig(c, force, std::move(cb));
}

class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    Home();
    listener::ResetForTesting();
  }
  void TearDown() override {
    // Nothing of a test's configuration outlives it.
    (void)Apply(BaseConfig());
    listener::ResetForTesting();
  }
};

// ---- the gate and the lock ----

TEST_F(Executor, CallbackSeesInnerAndItsErrorStopsTheApply) {
  LogCapture logs;
  auto c = BaseConfig();
  c->Controller->ExternalUI = "ui-first";

  tunnel::TunnelStatus during = tunnel::TunnelStatus::Running;
  ASSERT_TRUE(Apply(c, true, [&]() -> Result<void> {
    during = tunnel::Default()->Status();
    return {};
  }));
  EXPECT_EQ(during, tunnel::TunnelStatus::Inner);
  EXPECT_EQ(tunnel::Default()->Status(), tunnel::TunnelStatus::Running);
  auto ui = updater::DefaultUiUpdater();
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->ExternalUIPath(), Home().File("ui-first"));

  // The callback's error comes back as it is; the gate stays inner and the
  // updater is not replaced.
  auto c2 = BaseConfig();
  c2->Controller->ExternalUI = "ui-second";
  auto r = Apply(c2, true, []() -> Result<void> { return Fail(Error("providers not ready")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "providers not ready");
  EXPECT_EQ(tunnel::Default()->Status(), tunnel::TunnelStatus::Inner);
  EXPECT_EQ(updater::DefaultUiUpdater(), ui);

  // The lock was released: the next apply runs (on this very thread, which
  // would deadlock otherwise) and opens the gate.
  ASSERT_TRUE(Apply(c2));
  EXPECT_EQ(tunnel::Default()->Status(), tunnel::TunnelStatus::Running);
  EXPECT_NE(updater::DefaultUiUpdater(), ui);
}

TEST_F(Executor, OldConfigurationIsFreedWhenReplaced) {
  auto c1 = BaseConfig();
  ASSERT_TRUE(Apply(c1));
  std::weak_ptr<const constant::Proxy> sel = c1->Proxies.at("sel");
  c1.reset();
  EXPECT_FALSE(sel.expired());  // the tunnel holds it
  ASSERT_TRUE(Apply(BaseConfig()));
  EXPECT_TRUE(sel.expired());
}

TEST_F(Executor, SystemResolverAsksNameserversDirectly) {
  ASSERT_TRUE(Apply(BaseConfig()));
  auto sys = resolver::SystemDnsResolver().Load();
  ASSERT_NE(sys, nullptr);
  EXPECT_NE(dynamic_cast<const dns::Resolver*>(sys.get()), nullptr);
}

TEST_F(Executor, TablesReachTheTunnel) {
  auto c = BaseConfig();
  ASSERT_TRUE(Apply(c));
  auto proxies = tunnel::Default()->Proxies();
  ASSERT_EQ(proxies->size(), 3u);
  EXPECT_EQ(proxies->at("sel"), c->Proxies.at("sel"));
  EXPECT_TRUE(tunnel::Default()->Providers()->empty());
  EXPECT_EQ(ZarvoApplyConfig(nullptr, true, nullptr).error().Text(), "configuration is empty");
}

// ---- users, certificates, sniffer ----

TEST_F(Executor, UsersInstallAnAuthenticatorOnlyWhenThereAreSome) {
  {
    LogCapture logs;
    ASSERT_TRUE(Apply(BaseConfig()));
    EXPECT_EQ(lconfig::DefaultAuthStore()->Authenticator(), nullptr);
    EXPECT_FALSE(logs.Has("Authentication of local server updated"));
  }
  LogCapture logs;
  auto c = BaseConfig();
  c->Users = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  ASSERT_TRUE(Apply(c));
  auto a = lconfig::DefaultAuthStore()->Authenticator();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(a->Verify("a", "3"));
  EXPECT_FALSE(a->Verify("a", "1"));
  EXPECT_EQ(logs.Count("Authentication of local server updated"), 1u);
}

TEST_F(Executor, InvalidCustomCertificateIsLoggedAndTheOthersAreAdded) {
  LogCapture logs;
  auto good = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(good);
  auto c = BaseConfig();
  c->TLS->CustomTrustCert = {"not a certificate", good->Certificate};
  ASSERT_TRUE(Apply(c));
  EXPECT_TRUE(logs.Has("not a certificate\\nadd error: add certificate failed"))
      << logs.All();  // escaped in the line
  auto cert = ssl::ParseCertificatesPEM(good->Certificate);
  ASSERT_EQ(cert.size(), 1u);
  EXPECT_TRUE(ca::GetCertPool()->Contains(*cert[0]));

  // The next apply starts from a pool without custom certificates.
  ASSERT_TRUE(Apply(BaseConfig()));
  EXPECT_FALSE(ca::GetCertPool()->Contains(*cert[0]));
}

TEST_F(Executor, SnifferLines) {
  LogCapture logs;
  auto c = BaseConfig();
  ASSERT_TRUE(Apply(c));
  EXPECT_TRUE(logs.Has("Sniffer is closed"));
  EXPECT_EQ(tunnel::Default()->Sniffer(), nullptr);
  c->Sniffer->Enable = true;
  ASSERT_TRUE(Apply(c));
  EXPECT_TRUE(logs.Has("Sniffer is loaded and working"));
  EXPECT_NE(tunnel::Default()->Sniffer(), nullptr);
}

TEST_F(Executor, ExperimentalSwitches) {
  auto c = BaseConfig();
  c->Experimental->IP4PEnable = true;
  c->Experimental->QUICGoDisableECN = true;
  ASSERT_TRUE(Apply(c));
  EXPECT_TRUE(resolver::IP4PEnabled());
  EXPECT_EQ(platform::GetEnv("QUIC_GO_DISABLE_ECN"), "true");
  c->Experimental = std::make_shared<config::Experimental>();
  ASSERT_TRUE(Apply(c));
  EXPECT_FALSE(resolver::IP4PEnabled());
  EXPECT_EQ(platform::GetEnv("QUIC_GO_DISABLE_ECN"), "true");  // never cleared
}

// ---- providers ----

// A proxy provider whose Initial fails, or waits for its partner's Initial
// to have started (which only happens when both run at once).
class TestProvider final : public constant::provider::ProxyProvider {
 public:
  TestProvider(std::string name, constant::provider::VehicleType vt) : name_(std::move(name)), vt_(vt) {}
  std::optional<Error> fail;
  std::shared_ptr<once::Latch> started = std::make_shared<once::Latch>();
  std::shared_ptr<once::Latch> partner;
  std::atomic<int> initials{0};

  async::Task<Result<void>> Initial() override {
    ++initials;
    started->Release();
    if (partner) {
      auto wait = async::detail::RaceTimer(20s, partner->AsyncWait());
      if (!co_await std::move(wait)) co_return Fail(Error("partner never started"));
    }
    if (fail) co_return Fail(*fail);
    co_return Result<void>{};
  }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  async::Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  int64_t Count() const override { return 0; }
  async::Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  std::vector<ProxyPtr> Proxies() const override { return {}; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, uint32_t) override {}
  void Touch() override {}
  uint32_t Version() const override { return 0; }
  Result<std::string> MarshalJSON() const override { return "{}"; }
  Result<void> Close() override { return {}; }

 private:
  std::string name_;
  constant::provider::VehicleType vt_;
};

TEST_F(Executor, ProvidersStartTogetherAndFailuresOnlyLog) {
  LogCapture logs;
  using VT = constant::provider::VehicleType;
  auto a = std::make_shared<TestProvider>("a", VT::HTTP);
  auto b = std::make_shared<TestProvider>("b", VT::Compatible);
  auto bad = std::make_shared<TestProvider>("bad", VT::File);
  a->partner = b->started;
  b->partner = a->started;
  bad->fail = Error("no such file");
  auto c = BaseConfig();
  c->Providers = {{"a", a}, {"b", b}, {"bad", bad}};

  ASSERT_TRUE(Apply(c));
  EXPECT_EQ(tunnel::Default()->Status(), tunnel::TunnelStatus::Running);
  EXPECT_EQ(a->initials.load(), 1);
  EXPECT_EQ(b->initials.load(), 1);
  EXPECT_TRUE(logs.Has("Start initial provider a"));
  EXPECT_TRUE(logs.Has("Start initial compatible provider b"));
  EXPECT_TRUE(logs.Has("Start initial provider bad"));
  EXPECT_TRUE(logs.Has("initial proxy provider bad error: no such file"));
  EXPECT_FALSE(logs.Has("partner never started")) << logs.All();
  EXPECT_EQ(tunnel::Default()->Providers()->size(), 3u);
}

// A rule provider whose Initial fails.
class FailingRuleProvider final : public constant::provider::RuleProvider {
 public:
  async::Task<Result<void>> Initial() override { co_return Fail(Error("bad payload")); }
  std::string Name() const override { return "rp"; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  async::Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
  }
  constant::provider::RuleBehavior Behavior() const override {
    return constant::provider::RuleBehavior::Domain;
  }
  int64_t Count() const override { return 0; }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return false; }
  std::shared_ptr<const void> Strategy() const override { return nullptr; }
};

TEST_F(Executor, FailingRuleProviderOnlyLogs) {
  LogCapture logs;
  auto c = BaseConfig();
  c->RuleProviders = {{"rp", std::make_shared<FailingRuleProvider>()}};
  ASSERT_TRUE(Apply(c));
  EXPECT_TRUE(logs.Has("Start initial provider rp"));
  EXPECT_TRUE(logs.Has("initial rule provider rp error: bad payload"));
  EXPECT_EQ(tunnel::Default()->RuleProviders()->size(), 1u);
  EXPECT_EQ(tunnel::Default()->Status(), tunnel::TunnelStatus::Running);
}

// ---- stored selections ----

TEST_F(Executor, StoredSelectionsAreForcedOnlyWhenSwitchedOn) {
  auto cache = cachefile::Cache();
  ASSERT_TRUE(cache->HasDB());
  ASSERT_TRUE(cache->DropBucket("selected"));

  // An empty store forces nothing.
  auto c = BaseConfig();
  c->Profile->StoreSelected = true;
  ASSERT_TRUE(Apply(c));
  EXPECT_TRUE(profile::StoreSelected.load());
  EXPECT_EQ(SelectedOf(*c), "DIRECT");

  cache->Put("selected", "sel", "REJECT");
  cache->Put("selected", "DIRECT", "REJECT");  // not a group: ignored
  ASSERT_TRUE(cache->Sync());

  auto off = BaseConfig();
  ASSERT_TRUE(Apply(off));
  EXPECT_FALSE(profile::StoreSelected.load());
  EXPECT_EQ(SelectedOf(*off), "DIRECT");

  auto on = BaseConfig();
  on->Profile->StoreSelected = true;
  ASSERT_TRUE(Apply(on));
  EXPECT_EQ(SelectedOf(*on), "REJECT");
  ASSERT_TRUE(cache->DropBucket("selected"));
}

// ---- listeners ----

TEST(OpenProxy, Judgement) {
  struct Case {
    bool allowLan;
    std::vector<std::string> allowed;
    bool users;
    bool warns;
  };
  const std::vector<Case> cases = {
      {true, {"0.0.0.0/0", "::/0"}, false, true},
      {true, {"0.0.0.0/0"}, true, false},
      {false, {"0.0.0.0/0"}, false, false},
      {true, {"192.168.0.0/16", "10.1.0.0/16", "fd00::/8", "127.0.0.1/32", "fe80::/64"}, false, false},
      {true, {"172.16.0.0/11"}, false, true},  // wider than the private /12
      {true, {"8.8.8.8/32"}, false, true},
      {true, {"::ffff:10.0.0.0/104"}, false, false},  // IPv4-mapped 10.0.0.0/8
      {true, {"::ffff:10.0.0.0/103"}, false, true},   // reaches 11.0.0.0/8
      {true, {"::ffff:0:0/96"}, false, true},
      {true, {}, false, false},
  };
  for (const auto& k : cases) {
    config::General g;
    g.Inbound.AllowLan = k.allowLan;
    for (const auto& s : k.allowed) g.Inbound.LanAllowedIPs.push_back(*netip::ParsePrefix(s));
    EXPECT_EQ(OpensProxyToPublic(g, k.users), k.warns) << fmt::format("{}", fmt::join(k.allowed, ","));
  }
}

TEST_F(Executor, ForceOffKeepsGlobalPortsWhileNamedListenersFollow) {
  LogCapture logs;
  const int p1 = zarvo::testing::FreeTcpUdpPort(), p2 = zarvo::testing::FreeTcpUdpPort();
  auto c = BaseConfig();
  c->General->Inbound.MixedPort = p1;
  c->General->Inbound.AllowLan = true;
  c->General->Inbound.BindAddress = "127.0.0.1";
  ASSERT_TRUE(Apply(c, true));
  EXPECT_EQ(listener::BoundAddresses("mixed").first, "127.0.0.1:" + std::to_string(p1));
  EXPECT_EQ(logs.Count("allow-lan is on without authentication"), 1u);

  auto yaml = value::ParseYAML("name: named\ntype: mixed\nlisten: 127.0.0.1\nport: " + std::to_string(p2));
  ASSERT_TRUE(yaml);
  auto named = linbound::ParseListener(yaml->AsMapping());
  ASSERT_TRUE(named);
  auto c2 = BaseConfig();
  c2->General->Inbound.MixedPort = p2 + 1;  // changed, but force is off
  c2->General->Inbound.AllowLan = false;
  c2->Listeners = {{"named", *named}};
  ASSERT_TRUE(Apply(c2, false));
  EXPECT_EQ(listener::BoundAddresses("mixed").first, "127.0.0.1:" + std::to_string(p1));
  EXPECT_TRUE(listener::AllowLan());
  EXPECT_TRUE(listener::InboundListeners().contains("named"));
  EXPECT_EQ(logs.Count("allow-lan is on without authentication"), 1u);  // only forced applies judge

  ASSERT_TRUE(Apply(BaseConfig(), false));
  EXPECT_TRUE(listener::InboundListeners().empty());
  EXPECT_EQ(listener::BoundAddresses("mixed").first, "127.0.0.1:" + std::to_string(p1));
  ASSERT_TRUE(Apply(BaseConfig(), true));
  EXPECT_EQ(listener::BoundAddresses("mixed").first, "");
}

TEST_F(Executor, GeneralServersLogTheirAddresses) {
  LogCapture logs;
  auto c = BaseConfig();
  // vmess-config starts the VMess server, tuic-server the TUIC server.
  const std::string vm = "127.0.0.1:" + std::to_string(zarvo::testing::FreeTcpPort());
  c->General->Inbound.VmessConfig = "vmess://name:b831381d-6324-4d53-ad4f-8cda48b30811@" + vm;
  const std::string tu = "127.0.0.1:" + std::to_string(zarvo::testing::FreeUdpPort());
  c->General->Inbound.TuicServer.Enable = true;
  c->General->Inbound.TuicServer.Listen = tu;
  ASSERT_TRUE(Apply(c));
  EXPECT_EQ(logs.Count("unsupported: the"), 0u) << logs.All();
  EXPECT_TRUE(logs.Has("Tuic proxy listening at: " + tu)) << logs.All();
  EXPECT_TRUE(logs.Has("Vmess proxy listening at: " + vm)) << logs.All();
  EXPECT_EQ(tunnel::Default()->Status(), tunnel::TunnelStatus::Running);
}

TEST_F(Executor, TunRecordReachesTheListenerManager) {
  LogCapture logs;
  // A record that fails before any adapter is opened: the test never
  // touches the machine's interfaces.
  auto c = BaseConfig();
  c->General->Inbound.Tun.Inet4Address = {*netip::ParsePrefix("172.19.0.1/30"), *netip::ParsePrefix("10.0.0.1/30")};
  c->General->Inbound.Tun.DNSMode = "fake-ip";
  c->General->Inbound.Tun.Enable = true;
  ASSERT_TRUE(Apply(c));
  EXPECT_TRUE(logs.Has("Start TUN listening error: invalid dns-mode: fake-ip")) << logs.All();
  lconfig::Tun kept = listener::GetTunConf();
  EXPECT_FALSE(kept.Enable);
  ASSERT_EQ(kept.Inet4Address.size(), 2u);
  EXPECT_EQ(kept.Inet4Address[0].ToString(), "10.0.0.1/30");  // stored sorted
}

// ---- DNS ----

class ExecutorDns : public Executor {
 protected:
  void SetUp() override {
    Executor::SetUp();
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    uint16_t port = 0;
    auto peer = zarvo::testing::StartDnsmasq({"--address=/site.test/192.0.2.7", "--no-resolv", "--no-hosts"},
                                             &port, dir_.File("dnsmasq.log"));
    ASSERT_TRUE(peer);
    upstream_ = std::make_unique<Peer>(std::move(*peer));
    upstreamAddr_ = "127.0.0.1:" + std::to_string(port);
    listenPort_ = zarvo::testing::FreeTcpUdpPort();
    listen_ = "127.0.0.1:" + std::to_string(listenPort_);
  }

  std::shared_ptr<config::Config> DnsConfig(bool fakeIP) {
    auto c = BaseConfig();
    auto& d = *c->DNS;
    d.Enable = true;
    d.Listen = listen_;
    d.NameServer = {dns::NameServer{.Net = "udp", .Addr = upstreamAddr_}};
    if (fakeIP) {
      d.EnhancedMode = constant::DNSMode::FakeIP;
      d.FakeIPRange = *netip::ParsePrefix("198.18.0.1/16");
      auto pool = fakeip::New(d.FakeIPRange, 1000, false);
      EXPECT_TRUE(pool);
      d.FakeIPPool = *pool;
      d.FakeIPTTL = 1;
    }
    return c;
  }

  std::string Dig(const std::string& name) { return DigShort(listenPort_, name); }

  TempDir dir_;
  std::unique_ptr<Peer> upstream_;
  std::string upstreamAddr_, listen_;
  int listenPort_ = 0;
};

TEST_F(ExecutorDns, ServerAnswersAndDisablingClearsEverySlot) {
  ASSERT_TRUE(Apply(DnsConfig(false)));
  EXPECT_EQ(Dig("site.test"), "192.0.2.7");
  EXPECT_NE(resolver::EngineResolver().Load(), nullptr);
  EXPECT_NE(resolver::EngineDnsService().Load(), nullptr);
  EXPECT_EQ(resolver::ProxyServerAddrResolver().Load(), resolver::EngineResolver().Load());
  EXPECT_EQ(resolver::DirectDialResolver().Load(), resolver::EngineResolver().Load());

  ASSERT_TRUE(Apply(BaseConfig()));
  EXPECT_EQ(resolver::EngineResolver().Load(), nullptr);
  EXPECT_EQ(resolver::EngineEnhancer().Load(), nullptr);
  EXPECT_EQ(resolver::EngineDnsService().Load(), nullptr);
  EXPECT_EQ(resolver::ProxyServerAddrResolver().Load(), nullptr);
  EXPECT_EQ(resolver::DirectDialResolver().Load(), nullptr);
  EXPECT_FALSE(dns::ServerUDPAddr().IsValid());
  EXPECT_FALSE(dns::ServerTCPAddr().IsValid());
}

TEST_F(ExecutorDns, ProxyServerAndDirectResolversWhenConfigured) {
  auto c = DnsConfig(false);
  c->DNS->ProxyServerNameserver = {dns::NameServer{.Net = "udp", .Addr = upstreamAddr_}};
  ASSERT_TRUE(Apply(c));
  auto proxyServer = resolver::ProxyServerAddrResolver().Load();
  ASSERT_NE(proxyServer, nullptr);
  EXPECT_NE(proxyServer, resolver::EngineResolver().Load());
  EXPECT_EQ(resolver::DirectDialResolver().Load(), resolver::EngineResolver().Load());
}

TEST_F(ExecutorDns, FakeIPMappingsSurviveAReapply) {
  ASSERT_TRUE(Apply(DnsConfig(true)));
  const std::string first = Dig("kept.test");
  auto ip = netip::ParseAddr(first);
  ASSERT_TRUE(ip) << first;
  EXPECT_TRUE(netip::ParsePrefix("198.18.0.0/16")->Contains(*ip));
  const std::string other = Dig("other.test");
  ASSERT_NE(other, first);

  // A new configuration with a pool of its own takes the mappings over (a
  // fresh pool would hand the first address to whichever name came first).
  ASSERT_TRUE(Apply(DnsConfig(true)));
  EXPECT_EQ(resolver::FindHostByIP(*ip), "kept.test");
  EXPECT_EQ(Dig("other.test"), other);
  EXPECT_EQ(Dig("kept.test"), first);
}

// ---- a named listener carrying real traffic ----

TEST_F(Executor, NamedMixedListenerCarriesCurl) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("curl");
  LogCapture logs;
  TempDir dir;
  auto web = StartWebServer(dir);
  ASSERT_TRUE(web.peer);

  const int port = zarvo::testing::FreeTcpUdpPort();
  auto yaml = value::ParseYAML("name: in\ntype: mixed\nlisten: 127.0.0.1\nport: " + std::to_string(port));
  ASSERT_TRUE(yaml);
  auto named = linbound::ParseListener(yaml->AsMapping());
  ASSERT_TRUE(named);
  auto c = BaseConfig();
  ASSERT_TRUE(Apply(c, true));  // the LAN settings come with a forced apply
  c->Listeners = {{"in", *named}};
  ASSERT_TRUE(Apply(c, false));

  const std::string url = fmt::format("http://127.0.0.1:{}/", web.port);
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", port, url)), "reached\n") << logs.All();
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", port, url)), "reached\n");

  // Re-applied unchanged: the same listener object keeps running.
  auto running = listener::InboundListeners().at("in");
  auto again = linbound::ParseListener(yaml->AsMapping());
  c->Listeners = {{"in", *again}};
  ASSERT_TRUE(Apply(c, false));
  EXPECT_EQ(listener::InboundListeners().at("in"), running);
}

// ---- shutdown ----

TEST_F(Executor, ShutdownLogs) {
  LogCapture logs;
  Shutdown();
  EXPECT_TRUE(logs.Has("Harlun shutting down"));
}

}  // namespace
}  // namespace zarvo::executor
