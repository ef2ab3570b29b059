// Our client and server halves against each other over loopback TCP, with
// nginx behind the server for TCP flows and dnsmasq for UDP over TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "engine/common/net/relay.h"
#include "engine/common/net/udp.h"
#include "engine/transport/sudoku/handshake.h"
#include "engine/transport/sudoku/multiplex/session.h"
#include "engine/transport/sudoku/tests/sudoku_testutil.h"
#include "engine/transport/sudoku/uot.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::sudoku {
namespace {

using zarvo::testing::Await;

net::Task<void> RelayStream(net::ConnPtr a, std::string target) {
  auto ap = netip::ParseAddrPort(target);
  if (!ap) co_return a->Close();
  auto t = co_await net::DialTcp(*ap);
  if (!t) co_return a->Close();
  co_await net::Relay(a, *t);
}

net::Task<void> ServeMux(net::ConnPtr c) {
  auto s = sudokumux::Session::NewServerSession(c);
  if (!s) co_return;
  for (;;) {
    auto a = co_await (*s)->AcceptStream();
    if (!a) co_return;
    auto target = DecodeAddress(a->payload);
    if (!target) {
      a->stream->Close();
      continue;
    }
    async::Spawn(a->stream->GetExecutor(), RelayStream(a->stream, *target));
  }
}

net::Task<void> UdpReplies(std::shared_ptr<net::UdpConn> udp, std::shared_ptr<UoTPacketConn> pc) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto d = co_await udp->ReadFrom(buf);
    if (!d) co_return;
    if (!co_await pc->WriteTo(net::ConstBytes(buf).first(d->size), d->from)) co_return;
  }
}

net::Task<void> ServeUoT(net::ConnPtr c) {
  auto pc = std::make_shared<UoTPacketConn>(c);
  auto udp = net::UdpConn::Listen(c->GetExecutor(), {netip::Addr::V4Loopback(), 0});
  if (!udp) co_return;
  async::Spawn(c->GetExecutor(), UdpReplies(*udp, pc));
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto d = co_await pc->ReadFrom(buf);
    if (!d) break;
    (void)co_await (*udp)->WriteTo(net::ConstBytes(buf).first(d->size), d->from);
  }
  (*udp)->Close();
}

struct ServerState {
  ProtocolConfig cfg;
  std::shared_ptr<ReplayGuard> guard = std::make_shared<ReplayGuard>();
  std::atomic<int> accepted{0};
  // What each suspicious handshake hands on (GetBufferedAndRecorded).
  std::mutex mu;
  std::vector<std::vector<uint8_t>> suspicious;
  std::vector<std::vector<uint8_t>> Suspicious() {
    std::lock_guard lk(mu);
    return suspicious;
  }
};

net::Task<void> ServeOne(net::ConnPtr raw, std::shared_ptr<ServerState> st) {
  auto hs = co_await ServerHandshake(raw, st->cfg, st->guard);
  if (!hs) {
    if (auto* s = AsSuspicious(hs.error())) {
      auto bytes = s->Conn->GetBufferedAndRecorded();
      std::lock_guard lk(st->mu);
      st->suspicious.push_back(std::move(bytes));
    }
    co_return raw->Close();
  }
  auto sess = co_await ReadServerSession(hs->Conn, hs->Meta);
  if (!sess) co_return hs->Conn->Close();
  switch (sess->Type) {
    case SessionType::TCP:
      co_await RelayStream(sess->Conn, sess->Target);
      break;
    case SessionType::Multiplex:
      co_await ServeMux(sess->Conn);
      break;
    case SessionType::UoT:
      co_await ServeUoT(sess->Conn);
      break;
  }
}

net::Task<void> AcceptLoop(std::shared_ptr<net::TcpListener> l, std::shared_ptr<ServerState> st) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    st->accepted.fetch_add(1);
    async::Spawn((*c)->GetExecutor(), ServeOne(*c, st));
  }
}

