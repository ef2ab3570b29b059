// A server endpoint at its edges, on a manual clock: new clients refused
// past its bounds, nothing answered before a whole ClientHello, and
// refused ClientHellos handed off with everything that follows from their
// clients' addresses.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/quic/connection.h"
#include "lib/quic/endpoint.h"
#include "lib/quic/tests/testutil.h"
#include "lib/tls/tlsengine/alert.h"

namespace zarvo::quic {
namespace {

using testutil::SeedOf;

// A browser-shaped hello with a post-quantum key share: two Initials.
tlsengine::Config BigHello(std::string server_name = "quic.test") {
  auto t = testutil::TestClientTls();
  t.hello_id = {"Chrome", "133"};
  t.server_name = std::move(server_name);
  return t;
}

// One endpoint and any number of clients, each at an address of its own.
// Datagrams arrive at once; the clock moves a millisecond per round.
struct Net {
  Time now = 1000 * kMillisecond;
  EndpointConfig ec;
  std::unique_ptr<ServerEndpoint> ep;
  struct Client {
    std::unique_ptr<Connection> conn;
    std::vector<uint8_t> addr;
  };
  std::vector<Client> clients;
  std::map<Connection*, std::vector<uint8_t>> servers;  // the endpoint's connections, by client address
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> handed;  // (address, datagram)
  std::map<std::vector<uint8_t>, size_t> to_client;  // datagrams the server side sent, by address

  Net() { ec.tls = testutil::TestServerTls(); }
  ServerEndpoint& Ep() {
    if (!ep) ep = std::make_unique<ServerEndpoint>(ec, SeedOf(2));
    return *ep;
  }
  Connection& Add(tlsengine::Config tls = testutil::TestClientTls(), std::vector<uint8_t> addr = {}) {
    if (addr.empty()) addr = {10, 0, 0, static_cast<uint8_t>(clients.size() + 1), 0x30, 0x39};
    clients.push_back(
        {Connection::Client({}, std::move(tls), SeedOf(static_cast<uint8_t>(10 + clients.size())), now),
         addr});
    return *clients.back().conn;
  }
  Client* ByAddress(const std::vector<uint8_t>& a) {
    for (auto& c : clients)
      if (c.addr == a) return &c;
    return nullptr;
  }
  const std::vector<uint8_t>& AddressOf(const Connection& c) {
    for (auto& cl : clients)
      if (cl.conn.get() == &c) return cl.addr;
    static const std::vector<uint8_t> none;
    return none;
  }
  std::vector<std::vector<uint8_t>> Out(Connection& c) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf;
    while (c.Produce(buf, now)) out.push_back(buf);
    return out;
  }
  void ToClient(const std::vector<uint8_t>& addr, std::vector<uint8_t> d) {
    ++to_client[addr];
    if (auto* c = ByAddress(addr)) c->conn->Receive(d, now);
  }
  // One datagram to the endpoint; replies go back to the sender, hand-offs
  // are recorded and a refused connection removed.
  ServerEndpoint::Outcome ToServer(std::vector<uint8_t> d, const std::vector<uint8_t>& from) {
    auto o = Ep().Receive(d, from, now);
    switch (o.kind) {
      case ServerEndpoint::Outcome::New:
        servers[o.conn] = from;
        break;
      case ServerEndpoint::Outcome::Reply:
        ToClient(from, o.reply);
        break;
      case ServerEndpoint::Outcome::HandOff:
        for (auto& h : o.hand_off) handed.emplace_back(from, h);
        if (o.conn) {
          EXPECT_TRUE(o.conn->Terminated());
          servers.erase(o.conn);
          Ep().Remove(o.conn);
        }
        break;
      default:
        break;
    }
    return o;
  }
  // Every client's pending datagrams to the endpoint.
  void SendAll(Connection& c) {
    for (auto& d : Out(c)) ToServer(d, AddressOf(c));
  }

