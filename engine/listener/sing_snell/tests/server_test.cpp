// The Snell server in front of a tunnel that records its flows: the
// start's refusals, ping, reuse, the "Remote EOF" reply, the silence a
// wrong key meets, client ids and host forms, and our own outbound against
// it in every version and mode, with and without reuse.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/adapter/outbound/snell.h"
#include "engine/common/net/tcp.h"
#include "engine/listener/sing_snell/sing_snell.h"
#include "engine/transport/snell/snell.h"
#include "engine/transport/snell/v6.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::sing_snell {
namespace {

using namespace std::chrono_literals;
using async::Task;
using zarvo::testing::Await;
using Vec = std::vector<uint8_t>;

// Keeps every flow's record. Streams get `answer` (when not empty) and are
// closed; datagrams are echoed from 192.0.2.9:53.
class Recorder final : public constant::Tunnel {
 public:
  std::string answer = "ok";
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      tcp_.push_back(*m);
    }
    if (!answer.empty()) {
      Vec a(answer.begin(), answer.end());
      (void)co_await c->Write(a);
    }
    c->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      udp_.push_back(*m);
    }
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(1), Echo(std::move(p)));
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

 private:
  static Task<void> Echo(constant::UDPPacketPtr p) {
    Vec data(p->Data().begin(), p->Data().end());
    const netip::AddrPort from = *netip::ParseAddrPort("192.0.2.9:53");
    (void)co_await p->WriteBack(data, from);
    p->Drop();
  }
  std::mutex mu_;
  std::vector<constant::Metadata> tcp_, udp_;
};

SnellServer Record(int version = 4) {
  SnellServer s;
  s.Listen = "127.0.0.1:0";
  s.Psk = "server-psk-0123";
  s.Version = version;
  s.UDP = true;
  return s;
}

struct Server {
  sing::MultiAddrListenerPtr l;
  std::shared_ptr<Recorder> t = std::make_shared<Recorder>();
  netip::AddrPort addr;
  ~Server() {
    if (l) (void)l->Close();
  }
};

std::unique_ptr<Server> Start(const SnellServer& r, inbound::Additions additions = {}) {
  auto s = std::make_unique<Server>();
  auto l = New(nullptr, s->t, std::move(additions), r);
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  if (!l) return nullptr;
  s->l = *l;
  s->addr = (*l)->AddrList().at(0);
  return s;
}

TEST(SnellServer, StartRefusals) {
  struct Case {
    std::function<void(SnellServer&)> edit;
    std::string err;
  } cases[] = {
      {[](SnellServer& r) { r.Version = 7; }, "snell inbound version 7 is not supported"},
      {[](SnellServer& r) { r.Mode = "unshaped"; }, "snell inbound mode is only supported on version 6"},
      {[](SnellServer& r) { r.Psk.clear(); }, "snell inbound requires psk"},
      {[](SnellServer& r) { r.ObfsMode = "ws"; }, "snell inbound obfs mode error: ws"},
      {[](SnellServer& r) { r.Version = 6, r.Psk = "short"; },
       "snell inbound snell v6 psk length must be between 12 and 255 bytes"},
      {[](SnellServer& r) { r.Version = 6, r.ObfsMode = "tls"; },
       "snell inbound version 6 does not support obfs mode tls"},
      {[](SnellServer& r) { r.Version = 6, r.Mode = "Default"; },
       "snell inbound snell v6 unknown mode: Default"},
      {[](SnellServer& r) { r.Version = 6, r.Mode = "unsafe-raw", r.Listen = "127.0.0.1:0,0.0.0.0:0"; },
       "snell inbound unsafe-raw mode requires shadow-tls, res-tls or jls"},
      {[](SnellServer& r) { r.ShadowTLS.Enable = true, r.JLSConfig.Enable = true; },
       "security modes are mutually exclusive: shadow-tls, jls"},
  };
  for (const auto& c : cases) {
    SnellServer r = Record();
    c.edit(r);
    auto l = New(nullptr, std::make_shared<Recorder>(), {}, r);
    ASSERT_FALSE(l) << c.err;
    EXPECT_EQ(l.error().Text(), c.err);
  }
  SnellServer raw = Record(6);
  raw.Mode = "unsafe-raw";
  raw.Listen = " 127.0.0.1:0 , ,[::1]:0";
  auto s = Start(raw);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->l->AddrList().size(), 2u);
}

// A raw session client: the Snell stream of `version` over a fresh
// connection.
Task<snell::SnellPtr> Session(netip::AddrPort addr, int version, std::string psk = "server-psk-0123") {
  auto c = co_await net::DialTcp(addr);
  if (!c) co_return nullptr;
  co_return snell::StreamConn(*c, std::move(psk), version);
}

