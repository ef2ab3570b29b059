// The "wireguard" record as the proxy parser decodes it: construction
// checks and their texts, the configuration text, the `ip-stack` option,
// the stack's net dialer and device adapter. Flows go end to end against
// wireguard-go in core-adapter/tests/wireguard. The "openvpn" record the
// same way: its checks, settings and the starts that fail (flows against
// openvpn in core-adapter/tests/openvpn).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "engine/adapter/outbound/openvpn.h"
#include "engine/adapter/outbound/wireguard.h"
#include "engine/common/text/encoding.h"
#include "engine/common/value/yaml.h"
#include "engine/dns/config.h"
#include "lib/crypto/x25519.h"
#include "lib/netstack/tunnel.h"
#include "lib/wireguard/device.h"
#include "engine/transport/openvpn/config.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace zarvo::outbound {
namespace {

std::string Key64(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return text::StdEncoding.EncodeToString(std::span<const uint8_t>(k));
}
std::string Hex(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return text::HexEncode(std::span<const uint8_t>(k));
}

Result<std::shared_ptr<WireGuard>> Parse(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  WireGuardOption o;
  // The proxy parser's decoder: "proxy" tags, dashes rewritten.
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  return NewWireGuard(o);
}

// An entry with the keys every case shares; rest goes before the brace.
std::string Entry(const std::string& rest, const std::string& priv = Key64(1),
                  const std::string& pub = Key64(2)) {
  return "{name: W, type: wireguard, server: 127.0.0.1, port: 51820, private-key: \"" + priv +
         "\", public-key: \"" + pub + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

std::string Conf(WireGuard& w, bool updateOnly) {
  auto r = testing::Await(w.genIpcConf(async::Context::Background(), updateOnly));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : "";
}

// The engine's nameserver parser for "udp://host:port" texts only.
void InstallUdpNameServerParser() {
  dns::SetNameServerParser([](const std::vector<std::string>& in) -> Result<std::vector<dns::NameServer>> {
    std::vector<dns::NameServer> out;
    for (const auto& s : in) {
      if (!s.starts_with("udp://")) return Fail(Error("bad nameserver " + s));
      out.push_back(dns::NameServer{"udp", s.substr(6)});
    }
    return out;
  });
}

TEST(WireGuardOutbound, ConstructionRefusals) {
  const std::string peer0 =
      "{server: 127.0.0.1, port: 1, public-key: \"" + Key64(3) + "\", allowed-ips: [0.0.0.0/0]";
  struct Row {
    std::string rest;
    std::string err;  // the text, or its start when it ends in ':'
    std::string priv = Key64(1), pub = Key64(2);
  };
  const Row rows[] = {
      {"ip: 10.0.0.2, reserved: [1, 2]", "invalid reserved value, required 3 bytes, got 2"},
      {"", "missing local address"},
      {"ip: 10.0.0.300", "ip address parse error:"},
      {"ip: 10.0.0.2, ipv6: \"fd00::zz\"", "ipv6 address parse error:"},
      {"ip: 10.0.0.2", "decode private key:", "%%"},
      {"ip: 10.0.0.2", "decode peer public key:", Key64(1), "%%"},
      {"ip: 10.0.0.2, pre-shared-key: \"%%\"", "decode pre shared key:"},
      {"ip: 10.0.0.2, peers: [" + peer0 + "}, {server: 127.0.0.1, port: 2, public-key: \"%%\"}]",
       "decode public key for peer 1:"},
      {"ip: 10.0.0.2, peers: [" + peer0 + ", pre-shared-key: \"%%\"}]", "decode pre shared key for peer 0:"},
      {"ip: 10.0.0.2, peers: [" + peer0 + "}, {server: 127.0.0.1, port: 2, public-key: \"" + Key64(4) +
           "\"}]",
       "missing allowed_ips for peer 1"},
      {"ip: 10.0.0.2, peers: [" + peer0 + ", reserved: [1, 2, 3, 4]}]",
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {"ip: 10.0.0.2, amnezia-wg-option: {header-protection-key: \"%%\"}", "decode header protection key:"},
      // The mode is checked before the controller.
      {"ip: 10.0.0.2, ip-stack: {mode: system, congestion-controller: bbr2}",
       "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {"ip: 10.0.0.2, ip-stack: {mode: gvisor, congestion-controller: bbr2}",
       "invalid IP stack congestion controller \"bbr2\"; expected cubic, reno, bbr, or bbr3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rest);
    auto w = Parse(Entry(r.rest, r.priv, r.pub));
    ASSERT_FALSE(w);
    if (r.err.back() == ':')
      EXPECT_EQ(w.error().Text().substr(0, r.err.size()), r.err) << w.error().Text();
    else
      EXPECT_EQ(w.error().Text(), r.err);
  }
}

TEST(WireGuardOutbound, Settings) {
  auto w = Parse(Entry("ip: 10.0.0.2, udp: true, ip-stack: {mode: GVISOR, congestion-controller: BBR}"));
  ASSERT_TRUE(w) << w.error().Text();
  const WireGuardOption& o = (*w)->option();
  EXPECT_EQ(o.MTU, 1408);
  EXPECT_EQ(o.PrivateKey, Hex(1));
  EXPECT_EQ(o.Peer.PublicKey, Hex(2));
  EXPECT_EQ(o.IPStack.Mode, "gvisor");
  EXPECT_EQ(o.IPStack.CongestionController, "bbr");
  ASSERT_EQ((*w)->localPrefixes().size(), 1u);
  EXPECT_EQ((*w)->localPrefixes()[0].ToString(), "10.0.0.2/32");
  EXPECT_TRUE((*w)->connectMode());
  EXPECT_EQ((*w)->connectAddr(), "127.0.0.1:51820");
  EXPECT_EQ((*w)->Addr(), "127.0.0.1:51820");
  EXPECT_TRUE((*w)->SupportUDP());
  EXPECT_TRUE((*w)->IsL3Protocol(constant::Metadata{}));
  EXPECT_EQ((*w)->Type(), constant::AdapterType::WireGuard);
  auto bare = Parse(Entry("ip: 10.0.0.2"));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->option().IPStack.Mode, "auto");
  EXPECT_EQ((*bare)->option().IPStack.CongestionController, "");
  EXPECT_FALSE((*bare)->SupportUDP());
  // No network at construction.
  EXPECT_FALSE((*bare)->Started());
}

TEST(WireGuardOutbound, ConfigurationText) {
  const std::string pk = "private_key=" + Hex(1) + "\n";
  struct Row {
    const char* name;
    std::string rest;
    std::string full, update;  // the update-only text when nothing moved
  };
  const std::string peers =
      "peers: [{server: 127.0.0.1, port: 1000, public-key: \"" + Key64(3) + "\", pre-shared-key: \"" +
      Key64(5) +
      "\", allowed-ips: [10.1.0.0/16, 10.2.0.0/16], reserved: [1, 2, 3]}, {server: \"::1\", port: 2000, "
      "public-key: \"" +
      Key64(4) + "\", allowed-ips: [10.3.0.0/16]}]";
  const Row rows[] = {
      {"ipv4_only", "ip: 10.0.0.2",
       pk + "public_key=" + Hex(2) + "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n", ""},
      {"both_families_keepalive_psk",
       "ip: 10.0.0.2/24, ipv6: \"fd00::2\", pre-shared-key: \"" + Key64(5) + "\", persistent-keepalive: 25",
       pk + "public_key=" + Hex(2) + "\nendpoint=127.0.0.1:51820\npreshared_key=" + Hex(5) +
           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n",
       ""},
      {"ipv6_only", "ipv6: \"fd00::2\"",
       pk + "public_key=" + Hex(2) + "\nendpoint=127.0.0.1:51820\nallowed_ip=::/0\n", ""},
      {"two_peers", "ip: 10.0.0.2, persistent-keepalive: 5, " + peers,
       pk + "public_key=" + Hex(3) + "\nendpoint=127.0.0.1:1000\npreshared_key=" + Hex(5) +
           "\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\npersistent_keepalive_interval=5\npublic_key=" +
           Hex(4) + "\nendpoint=[::1]:2000\nallowed_ip=10.3.0.0/16\npersistent_keepalive_interval=5\n",
       ""},
      {"amnezia_lines_in_order",
       "ip: 10.0.0.2, amnezia-wg-option: {jc: 3, jmin: 10, jmax: 20, s1: 15, s2: 0, h1: \"5\", h4: \"8\", "
       "itime: 7, random-trailers: true, disable-cookies: true}",
       pk +
           "jc=3\njmin=10\njmax=20\ns1=15\nh1=5\nh4=8\nitime=7\nrandom_trailers=1\ndisable_cookies=1\n"
           "public_key=" +
           Hex(2) + "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto w = Parse(Entry(r.rest));
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(Conf(**w, false), r.full);
    // Nothing moved since: the update-only text has no peer section.
    EXPECT_EQ(Conf(**w, true), r.update);
  }
  // Two peers: no connect mode, each peer's reserved bytes for its own
  // endpoint, the others' the default (zero).
  auto w = Parse(Entry("ip: 10.0.0.2, reserved: [9, 9, 9], " + peers));
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->connectMode());
  (void)Conf(**w, false);
  EXPECT_EQ((*w)->ReservedFor(*netip::ParseAddrPort("127.0.0.1:1000")), (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ((*w)->ReservedFor(*netip::ParseAddrPort("[::1]:2000")), (std::array<uint8_t, 3>{9, 9, 9}));
  // One entry in peers: connect mode to it, its allowed IPs its own.
  auto one = Parse(Entry("ip: 10.0.0.2, peers: [{server: 127.0.0.2, port: 7, public-key: \"" + Key64(3) +
                         "\", allowed-ips: [10.9.0.0/16]}]"));
  ASSERT_TRUE(one);
  EXPECT_TRUE((*one)->connectMode());
  EXPECT_EQ((*one)->connectAddr(), "127.0.0.2:7");
  EXPECT_EQ(Conf(**one, false),
            pk + "public_key=" + Hex(3) + "\nendpoint=127.0.0.2:7\nallowed_ip=10.9.0.0/16\n");
}

TEST(WireGuardOutbound, RememberedSetupFailure) {
  // An AmneziaWG key the first generation does not know: the device
  // refuses the text, and every later dial gets the same error back.
  auto w = Parse(Entry("ip: 10.0.0.2, amnezia-wg-option: {s3: 5}"));
  ASSERT_TRUE(w);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::ParseAddr("10.0.0.1");
  m->DstPort = 80;
  for (int i = 0; i < 2; ++i) {
    auto c = testing::Await((*w)->DialContext(async::Context::Background(), m));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "setup wireguard: IpcSet: unknown key s3");
  }
  auto v3 = Parse(Entry("ip: 10.0.0.2, amnezia-wg-option: {version: 3}"));
  ASSERT_TRUE(v3);
  auto c = testing::Await((*v3)->DialContext(async::Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "setup wireguard: AmneziaWG version 3 is not available in this build");
  (void)(*w)->Close();
  (void)(*v3)->Close();
}

TEST(WireGuardOutbound, ClosedBeforeTheFirstFlow) {
  auto w = Parse(Entry("ip: 10.0.0.2"));
  ASSERT_TRUE(w);
  (void)(*w)->Close();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::ParseAddr("10.0.0.1");
  m->DstPort = 80;
  auto c = testing::Await((*w)->DialContext(async::Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context canceled");
  EXPECT_FALSE((*w)->Started());
}

// The own resolver asks for IPv6 answers only with an IPv6 tunnel address.
TEST(WireGuardOutbound, TunnelResolverFamilies) {
  InstallUdpNameServerParser();
  struct Row {
    std::string rest;
    bool resolver, ipv6;
  };
  const Row rows[] = {
      {"ip: 10.0.0.2, remote-dns-resolve: true, dns: [\"udp://10.0.0.1:53\"]", true, false},
      {"ip: 10.0.0.2, ipv6: \"fd00::2\", remote-dns-resolve: true, dns: [\"udp://10.0.0.1:53\"]", true, true},
      {"ip: 10.0.0.2, remote-dns-resolve: true", false, false},
      {"ip: 10.0.0.2, dns: [\"udp://10.0.0.1:53\"]", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rest);
    auto w = Parse(Entry(r.rest));
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ((*w)->OwnResolver() != nullptr, r.resolver);
    EXPECT_EQ((*w)->OwnResolverIPv6(), r.ipv6);
    (void)(*w)->Close();
  }
  // A list the parser refuses fails the construction with its error.
  auto bad = Parse(Entry("ip: 10.0.0.2, remote-dns-resolve: true, dns: [\"tls://x\"]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bad nameserver tls://x");
  dns::SetNameServerParser(nullptr);
}

TEST(WireGuardOutbound, WorkersBounded) {
  struct Row {
    int requested;
    unsigned cores;
    int want;
  };
  for (const Row& r : {Row{0, 8, 8}, Row{-3, 8, 8}, Row{5, 8, 5}, Row{32, 8, 32}, Row{33, 8, 32},
                       Row{1 << 30, 2, 8}, Row{0, 0, 1}})
    EXPECT_EQ(DeviceWorkers(r.requested, r.cores), r.want) << r.requested << " on " << r.cores;
}

TEST(IPStack, OptionAndConstruction) {
  const auto p4 = *netip::ParsePrefix("10.0.0.2/32");
  auto tiny = newIPStack("mips", "", {p4}, 40);
  EXPECT_FALSE(tiny);
  auto dflt = newIPStack("mips", "", {p4}, 0);
  ASSERT_TRUE(dflt) << dflt.error().Text();
  EXPECT_EQ(*(*dflt)->MTU(), 1500u);
  EXPECT_FALSE(newIPStack("MIPS", "", {p4}, 0));
  EXPECT_EQ(newIPStack("system", "", {p4}, 0).error().Text(), "invalid IP stack mode");
  // Raw IP sockets are not offered.
  EXPECT_EQ((*dflt)->ListenIP(async::Context::Background(), "ip4", p4.addr()).error().Text(),
            "not supported by this stack");
  // The full stack is a device already: returned as it is, not started.
  auto full = newIPStack("gvisor", "bbr", {p4}, 1280);
  ASSERT_TRUE(full);
  auto dev = newWireguardDevice(*full);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->get(), full->get());
  (void)(*dev)->Close();
  (void)(*dflt)->Close();
}

// Counts closes and starts.
class CountingStack final : public ipStack {
 public:
  int closes = 0, starts = 0;
  size_t BatchSize() const override { return 1; }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  Task<Result<net::ConnPtr>> DialTCP(constant::Context, std::string, netip::AddrPort,
                                     netip::AddrPort) override {
    co_return Fail(Error("no"));
  }
  Result<net::PacketConnPtr> DialUDP(constant::Context, std::string, netip::AddrPort,
                                     netip::AddrPort) override {
    return Fail(Error("no"));
  }
  Result<std::shared_ptr<net::Listener>> ListenTCP(constant::Context, std::string, netip::AddrPort) override {
    return Fail(Error("no"));
  }
  Result<net::PacketConnPtr> ListenUDP(constant::Context, std::string, netip::AddrPort) override {
    return Fail(Error("no"));
  }
  Result<uint32_t> MTU() const override { return 1500u; }
  Result<std::string> Name() const override { return std::string("c"); }
  Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override { return 0; }
  Result<void> Start() override {
    ++starts;
    return {};
  }
  Result<size_t> Write(std::span<const std::span<const uint8_t>>, size_t) override { return 0; }
};

TEST(IPStack, WireguardDeviceAdapter) {
  auto s = std::make_shared<CountingStack>();
  auto d = newWireguardDevice(s);
  ASSERT_TRUE(d);
  EXPECT_EQ(s->starts, 1);
  ASSERT_TRUE((*d)->Start());
  EXPECT_EQ((*d)->Events().Receive(), DeviceEvent::Up);
  EXPECT_EQ(static_cast<int>(DeviceEvent::Up), 1);
  (void)(*d)->Close();
  (void)(*d)->Close();
  EXPECT_TRUE((*d)->Events().Closed());
  EXPECT_EQ(s->closes, 2);
  EXPECT_FALSE((*d)->Events().Receive());
}

TEST(IPStack, NetDialer) {
  auto s = std::make_shared<CountingStack>();
  ipStackNetDialer d(s);
  struct Row {
    const char* network;
    const char* address;
    const char* err;
  };
  const Row rows[] = {
      {"ip4", "10.0.0.1:80", "invalid network \"ip4\""},
      {"tcp6", "[fd00::1]:80", "no"},  // reached the stack's DialTCP
      {"udp4", "10.0.0.1:53", "no"},   // reached DialUDP
      {"tcp", "example.com:80", "invalid address \"example.com:80\": "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.network);
    auto c = testing::Await(d.DialContext(async::Context::Background(), r.network, r.address));
    ASSERT_FALSE(c);
    const std::string want = r.err;
    EXPECT_EQ(c.error().Text().substr(0, want.size()), want);
  }
}

// ---- ours to ours ---------------------------------------------------------------

// Our device as the server (the responder) on a loopback UDP socket, with
// the tunnel-side stack behind it echoing TCP and UDP on 10.0.0.1:7. It
// checks the reserved bytes of what comes in and writes its own into what
// goes out (the client must clear them). Seeded randomness, the steady clock.
class Responder {
 public:
  struct Options {
    std::string amnezia;                             // more configuration lines
    std::optional<std::array<uint8_t, 3>> reserved;  // expected in, written out
  };
  Responder(const std::array<uint8_t, 32>& priv, const std::array<uint8_t, 32>& client, Options o)
      : o_(std::move(o)),
        dev_(priv, wireguard::DeviceEnv{[this](std::span<uint8_t> b) {
                                          for (auto& x : b) x = static_cast<uint8_t>(rng_());
                                        },
                                        [] { return std::chrono::system_clock::now(); }}) {
    wireguard::PeerConfig peer;
    peer.public_key = client;
    peer.allowed_ips = {*netip::ParsePrefix("10.0.0.2/32")};
    dev_.AddPeer(peer);
    if (!o_.amnezia.empty()) {
      EXPECT_TRUE(dev_.IpcSet(o_.amnezia));
    }
    netstack::TunnelStackOptions so;
    so.addresses = {*netip::ParsePrefix("10.0.0.1/32")};
    so.executors = [] { return testing::TestRuntime().ExecutorAt(1); };
    so.seed = 7;
    stack_ = std::move(*netstack::NewTunnelStack(so));
    EXPECT_TRUE(stack_->Start());
    auto l = stack_->ListenTCP(*netip::ParseAddrPort("10.0.0.1:7"));
    auto u = stack_->ListenUDP(*netip::ParseAddrPort("10.0.0.1:7"));
    EXPECT_TRUE(l && u);
    async::Spawn(testing::TestRuntime().ExecutorAt(1), Accept(*l));
    async::Spawn(testing::TestRuntime().ExecutorAt(1), EchoUdp(*u));
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    out_ = std::thread([this] { Out(); });
    in_ = std::thread([this] { In(); });
  }
  ~Responder() {
    stop_ = true;
    (void)stack_->Close();
    out_.join();
    in_.join();
    ::close(udp_);
  }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  std::atomic<int> bad_reserved{0}, datagrams{0}, initiations{0};

 private:
  static Task<void> Accept(std::shared_ptr<net::Listener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      async::Spawn(testing::TestRuntime().ExecutorAt(1), Echo(*c));
    }
  }
  static Task<void> Echo(net::ConnPtr c) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n || *n == 0) break;
      auto w = co_await c->Write(std::span(buf).first(*n));
      if (!w) break;
    }
    c->Close();
  }
  static Task<void> EchoUdp(net::PacketConnPtr u) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await u->ReadFrom(buf);
      if (!r) co_return;
      auto w = co_await u->WriteTo(std::span(buf).first(r->size), r->from);
      if (!w) co_return;
    }
  }
  void Send(wireguard::Output& o) {
    for (auto& d : o.datagrams) {
      if (o_.reserved && d.bytes.size() > 3)
        std::copy(o_.reserved->begin(), o_.reserved->end(), d.bytes.begin() + 1);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      auto b = d.to.addr().As4();
      std::memcpy(&a.sin_addr, b.data(), 4);
      a.sin_port = htons(d.to.port());
      ::sendto(udp_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    for (auto& p : o.packets) {
      std::span<const uint8_t> one[] = {p};
      (void)stack_->Write(one, 0);
    }
  }
  void Out() {
    std::vector<std::vector<uint8_t>> bufs(stack_->BatchSize(), std::vector<uint8_t>(65536));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<size_t> sizes(bufs.size());
    for (;;) {
      auto n = stack_->Read(spans, sizes, 0);
      if (!n) return;
      wireguard::Output o;
      {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < *n; ++i)
          dev_.SendPacket(std::span(bufs[i]).first(sizes[i]), std::chrono::steady_clock::now(), o);
      }
      Send(o);
    }
  }
  void In() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      wireguard::Output o;
      {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        if (r > 0) {
          sockaddr_in a{};
          socklen_t len = sizeof a;
          ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
          if (n > 3) {
            ++datagrams;
            if (static_cast<size_t>(n) == wireguard::kInitiationSize) ++initiations;
            if (o_.reserved) {
              if (!std::equal(o_.reserved->begin(), o_.reserved->end(), buf.begin() + 1)) ++bad_reserved;
              std::fill(buf.begin() + 1, buf.begin() + 4, uint8_t{0});
            }
            std::array<uint8_t, 4> ip;
            std::memcpy(ip.data(), &a.sin_addr, 4);
            dev_.Receive(std::span(buf).first(static_cast<size_t>(n)),
                         netip::AddrPort(netip::Addr::V4(ip), ntohs(a.sin_port)), now, o);
          }
        }
        dev_.OnTimer(now, o);
      }
      Send(o);
    }
  }

