// The two server forms in front of a tunnel that records its flows: which
// form a record starts, the start's refusals, and what clients that fail
// (or send garbage) get: nothing at all.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/simple-obfs/simpleobfs.h"
#include "lib/crypto/random.h"
#include "lib/shadowsocks/method.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::sing_shadowsocks {
namespace {

using namespace std::chrono_literals;
using async::Task;
using zarvo::testing::Await;
using zarvo::testing::WaitUntil;
using Bytes = std::vector<uint8_t>;

net::ConstBytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Keeps every flow's record; streams are closed at once, datagrams
// answered (with echo) from 192.0.2.9:53, then dropped.
class Recorder final : public constant::Tunnel {
 public:
  bool echo = false;
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      tcp_.push_back(*m);
    }
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      udp_.push_back(*m);
      payloads_.emplace_back(p->Data().begin(), p->Data().end());
    }
    if (!echo) {
      p->Drop();
      return;
    }
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(1), [](constant::UDPPacketPtr p) -> Task<void> {
      Bytes data(p->Data().begin(), p->Data().end());
      const auto from = *netip::ParseAddrPort("192.0.2.9:53");
      (void)co_await p->WriteBack(data, from);
      p->Drop();
    }(std::move(p)));
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  std::vector<constant::Metadata> TCP() {
    std::lock_guard lk(mu_);
    return tcp_;
  }
  std::vector<constant::Metadata> UDP() {
    std::lock_guard lk(mu_);
    return udp_;
  }
  std::vector<Bytes> Payloads() {
    std::lock_guard lk(mu_);
    return payloads_;
  }

 private:
  std::mutex mu_;
  std::vector<constant::Metadata> tcp_, udp_;
  std::vector<Bytes> payloads_;
};

// Keeps what is written through it.
class Tap final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    written.insert(written.end(), b.begin(), b.end());
    return conn_->Write(b);
  }
  Bytes written;
};

sing::ShadowsocksServer Record(std::string cipher, std::string password, bool udp = true) {
  sing::ShadowsocksServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Cipher = std::move(cipher);
  s.Password = std::move(password);
  s.Udp = udp;
  return s;
}

const std::string kKey16 = "AAECAwQFBgcICQoLDA0ODw==";  // 2022 key, 16 bytes

struct Started {
  sing::MultiAddrListenerPtr l;
  netip::AddrPort tcp, udp;
  ~Started() {
    if (l) (void)l->Close();
  }
};

std::unique_ptr<Started> Start(const sing::ShadowsocksServer& r, std::shared_ptr<Recorder> t,
                               inbound::Additions additions = {}) {
  auto l = New(r, nullptr, t, std::move(additions));
  EXPECT_TRUE(l) << r.Cipher << ": " << (l ? "" : l.error().Text());
  if (!l) return nullptr;
  auto s = std::make_unique<Started>();
  s->l = *l;
  auto addrs = (*l)->AddrList();
  s->tcp = addrs.at(0);
  if (addrs.size() > 1) s->udp = addrs.at(1);
  return s;
}