  bool Run(const std::function<bool()>& done, Duration limit = 30'000 * kMillisecond) {
    const Time end = now + limit;
    for (size_t steps = 0; steps < 100'000; ++steps) {
      if (done()) return true;
      bool moved = false;
      for (auto& c : clients) {
        for (auto& d : Out(*c.conn)) {
          moved = true;
          ToServer(d, c.addr);
        }
      }
      for (auto& [s, addr] : servers) {
        std::vector<uint8_t> buf;
        while (s->Produce(buf, now)) {
          moved = true;
          ToClient(s->Destination().empty() ? addr : s->Destination(), buf);
        }
      }
      if (moved) {
        now += kMillisecond;
        continue;
      }
      Time next = 0;
      auto take = [&next](Time t) {
        if (t && (!next || t < next)) next = t;
      };
      for (auto& c : clients) take(c.conn->Deadline());
      for (auto& [s, addr] : servers) take(s->Deadline());
      if (!next || next > end) return false;
      now = std::max(now, next);
      for (auto& c : clients)
        if (c.conn->Deadline() && c.conn->Deadline() <= now) c.conn->OnTimeout(now);
      for (auto& [s, addr] : servers)
        if (s->Deadline() && s->Deadline() <= now) s->OnTimeout(now);
    }
    return false;
  }
};

// A short-header datagram for a connection the endpoint does not know.
std::vector<uint8_t> Stray() {
  std::vector<uint8_t> d(60, 0x41);
  d[0] = 0x40;
  return d;
}

// Under RetryPolicy::UnderLoad a client past retry_above handshakes is
// asked for a Retry and then let in; at max_handshakes, and while the
// driver's accept queue is full, a new client's Initial is answered with
// CONNECTION_REFUSED in an Initial, smaller than the Initial itself, and
// no connection is made (a handshake released to another thread counts
// until its end is reported). An Initial that does not open gets no answer.
TEST(Endpoint, RefusesNewClientsPastItsBounds) {
  Net n;
  n.ec.retry = RetryPolicy::UnderLoad;
  n.ec.retry_above = 1;
  n.ec.max_handshakes = 2;
  n.ec.max_accept_queue = 1;
  auto& a = n.Add();
  auto first = n.Out(a);
  ASSERT_EQ(first.size(), 1u);
  auto oa = n.ToServer(first[0], n.AddressOf(a));
  EXPECT_EQ(oa.kind, ServerEndpoint::Outcome::New);
  auto& b = n.Add();
  EXPECT_EQ(n.ToServer(n.Out(b).at(0), n.AddressOf(b)).kind, ServerEndpoint::Outcome::Reply);  // Retry
  EXPECT_EQ(n.ToServer(n.Out(b).at(0), n.AddressOf(b)).kind, ServerEndpoint::Outcome::New);
  EXPECT_TRUE(b.Stats().retried);
  ASSERT_EQ(n.ep->Handshaking(), 2u);

  // A forged Initial (its payload altered) is dropped without a word.
  auto& forger = n.Add();
  auto forged = n.Out(forger).at(0);
  forged[forged.size() - 1] ^= 1;
  EXPECT_EQ(n.ToServer(forged, n.AddressOf(forger)).kind, ServerEndpoint::Outcome::Drop);

  auto refused = [&n](const char* why) {
    SCOPED_TRACE(why);
    auto& c = n.Add();
    auto d = n.Out(c).at(0);
    const size_t before = n.ep->Connections();
    auto o = n.ToServer(d, n.AddressOf(c));
    ASSERT_EQ(o.kind, ServerEndpoint::Outcome::Reply);
    EXPECT_LE(o.reply.size(), d.size());
    auto h = ParseHeader(o.reply, 8);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, PacketType::Initial);
    EXPECT_EQ(n.ep->Connections(), before);
    ASSERT_TRUE(c.IsClosed());
    EXPECT_EQ(c.CloseError()->String(), "CONNECTION_REFUSED 0x2 (remote): server busy");
  };
  refused("handshake table full");
  // One handed to another thread mid-handshake still counts until the
  // driver says it ended.
  ASSERT_TRUE(n.ep->ReleaseHandshake(oa.conn));
  EXPECT_EQ(n.ep->Handshaking(), 2u);
  refused("a released handshake still counts");
  n.ep->HandshakeEnded();
  EXPECT_EQ(n.ep->Handshaking(), 1u);