  Options o_;
  std::mt19937 rng_{42};
  std::mutex mu_;
  wireguard::Device dev_;
  std::unique_ptr<netstack::TunnelStack> stack_;
  int udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread out_, in_;
};

std::array<uint8_t, 32> Raw(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return k;
}

// A TCP echo of 100 kB and a UDP echo through the outbound.
Task<void> EchoBoth(std::shared_ptr<WireGuard> w) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::ParseAddr("10.0.0.1");
  m->DstPort = 7;
  const auto bg = async::Context::Background();
  auto c = co_await w->DialContext(bg, m);
  CO_ASSERT_OK(c);
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  CO_ASSERT_OK(co_await (*c)->Write(data));
  std::vector<uint8_t> got, buf(16384);
  while (got.size() < data.size()) {
    auto n = co_await (*c)->Read(buf);
    CO_ASSERT_OK(n);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, data);
  (*c)->Close();
  // An IPv4-mapped destination reaches the stack as plain IPv4.
  auto mapped = std::make_shared<constant::Metadata>(*m);
  mapped->DstIP = *netip::ParseAddr("::ffff:10.0.0.1");
  auto c2 = co_await w->DialContext(bg, mapped);
  CO_ASSERT_OK(c2);
  EXPECT_EQ((*c2)->RemoteAddr().addr().ToString(), "10.0.0.1");
  (*c2)->Close();
  m->NetWork = constant::NetWork::UDP;
  auto pc = co_await w->ListenPacketContext(bg, m);
  CO_ASSERT_OK(pc);
  const std::string hello = "hello through the tunnel";
  const netip::Destination echo(*netip::ParseAddrPort("10.0.0.1:7"));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  CO_ASSERT_OK(co_await (*pc)->WriteTo(bytes, echo));
  auto r = co_await (*pc)->ReadFrom(buf);
  CO_ASSERT_OK(r);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size)), hello);
  (*pc)->Close();
}