TEST(New, ServiceChoiceAndRefusals) {
  auto t = std::make_shared<Recorder>();
  auto users = [](sing::ShadowsocksServer r) {
    r.Users = std::map<std::string, std::string>{{"alice", kKey16}};
    return r;
  };
  auto with = [](sing::ShadowsocksServer r, auto f) {
    f(r);
    return r;
  };
  struct Case {
    std::string what;
    sing::ShadowsocksServer record;
    std::string error;  // empty: starts
  };
  const std::vector<Case> cases = {
      {"service AEAD", Record("aes-128-gcm", "pw"), ""},
      {"2022", Record("2022-blake3-aes-128-gcm", kKey16), ""},
      {"none", Record("none", ""), ""},
      {"upper case goes classic", Record("AES-128-GCM", "pw"), ""},
      {"DUMMY goes classic", Record("DUMMY", ""), ""},
      {"stream cipher goes classic", Record("aes-128-cfb", "pw"), ""},
      {"unknown everywhere", Record("no-such-cipher", "pw"), "cipher not supported"},
      {"multi-user AEAD", users(Record("aes-128-gcm", "")), ""},
      {"multi-user AEAD with password", users(Record("aes-128-gcm", "pw")),
       "shadowsocks: password must be empty when users is set for method: aes-128-gcm"},
      {"multi-user stream cipher", users(Record("aes-128-cfb", "")),
       "shadowsocks: users is not supported for method: aes-128-cfb"},
      {"multi-user 2022 ChaCha", users(Record("2022-blake3-chacha20-poly1305", kKey16)),
       "shadowsocks: users is not supported for method: 2022-blake3-chacha20-poly1305"},
      {"two camouflage layers",
       with(Record("aes-128-gcm", "pw"),
            [](auto& r) {
              r.ShadowTLS.Enable = true;
              r.JLSConfig.Enable = true;
            }),
       "security modes are mutually exclusive: shadow-tls, jls"},
      {"restls", with(Record("aes-128-gcm", "pw"), [](auto& r) { r.ResTLS.Enable = true; }),
       "restls: password is required"},
      {"classic shadow-tls without a handshake server",
       with(Record("aes-128-cfb", "pw"),
            [](auto& r) {
              r.ShadowTLS.Enable = true;
              r.ShadowTLS.Version = 2;
            }),
       "shadow-tls: missing default handshake information"},
      {"simple-obfs mode is case-sensitive",
       with(Record("aes-128-gcm", "pw"),
            [](auto& r) {
              r.SimpleObfs = {true, "TLS"};
            }),
       "unsupported simple obfs mode: TLS"},
      {"simple-obfs off ignores its mode",
       with(Record("aes-128-gcm", "pw"),
            [](auto& r) {
              r.SimpleObfs = {false, "ws"};
            }),
       ""},
      {"simple-obfs mode",
       with(Record("aes-128-cfb", "pw"),
            [](auto& r) {
              r.SimpleObfs = {true, "ws"};
            }),
       "unsupported simple obfs mode: ws"},
      {"kcptun", with(Record("aes-128-gcm", "pw"), [](auto& r) { r.KcpTun.Enable = true; }), ""},
  };
  for (const auto& c : cases) {
    auto l = New(c.record, nullptr, t, {});
    if (c.error.empty()) {
      ASSERT_TRUE(l) << c.what << ": " << l.error().Text();
      EXPECT_EQ((*l)->Config(), c.record.String()) << c.what;
      EXPECT_TRUE((*l)->Close()) << c.what;
    } else {
      ASSERT_FALSE(l) << c.what;
      EXPECT_EQ(l.error().Text(), c.error) << c.what;
    }
  }
}

TEST(New, AddrListIsTCPThenUDPAndAFailedStartLeavesNothingOpen) {
  auto t = std::make_shared<Recorder>();
  const uint16_t a = zarvo::testing::FreeTcpUdpPort(), b = zarvo::testing::FreeTcpUdpPort();
  const std::string first = "127.0.0.1:" + std::to_string(a), second = "127.0.0.1:" + std::to_string(b);
  for (const char* cipher : {"aes-128-gcm", "aes-128-cfb"}) {
    auto r = Record(cipher, "pw");
    r.Listen = first + "," + second;
    auto l = New(r, nullptr, t, {});
    ASSERT_TRUE(l) << l.error().Text();
    std::vector<std::string> got;
    for (auto& x : (*l)->AddrList()) got.push_back(x.ToString());
    EXPECT_EQ(got, (std::vector<std::string>{first, second, first, second})) << cipher;

    // The second address is taken now: a start on both fails, and the
    // first address is free again afterwards.
    auto again = New(r, nullptr, t, {});
    EXPECT_FALSE(again) << cipher;
    ASSERT_TRUE((*l)->Close());
    auto busy = Record(cipher, "pw");
    busy.Listen = second;
    auto holder = New(busy, nullptr, t, {});
    ASSERT_TRUE(holder);
    EXPECT_FALSE(New(r, nullptr, t, {})) << cipher;
    auto alone = Record(cipher, "pw");
    alone.Listen = first;
    auto restart = New(alone, nullptr, t, {});
    EXPECT_TRUE(restart) << cipher << ": the failed start left " << first << " open";
    if (restart) (void)(*restart)->Close();
    (void)(*holder)->Close();
  }
}