Task<std::string> ReadToEnd(snell::SnellPtr s) {
  std::string got;
  for (;;) {
    uint8_t b[256];
    auto n = co_await s->conn()->Read(b);
    if (!n) {
      if (Is(n.error(), shadowaead::ErrZeroChunk())) got += "|end";
      co_return got;
    }
    got.append(reinterpret_cast<char*>(b), *n);
  }
}

TEST(SnellServer, PingReuseAndRemoteEOF) {
  auto s = Start(Record(0));  // version 0 runs as 4
  ASSERT_TRUE(s);
  Await([](netip::AddrPort addr, std::shared_ptr<Recorder> t) -> Task<void> {
    // Ping: one byte back, then the connection ends.
    auto p = co_await Session(addr, 4);
    CO_ASSERT_TRUE(p);
    const uint8_t ping[] = {1, 0};
    CO_ASSERT_OK(co_await p->Write(ping));
    auto pong = co_await ReadToEnd(p);
    CO_ASSERT_EQ(pong, std::string("\x01"));

    // Connect with reuse, twice on one session: reply byte with the data,
    // then the zero-length end, and the session stays.
    auto r = co_await Session(addr, 4);
    for (int i = 0; i < 2; ++i) {
      auto hdr = snell::WriteHeaderWithReuse(r, "example.com", 443, 4, true);
      CO_ASSERT_OK(co_await std::move(hdr));
      uint8_t first[3];
      CO_ASSERT_OK(co_await net::ReadFull(r->conn(), first));
      CO_ASSERT_EQ(std::string(reinterpret_cast<char*>(first), 3), std::string("\0ok", 3));
      uint8_t b[8];
      auto end = co_await r->conn()->Read(b);
      CO_ASSERT_FALSE(end);
      CO_ASSERT_TRUE(Is(end.error(), shadowaead::ErrZeroChunk()));
      CO_ASSERT_OK(co_await r->Write(net::ConstBytes{}));
    }
    r->Close();

    // A destination that sends nothing: the error reply, then the close.
    t->answer.clear();
    auto e = co_await Session(addr, 4);
    auto hdr = snell::WriteHeaderWithReuse(e, "10.0.0.1", 80, 4, false);
    CO_ASSERT_OK(co_await std::move(hdr));
    auto got = co_await ReadToEnd(e);
    CO_ASSERT_EQ(got, std::string("\x02\x65\x0aRemote EOF"));
  }(s->addr, s->t));
  auto flows = s->t->TCP();
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows[0].SrcPort, flows[1].SrcPort);  // one session carried both
  EXPECT_EQ(flows[0].Host, "example.com");
  EXPECT_EQ(flows[2].DstIP.ToString(), "10.0.0.1");
}

// A wrong key never hears a byte and is not cut off at once: the server
// reads on until the client goes.
TEST(SnellServer, WrongKeyIsDrainedSilently) {
  for (int version : {3, 4, 6}) {
    auto s = Start(Record(version == 6 ? 6 : version));
    ASSERT_TRUE(s);
    Await([](netip::AddrPort addr, int version) -> Task<void> {
      auto c = co_await net::DialTcp(addr);
      CO_ASSERT_OK(c);
      net::ConnPtr raw = *c;
      auto wrong =
          version == 6 ? snell::StreamConn(raw, "another-psk-456", 6) : snell::StreamConn(raw, "x", version);
      auto hdr = snell::WriteHeaderWithReuse(wrong, "example.com", 80, version, false);
      CO_ASSERT_OK(co_await std::move(hdr));
      CO_ASSERT_OK(raw->SetReadDeadline(std::chrono::steady_clock::now() + 300ms));
      uint8_t b[16];
      auto quiet = co_await raw->Read(b);
      CO_ASSERT_FALSE(quiet);
      CO_ASSERT_TRUE(Is(quiet.error(), errs::DeadlineExceeded()));
      CO_ASSERT_OK(raw->SetReadDeadline(std::nullopt));
      CO_ASSERT_OK(co_await raw->CloseWrite());
      auto end = co_await raw->Read(b);
      CO_ASSERT_FALSE(end);
      CO_ASSERT_TRUE(Is(end.error(), errs::EOF_()));
      raw->Close();
    }(s->addr, version));
    EXPECT_TRUE(s->t->TCP().empty());
  }
}

