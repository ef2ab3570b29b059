// Replies to a listener's datagrams come from flow tasks on other loops,
// and the socket is closed from yet another thread; every listener with a
// UDP path writes them on its socket's own executor. The sockets (UDP, or
// the streams that carry the datagrams) are made by a listen config that
// counts writes made anywhere else.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "engine/adapter/adapter.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/udp.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/inbound/mieru.h"
#include "engine/listener/shell/tests/fixture.h"
#include "engine/listener/sing_anytls/sing_anytls.h"
#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/listener/sing_snell/sing_snell.h"
#include "engine/listener/sing_sudoku/sing_sudoku.h"
#include "engine/listener/sing_trojan/sing_trojan.h"
#include "engine/listener/sing_vless/sing_vless.h"
#include "engine/listener/sing_vmess/sing_vmess.h"
#include "engine/listener/socks/socks.h"
#include "engine/listener/tunnel/tunnel.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::listener {
namespace {

using namespace zarvo::listenertest;
using namespace std::chrono_literals;

bool OnLoopOf(const net::Executor& ex) {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* e = ex.target<Plain>()) return e->running_in_this_thread();
  if (const auto* e = ex.target<Tracked>()) return e->running_in_this_thread();
  return false;
}

// A socket that counts the writes made outside its own executor.
class CountingSocket final : public net::PacketConn {
 public:
  explicit CountingSocket(std::shared_ptr<net::UdpConn> c, std::shared_ptr<std::atomic<int>> off,
                          std::shared_ptr<std::atomic<int>> on)
      : c_(std::move(c)), off_(std::move(off)), on_(std::move(on)) {}
  async::Task<Result<net::Datagram>> ReadFrom(net::Bytes b) override { return c_->ReadFrom(b); }
  // Counted where the write runs, not where it is made.
  async::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    (OnLoopOf(c_->GetExecutor()) ? on_ : off_)->fetch_add(1);
    auto c = c_;
    co_return co_await c->WriteTo(b, std::move(to));
  }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }

 private:
  std::shared_ptr<net::UdpConn> c_;
  std::shared_ptr<std::atomic<int>> off_, on_;
};

// A stream whose writes are counted the same way.
class CountingConn final : public net::ConnWrapper {
 public:
  CountingConn(net::ConnPtr c, std::shared_ptr<std::atomic<int>> off, std::shared_ptr<std::atomic<int>> on)
      : ConnWrapper(std::move(c)), off_(std::move(off)), on_(std::move(on)) {}
  async::Task<Result<size_t>> Write(net::ConstBytes b) override {
    (OnLoopOf(conn_->GetExecutor()) ? on_ : off_)->fetch_add(1);
    auto c = conn_;
    co_return co_await c->Write(b);
  }

 private:
  std::shared_ptr<std::atomic<int>> off_, on_;
};

class CountingListener final : public net::Listener {
 public:
  CountingListener(std::shared_ptr<net::Listener> l, std::shared_ptr<std::atomic<int>> off,
                   std::shared_ptr<std::atomic<int>> on)
      : l_(std::move(l)), off_(std::move(off)), on_(std::move(on)) {}
  async::Task<Result<net::ConnPtr>> Accept() override {
    auto l = l_;
    auto c = co_await l->Accept();
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<CountingConn>(std::move(*c), off_, on_);
  }
  void Close() override { l_->Close(); }
  netip::AddrPort Addr() const override { return l_->Addr(); }
  net::Executor AcceptExecutor() const override { return l_->AcceptExecutor(); }

 private:
  std::shared_ptr<net::Listener> l_;
  std::shared_ptr<std::atomic<int>> off_, on_;
};

