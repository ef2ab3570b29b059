// Two connections wired together in memory on a manual clock: a simulated
// network with a fixed one-way delay and datagrams dropped by their index.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/quic/connection.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"

namespace zarvo::quic {
namespace {

constexpr Duration kMs = kMillisecond;

std::array<uint8_t, 32> Seed(uint8_t v) {
  std::array<uint8_t, 32> s{};
  s.fill(v);
  return s;
}

tlsengine::Config ClientTls() {
  tlsengine::Config c;
  c.server_name = "quic.test";
  c.alpn = std::vector<std::string>{"test"};
  c.insecure_skip_verify = true;
  c.extra_signature_schemes = {0x0807};
  return c;
}

tlsengine::ServerConfig ServerTls() {
  tlsengine::ServerConfig s;
  static auto cert = tlsengine::fixtures::MakeSelfSigned("ED25519").ServerCert();
  s.certificates = {cert};
  s.extra_signature_schemes = {0x0807};
  s.alpn = {"test"};
  return s;
}

// The in-memory network. Datagrams are numbered per direction from 0;
// `drop` decides by direction and number.
struct Pair {
  Time now = 1000 * kMs;
  Duration delay = 10 * kMs;
  ConnectionConfig client_cfg, server_cfg;
  std::unique_ptr<Connection> client, server;
  std::function<bool(bool to_server, size_t n)> drop;
  struct Flight {
    Time at;
    bool to_server;
    std::vector<uint8_t> data;
  };
  std::multimap<Time, Flight> wire;
  size_t sent[2] = {0, 0};  // datagrams [to client, to server]
  std::vector<std::vector<uint8_t>> client_datagrams;
  std::vector<ConnectionEvent> client_events, server_events;

  void Start() { client = Connection::Client(client_cfg, ClientTls(), Seed(1), now); }

  void Flush() {
    std::vector<uint8_t> buf;
    for (bool from_client : {true, false}) {
      Connection* c = from_client ? client.get() : server.get();
      if (!c) continue;
      while (c->Produce(buf, now)) {
        size_t n = sent[from_client]++;
        if (from_client) client_datagrams.push_back(buf);
        if (drop && drop(from_client, n)) continue;
        wire.emplace(now + delay, Flight{now + delay, from_client, buf});
      }
    }
    Collect();
  }

  void Collect() {
    if (client)
      for (auto& e : client->TakeEvents()) client_events.push_back(e);
    if (server)
      for (auto& e : server->TakeEvents()) server_events.push_back(e);
  }

  void Deliver(Flight& f) {
    if (f.to_server) {
      if (!server) {
        auto h = ParseHeader(f.data, 0);
        if (!h || h->type != PacketType::Initial) return;
        server = Connection::Server(server_cfg, ServerTls(), *h, Seed(2), now);
      }
      server->Receive(f.data, now);
    } else {
      client->Receive(f.data, now);
    }
  }

  // Advances to the next event (a datagram arriving or a timer); false when
  // nothing is left to happen.
  bool Step() {
    Time next = 0;
    auto take = [&next](Time t) {
      if (t && (!next || t < next)) next = t;
    };
    if (!wire.empty()) take(wire.begin()->first);
    if (client) take(client->Deadline());
    if (server) take(server->Deadline());
    if (!next) return false;
    now = std::max(now, next);
    while (!wire.empty() && wire.begin()->first <= now) {
      auto f = std::move(wire.begin()->second);
      wire.erase(wire.begin());
      Deliver(f);
    }
    if (client && client->Deadline() && client->Deadline() <= now) client->OnTimeout(now);
    if (server && server->Deadline() && server->Deadline() <= now) server->OnTimeout(now);
    Flush();
    return true;
  }

  bool RunUntil(const std::function<bool()>& done, Duration limit = 60'000 * kMs) {
    Time end = now + limit;
    Flush();
    while (!done()) {
      if (now > end || !Step()) return false;
    }
    return true;
  }