TEST(WireGuardOursToOurs, TcpAndUdpThroughOurResponder) {
  const auto serverKey = Raw(11), clientKey = Raw(12);
  const auto serverPub = crypto::X25519PublicKey(serverKey), clientPub = crypto::X25519PublicKey(clientKey);
  const std::string priv64 = text::StdEncoding.EncodeToString(std::span<const uint8_t>(clientKey));
  const std::string pub64 = text::StdEncoding.EncodeToString(std::span<const uint8_t>(serverPub));
  const std::string awg =
      "jc: 3, jmin: 10, jmax: 30, s1: 15, s2: 20, h1: \"1001\", h2: \"1002\", h3: \"1003\", "
      "h4: \"1004\"";
  struct Row {
    const char* name;
    Responder::Options server;
    std::string rest;
  };
  const Row rows[] = {
      {"plain", {}, ""},
      {"reserved_bytes", {"", std::array<uint8_t, 3>{1, 2, 3}}, ", reserved: [1, 2, 3]"},
      {"amnezia_first_generation",
       {"jc=3\njmin=10\njmax=30\ns1=15\ns2=20\nh1=1001\nh2=1002\nh3=1003\nh4=1004\n", std::nullopt},
       ", amnezia-wg-option: {" + awg + "}"},
      // The 100 KB we echo leave through the user-space TCP's BBR senders.
      {"bbr", {}, ", ip-stack: {congestion-controller: BBR}"},
      {"bbr3", {}, ", ip-stack: {mode: mips, congestion-controller: bbr3}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Responder srv(serverKey, clientPub, r.server);
    testing::LogCapture log;
    auto w = Parse("{name: W, type: wireguard, server: 127.0.0.1, port: " + std::to_string(srv.Port()) +
                   ", private-key: \"" + priv64 + "\", public-key: \"" + pub64 +
                   "\", ip: 10.0.0.2, udp: true" + r.rest + "}");
    ASSERT_TRUE(w) << w.error().Text();
    testing::Await(EchoBoth(*w));
    (void)(*w)->Close();
    EXPECT_GT(srv.datagrams.load(), 0);
    EXPECT_EQ(srv.bad_reserved.load(), 0);
    // The log of a working start never shows the private key.
    const std::string all = log.All();
    EXPECT_EQ(all.find(priv64), std::string::npos);
    EXPECT_EQ(all.find(text::HexEncode(std::span<const uint8_t>(clientKey))), std::string::npos);
  }
}

// Flows on several loops at once share one tunnel: the first ones race to
// start it, then all of them move data while the device's threads and the
// bind's reader feed the same device.
TEST(WireGuardOursToOurs, ParallelFlowsOnSeveralLoops) {
  const auto serverKey = Raw(21), clientKey = Raw(22);
  Responder srv(serverKey, crypto::X25519PublicKey(clientKey), {});
  auto serverPub = crypto::X25519PublicKey(serverKey);
  auto w =
      Parse("{name: W, type: wireguard, server: 127.0.0.1, port: " + std::to_string(srv.Port()) +
            ", private-key: \"" + text::StdEncoding.EncodeToString(std::span<const uint8_t>(clientKey)) +
            "\", public-key: \"" + text::StdEncoding.EncodeToString(std::span<const uint8_t>(serverPub)) +
            "\", ip: 10.0.0.2, udp: true}");
  ASSERT_TRUE(w) << w.error().Text();
  constexpr int kFlows = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kFlows; ++i)
    threads.emplace_back([&, i] {
      testing::RunOn(testing::TestRuntime().ExecutorAt(static_cast<size_t>(i % 2)), EchoBoth(*w));
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE((*w)->Started());
  // One start for all of them: one device, one handshake.
  EXPECT_EQ(srv.initiations.load(), 1);
  (void)(*w)->Close();
}

// Neither the log of a failing start nor its error shows a key.
TEST(WireGuardOursToOurs, FailingStartShowsNoKey) {
  testing::LogCapture log;
  const std::string psk = Key64(5);
  auto w = Parse(Entry("ip: 10.0.0.2, pre-shared-key: \"" + psk + "\", amnezia-wg-option: {i1: \"x\"}"));
  ASSERT_TRUE(w);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::ParseAddr("10.0.0.1");
  m->DstPort = 7;
  auto c = testing::Await((*w)->DialContext(async::Context::Background(), m));
  ASSERT_FALSE(c);
  (void)(*w)->Close();
  const std::string all = log.All() + c.error().Text();
  for (const std::string& secret : {Key64(1), Hex(1), psk, Hex(5)})
    EXPECT_EQ(all.find(secret), std::string::npos);
}


// ---- openvpn ----

const char kPemCA[] = "-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n";

Result<std::shared_ptr<OpenVPN>> ParseOpenVPN(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  OpenVPNOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  return NewOpenVPN(o);
}

// A user-and-password entry; rest goes before the brace.
std::string VpnEntry(const std::string& rest, const std::string& server = "127.0.0.1", int port = 1194,
                     bool ca = true) {
  return "{name: V, type: openvpn, server: \"" + server + "\", port: " + std::to_string(port) +
         ", username: u, password: p" + (ca ? std::string(", ca: \"") + kPemCA + "\"" : std::string()) +
         (rest.empty() ? "" : ", " + rest) + "}";
}

TEST(OpenVPNOutbound, ConstructionChecks) {
  InstallUdpNameServerParser();
  struct Row {
    std::string rest;
    std::string err;  // empty: accepted
  };
  const Row rows[] = {
      {"handshake-timeout: -1", "openvpn handshake timeout must be non-negative"},
      // Past the largest count of seconds whose nanoseconds fit 64 bits.
      {"handshake-timeout: 9223372037", "openvpn handshake-timeout is too large"},
      {"handshake-timeout: 9223372036", ""},
      {"tran-window: -1", "openvpn tran-window must be non-negative"},
      {"tran-window: 9223372037", "openvpn tran-window is too large"},
      {"tran-window: 9223372036", ""},
      {"ping: 9223372037", "openvpn ping is too large"},
      {"ping: 9223372036, ping-restart: 9223372036", ""},
      {"ping-restart: 9223372037", "openvpn ping-restart is too large"},
      {"ping: -9223372036854775807", "openvpn ping interval must be positive"},
      {"ip-stack: {mode: kernel}", "invalid IP stack mode \"kernel\"; expected auto, gvisor, or mips"},
      {"proto: sctp", "unsupported openvpn proto \"sctp\": only udp and tcp are supported"},
      {"remote-dns-resolve: true, dns: [\"tls://x\"]", "bad nameserver tls://x"},
      {"dns: [\"tls://x\"]", ""},  // not parsed without remote-dns-resolve
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rest);
    auto v = ParseOpenVPN(VpnEntry(r.rest));
    if (r.err.empty()) {
      EXPECT_TRUE(v) << v.error().Text();
      if (v) (void)(*v)->Close();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), r.err);
    }
  }
  auto noCA = ParseOpenVPN(VpnEntry("", "127.0.0.1", 1194, false));
  ASSERT_FALSE(noCA);
  EXPECT_EQ(noCA.error().Text(), "openvpn config requires inline <ca> block");
  dns::SetNameServerParser(nullptr);
}