// A client that failed: its bytes are taken, nothing comes back, and the
// connection stays open while it talks; it ends only after the client
// ends it.
Task<void> ExpectDrained(netip::AddrPort server, Bytes request, std::string what) {
  auto c = co_await net::DialTcp(server);
  CO_ASSERT_OK(c);
  if (!request.empty()) {
    CO_ASSERT_OK(co_await (*c)->Write(request));
  }
  std::vector<uint8_t> buf(64);
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
  auto r = co_await (*c)->Read(buf);
  CO_ASSERT_FALSE(r) << what << ": the server answered";
  EXPECT_TRUE(r.error().SameAs(errs::DeadlineExceeded())) << what << ": closed early: " << r.error().Text();
  (void)(*c)->SetReadDeadline(std::nullopt);
  CO_ASSERT_OK(co_await (*c)->Write(AsBytes(std::string(5000, 'z'))));
  CO_ASSERT_OK(co_await (*c)->CloseWrite());
  auto end = co_await (*c)->Read(buf);
  CO_ASSERT_FALSE(end) << what << ": the server answered";
  EXPECT_TRUE(end.error().SameAs(errs::EOF_())) << what << ": " << end.error().Text();
  (*c)->Close();
}

// The bytes a client of method sends for one request to dst (plus "x").
// A client the server accepts waits for the recorder's close (so the
// server has seen the salt); others only write.
Task<Bytes> Request(std::shared_ptr<const shadowsocks::Method> m, netip::AddrPort server,
                    bool accepted = false,
                    netip::Destination dst = netip::Destination::Name("example.com", 80),
                    std::function<net::ConnPtr(net::ConnPtr)> layer = {}) {
  auto raw = co_await net::DialTcp(server);
  if (!raw) co_return Bytes{};
  auto tap = std::make_shared<Tap>(*raw);
  net::ConnPtr under = tap;
  if (layer) under = layer(under);
  auto c = m->DialEarlyConn(under, dst);
  (void)co_await c->Write(AsBytes("x"));
  std::vector<uint8_t> one(1);
  if (accepted) (void)co_await c->Read(one);
  c->Close();
  co_return tap->written;
}

// The classic framing of cipher around plain (an address, then data).
Task<Bytes> Classic(std::string cipher, std::string password, Bytes plain, netip::AddrPort server) {
  auto raw = co_await net::DialTcp(server);
  if (!raw) co_return Bytes{};
  auto tap = std::make_shared<Tap>(*raw);
  auto ci = shadowsocks::core::PickCipher(cipher, {}, password);
  if (!ci) co_return Bytes{};
  auto c = (*ci)->StreamConn(tap);
  (void)co_await c->Write(plain);
  c->Close();
  co_return tap->written;
}