  bool Handshake() {
    Start();
    return RunUntil([&] { return client->HandshakeConfirmed() && server && server->HandshakeComplete(); });
  }
};

TEST(Connection, Handshake) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  EXPECT_EQ(p.client->TlsState().negotiated_protocol, "test");
  EXPECT_EQ(p.server->TlsState().negotiated_protocol, "test");
  EXPECT_FALSE(p.client->IsClosed());
  EXPECT_FALSE(p.server->IsClosed());
  // Every client datagram carrying an Initial is at least 1200 bytes.
  for (const auto& d : p.client_datagrams) {
    auto h = ParseHeader(d, 8);
    if (h && h->type == PacketType::Initial) {
      EXPECT_GE(d.size(), 1200u);
    }
  }
  auto ekm_c = p.client->ExportKeyingMaterial("EXPORTER-test", {}, 16);
  auto ekm_s = p.server->ExportKeyingMaterial("EXPORTER-test", {}, 16);
  ASSERT_TRUE(ekm_c && ekm_s);
  EXPECT_EQ(*ekm_c, *ekm_s);
}

// Sends `size` bytes each way on one bidirectional stream opened by the
// client and checks both sides read exactly what the other wrote.
void TransferBothWays(Pair& p, size_t size) {
  std::vector<uint8_t> up(size), down(size);
  for (size_t i = 0; i < size; ++i) {
    up[i] = static_cast<uint8_t>(i * 7 + 1);
    down[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  size_t up_written = 0, down_written = 0;
  bool up_fin = false, down_fin = false;
  std::vector<uint8_t> got_up, got_down;
  bool fin_up = false, fin_down = false;
  std::vector<uint8_t> buf(65536);
  auto pump = [&] {
    if (up_written < size) {
      auto n = p.client->StreamWrite(*id, ConstBytes(up).subspan(up_written));
      if (n) up_written += *n;
    }
    if (up_written == size && !up_fin) up_fin = p.client->StreamCloseWrite(*id).has_value();
    if (p.server->StreamExists(*id)) {
      if (down_written < size) {
        auto n = p.server->StreamWrite(*id, ConstBytes(down).subspan(down_written));
        if (n) down_written += *n;
      }
      if (down_written == size && !down_fin) down_fin = p.server->StreamCloseWrite(*id).has_value();
      for (;;) {
        if (fin_up) break;
        auto r = p.server->StreamRead(*id, buf);
        if (!r || (r->n == 0 && !r->fin)) break;
        got_up.insert(got_up.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n));
        fin_up = r->fin;
      }
    }
    for (;;) {
      if (fin_down || !p.client->StreamExists(*id)) break;
      auto r = p.client->StreamRead(*id, buf);
      if (!r || (r->n == 0 && !r->fin)) break;
      got_down.insert(got_down.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n));
      fin_down = r->fin;
    }
    return fin_up && fin_down;
  };
  ASSERT_TRUE(p.RunUntil(pump, 120'000 * kMs));
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);
}

TEST(Connection, MebibyteBothWays) {
  struct Case {
    const char* name;
    std::function<bool(bool, size_t)> drop;
  };
  std::vector<Case> cases = {
      {"no loss", nullptr},
      // The client's first Initial, the server's first flight and data
      // packets in the middle of the transfer both ways.
      {"chosen losses",
       [](bool to_server, size_t n) {
         return to_server ? (n == 0 || n == 40 || n == 41 || n == 300)
                          : (n == 1 || n == 50 || n == 51 || n == 52 || n == 400);
       }},
      {"every tenth datagram", [](bool, size_t n) { return n % 10 == 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.drop = c.drop;
    ASSERT_TRUE(p.Handshake());
    TransferBothWays(p, 1 << 20);
    if (c.drop) {
      EXPECT_GT(p.client->Stats().packets_lost + p.server->Stats().packets_lost, 0u);
    }
  }
}

}  // namespace
}  // namespace zarvo::quic