TEST(SnellServer, ClientIdAndHostForms) {
  auto s = Start(Record(3), {inbound::WithInUser("bob")});
  ASSERT_TRUE(s);
  struct Case {
    std::string id, host, user, name, ip;
  } cases[] = {
      {"alice", "10.0.0.1", "alice", "", "10.0.0.1"},
      {"", "::ffff:10.0.0.1", "bob", "", "10.0.0.1"},
      {"", "example.net", "bob", "example.net", ""},
  };
  for (const auto& c : cases) {
    Await([](netip::AddrPort addr, std::string id, std::string host) -> Task<void> {
      auto sess = co_await Session(addr, 3);
      Vec req = {1, 1, static_cast<uint8_t>(id.size())};
      req.insert(req.end(), id.begin(), id.end());
      req.push_back(static_cast<uint8_t>(host.size()));
      req.insert(req.end(), host.begin(), host.end());
      req.insert(req.end(), {0, 80});
      CO_ASSERT_OK(co_await sess->Write(req));
      (void)co_await ReadToEnd(sess);
    }(s->addr, c.id, c.host));
    auto flows = s->t->TCP();
    ASSERT_FALSE(flows.empty());
    EXPECT_EQ(flows.back().InUser, c.user) << c.host;
    EXPECT_EQ(flows.back().Host, c.name) << c.host;
    if (!c.ip.empty()) {
      EXPECT_EQ(flows.back().DstIP.ToString(), c.ip) << c.host;
    }
  }
}

Task<void> OneFlow(std::shared_ptr<outbound::Snell> t) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 443;
  auto ctx = async::Context::Background();
  auto c = co_await t->DialContext(ctx, m);
  CO_ASSERT_OK(c);
  net::ConnPtr conn = *c;
  std::array<uint8_t, 2> ok{};
  CO_ASSERT_OK(co_await net::ReadFull(conn, ok));
  EXPECT_EQ(std::string(ok.begin(), ok.end()), "ok");
  uint8_t b[4];
  auto end = co_await conn->Read(b);
  CO_ASSERT_FALSE(end);
  (void)co_await conn->CloseWrite();
  conn->Close();
}

Task<void> OneAssociation(std::shared_ptr<outbound::Snell> t) {
  auto um = std::make_shared<constant::Metadata>();
  um->NetWork = constant::NetWork::UDP;
  um->DstIP = *netip::ParseAddr("198.51.100.8");
  um->DstPort = 53;
  auto ctx = async::Context::Background();
  auto pc = co_await t->ListenPacketContext(ctx, um);
  CO_ASSERT_OK(pc);
  Vec q(3000, 'q');
  const netip::Destination to(*netip::ParseAddrPort("198.51.100.8:53"));
  CO_ASSERT_OK(co_await (*pc)->WriteTo(q, to));
  std::array<uint8_t, 4096> buf{};
  auto d = co_await (*pc)->ReadFrom(buf);
  CO_ASSERT_OK(d);
  EXPECT_EQ(d->size, 3000u);
  EXPECT_EQ(d->from.ToString(), "192.0.2.9:53");
  (*pc)->Close();
}

// Our outbound against our server: every version and v6 mode, reuse on and
// off, a TCP flow twice and a UDP association (versions 3 and up).
TEST(SnellServer, OutboundEveryVersionAndMode) {
  struct Case {
    int version;
    std::string mode;
    bool reuse;
  } cases[] = {
      {1, "", false},        {2, "", false},           {3, "", false},         {4, "", false},
      {4, "", true},         {6, "", false},           {6, "", true},          {6, "unshaped", false},
      {6, "unshaped", true}, {6, "unsafe-raw", false}, {6, "unsafe-raw", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.mode + (c.reuse ? " reuse" : ""));
    SnellServer r = Record(c.version);
    r.Mode = c.mode;
    auto s = Start(r);
    ASSERT_TRUE(s);
    outbound::SnellOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = s->addr.port();
    o.Psk = r.Psk;
    o.Version = c.version;
    o.Mode = c.mode;
    o.Reuse = c.reuse;
    o.UDP = c.version >= 3;
    auto out = outbound::NewSnell(o);
    ASSERT_TRUE(out) << out.error().Text();
    for (int i = 0; i < 2; ++i) {
      Await(OneFlow(*out));
      if (auto pool = (*out)->Pool()) {
        // The session goes back once its close has run on its executor.
        EXPECT_TRUE(zarvo::testing::WaitUntil([pool] { return pool->Idle() == 1; }));
      }
    }
    if (c.version >= 3) Await(OneAssociation(*out));
    auto flows = s->t->TCP();
    ASSERT_EQ(flows.size(), 2u);
    // Reuse (always on version 2) carries both flows on one connection.
    const bool shared = c.reuse || c.version == 2;
    EXPECT_EQ(flows[0].SrcPort == flows[1].SrcPort, shared);
    if (c.version >= 3) {
      EXPECT_EQ(s->t->UDP().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace zarvo::sing_snell