TEST(BadClients, AreDrainedNeverAnswered) {
  auto t = std::make_shared<Recorder>();
  auto aead = Start(Record("chacha20-ietf-poly1305", "pw"), t);
  auto s2022 = Start(Record("2022-blake3-aes-128-gcm", kKey16), t);
  auto classicAead = Start(Record("AES-128-GCM", "pw"), t);
  auto classicStream = Start(Record("aes-128-cfb", "pw"), t);
  ASSERT_TRUE(aead && s2022 && classicAead && classicStream);

  auto goodAead = *shadowsocks::Method::New("chacha20-ietf-poly1305", "pw");
  auto good2022 = *shadowsocks::Method::New("2022-blake3-aes-128-gcm", kKey16);
  auto goodGcm = *shadowsocks::Method::New("aes-128-gcm", "pw");
  // Good requests, recorded: each reaches the tunnel once.
  Bytes replayAead = Await(Request(goodAead, aead->tcp, true));
  Bytes replay2022 = Await(Request(good2022, s2022->tcp, true));
  Bytes replayClassic = Await(Request(goodGcm, classicAead->tcp, true));
  ASSERT_TRUE(WaitUntil([&] { return t->TCP().size() == 3; }));

  auto skewed = [] { return std::chrono::system_clock::now() + 40s; };
  Bytes flipped = replay2022;
  flipped[16 + 11 + 3] ^= 1;  // inside the fixed header's tag
  Bytes flippedClassic = replayClassic;
  flippedClassic[16 + 5] ^= 1;  // inside the first length chunk's tag

  // An AEAD length chunk saying 0xFFFF, sealed under the right key.
  Bytes oversize(16);
  ASSERT_TRUE(crypto::RandomFill(oversize));
  {
    auto ci = shadowsocks::core::PickCipher("aes-128-gcm", {}, "pw");
    auto* a = dynamic_cast<const shadowsocks::core::AeadCipher*>(ci->get());
    auto enc = a->Encrypter(oversize);
    ASSERT_TRUE(enc);
    Bytes nonce((*enc)->NonceSize(), 0), len = {0xFF, 0xFF};
    Bytes sealed((*enc)->Overhead() + 2);
    (*enc)->Seal(sealed, nonce, len, {});
    oversize.insert(oversize.end(), sealed.begin(), sealed.end());
  }
  auto gcmServer = Start(Record("aes-128-gcm", "pw"), t);
  ASSERT_TRUE(gcmServer);

  struct Bad {
    std::string what;
    netip::AddrPort server;
    Bytes request;
  };
  const Bytes unknownType = {9, 1, 2, 3, 4, 0, 80, 'x'};
  std::vector<Bad> cases = {
      {"nothing at all", aead->tcp, {}},
      {"truncated salt", aead->tcp, Bytes(replayAead.begin(), replayAead.begin() + 7)},
      {"truncated 2022 salt", s2022->tcp, Bytes(replay2022.begin(), replay2022.begin() + 9)},
      {"wrong password", aead->tcp,
       Await(Request(*shadowsocks::Method::New("chacha20-ietf-poly1305", "nope"), aead->tcp))},
      {"wrong 2022 key", s2022->tcp,
       Await(Request(*shadowsocks::Method::New("2022-blake3-aes-128-gcm", "EBESExQVFhcYGRobHB0eHw=="),
                     s2022->tcp))},
      {"skewed 2022 timestamp", s2022->tcp,
       Await(Request(*shadowsocks::Method::New("2022-blake3-aes-128-gcm", kKey16, skewed), s2022->tcp))},
      {"flipped 2022 tag", s2022->tcp, flipped},
      {"replayed AEAD salt", aead->tcp, replayAead},
      {"replayed 2022 salt", s2022->tcp, replay2022},
      {"oversize AEAD length", gcmServer->tcp, oversize},
      {"classic wrong password", classicAead->tcp,
       Await(Request(*shadowsocks::Method::New("aes-128-gcm", "nope"), classicAead->tcp))},
      {"classic flipped tag", classicAead->tcp, flippedClassic},
      {"classic replayed salt", classicAead->tcp, replayClassic},
      {"classic truncated salt", classicAead->tcp, Bytes(replayClassic.begin(), replayClassic.begin() + 3)},
      {"classic unknown address type", classicStream->tcp,
       Await(Classic("aes-128-cfb", "pw", unknownType, classicStream->tcp))},
  };
  for (auto& b : cases) Await(ExpectDrained(b.server, b.request, b.what));
  EXPECT_EQ(t->TCP().size(), 3u) << "a bad client reached the tunnel";
}