  // Both handshakes complete: the table has room again, but the driver's
  // accept queue is full until it takes one.
  ASSERT_TRUE(n.Run([&] { return a.HandshakeConfirmed() && b.HandshakeConfirmed(); }));
  EXPECT_EQ(n.ep->Handshaking(), 0u);
  EXPECT_FALSE(n.ep->ReleaseHandshake(oa.conn));  // nothing left to count
  n.ep->SetAcceptQueueLength(1);
  refused("accept queue full");
  n.ep->SetAcceptQueueLength(0);
  auto& e = n.Add();
  EXPECT_EQ(n.ToServer(n.Out(e).at(0), n.AddressOf(e)).kind, ServerEndpoint::Outcome::New);
  EXPECT_TRUE(n.Run([&] { return e.HandshakeConfirmed(); }));
}

// A ClientHello over two Initials: the server sends nothing at all (no
// ACK) and wants no early timer until the second one is in; then the
// handshake completes.
TEST(Endpoint, AnswersNothingBeforeTheWholeClientHello) {
  Net n;
  auto& c = n.Add(BigHello());
  auto d = n.Out(c);
  ASSERT_GE(d.size(), 2u);
  auto o = n.ToServer(d[0], n.AddressOf(c));
  ASSERT_EQ(o.kind, ServerEndpoint::Outcome::New);
  Connection* s = o.conn;
  std::vector<uint8_t> buf;
  EXPECT_TRUE(s->AwaitingClientHello());
  EXPECT_FALSE(s->Produce(buf, n.now));
  EXPECT_GT(s->Deadline(), n.now + 5000 * kMillisecond);  // only the handshake timeout
  n.now += 100 * kMillisecond;
  EXPECT_FALSE(s->Produce(buf, n.now));
  for (size_t i = 1; i < d.size(); ++i) n.ToServer(d[i], n.AddressOf(c));
  EXPECT_FALSE(s->AwaitingClientHello());
  EXPECT_EQ(n.to_client[n.AddressOf(c)], 0u);
  ASSERT_TRUE(n.Run([&] { return c.HandshakeConfirmed() && s->HandshakeComplete(); }));
  EXPECT_EQ(s->TlsState().key_share_group, tlsengine::hello::kX25519MLKEM768);
}