class CountingListenConfig final : public constant::InboundListenConfig {
 public:
  std::shared_ptr<std::atomic<int>> off = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> on = std::make_shared<std::atomic<int>>(0);
  // Streams as the engine listens for them.
  async::Task<Result<std::shared_ptr<net::Listener>>> Listen(async::Context ctx, std::string network,
                                                             std::string address) override {
    inbound::ListenConfig plain;
    auto l = co_await plain.Listen(std::move(ctx), std::move(network), std::move(address));
    if (!l) co_return Fail(l.error());
    co_return std::make_shared<CountingListener>(std::move(*l), off, on);
  }
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, std::string,
                                                       std::string address) override {
    auto ap = netip::ParseAddrPort(address);
    if (!ap) co_return Fail(ap.error());
    auto c = net::UdpConn::Listen(async::Runtime::Default().NextExecutor(), *ap);
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<CountingSocket>(*c, off, on);
  }
};

// Answers every datagram twice, from two loops of rt.
class TwoLoopReplies final : public constant::Tunnel {
 public:
  explicit TwoLoopReplies(async::Runtime& rt) : rt_(rt) {}
  std::atomic<int> received{0}, done{0};

  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    received.fetch_add(1);
    auto both = std::make_shared<std::atomic<int>>(2);
    for (size_t i = 0; i < 2; ++i) async::Spawn(rt_.ExecutorAt(i), Answer(p, both, this));
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

 private:
  async::Runtime& rt_;
  static async::Task<void> Answer(constant::UDPPacketPtr p, std::shared_ptr<std::atomic<int>> both,
                                  TwoLoopReplies* self) {
    const std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
    const netip::AddrPort from = *netip::ParseAddrPort("192.0.2.9:53");
    (void)co_await p->WriteBack(data, from);
    if (both->fetch_sub(1) == 1) p->Drop();
    self->done.fetch_add(1);
  }
};

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// What closes a server that started (and nothing for one that did not).
template <class L>
std::function<void()> Closer(Result<L> l) {
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  if (!l) return [] {};
  return [l = *l] { (void)l->Close(); };
}

// A named inbound's place: 127.0.0.1:port, its sockets made by lc.
linbound::BaseOption Placed(uint16_t port, std::shared_ptr<constant::InboundListenConfig> lc) {
  linbound::BaseOption b;
  b.NameStr = "in";
  b.Listen = "127.0.0.1";
  b.Port = std::to_string(port);
  b.ListenConfigForAPI = std::move(lc);
  return b;
}

// A named inbound listening for t, and what closes it.
template <class L>
std::function<void()> Listening(Result<std::shared_ptr<L>> l, constant::TunnelPtr t) {
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  if (!l) return [] {};
  auto listened = (*l)->Listen(std::move(t));
  EXPECT_TRUE(listened) << (listened ? "" : listened.error().Text());
  return [l = *l] { (void)l->Close(); };
}

// n datagrams to 127.0.0.1:53 through the node of `yaml`; the association
// stays open with the connection returned.
constant::PacketConnPtr SendThroughNode(const std::string& yaml, int n) {
  auto v = value::ParseYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return nullptr;
  auto node = adapter::ParseProxy(v->AsMapping());
  EXPECT_TRUE(node) << node.error().Text();
  if (!node) return nullptr;
  return zarvo::testing::Await([](constant::ProxyPtr p, int n) -> async::Task<constant::PacketConnPtr> {
    auto md = std::make_shared<constant::Metadata>();
    md->NetWork = constant::NetWork::UDP;
    md->DstIP = netip::Addr::V4({127, 0, 0, 1});
    md->DstPort = 53;
    const async::Context bg = async::Context::Background();
    auto pc = co_await p->ListenPacketContext(bg, md);
    EXPECT_TRUE(pc) << pc.error().Text();
    if (!pc) co_return nullptr;
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    for (int i = 0; i < n; ++i) {
      const netip::Destination to(netip::AddrPort(md->DstIP, 53));
      (void)co_await (*pc)->WriteTo(ping, to);
    }
    co_return *pc;
  }(*node, n));
}

// One of our Shadowsocks servers (the service form for an AEAD method, the
// classic one for a stream cipher) on port.
std::function<void()> StartShadowsocks(const std::string& cipher, uint16_t port,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr t) {
  sing::ShadowsocksServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.Cipher = cipher;
  cfg.Password = "pw";
  cfg.Udp = true;
  return Closer(sing_shadowsocks::New(cfg, std::move(lc), std::move(t), {}));
}