// Reads an HTTP/1.0 answer to its end and returns the body.
net::Task<Result<std::string>> Fetch(net::ConnPtr c, std::string path) {
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: test\r\n\r\n";
  net::ConstBytes rb{reinterpret_cast<const uint8_t*>(req.data()), req.size()};
  if (auto w = co_await c->Write(rb); !w) co_return Fail(w.error());
  auto [got, err] = co_await zarvo::testing::Drain(c, 65536);
  if (!err || !Is(*err, errs::EOF_())) co_return Fail(err ? *err : Error("no end"));
  std::string all(got.begin(), got.end());
  auto at = all.find("\r\n\r\n");
  if (at == std::string::npos || !all.starts_with("HTTP/1.1 200"))
    co_return Fail(Error("bad answer: " + all.substr(0, 64)));
  co_return all.substr(at + 4);
}

struct Interop : ::testing::Test {
  zarvo::testing::TempDir www, conf;
  std::optional<zarvo::testing::Peer> web;
  uint16_t web_port = 0;
  std::string big, small;
  std::shared_ptr<net::TcpListener> listener;
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    big = std::string(10 << 20, '\0');
    auto bytes = zarvo::testing::FillBytes(big.size(), 99);
    std::copy(bytes.begin(), bytes.end(), big.begin());
    small = big.substr(0, 1 << 20);
    std::ofstream(www.File("big"), std::ios::binary) << big;
    std::ofstream(www.File("small"), std::ios::binary) << small;
    auto p = zarvo::testing::StartNginx(conf.path(), www.path(), &web_port);
    ASSERT_TRUE(p);
    web.emplace(std::move(*p));
  }
  void TearDown() override {
    if (listener) listener->Close();
  }

  void StartServer(ProtocolConfig cfg) {
    state->cfg = std::move(cfg);
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    listener = std::shared_ptr<net::TcpListener>(std::move(*l));
    async::Spawn(ex, AcceptLoop(listener, state));
  }

  std::string Target() const { return "127.0.0.1:" + std::to_string(web_port); }
};

net::Task<Result<std::shared_ptr<sudokucrypto::RecordConn>>> Connect(netip::AddrPort server,
                                                                     ProtocolConfig cfg, uint8_t kind,
                                                                     std::string target) {
  auto raw = co_await net::DialTcp(server);
  if (!raw) co_return Fail(raw.error());
  auto rc = co_await ClientHandshake(*raw, cfg);
  if (!rc) {
    (*raw)->Close();
    co_return Fail(rc.error());
  }
  std::vector<uint8_t> payload;
  if (kind == KIPTypeOpenTCP) {
    if (auto r = AppendAddress(payload, target); !r) co_return Fail(r.error());
  }
  if (auto w = co_await WriteKIPMessage(*rc, kind, std::move(payload)); !w) co_return Fail(w.error());
  co_return *rc;
}

net::Task<void> FetchBig(netip::AddrPort server, ProtocolConfig cfg, std::string target, std::string want) {
  auto rc = co_await Connect(server, cfg, KIPTypeOpenTCP, target);
  CO_ASSERT_OK(rc);
  std::string path = "/big";
  auto body = co_await Fetch(*rc, path);
  CO_ASSERT_OK(body);
  EXPECT_TRUE(*body == want) << "body of " << body->size() << " bytes differs";
  (*rc)->Close();
}

struct InteropSetting {
  const char* name;
  const char* type;
  std::vector<std::string> patterns;
  bool pure;
  const char* method;
  int64_t pmin, pmax;
  bool mask;
};