TEST(OpenVPNOutbound, Settings) {
  auto v = ParseOpenVPN(VpnEntry("udp: false, dialer-proxy: D"));
  ASSERT_TRUE(v) << v.error().Text();
  const openvpn::ClientConfig& c = (*v)->config();
  EXPECT_EQ(c.Proto, "udp");
  EXPECT_EQ(c.Dev, "tun");
  EXPECT_EQ(c.Cipher, "AES-128-GCM");
  EXPECT_EQ(c.Auth, "SHA256");
  EXPECT_FALSE(c.TransitionWindowSet);
  EXPECT_EQ(c.PingInterval, std::chrono::seconds(0));
  EXPECT_EQ((*v)->stackMTU(), 1500u);
  EXPECT_EQ((*v)->Addr(), "127.0.0.1:1194");
  EXPECT_EQ((*v)->Type(), constant::AdapterType::OpenVPN);
  // UDP flows always go through, whatever `udp` says.
  EXPECT_TRUE((*v)->SupportUDP());
  EXPECT_TRUE((*v)->IsL3Protocol(constant::Metadata{}));
  EXPECT_EQ((*v)->ProxyInfo().DialerProxy, "D");
  // No network at construction.
  EXPECT_FALSE((*v)->Running());
  (void)(*v)->Close();

  auto set = ParseOpenVPN(VpnEntry("proto: TCP, tran-window: 0, ping: 10, ping-restart: 60, mtu: 1400, "
                                   "ip-stack: {mode: GVISOR}",
                                   "fd00::1", 65536 + 443));
  ASSERT_TRUE(set) << set.error().Text();
  const openvpn::ClientConfig& s = (*set)->config();
  EXPECT_EQ(s.Proto, "tcp");
  EXPECT_TRUE(s.TransitionWindowSet);
  EXPECT_EQ(s.TransitionWindow, std::chrono::seconds(0));
  EXPECT_EQ(s.PingInterval, std::chrono::seconds(10));
  EXPECT_EQ(s.PingRestart, std::chrono::seconds(60));
  EXPECT_EQ((*set)->stackMTU(), 1400u);
  EXPECT_EQ((*set)->option().IPStack.Mode, "gvisor");
  // The port keeps its low 16 bits; an IPv6 literal is bracketed.
  EXPECT_EQ((*set)->Addr(), "[fd00::1]:443");
  (void)(*set)->Close();
}