TEST(UDPReplies, WrittenOnTheSocketsOwnExecutorWhileTheListenerCloses) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir certs;
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(certs.path(), "localhost"));
  struct Row {
    std::string name;
    // Starts the listener on port; returns its closer.
    std::function<std::function<void()>(uint16_t, std::shared_ptr<CountingListenConfig>, constant::TunnelPtr)>
        start;
    // What a client datagram carries in front of its payload.
    std::string head;
    bool associate;  // SOCKS: a UDP ASSOCIATE on the TCP port first
    // Where not empty, the datagrams go through this node (its port last).
    std::string node;
  };
  const std::string socksHead("\0\0\0\1\177\0\0\1\0\65", 10);
  const std::vector<Row> rows = {
      {"socks (and the mixed port's companion)",
       [](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         const std::string at = "127.0.0.1:" + std::to_string(port);
         auto tcp = socks::New(at, t, {});
         EXPECT_TRUE(tcp) << (tcp ? "" : tcp.error().Text());
         auto udp = socks::NewUDPWithConfig(lc, t, {}, shell::DefaultServer(at));
         EXPECT_TRUE(udp) << (udp ? "" : udp.error().Text());
         if (!tcp || !udp) return [] {};
         return [tcp = *tcp, udp = *udp] {
           (void)udp->Close();
           (void)tcp->Close();
         };
       },
       socksHead, true, ""},
      {"mixed",
       [](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         auto opt = std::make_shared<linbound::MixedOption>();
         opt->base = Placed(port, lc);
         return Listening(linbound::LocalProxy::NewSocks(linbound::Kind::Mixed, opt), t);
       },
       socksHead, true, ""},
      {"tunnel",
       [](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         return Closer(
             ltunnel::PacketConn::New("127.0.0.1:" + std::to_string(port), "127.0.0.1:53", "", lc, t, {}));
       },
       "", false, ""},
      {"Shadowsocks service",
       [](uint16_t port, auto lc, constant::TunnelPtr t) {
         return StartShadowsocks("aes-128-gcm", port, lc, t);
       },
       "", false,
       "{name: n, type: ss, server: 127.0.0.1, udp: true, cipher: aes-128-gcm, password: pw, port: "},
      {"VMess",
       [](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         sing_vmess::VmessServer cfg;
         cfg.Enable = true;
         cfg.Listen = "127.0.0.1:" + std::to_string(port);
         cfg.Users = {{"u", kUUID, 0}};
         return Closer(sing_vmess::New(cfg, lc, t, {}));
       },
       "", false,
       std::string(
           "{name: n, type: vmess, server: 127.0.0.1, udp: true, cipher: aes-128-gcm, alterId: 0, uuid: ") +
           kUUID + ", port: "},
      {"VLESS",
       [](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         sing_vless::VlessServer cfg;
         cfg.Enable = true;
         cfg.Listen = "127.0.0.1:" + std::to_string(port);
         cfg.Users = {{"u", kUUID, ""}};
         cfg.AllowInsecure = true;  // a plain stream is enough here
         return Closer(sing_vless::New(cfg, lc, t, {}));
       },
       "", false,
       std::string("{name: n, type: vless, server: 127.0.0.1, udp: true, uuid: ") + kUUID + ", port: "},
      {"Trojan",
       [&certs](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         sing_trojan::TrojanServer cfg;
         cfg.Enable = true;
         cfg.Listen = "127.0.0.1:" + std::to_string(port);
         cfg.Users = {{"u", "pw"}};
         cfg.Certificate = ReadFile(certs.File("localhost.crt"));
         cfg.PrivateKey = ReadFile(certs.File("localhost.key"));
         return Closer(sing_trojan::New(cfg, lc, t, {}));
       },
       "", false,
       "{name: n, type: trojan, server: 127.0.0.1, udp: true, password: pw, sni: localhost, "
       "skip-cert-verify: true, port: "},
      {"Snell",
       [](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         sing_snell::SnellServer cfg;
         cfg.Listen = "127.0.0.1:" + std::to_string(port);
         cfg.Psk = "server-psk-0123";
         cfg.Version = 4;
         cfg.UDP = true;
         return Closer(sing_snell::New(lc, t, {}, cfg));
       },
       "", false,
       "{name: n, type: snell, server: 127.0.0.1, udp: true, psk: server-psk-0123, version: 4, port: "},
      {"Sudoku",
       [](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         sing_sudoku::SudokuServer cfg;
         cfg.Enable = true;
         cfg.Listen = "127.0.0.1:" + std::to_string(port);
         cfg.Key = "sudoku key";
         return Closer(sing_sudoku::New(lc, cfg, t, {}));
       },
       "", false, "{name: n, type: sudoku, server: 127.0.0.1, key: sudoku key, port: "},
      {"AnyTLS",
       [&certs](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         sing_anytls::AnyTLSServer cfg;
         cfg.Enable = true;
         cfg.Listen = "127.0.0.1:" + std::to_string(port);
         cfg.Users = {{"u", "pw"}};
         cfg.Certificate = ReadFile(certs.File("localhost.crt"));
         cfg.PrivateKey = ReadFile(certs.File("localhost.key"));
         return Closer(sing_anytls::New(cfg, lc, t, {}));
       },
       "", false,
       "{name: n, type: anytls, server: 127.0.0.1, udp: true, password: pw, sni: localhost, "
       "skip-cert-verify: true, port: "},
      {"mieru",
       [](uint16_t port, auto lc, constant::TunnelPtr t) -> std::function<void()> {
         auto opt = std::make_shared<linbound::MieruOption>();
         opt->base = Placed(port, lc);
         opt->Transport = "TCP";
         opt->Users = {{"u", "pw"}};
         return Listening(linbound::Mieru::New(opt), t);
       },
       "", false,
       "{name: n, type: mieru, server: 127.0.0.1, udp: true, transport: TCP, username: u, password: pw, "
       "port: "},
      {"Shadowsocks classic",
       [](uint16_t port, auto lc, constant::TunnelPtr t) {
         return StartShadowsocks("aes-128-cfb", port, lc, t);
       },
       "", false,
       "{name: n, type: ss, server: 127.0.0.1, udp: true, cipher: aes-128-cfb, password: pw, port: "},
  };
  Pipeline lanFilterOff;    // every peer passes the LAN filter
  async::Runtime other{2};  // the flows' loops
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto lc = std::make_shared<CountingListenConfig>();
    auto replies = std::make_shared<TwoLoopReplies>(other);
    const uint16_t port = zarvo::testing::FreeTcpUdpPort();
    auto close = row.start(port, lc, replies);
    std::optional<RawClient> control;
    if (row.associate) {
      control.emplace(port, "127.0.0.1");
      control->Send(std::string("\5\1\0", 3));
      ASSERT_EQ(control->Read(2), B(std::string("\5\0", 2)));
      control->Send(std::string("\5\3\0\1\0\0\0\0\0\0", 10));
      ASSERT_EQ(control->Read(10).size(), 10u);
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string datagram = row.head + "ping";
    constant::PacketConnPtr association;
    if (!row.node.empty()) {
      association = SendThroughNode(row.node + std::to_string(port) + "}", 64);
    } else {
      for (int i = 0; i < 64; ++i)
        (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Close while replies are still being written.
    ASSERT_TRUE(
        WaitUntil([&] { return replies->received.load() >= 8 && lc->on->load() + lc->off->load() >= 1; }));
    close();
    const int got = replies->received.load();
    EXPECT_TRUE(WaitUntil([&] { return replies->done.load() == 2 * replies->received.load(); }));
    EXPECT_GE(got, 8);
    EXPECT_EQ(lc->off->load(), 0) << lc->on->load() << " written on the socket's executor";
    if (association) association->Close();
    ::close(fd);
  }
}

}  // namespace
}  // namespace zarvo::listener