TEST_F(Interop, FetchesThroughEverySetting) {
  const InteropSetting settings[] = {
      {"entropy packed masked", "prefer_entropy", {}, false, "chacha20-poly1305", 0, 0, true},
      {"entropy pure", "prefer_entropy", {}, true, "aes-128-gcm", 10, 30, false},
      {"ascii packed", "prefer_ascii", {}, false, "none", 100, 100, true},
      {"ascii pure", "prefer_ascii", {}, true, "chacha20-poly1305", 0, 0, false},
      {"up ascii down entropy", "up_ascii_down_entropy", {}, false, "aes-128-gcm", 10, 30, true},
      {"up entropy down ascii", "up_entropy_down_ascii", {}, true, "chacha20-poly1305", 100, 100, false},
      {"custom", "prefer_entropy", {"xpxvvpvv"}, false, "chacha20-poly1305", 10, 30, true},
      {"two customs", "prefer_entropy", {"xpxvvpvv", "vvppxxvv"}, true, "aes-128-gcm", 0, 0, false},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    std::string seed = ClientAEADSeed("interop key");
    auto ccfg =
        testutil::BaseConfig("interop key", *NewTablesWithCustomPatterns(seed, s.type, "", s.patterns));
    auto scfg =
        testutil::BaseConfig("interop key", *NewServerTablesWithCustomPatterns(seed, s.type, "", s.patterns));
    for (auto* c : {&ccfg, &scfg}) {
      c->EnablePureDownlink = s.pure;
      c->AEADMethod = s.method;
      c->PaddingMin = s.pmin;
      c->PaddingMax = s.pmax;
      c->DisableHTTPMask = !s.mask;
    }
    if (listener) listener->Close();
    StartServer(scfg);
    Await(FetchBig(listener->Addr(), ccfg, Target(), big));
  }
}

net::Task<void> SixteenOverOne(netip::AddrPort server, ProtocolConfig cfg, std::string target,
                               std::string want) {
  std::string no_target;
  auto rc = co_await Connect(server, cfg, KIPTypeStartMux, no_target);
  CO_ASSERT_OK(rc);
  auto s = sudokumux::Session::NewClientSession(*rc);
  CO_ASSERT_OK(s);
  std::vector<uint8_t> addr;
  CO_ASSERT_OK(AppendAddress(addr, target));
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::unique_ptr<testutil::Started<Result<std::string>>>> fetches;
  for (int i = 0; i < 16; ++i) {
    auto st = co_await (*s)->OpenStream(addr);
    CO_ASSERT_OK(st);
    net::ConnPtr c = *st;
    std::string path = "/small";
    fetches.push_back(std::make_unique<testutil::Started<Result<std::string>>>(ex, Fetch(c, path)));
  }
  for (auto& f : fetches) {
    auto body = co_await f->Get();
    CO_ASSERT_OK(body);
    EXPECT_TRUE(*body == want);
  }
  (*s)->Close();
}

TEST_F(Interop, SixteenFetchesOverOneMultiplexedConnection) {
  auto tables = *NewTablesWithCustomPatterns(ClientAEADSeed("mux"), "", "", {});
  StartServer(testutil::BaseConfig("mux", tables));
  Await(SixteenOverOne(listener->Addr(), testutil::BaseConfig("mux", tables), Target(), small));
  EXPECT_EQ(state->accepted.load(), 1);
}

std::vector<uint8_t> DnsQuery(uint16_t id, std::string_view name) {
  std::vector<uint8_t> q{
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

net::Task<void> AskOverUoT(netip::AddrPort server, ProtocolConfig cfg, uint16_t dns_port) {
  std::string no_target;
  auto rc = co_await Connect(server, cfg, KIPTypeStartUoT, no_target);
  CO_ASSERT_OK(rc);
  UoTPacketConn pc(*rc);
  auto dns = netip::Destination(netip::Addr::V4Loopback(), dns_port);
  for (uint16_t id : {0x1234, 0x4321}) {
    auto q = DnsQuery(id, "site.test");
    CO_ASSERT_OK(co_await pc.WriteTo(q, dns));
    std::vector<uint8_t> buf(1500);
    auto d = co_await pc.ReadFrom(buf);
    CO_ASSERT_OK(d);
    EXPECT_EQ(d->from, dns);
    std::vector<uint8_t> answer(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->size));
    CO_ASSERT_TRUE(answer.size() > 16);
    EXPECT_EQ(answer[0], id >> 8);
    EXPECT_EQ(answer[1], id & 0xFF);
    std::vector<uint8_t> ip{192, 0, 2, 7};
    EXPECT_NE(std::search(answer.begin(), answer.end(), ip.begin(), ip.end()), answer.end());
  }
  pc.Close();
}

TEST_F(Interop, DnsOverUoT) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  uint16_t dns_port = 0;
  auto d = zarvo::testing::StartDnsmasq({"--address=/site.test/192.0.2.7", "--no-resolv", "--no-hosts"},
                                        &dns_port);
  ASSERT_TRUE(d);
  auto tables = *NewTablesWithCustomPatterns(ClientAEADSeed("uot"), "prefer_ascii", "", {});
  StartServer(testutil::BaseConfig("uot", tables));
  Await(AskOverUoT(listener->Addr(), testutil::BaseConfig("uot", tables), dns_port));
}