// Simple obfuscation in front of both server forms: disguised clients
// reach the tunnel; a refused http request (wrong method, a head or body
// over the bounds) is drained like a failed client, never answered.
TEST(SimpleObfs, ServesDisguisedClientsAndDrainsRefusedOnes) {
  auto t = std::make_shared<Recorder>();
  auto obfs = [](sing::ShadowsocksServer r, std::string mode) {
    r.SimpleObfs = {true, std::move(mode)};
    return r;
  };
  auto http = Start(obfs(Record("aes-128-gcm", "pw"), "http"), t);
  auto tls = Start(obfs(Record("aes-128-gcm", "pw"), "tls"), t);
  auto classicHttp = Start(obfs(Record("AES-128-GCM", "pw"), "http"), t);
  auto classicTls = Start(obfs(Record("AES-128-GCM", "pw"), "tls"), t);
  ASSERT_TRUE(http && tls && classicHttp && classicTls);
  auto m = *shadowsocks::Method::New("aes-128-gcm", "pw");
  const auto dst = netip::Destination::Name("example.com", 80);
  auto httpLayer = [](net::ConnPtr c) { return simpleobfs::NewHTTPObfs(c, "h.example", "80"); };
  auto tlsLayer = [](net::ConnPtr c) { return simpleobfs::NewTLSObfs(c, "h.example"); };
  (void)Await(Request(m, http->tcp, true, dst, httpLayer));
  (void)Await(Request(m, tls->tcp, true, dst, tlsLayer));
  (void)Await(Request(m, classicHttp->tcp, true, dst, httpLayer));
  (void)Await(Request(m, classicTls->tcp, true, dst, tlsLayer));
  ASSERT_TRUE(WaitUntil([&] { return t->TCP().size() == 4; }));

  const std::string post = "POST / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 3\r\n\r\nabc";
  const std::string longHead =
      "GET / HTTP/1.1\r\nConnection: Upgrade\r\nX: " + std::string(5000, 'a') + "\r\n\r\n";
  const std::string bigBody = "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 70000\r\n\r\n";
  for (const auto* server : {http.get(), classicHttp.get()})
    for (const auto& request : {post, longHead, bigBody})
      Await(ExpectDrained(server->tcp, Bytes(request.begin(), request.end()), request.substr(0, 20)));
  EXPECT_EQ(t->TCP().size(), 4u) << "a refused client reached the tunnel";
}

TEST(Flows, CarryTheDefaultOrGivenAdditionsAndTheUser) {
  auto t = std::make_shared<Recorder>();
  auto plain = Start(Record("aes-128-gcm", "pw"), t);
  auto classic = Start(Record("aes-256-ctr", "pw"), t);
  auto multi = Record("2022-blake3-aes-128-gcm", kKey16);
  const std::string userKey = "EBESExQVFhcYGRobHB0eHw==";
  multi.Users = std::map<std::string, std::string>{{"bob", userKey}};
  auto named = Start(multi, t, {inbound::WithInName("in-ss"), inbound::WithSpecialRules("")});
  ASSERT_TRUE(plain && classic && named);

  (void)Await(Request(*shadowsocks::Method::New("aes-128-gcm", "pw"), plain->tcp, true));
  (void)Await(Classic("aes-256-ctr", "pw", {3, 4, 'h', 'o', 's', 't', 0, 81, 'x'}, classic->tcp));
  (void)Await(Request(*shadowsocks::Method::New("2022-blake3-aes-128-gcm", kKey16 + ":" + userKey),
                      named->tcp, true));
  ASSERT_TRUE(WaitUntil([&] { return t->TCP().size() == 3; }));
  auto flows = t->TCP();
  std::sort(flows.begin(), flows.end(), [](auto& a, auto& b) { return a.InName < b.InName; });
  EXPECT_EQ(flows[0].InName, "DEFAULT-SHADOWSOCKS");
  EXPECT_EQ(flows[1].InName, "DEFAULT-SHADOWSOCKS");
  EXPECT_EQ(flows[2].InName, "in-ss");
  EXPECT_EQ(flows[2].InUser, "bob");
  EXPECT_EQ(flows[2].Type, constant::Type::SHADOWSOCKS);
  std::vector<std::string> dst = {flows[0].RemoteAddress(), flows[1].RemoteAddress()};
  std::sort(dst.begin(), dst.end());
  EXPECT_EQ(dst, (std::vector<std::string>{"example.com:80", "host:81"}));
}