// A socket on loopback that takes what comes and never answers: a UDP
// server that says nothing, or a TCP one that never accepts.
struct SilentServer {
  // listen false: a TCP port that is held but refuses connections.
  explicit SilentServer(int type, bool listening = true) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM && listening) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

constant::MetadataPtr VpnFlow() {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::ParseAddr("10.8.0.1");
  m->DstPort = 80;
  return m;
}

TEST(OpenVPNOutbound, FailedStartsLeaveItIdle) {
  // A refused connection: the dial's error, wrapped; the next dial tries
  // again.
  SilentServer closed(SOCK_STREAM, false);
  auto refused = ParseOpenVPN(VpnEntry("proto: tcp", "127.0.0.1", closed.port));
  ASSERT_TRUE(refused) << refused.error().Text();
  for (int i = 0; i < 2; ++i) {
    auto c = testing::Await((*refused)->DialContext(async::Context::Background(), VpnFlow()));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Text().starts_with("connect OpenVPN server: ")) << c.error().Text();
    EXPECT_FALSE((*refused)->Running());
  }
  (void)(*refused)->Close();
  // A server that never answers: handshake-timeout bounds the attempt,
  // and the step that was running wraps the deadline.
  SilentServer tcp(SOCK_STREAM);
  auto silent = ParseOpenVPN(VpnEntry("proto: tcp, handshake-timeout: 1", "127.0.0.1", tcp.port));
  ASSERT_TRUE(silent);
  auto c = testing::Await((*silent)->DialContext(async::Context::Background(), VpnFlow()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("make OpenVPN handshake: ")) << c.error().Text();
  EXPECT_FALSE((*silent)->Running());
  // The background task lets the lock go right after its answer.
  EXPECT_TRUE(testing::WaitUntil([&] { return (*silent)->Idle(); }));
  (void)(*silent)->Close();
}

// A dial that gives up leaves the attempt running for the next one; Close
// ends it, and every later dial fails with the cancellation.
TEST(OpenVPNOutbound, CloseEndsABackgroundStart) {
  SilentServer udp(SOCK_DGRAM);
  auto v = ParseOpenVPN(VpnEntry("handshake-timeout: 600", "127.0.0.1", udp.port));
  ASSERT_TRUE(v);
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(200));
  auto c = testing::Await((*v)->DialContext(ctx, VpnFlow()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context deadline exceeded");
  EXPECT_FALSE((*v)->Idle());  // the attempt goes on
  (void)(*v)->Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return (*v)->Idle(); }));
  auto after = testing::Await((*v)->DialContext(async::Context::Background(), VpnFlow()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "context canceled");
  EXPECT_FALSE((*v)->Running());
}

}  // namespace
}  // namespace zarvo::outbound