// A TCP relay in front of the server that keeps, per connection, every
// byte the client sent on.
struct RecordingRelay {
  std::shared_ptr<net::TcpListener> listener;
  std::mutex mu;
  std::vector<std::shared_ptr<testutil::SentRecorder>> conns;

  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard lk(mu);
    std::vector<std::vector<uint8_t>> out;
    for (auto& c : conns) out.push_back(c->Sent());
    return out;
  }
};

net::Task<void> RelayOne(net::ConnPtr client, netip::AddrPort server, std::shared_ptr<RecordingRelay> r) {
  auto up = co_await net::DialTcp(server);
  if (!up) co_return client->Close();
  auto rec = std::make_shared<testutil::SentRecorder>(*up);
  {
    std::lock_guard lk(r->mu);
    r->conns.push_back(rec);
  }
  co_await net::Relay(client, rec);
}

net::Task<void> RelayAccepts(netip::AddrPort server, std::shared_ptr<RecordingRelay> r) {
  for (;;) {
    auto c = co_await r->listener->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), RelayOne(*c, server, r));
  }
}

net::Task<bool> HandshakeFails(netip::AddrPort at, ProtocolConfig cfg) {
  std::string target = "127.0.0.1:9";
  auto rc = co_await Connect(at, cfg, KIPTypeOpenTCP, target);
  if (rc) (*rc)->Close();
  co_return !rc;
}

// curl straight at the server and a client with another key: what the
// server hands on as the suspicious connection's bytes is exactly what the
// peer sent, as a recording relay in front of it saw it, with the legacy
// mask on and off.
TEST_F(Interop, SuspiciousPeersAreHandedOnByteForByte) {
  ZARVO_REQUIRE_PROGRAM("curl");
  const std::string seed = ClientAEADSeed("right key");
  auto wrong = testutil::BaseConfig("wrong key",
                                    *NewTablesWithCustomPatterns(ClientAEADSeed("wrong key"), "", "", {}));
  for (bool mask : {true, false}) {
    SCOPED_TRACE(mask ? "mask on" : "mask off");
    auto scfg = testutil::BaseConfig("right key", *NewServerTablesWithCustomPatterns(seed, "", "", {}));
    scfg.DisableHTTPMask = !mask;
    scfg.HandshakeTimeoutSeconds = 1;
    if (listener) listener->Close();
    state = std::make_shared<ServerState>();
    StartServer(scfg);
    auto relay = std::make_shared<RecordingRelay>();
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    relay->listener = std::shared_ptr<net::TcpListener>(std::move(*l));
    async::Spawn(ex, RelayAccepts(listener->Addr(), relay));
    const auto at = relay->listener->Addr();

    // curl gets no answer: the server never speaks to a probe.
    const std::string out = zarvo::testing::ShellOutput(
        "curl -sS -m 20 http://127.0.0.1:" + std::to_string(at.port()) + "/probe 2>&1");
    EXPECT_EQ(out.find("HTTP/"), std::string::npos) << out;
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return state->Suspicious().size() == 1; }));
    const auto curl_sent = relay->Sent().at(0);
    EXPECT_TRUE(std::string(curl_sent.begin(), curl_sent.end()).starts_with("GET /probe HTTP/1.1\r\n"));
    EXPECT_EQ(state->Suspicious()[0], curl_sent);

    auto wrong_here = wrong;
    wrong_here.DisableHTTPMask = !mask;
    EXPECT_TRUE(Await(HandshakeFails(at, wrong_here)));
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return state->Suspicious().size() == 2; }));
    const auto wrong_sent = relay->Sent().at(1);
    EXPECT_FALSE(wrong_sent.empty());
    EXPECT_EQ(state->Suspicious()[1], wrong_sent);
    relay->listener->Close();
  }
}

}  // namespace
}  // namespace zarvo::sudoku