// Classic datagrams: an address split that drops what does not hold an
// address, replies that carry their source in SOCKS form.
TEST(ClassicUDP, SplitsDropsAndRepliesWithTheSource) {
  struct Case {
    Bytes datagram;
    size_t len;
  };
  const std::vector<Case> split = {
      {{}, 0},
      {{1, 10, 0, 0, 1, 0}, 0},      // IPv4 one byte short
      {{1, 10, 0, 0, 1, 0, 53}, 7},  // no payload is fine
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53, 'q'}, 19},
      {{3}, 0},                    // no length byte
      {{3, 4, 'h', 'o', 's'}, 0},  // truncated name
      {{3, 4, 'h', 'o', 's', 't', 0, 53}, 8},
      {{3, 0, 0, 53}, 4},
      {{5, 1, 2, 3, 4, 0, 53}, 0},  // unknown type
      {{0}, 0},
  };
  for (const auto& c : split) EXPECT_EQ(UDPAddrLen(c.datagram), c.len) << c.datagram.size();

  auto t = std::make_shared<Recorder>();
  t->echo = true;
  auto s = Start(Record("aes-128-cfb", "pw"), t);
  ASSERT_TRUE(s);
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto ci = *shadowsocks::core::PickCipher("aes-128-cfb", {}, "pw");
  Await([&]() -> Task<void> {
    auto sock = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_OK(sock);
    auto pc = ci->PacketConn(*sock);
    const netip::Destination server(s->udp);
    // Garbage, a truncated name, an unknown type: dropped in order before
    // the good one arrives.
    // Fixed bytes: a stream cipher opens anything, and about one random
    // datagram in a hundred would decrypt to a valid address.
    Bytes garbage(40);
    std::mt19937 rng(7);
    for (auto& b : garbage) b = static_cast<uint8_t>(rng());
    CO_ASSERT_OK(co_await (*sock)->WriteTo(garbage, server));
    const Bytes truncated = {3, 9, 'a', 'b'};
    CO_ASSERT_OK(co_await pc->WriteTo(truncated, server));
    const Bytes unknown = {7, 1, 2, 3, 4, 0, 53, 'u'};
    CO_ASSERT_OK(co_await pc->WriteTo(unknown, server));
    const Bytes good = {1, 192, 0, 2, 9, 0, 53, 'o', 'k'};
    CO_ASSERT_OK(co_await pc->WriteTo(good, server));
    // The reply: the source in SOCKS form, then the payload.
    Bytes buf(2048);
    auto d = co_await pc->ReadFrom(buf);
    CO_ASSERT_OK(d);
    buf.resize(d->size);
    EXPECT_EQ(buf, good);
    EXPECT_EQ(d->from, server);
  }());
  ASSERT_TRUE(WaitUntil([&] { return t->UDP().size() == 1; }));
  EXPECT_EQ(t->UDP()[0].RemoteAddress(), "192.0.2.9:53");
  EXPECT_EQ(t->Payloads()[0], (Bytes{'o', 'k'}));
  EXPECT_EQ(t->UDP()[0].InName, "DEFAULT-SHADOWSOCKS");
}

}  // namespace
}  // namespace zarvo::sing_shadowsocks