// on_client_hello refuses one server name. That client's ClientHello over
// two Initials reaches the hand-off byte for byte and in order, nothing
// having been sent to it; its retransmission and anything else from its
// address follow, a new client at that address included. A client at
// another address is served as usual, and one refused with an alert gets
// the alert.
TEST(Endpoint, HandsOffARefusedClientHello) {
  Net n;
  n.ec.hand_off = true;
  n.ec.tls.on_client_hello = [](const tlsengine::ClientHelloInfo& info) -> Result<void> {
    if (info.server_name == "other.test") return Fail(Error("not served here"));
    if (info.server_name == "alert.test") return Fail(tlsengine::AlertError(49, "tls: access denied"));
    return {};
  };
  auto& x = n.Add(BigHello("other.test"));
  auto& y = n.Add();
  // A refusal with an alert is answered with it, not handed off.
  auto& w = n.Add(BigHello("alert.test"));
  const auto xa = n.AddressOf(x);
  auto dx = n.Out(x);
  ASSERT_GE(dx.size(), 2u);
  auto o = n.ToServer(dx[0], xa);
  ASSERT_EQ(o.kind, ServerEndpoint::Outcome::New);
  EXPECT_TRUE(n.handed.empty());
  for (size_t i = 1; i < dx.size(); ++i) n.ToServer(dx[i], xa);
  ASSERT_EQ(n.handed.size(), dx.size());
  for (size_t i = 0; i < dx.size(); ++i) {
    EXPECT_EQ(n.handed[i].first, xa);
    EXPECT_TRUE(n.handed[i].second == dx[i]) << "datagram " << i << " differs";
  }
  EXPECT_EQ(n.to_client[xa], 0u);
  EXPECT_EQ(n.ep->Connections(), 0u);

  // The client's probe after its PTO, a stray short header and a new
  // client at the same address: all handed off.
  n.now = x.Deadline();
  x.OnTimeout(n.now);
  auto probe = n.Out(x);
  ASSERT_FALSE(probe.empty());
  std::vector<std::vector<uint8_t>> later = probe;
  later.push_back(Stray());
  auto& z = n.Add(testutil::TestClientTls(), xa);
  for (auto& d : n.Out(z)) later.push_back(d);
  const size_t before = n.handed.size();
  for (auto& d : later) EXPECT_EQ(n.ToServer(d, xa).kind, ServerEndpoint::Outcome::HandOff);
  ASSERT_EQ(n.handed.size(), before + later.size());
  for (size_t i = 0; i < later.size(); ++i) EXPECT_TRUE(n.handed[before + i].second == later[i]) << i;

  // Meanwhile x and z go on sending: only they are handed off.
  ASSERT_TRUE(n.Run([&] { return y.HandshakeConfirmed() && w.IsClosed(); }));
  EXPECT_EQ(w.CloseError()->String(), "CRYPTO_ERROR 0x131 (remote): tls: access denied");
  EXPECT_EQ(n.to_client[xa], 0u);
  for (size_t i = before + later.size(); i < n.handed.size(); ++i) EXPECT_EQ(n.handed[i].first, xa);
}

// The hand-off's memory is bounded: an attempt keeps at most
// hand_off_buffer bytes of datagrams, the endpoint remembers at most
// hand_off_addresses addresses (the least recently heard goes), each
// until hand_off_idle passed without a datagram from it.
TEST(Endpoint, HandOffIsBounded) {
  auto refuse_all = [](const tlsengine::ClientHelloInfo&) -> Result<void> { return Fail(Error("no")); };
  {
    SCOPED_TRACE("attempt buffer");
    Net n;
    n.ec.hand_off = true;
    n.ec.tls.on_client_hello = refuse_all;
    auto& c = n.Add(BigHello());
    auto d = n.Out(c);
    ASSERT_GE(d.size(), 2u);
    n.ec.hand_off_buffer = d[0].size();
    for (auto& dg : d) n.ToServer(dg, n.AddressOf(c));
    ASSERT_EQ(n.handed.size(), 1u);  // the rest was not kept
    EXPECT_TRUE(n.handed[0].second == d[0]);
  }
  {
    SCOPED_TRACE("addresses");
    Net n;
    n.ec.hand_off = true;
    n.ec.tls.on_client_hello = refuse_all;
    n.ec.hand_off_addresses = 2;
    n.ec.hand_off_idle = 10'000 * kMillisecond;
    for (int i = 0; i < 3; ++i) {
      auto& c = n.Add();
      n.SendAll(c);
      n.now += 100 * kMillisecond;
    }
    ASSERT_EQ(n.handed.size(), 3u);
    EXPECT_EQ(n.ep->Connections(), 0u);
    EXPECT_EQ(n.ep->HandedOffAddressCount(), 2u);
    const auto first = n.clients[0].addr, last = n.clients[2].addr;
    // The first address was forgotten: its stray datagram gets a reset.
    EXPECT_EQ(n.ToServer(Stray(), first).kind, ServerEndpoint::Outcome::Reply);
    EXPECT_EQ(n.ToServer(Stray(), last).kind, ServerEndpoint::Outcome::HandOff);
    n.now += 10'000 * kMillisecond;
    EXPECT_NE(n.ToServer(Stray(), last).kind, ServerEndpoint::Outcome::HandOff);
    EXPECT_EQ(n.ep->HandedOffAddressCount(), 0u);
  }
}

}  // namespace
}  // namespace zarvo::quic
