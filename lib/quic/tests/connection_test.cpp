// Two connections wired together in memory on a manual clock: a simulated
// network with a fixed one-way delay and datagrams dropped by their index.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/quic/connection.h"
#include "lib/quic/endpoint.h"
#include "lib/quic/newreno.h"
#include "lib/quic/tests/testutil.h"
#include "lib/tls/tlsengine/alert.h"

namespace zarvo::quic {
namespace {

constexpr Duration kMs = kMillisecond;

std::array<uint8_t, 32> Seed(uint8_t v) {
  std::array<uint8_t, 32> s{};
  s.fill(v);
  return s;
}

tlsengine::Config ClientTls() { return testutil::TestClientTls(); }

tlsengine::ServerConfig ServerTls() {
  auto s = testutil::TestServerTls();
  s.ticket_key = std::array<uint8_t, 32>{7};
  return s;
}

// The in-memory network. Datagrams are numbered per direction from 0;
// `drop` decides by direction and number.
struct Pair {
  Time now = 1000 * kMs;
  Duration delay = 10 * kMs;
  ConnectionConfig client_cfg, server_cfg;
  RetryPolicy retry = RetryPolicy::Never;
  std::optional<std::array<uint8_t, 32>> reset_key, token_key;
  std::vector<uint8_t> client_address = {127, 0, 0, 1, 0x30, 0x39};  // IP, then port
  bool issue_tokens = true;
  std::unique_ptr<Connection> client;
  std::unique_ptr<ServerEndpoint> endpoint;
  Connection* server = nullptr;  // owned by the endpoint
  size_t replies = 0;            // datagrams the endpoint answered itself
  std::function<bool(bool to_server, size_t n)> drop;
  size_t path_mtu = 0;  // datagrams larger than this are lost (0: no limit)
  size_t largest_delivered = 0;
  struct Flight {
    Time at;
    bool to_server;
    std::vector<uint8_t> data;
    std::vector<uint8_t> addr;  // to the server: its source; to the client: its destination
  };
  // Client datagram n reaches the server from this address instead (a
  // rewriting attacker on the path).
  std::map<size_t, std::vector<uint8_t>> forge_source;
  size_t misdirected = 0;  // server datagrams to an address the client no longer has
  std::map<std::vector<uint8_t>, size_t> received_from;     // bytes the server got, by source
  std::map<std::vector<uint8_t>, size_t> sent_unvalidated;  // bytes it sent there before validating
  std::multimap<Time, Flight> wire;
  size_t sent[2] = {0, 0};   // datagrams [to client, to server]
  size_t bytes[2] = {0, 0};  // their bytes
  size_t delivered_to_server = 0;
  std::vector<std::vector<uint8_t>> client_datagrams;
  std::vector<ConnectionEvent> client_events, server_events;
  Time last_delivery = 0;

  tlsengine::Config client_tls = ClientTls();
  std::function<void(tlsengine::ServerConfig&)> edit_server_tls;
  void Start() { client = Connection::Client(client_cfg, client_tls, Seed(1), now); }

  void Flush() {
    std::vector<uint8_t> buf;
    for (bool from_client : {true, false}) {
      Connection* c = from_client ? client.get() : server;
      if (!c) continue;
      while (c->Produce(buf, now)) {
        size_t n = sent[from_client]++;
        bytes[from_client] += buf.size();
        if (from_client) client_datagrams.push_back(buf);
        std::vector<uint8_t> addr = from_client ? client_address : c->Destination();
        if (from_client && forge_source.count(n)) addr = forge_source[n];
        if (!from_client && !c->PathValidated()) sent_unvalidated[addr] += buf.size();
        if (drop && drop(from_client, n)) continue;
        if (path_mtu && buf.size() > path_mtu) continue;
        largest_delivered = std::max(largest_delivered, buf.size());
        wire.emplace(now + delay, Flight{now + delay, from_client, buf, std::move(addr)});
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
    last_delivery = now;
    if (f.to_server) {
      if (!endpoint) {
        EndpointConfig ec;
        ec.connection = server_cfg;
        ec.tls = ServerTls();
        if (edit_server_tls) edit_server_tls(ec.tls);
        ec.retry = retry;
        ec.reset_key = reset_key;
        ec.token_key = token_key;
        ec.issue_tokens = issue_tokens;
        endpoint = std::make_unique<ServerEndpoint>(std::move(ec), Seed(2));
      }
      delivered_to_server += f.data.size();
      received_from[f.addr] += f.data.size();
      auto o = endpoint->Receive(f.data, f.addr, now);
      if (o.kind == ServerEndpoint::Outcome::New) server = o.conn;
      if (o.kind == ServerEndpoint::Outcome::Reply) {
        ++replies;
        wire.emplace(now + delay, Flight{now + delay, false, std::move(o.reply), f.addr});
      }
    } else {
      if (!f.addr.empty() && f.addr != client_address) {
        ++misdirected;
        return;
      }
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
    // A bound on steps, so a connection that never stops sending fails the
    // test instead of hanging it.
    for (size_t steps = 0; !done(); ++steps) {
      if (now > end || steps > 1'000'000 || !Step()) return false;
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
// client and checks both sides read exactly what the other wrote. during:
// called after every step with the bytes the client has read.
void TransferBothWays(Pair& p, size_t size, const std::function<void(size_t)>& during = {}) {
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
    if (during) during(got_down.size());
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
    uint64_t key_update_after = 0;
  };
  std::vector<Case> cases = {
      {"no loss", nullptr},
      // Both sides update their keys every 100 packets, each waiting for
      // the previous update to be acknowledged.
      {"key updates", nullptr, 100},
      {"key updates with loss", [](bool, size_t n) { return n % 17 == 5; }, 100},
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
    p.client_cfg.key_update_after = p.server_cfg.key_update_after = c.key_update_after;
    ASSERT_TRUE(p.Handshake());
    TransferBothWays(p, 1 << 20);
    if (c.key_update_after) {
      EXPECT_GT(p.client->KeyUpdates(), 2u);
      EXPECT_GT(p.server->KeyUpdates(), 2u);
    }
    if (c.drop) {
      EXPECT_GT(p.client->Stats().packets_lost + p.server->Stats().packets_lost, 0u);
    }
  }
}

// The idle timeout is the smaller of both sides' and ends both connections
// silently; keep-alive PINGs hold a connection open.
TEST(Connection, IdleTimeoutAndKeepAlive) {
  Pair p;
  p.client_cfg.idle_timeout = 5000 * kMs;
  p.server_cfg.idle_timeout = 3000 * kMs;
  ASSERT_TRUE(p.Handshake());
  // Delayed ACKs settle within a second; then nothing is sent until both
  // ends time out, about 3 s after the last datagram.
  Time settled = p.now + 1000 * kMs;
  ASSERT_TRUE(p.RunUntil([&] { return p.now >= settled; }));
  size_t sent_before = p.sent[0] + p.sent[1];
  ASSERT_TRUE(p.RunUntil([&] { return p.client->Terminated() && p.server->Terminated(); }));
  EXPECT_EQ(p.sent[0] + p.sent[1], sent_before);
  EXPECT_GE(p.now, p.last_delivery + 3000 * kMs - p.delay);
  EXPECT_LE(p.now, p.last_delivery + 3000 * kMs + p.delay);
  ASSERT_TRUE(p.client->CloseError() && p.server->CloseError());
  EXPECT_EQ(p.client->CloseError()->kind, CloseReason::IdleTimeout);
  EXPECT_EQ(p.server->CloseError()->kind, CloseReason::IdleTimeout);

  Pair k;
  k.client_cfg.idle_timeout = 3000 * kMs;
  k.client_cfg.keep_alive = 1000 * kMs;
  ASSERT_TRUE(k.Handshake());
  Time start = k.now;
  k.RunUntil([&] { return k.now - start > 20'000 * kMs; });
  EXPECT_FALSE(k.client->IsClosed());
  EXPECT_FALSE(k.server->IsClosed());
}

TEST(Connection, ApplicationClose) {
  // After the handshake: the code and reason reach the peer, which drains.
  Pair p;
  ASSERT_TRUE(p.Handshake());
  p.client->Close(0x42, "bye", p.now);
  ASSERT_TRUE(p.RunUntil([&] { return p.client->Terminated() && p.server->Terminated(); }));
  auto c = *p.client->CloseError(), s = *p.server->CloseError();
  EXPECT_EQ(c.kind, CloseReason::Application);
  EXPECT_FALSE(c.remote);
  EXPECT_EQ(s.kind, CloseReason::Application);
  EXPECT_TRUE(s.remote);
  EXPECT_EQ(s.app_code, 0x42u);
  EXPECT_EQ(s.reason, "bye");
  EXPECT_EQ(s.String(), "Application error 0x42 (remote): bye");

  // Before it: an application close travels as APPLICATION_ERROR in the
  // Initial packet, without its code or reason.
  Pair e;
  e.Start();
  e.client->Close(0x42, "secret reason", e.now);
  ASSERT_TRUE(e.RunUntil([&] { return e.server && e.server->IsClosed(); }));
  auto se = *e.server->CloseError();
  EXPECT_EQ(se.kind, CloseReason::Transport);
  EXPECT_EQ(se.transport.code, static_cast<uint64_t>(TransportErrorCode::ApplicationError));
  EXPECT_TRUE(se.transport.reason.empty());
  EXPECT_EQ(se.String(), "APPLICATION_ERROR 0xc (remote)");
}

// Opening never waits: past the peer's limit it fails, and credit comes
// back once streams are done both ways.
TEST(Connection, StreamLimitAndCredit) {
  Pair p;
  p.server_cfg.max_incoming_streams = 2;
  ASSERT_TRUE(p.Handshake());
  auto a = p.client->OpenStream(true);
  auto b = p.client->OpenStream(true);
  ASSERT_TRUE(a && b);
  auto c = p.client->OpenStream(true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "too many open streams");
  ASSERT_TRUE(p.client->StreamWrite(*a, std::vector<uint8_t>{1}));
  ASSERT_TRUE(p.client->StreamCloseWrite(*a));
  std::vector<uint8_t> buf(16);
  bool server_done = false, client_done = false;
  ASSERT_TRUE(p.RunUntil([&] {
    if (!server_done && p.server->StreamExists(*a)) {
      auto r = p.server->StreamRead(*a, buf);
      if (r && r->fin) {
        server_done = true;
        EXPECT_TRUE(p.server->StreamCloseWrite(*a));
      }
    }
    if (server_done && !client_done) {
      auto r = p.client->StreamRead(*a, buf);
      client_done = r && r->fin;
    }
    return client_done && p.client->OpenStream(true).has_value();
  }));
}

TEST(Connection, ResetAndStopSending) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client->StreamWrite(*id, std::vector<uint8_t>{'h', 'i'}));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamExists(*id); }));
  // The client no longer wants the server's data: the server learns the
  // code and its writes fail.
  p.client->StreamStopSending(*id, 7);
  bool stopped = false;
  ASSERT_TRUE(p.RunUntil([&] {
    for (auto& e : p.server_events)
      if (e.kind == ConnectionEvent::StreamStopped && e.stream_id == *id && e.code == 7) stopped = true;
    return stopped;
  }));
  auto w = p.server->StreamWrite(*id, std::vector<uint8_t>{1});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "stream 0 canceled with error code 7");
  // The client abandons its own sending: the server's read reports the code.
  p.client->StreamReset(*id, 9);
  std::vector<uint8_t> buf(16);
  std::optional<uint64_t> reset;
  ASSERT_TRUE(p.RunUntil([&] {
    auto r = p.server->StreamRead(*id, buf);
    if (r && r->reset) reset = r->reset;
    return reset.has_value();
  }));
  EXPECT_EQ(*reset, 9u);
}

TEST(Connection, Datagrams) {
  Pair p;
  p.client_cfg.enable_datagrams = true;
  p.server_cfg.enable_datagrams = true;
  ASSERT_TRUE(p.Handshake());
  size_t max = p.client->MaxDatagramPayload();
  EXPECT_GT(max, 1000u);
  EXPECT_LT(max, 1280u);
  auto big = p.client->SendDatagram(std::vector<uint8_t>(max + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), fmt::format("DATAGRAM frame too large (max {} bytes)", max));
  ASSERT_TRUE(p.client->SendDatagram(std::vector<uint8_t>(max, 0xab)));
  ASSERT_TRUE(p.client->SendDatagram(std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
  std::vector<std::vector<uint8_t>> got;
  ASSERT_TRUE(p.RunUntil([&] {
    while (auto d = p.server->TakeDatagram()) got.push_back(*d);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0], std::vector<uint8_t>(max, 0xab));
  EXPECT_EQ(got[1], (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));

  // Not negotiated: refused before anything is sent.
  Pair n;
  n.client_cfg.enable_datagrams = true;
  ASSERT_TRUE(n.Handshake());
  EXPECT_EQ(n.client->MaxDatagramPayload(), 0u);
  auto r = n.client->SendDatagram(std::vector<uint8_t>{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "datagram support disabled");
}

// A configured frame size is announced (the peer sends no larger payload)
// and bounds what is taken: type, length when present and payload count.
TEST(Connection, DatagramFrameSizeLimit) {
  struct Case {
    size_t payload;
    bool with_length;
    bool taken;
  };
  for (const Case c : {Case{297, true, true}, Case{299, false, true}, Case{298, true, false},
                       Case{300, false, false}}) {
    SCOPED_TRACE(fmt::format("{} bytes, length {}", c.payload, c.with_length));
    Pair p;
    p.client_cfg.enable_datagrams = true;
    p.server_cfg.enable_datagrams = true;
    p.server_cfg.max_datagram_frame_size = 300;
    ASSERT_TRUE(p.Handshake());
    EXPECT_EQ(p.client->MaxDatagramPayload(), 297u);
    EXPECT_FALSE(p.client->SendDatagram(std::vector<uint8_t>(298)));
    std::vector<uint8_t> payload;
    const std::vector<uint8_t> data(c.payload, 0x42);
    AppendFrame(payload, Frame{DatagramFrame{data, c.with_length}});
    auto r = p.server->InjectFrames(PacketType::OneRTT, payload, p.now);
    EXPECT_EQ(static_cast<bool>(r), c.taken);
    if (c.taken) {
      EXPECT_EQ(p.server->TakeDatagram(), data);
    } else {
      EXPECT_EQ(r.error().code, static_cast<uint64_t>(TransportErrorCode::ProtocolViolation));
    }
  }
}

TEST(Connection, RetryAndVersionNegotiation) {
  constexpr uint32_t kUnknown = 0x1a2a3a4a;
  struct Case {
    const char* name;
    RetryPolicy retry;
    std::vector<uint32_t> client_versions;
    size_t replies;  // Retry and Version Negotiation packets answered
  };
  std::vector<Case> cases = {
      {"retry", RetryPolicy::Always, {kVersion1}, 1},
      {"version negotiation", RetryPolicy::Never, {kUnknown, kVersion1}, 1},
      {"version negotiation, then retry", RetryPolicy::Always, {kUnknown, kVersion1}, 2},
      {"version 2", RetryPolicy::Always, {kVersion2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.retry = c.retry;
    p.client_cfg.versions = c.client_versions;
    p.server_cfg.versions = {kVersion1, kVersion2};
    ASSERT_TRUE(p.Handshake());
    EXPECT_EQ(p.replies, c.replies);
    EXPECT_EQ(p.client->Version(), c.client_versions.back());
    TransferBothWays(p, 100000);
  }

  // No version in common: the client gives up.
  Pair none;
  none.client_cfg.versions = {kUnknown};
  none.Start();
  ASSERT_TRUE(none.RunUntil([&] { return none.client->IsClosed(); }));
  EXPECT_EQ(none.client->CloseError()->String(), "no compatible QUIC version found");
  EXPECT_EQ(none.server, nullptr);
}

// Compatible negotiation (v1 -> v2 inside one handshake): a client that
// starts in v1 and lists v2 ends in v2 when the server prefers it, with no
// extra round trip; otherwise the first version stays.
TEST(Connection, CompatibleVersionSwitch) {
  struct Case {
    const char* name;
    std::vector<uint32_t> client_versions, server_versions;
    RetryPolicy retry;
    bool lose_server_first;  // the server's first datagram is lost
    uint32_t negotiated;
  };
  const std::vector<Case> cases = {
      {"both prefer v2",
       {kVersion1, kVersion2},
       {kVersion2, kVersion1},
       RetryPolicy::Never,
       false,
       kVersion2},
      {"after a Retry",
       {kVersion1, kVersion2},
       {kVersion2, kVersion1},
       RetryPolicy::Always,
       false,
       kVersion2},
      {"server's first flight lost",
       {kVersion1, kVersion2},
       {kVersion2, kVersion1},
       RetryPolicy::Never,
       true,
       kVersion2},
      {"server prefers v1",
       {kVersion1, kVersion2},
       {kVersion1, kVersion2},
       RetryPolicy::Never,
       false,
       kVersion1},
      {"client without v2", {kVersion1}, {kVersion2, kVersion1}, RetryPolicy::Never, false, kVersion1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.retry = c.retry;
    p.client_cfg.versions = c.client_versions;
    p.server_cfg.versions = c.server_versions;
    if (c.lose_server_first) p.drop = [](bool to_server, size_t n) { return !to_server && n == 0; };
    ASSERT_TRUE(p.Handshake());
    EXPECT_EQ(p.client->Version(), c.negotiated);
    EXPECT_EQ(p.server->Version(), c.negotiated);
    // No Version Negotiation: only the Retry, if asked for, was answered.
    EXPECT_EQ(p.replies, c.retry == RetryPolicy::Always ? 1u : 0u);
    auto version_of = [](const std::vector<uint8_t>& d) {
      return static_cast<uint32_t>(d[1]) << 24 | static_cast<uint32_t>(d[2]) << 16 |
             static_cast<uint32_t>(d[3]) << 8 | d[4];
    };
    EXPECT_EQ(version_of(p.client_datagrams.front()), kVersion1);
    TransferBothWays(p, 100000);
  }
}

// A restarted server with the same reset key answers the client's packets
// with a stateless reset, which ends the connection.
// Also after the client moved to another of the server's IDs: its reset
// token comes from the same key.
TEST(Connection, StatelessResetAfterServerRestart) {
  for (bool migrated : {false, true}) {
    SCOPED_TRACE(migrated ? "on a later connection ID" : "on the first connection ID");
    Pair p;
    p.reset_key = Seed(9);
    // No path MTU probes (or their ACKs) in flight beside the stream data:
    // one datagram, one reset.
    p.client_cfg.disable_path_mtu_discovery = p.server_cfg.disable_path_mtu_discovery = true;
    ASSERT_TRUE(p.Handshake());
    if (migrated) {
      ASSERT_TRUE(p.RunUntil([&] { return p.client->SparePeerIDs() == 3; }));
      ASSERT_TRUE(p.client->Migrate(p.now));
      p.client_address = {10, 0, 0, 2, 0x30, 0x39};
      ASSERT_TRUE(p.RunUntil(
          [&] { return p.server->Stats().peer_moves == 1 && p.server->PathValidated() && p.wire.empty(); }));
    }
    p.endpoint.reset();
    p.server = nullptr;
    p.replies = 0;
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(p.client->StreamWrite(*id, std::vector<uint8_t>(100, 1)));
    ASSERT_TRUE(p.RunUntil([&] { return p.client->IsClosed(); }));
    EXPECT_EQ(p.client->CloseError()->kind, CloseReason::StatelessReset);
    EXPECT_EQ(p.replies, 1u);
  }
}

// Path MTU discovery after the handshake, on paths of several sizes: both
// ends find the largest size the path carries (within the search's 20-byte
// step), up to 1452; lost probes are no congestion losses; data then flows
// in the larger packets. Turned off, the size stays at the initial one.
TEST(Connection, PathMtuDiscovery) {
  struct Case {
    const char* name;
    size_t path;  // 0: no limit
    bool off;
    size_t low, high;  // the size found
  };
  std::vector<Case> cases = {
      {"open path", 0, false, 1452, 1452},
      {"1500-byte path", 1500, false, 1452, 1452},
      {"1350-byte path", 1350, false, 1331, 1350},
      {"1280-byte path", 1280, false, 1280, 1280},
      {"off", 0, true, 1280, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.path_mtu = c.path;
    p.client_cfg.disable_path_mtu_discovery = p.server_cfg.disable_path_mtu_discovery = c.off;
    p.client_cfg.keep_alive = p.server_cfg.keep_alive = 500 * kMs;
    ASSERT_TRUE(p.Handshake());
    const Time end = p.now + 20'000 * kMs;
    ASSERT_TRUE(p.RunUntil([&] { return p.now >= end; }));
    for (Connection* conn : {p.client.get(), p.server}) {
      auto st = conn->Stats();
      EXPECT_GE(st.max_datagram_size, static_cast<ByteCount>(c.low));
      EXPECT_LE(st.max_datagram_size, static_cast<ByteCount>(c.high));
      EXPECT_EQ(st.packets_lost, 0u);
    }
    // The search is over: what the transfer sends fills the size found.
    p.largest_delivered = 0;
    TransferBothWays(p, 300000);
    EXPECT_LE(p.largest_delivered, c.high);
    EXPECT_GT(p.largest_delivered, c.low - 20);
    EXPECT_EQ(p.client->Stats().packets_lost + p.server->Stats().packets_lost, 0u);
  }
}

// A first connection leaves a ticket in a cache that p's client then
// uses, both sides with 0-RTT on.
bool PrepareEarly(Pair& p) {
  auto cache = tlsengine::NewSessionCache(4);
  Pair first;
  first.client_cfg.enable_0rtt = first.server_cfg.enable_0rtt = true;
  first.client_tls.session_cache = cache;
  if (!first.Handshake() || !first.RunUntil([&] { return cache->Get("quic.test").has_value(); }))
    return false;
  p.client_cfg.enable_0rtt = p.server_cfg.enable_0rtt = true;
  p.client_tls.session_cache = cache;
  return true;
}

// 0-RTT: a client with a ticket that allows it sends a stream at once; the
// server takes it when its limits still hold and the hello is not a
// replay. When refused, the early stream fails and the connection goes on.
TEST(Connection, ZeroRtt) {
  struct Case {
    const char* name;
    uint64_t second_server_streams;  // the first server allows 100
    bool accepted;
  };
  std::vector<Case> cases = {
      {"accepted", 100, true},
      {"limits shrank", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(PrepareEarly(p));
    p.server_cfg.max_incoming_streams = c.second_server_streams;
    p.Start();
    ASSERT_TRUE(p.client->CanSendEarly());
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    const std::vector<uint8_t> early = {'e', 'a', 'r', 'l', 'y'};
    ASSERT_TRUE(p.client->StreamWrite(*id, early));
    ASSERT_TRUE(p.client->StreamCloseWrite(*id));
    ASSERT_TRUE(p.RunUntil([&] { return p.client->HandshakeConfirmed(); }));
    EXPECT_TRUE(p.client->TlsState().did_resume);
    EXPECT_EQ(p.client->TlsState().early_data_accepted, c.accepted);
    EXPECT_EQ(p.server->TlsState().early_data_accepted, c.accepted);
    bool rejected_event = false;
    for (auto& e : p.client_events)
      if (e.kind == ConnectionEvent::EarlyDataRejected) rejected_event = true;
    EXPECT_EQ(rejected_event, !c.accepted);
    // The server reports accepted early data before its handshake completes
    // (the driver's early Accept waits for that event).
    std::vector<ConnectionEvent::Kind> server_kinds;
    for (auto& e : p.server_events)
      if (e.kind == ConnectionEvent::EarlyDataAccepted || e.kind == ConnectionEvent::HandshakeComplete)
        server_kinds.push_back(e.kind);
    if (c.accepted)
      EXPECT_EQ(server_kinds, (std::vector<ConnectionEvent::Kind>{ConnectionEvent::EarlyDataAccepted,
                                                                  ConnectionEvent::HandshakeComplete}));
    else
      EXPECT_EQ(server_kinds, std::vector<ConnectionEvent::Kind>{ConnectionEvent::HandshakeComplete});
    std::vector<uint8_t> buf(64);
    if (c.accepted) {
      std::vector<uint8_t> got;
      ASSERT_TRUE(p.RunUntil([&] {
        auto r = p.server->StreamRead(*id, buf);
        if (r) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n));
        return r && r->fin;
      }));
      EXPECT_EQ(got, early);
      // Only the stream that came in 0-RTT is marked as such.
      EXPECT_TRUE(p.server->StreamOpenedEarly(*id));
      auto later = p.client->OpenStream(true);
      ASSERT_TRUE(later);
      ASSERT_TRUE(p.client->StreamWrite(*later, early));
      ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamExists(*later); }));
      EXPECT_FALSE(p.server->StreamOpenedEarly(*later));
    } else {
      auto w = p.client->StreamWrite(*id, early);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), "0-RTT rejected");
      EXPECT_FALSE(p.server->StreamExists(*id));
      TransferBothWays(p, 10000);
    }
  }
}

// The client switches only on a server Initial that opens under the new
// version's keys: a damaged one leaves it in v1, and the real one that
// follows still switches it.
TEST(Connection, CompatibleSwitchOnlyOnAPacketThatOpens) {
  Pair p;
  p.client_cfg.versions = {kVersion1, kVersion2};
  p.server_cfg.versions = {kVersion2, kVersion1};
  p.Start();
  auto server_flight = [&]() -> const std::vector<uint8_t>* {
    for (auto& [at, f] : p.wire)
      if (!f.to_server) return &f.data;
    return nullptr;
  };
  ASSERT_TRUE(p.RunUntil([&] { return server_flight() != nullptr; }));
  std::vector<uint8_t> forged = *server_flight();
  ASSERT_GT(forged.size(), 60u);
  forged[50] ^= 0x5a;  // inside the Initial's sealed payload
  p.client->Receive(forged, p.now);
  EXPECT_EQ(p.client->Version(), kVersion1);
  EXPECT_FALSE(p.client->IsClosed());
  ASSERT_TRUE(p.RunUntil([&] { return p.client->HandshakeConfirmed() && p.server->HandshakeComplete(); }));
  EXPECT_EQ(p.client->Version(), kVersion2);
}

// 0-RTT stays in the version of the client's first packets while the
// handshake switches to v2.
TEST(Connection, ZeroRttAcrossTheCompatibleSwitch) {
  Pair p;
  ASSERT_TRUE(PrepareEarly(p));
  p.client_cfg.versions = {kVersion1, kVersion2};
  p.server_cfg.versions = {kVersion2, kVersion1};
  p.Start();
  ASSERT_TRUE(p.client->CanSendEarly());
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  const std::vector<uint8_t> early = {'e', 'a', 'r', 'l', 'y'};
  ASSERT_TRUE(p.client->StreamWrite(*id, early));
  ASSERT_TRUE(p.client->StreamCloseWrite(*id));
  ASSERT_TRUE(p.RunUntil([&] { return p.client->HandshakeConfirmed(); }));
  EXPECT_EQ(p.client->Version(), kVersion2);
  EXPECT_TRUE(p.client->TlsState().early_data_accepted);
  std::vector<uint8_t> buf(64), got;
  ASSERT_TRUE(p.RunUntil([&] {
    auto r = p.server->StreamRead(*id, buf);
    if (r) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n));
    return r && r->fin;
  }));
  EXPECT_EQ(got, early);
  EXPECT_TRUE(p.server->StreamOpenedEarly(*id));
  TransferBothWays(p, 10000);
}

// The same ClientHello a second time (its first connection gone from the
// endpoint) gets 1-RTT only.
TEST(Connection, ReplayedClientHelloGetsNoEarlyData) {
  Pair p;
  ASSERT_TRUE(PrepareEarly(p));
  ASSERT_TRUE(p.Handshake());
  EXPECT_TRUE(p.server->TlsState().early_data_accepted);
  p.endpoint->Remove(p.server);
  p.server = nullptr;
  auto replay = p.client_datagrams.front();
  static const uint8_t kAttacker[] = {10, 0, 0, 9, 0x30, 0x39};
  auto o = p.endpoint->Receive(replay, kAttacker, p.now);
  ASSERT_EQ(o.kind, ServerEndpoint::Outcome::New);
  EXPECT_TRUE(o.conn->TlsState().did_resume);
  EXPECT_FALSE(o.conn->TlsState().early_data_accepted);
}

// Frames a client must not send, fed to an established server connection
// under its 1-RTT keys: each closes it with RFC 9000's code.
TEST(Connection, BadFramesCloseWithTheirCodes) {
  using C = TransportErrorCode;
  auto frames = [](std::vector<Frame> fs) {
    std::vector<uint8_t> out;
    for (const auto& f : fs) AppendFrame(out, f);
    return out;
  };
  const std::vector<uint8_t> data(16, 'x');
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    C code;
  };
  std::vector<Case> cases = {
      {"empty packet", {}, C::ProtocolViolation},
      {"unknown frame type", {0x21}, C::FrameEncodingError},
      {"a frame type in a longer encoding than needed", {0x40, 0x01}, C::ProtocolViolation},
      {"HANDSHAKE_DONE from a client", frames({HandshakeDoneFrame{}}), C::ProtocolViolation},
      {"data on the server's own unidirectional stream", frames({StreamFrame{3, 0, data, false}}),
       C::StreamStateError},
      {"MAX_STREAM_DATA on a stream the server only receives", frames({MaxStreamDataFrame{2, 100}}),
       C::StreamStateError},
      {"a stream past the limit", frames({StreamFrame{4 * 100, 0, data, false}}), C::StreamLimitError},
      {"data past the stream's window", frames({StreamFrame{0, 512 * 1024, data, false}}),
       C::FlowControlError},
      {"a final size that changes", frames({StreamFrame{0, 0, data, true}, StreamFrame{0, 16, data, false}}),
       C::FinalSizeError},
      {"a reset below the data received", frames({StreamFrame{0, 0, data, false}, ResetStreamFrame{0, 1, 8}}),
       C::FinalSizeError},
      {"DATAGRAM not negotiated", frames({DatagramFrame{data}}), C::ProtocolViolation},
      {"ACK of a packet never sent", frames({AckFrame{0, {{0, 100000}}}}), C::ProtocolViolation},
      {"CRYPTO far past the buffer", frames({CryptoFrame{1 << 20, data}}), C::CryptoBufferExceeded},
      {"retiring an ID never issued", frames({RetireConnectionIDFrame{50}}), C::ProtocolViolation},
      // The client already gave the server three IDs beside its first; our
      // limit is four.
      {"more connection IDs than our limit",
       frames({NewConnectionIDFrame{10, 0, ConnectionID(ConstBytes(data).first(8)), {}},
               NewConnectionIDFrame{11, 0, ConnectionID(ConstBytes(data).first(9)), {}}}),
       C::ConnectionIdLimitError},
      {"one connection ID under two sequences",
       frames({NewConnectionIDFrame{10, 9, ConnectionID(ConstBytes(data).first(8)), {}},
               NewConnectionIDFrame{11, 9, ConnectionID(ConstBytes(data).first(8)), {}}}),
       C::ProtocolViolation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.Handshake());
    auto r = p.server->InjectFrames(PacketType::OneRTT, c.payload, p.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, static_cast<uint64_t>(c.code)) << r.error().String();
    EXPECT_TRUE(p.server->IsClosed());
    // The close reaches the client with the same code.
    ASSERT_TRUE(p.RunUntil([&] { return p.client->IsClosed(); }));
    ASSERT_EQ(p.client->CloseError()->kind, CloseReason::Transport);
    EXPECT_EQ(p.client->CloseError()->transport.code, static_cast<uint64_t>(c.code));
    EXPECT_TRUE(p.client->CloseError()->transport.remote);
  }
}

// A controller swapped in mid-transfer starts from the bytes in flight as
// they are and carries the rest of the transfer.
TEST(Connection, SwapsTheControllerMidTransfer) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  std::vector<uint8_t> data(200000, 0x5a);
  ASSERT_TRUE(p.client->StreamWrite(*id, data));
  ASSERT_TRUE(p.client->StreamCloseWrite(*id));
  ASSERT_TRUE(p.RunUntil([&] { return p.client->Recovery().BytesInFlight() > 20000; }));
  ByteCount before = p.client->Recovery().BytesInFlight();
  p.client->SetCongestionControl(std::make_unique<NewReno>(1200, 0, 24000));
  EXPECT_EQ(p.client->Recovery().BytesInFlight(), before);
  EXPECT_EQ(p.client->Recovery().Controller().GetCongestionWindow(), 12000);
  std::vector<uint8_t> got, buf(65536);
  ASSERT_TRUE(p.RunUntil([&] {
    auto r = p.server->StreamRead(*id, buf);
    if (r) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n));
    return r && r->fin;
  }));
  EXPECT_EQ(got, data);
}

// The server hands every client a NEW_TOKEN token once the handshake is
// complete (again when the packet carrying it is lost); the client keeps
// it by server name and sends it in its next connection's Initials, which
// spares that connection the server's Retry while the token is valid for
// the client's IP.
TEST(Connection, NewTokenSparesTheRetry) {
  const std::array<uint8_t, 32> kTokenKey{9};
  const std::string kServer = "quic.test";
  struct Case {
    std::string name;
    std::vector<uint8_t> address;  // of the second connection
    Duration later;                // from the first connection's start
    bool alter = false;            // a byte of the token flipped
    bool retry;                    // the second connection got a Retry
  };
  const Case cases[] = {
      {"same address", {127, 0, 0, 1, 0x30, 0x39}, 1000 * kMs, false, false},
      {"another port", {127, 0, 0, 1, 0x77, 0x01}, 1000 * kMs, false, false},
      {"within a day", {127, 0, 0, 1, 0x30, 0x39}, 24LL * 3600 * 1000 * kMs - 60'000 * kMs, false, false},
      {"another IP", {127, 0, 0, 2, 0x30, 0x39}, 1000 * kMs, false, true},
      {"past a day", {127, 0, 0, 1, 0x30, 0x39}, 24LL * 3600 * 1000 * kMs + 1000 * kMs, false, true},
      {"altered", {127, 0, 0, 1, 0x30, 0x39}, 1000 * kMs, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<TokenStore>(4, 4);
    Pair first;
    first.token_key = kTokenKey;
    first.retry = RetryPolicy::Always;
    first.client_cfg.token_store = store;
    // The first 1-RTT datagram of the server after its handshake (the one
    // with HANDSHAKE_DONE and NEW_TOKEN) is lost.
    bool dropped = false;
    first.drop = [&](bool to_server, size_t) {
      if (to_server || dropped || !first.server || !first.server->HandshakeComplete()) return false;
      return dropped = true;
    };
    ASSERT_TRUE(first.Handshake());
    EXPECT_EQ(first.replies, 1u);  // the Retry
    ASSERT_TRUE(first.RunUntil([&] { return store->Count(kServer) == 1; }));
    EXPECT_TRUE(dropped);
    if (c.alter) {
      auto t = store->Pop(kServer);
      ASSERT_TRUE(t);
      (*t)[t->size() / 2] ^= 1;
      store->Put(kServer, *t);
    }

    Pair second;
    second.token_key = kTokenKey;
    second.retry = RetryPolicy::Always;
    second.client_cfg.token_store = store;
    second.client_address = c.address;
    second.now = first.now + c.later;
    ASSERT_TRUE(second.Handshake());
    EXPECT_EQ(second.replies, c.retry ? 1u : 0u);
    EXPECT_EQ(second.client->Stats().retried, c.retry);
    // The token went with the first Initial and is not used again; the
    // second connection got its own.
    auto h = ParseHeader(second.client_datagrams.at(0), 0);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->token.empty());
    ASSERT_TRUE(second.RunUntil([&] { return store->Count(kServer) == 1; }));
  }
}

// A client sends only a token of the server name it dials; a server told
// not to issue tokens sends none; a client without a store drops them.
TEST(Connection, TokensStayWithTheirServer) {
  auto store = std::make_shared<TokenStore>(4, 4);
  store->Put("other.test", {1, 2, 3});
  Pair p;
  p.client_cfg.token_store = store;
  ASSERT_TRUE(p.Handshake());
  auto h = ParseHeader(p.client_datagrams.at(0), 0);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->token.empty());
  EXPECT_TRUE(p.RunUntil([&] { return store->Count("quic.test") == 1; }));
  EXPECT_EQ(store->Count("other.test"), 1u);

  Pair quiet;
  quiet.issue_tokens = false;
  quiet.client_cfg.token_store = store;
  quiet.client_tls.server_name = "other.test";
  ASSERT_TRUE(quiet.Handshake());
  // It sent the other server's token, and gets none back.
  EXPECT_EQ(store->Count("other.test"), 0u);
  (void)quiet.RunUntil([] { return false; }, 2000 * kMs);
  EXPECT_EQ(store->Count("other.test"), 0u);
  EXPECT_EQ(store->Count("quic.test"), 1u);

  // Without a store NEW_TOKEN is read and dropped.
  Pair none;
  ASSERT_TRUE(none.Handshake());
  EXPECT_TRUE(none.RunUntil([&] { return none.client->HandshakeConfirmed(); }));
}

// Until the client's address is validated the server sends at most three
// times what it received, PTO probes included; a client that hears
// nothing gives up after the handshake timeout.
TEST(Connection, AmplificationLimitAndHandshakeTimeout) {
  // The server hears only the client's first datagram.
  Pair p;
  p.server_cfg.handshake_timeout = 5000 * kMs;
  p.drop = [](bool to_server, size_t n) { return to_server && n > 0; };
  p.Start();
  ASSERT_TRUE(p.RunUntil([&] { return p.server && p.server->Terminated(); }));
  EXPECT_EQ(p.server->CloseError()->kind, CloseReason::HandshakeTimeout);
  EXPECT_GT(p.sent[0], 1u);  // the server probed
  EXPECT_LE(p.bytes[0], 3 * p.delivered_to_server);

  // The client hears nothing at all.
  Pair q;
  q.client_cfg.handshake_timeout = 5000 * kMs;
  q.drop = [](bool to_server, size_t) { return !to_server; };
  q.Start();
  Time start = q.now;
  ASSERT_TRUE(q.RunUntil([&] { return q.client->Terminated(); }));
  EXPECT_EQ(q.client->CloseError()->kind, CloseReason::HandshakeTimeout);
  EXPECT_EQ(q.now - start, 5000 * kMs);
}

// A browser-shaped hello with a post-quantum key share does not fit one
// Initial packet: the server reassembles it from several.
TEST(Connection, ClientHelloOverSeveralInitials) {
  Pair p;
  p.client_tls.hello_id = {"Chrome", "133"};
  ASSERT_TRUE(p.Handshake());
  EXPECT_EQ(p.server->TlsState().key_share_group, tlsengine::hello::kX25519MLKEM768);
  size_t initials = 0;
  for (const auto& d : p.client_datagrams) {
    auto h = ParseHeader(d, 8);
    if (h && h->type == PacketType::Initial) ++initials;
  }
  EXPECT_GE(initials, 2u);
}

// A TLS alert ends the handshake as CRYPTO_ERROR 0x100 + alert, with the
// text the peer prints.
TEST(Connection, TlsAlertBecomesCryptoError) {
  Pair p;
  p.edit_server_tls = [](tlsengine::ServerConfig& s) {
    s.on_client_hello = [](const tlsengine::ClientHelloInfo&) -> Result<void> {
      return Fail(tlsengine::AlertError(49, "tls: access denied"));
    };
  };
  p.Start();
  ASSERT_TRUE(p.RunUntil([&] { return p.client->IsClosed(); }));
  EXPECT_EQ(p.client->CloseError()->String(), "CRYPTO_ERROR 0x131 (remote): tls: access denied");
}

size_t CountEvents(const std::vector<ConnectionEvent>& events, ConnectionEvent::Kind k) {
  return static_cast<size_t>(
      std::count_if(events.begin(), events.end(), [k](const ConnectionEvent& e) { return e.kind == k; }));
}

// A client that moves mid-transfer, on purpose (Migrate: a new local
// address, a fresh connection ID) or because its NAT rebound (same ID, new
// source). The server follows the newest non-probing packet, validates
// the new address, sends at most three times what came from it until
// then, starts its congestion window over unless only the port changed,
// and the transfer ends intact. Datagrams to the old address are lost.
TEST(Connection, ServerFollowsAClientThatMoved) {
  struct Case {
    const char* name;
    bool migrate;  // else a NAT rebinding
    std::vector<uint8_t> to;
    bool window_reset;
  };
  const std::vector<Case> cases = {
      {"Migrate to a new IP", true, {10, 0, 0, 2, 0x30, 0x39}, true},
      {"Migrate to a new port", true, {127, 0, 0, 1, 0x30, 0x40}, false},
      {"NAT rebinding, new port", false, {127, 0, 0, 1, 0x40, 0x00}, false},
      {"NAT rebinding, new IP", false, {127, 0, 0, 9, 0x30, 0x39}, true},
  };
  const ByteCount initial_window = NewReno(1280).GetCongestionWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.Handshake());
    // Each end issued IDs up to the other's limit of four.
    ASSERT_TRUE(p.RunUntil([&] { return p.client->SparePeerIDs() == 3 && p.server->SparePeerIDs() == 3; }));
    EXPECT_EQ(p.server->LocalIDs().size(), 4u);
    const auto first_ids = p.server->LocalIDs(), first_client_ids = p.client->LocalIDs();
    const auto old_address = p.client_address;
    bool moved = false, seen = false;
    ByteCount window_before = 0, window_after = 0;
    TransferBothWays(p, 2 * 1024 * 1024, [&](size_t got) {
      if (!moved && got >= 512 * 1024) {
        moved = true;
        window_before = p.server->Recovery().Controller().GetCongestionWindow();
        p.client_address = c.to;
        if (c.migrate) {
          ASSERT_TRUE(p.client->Migrate(p.now));
        }
      }
      if (moved && !seen && CountEvents(p.server_events, ConnectionEvent::PeerAddressChanged) > 0) {
        seen = true;
        window_after = p.server->Recovery().Controller().GetCongestionWindow();
      }
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(p.server->PeerAddress(), c.to);
    EXPECT_TRUE(p.server->PathValidated());
    EXPECT_EQ(CountEvents(p.server_events, ConnectionEvent::PeerAddressChanged), 1u);
    EXPECT_GT(p.misdirected, 0u);  // the old address was gone
    EXPECT_GT(p.sent_unvalidated[c.to], 0u);
    EXPECT_LE(p.sent_unvalidated[c.to], 3 * p.received_from[c.to]);
    EXPECT_EQ(p.sent_unvalidated[old_address], 0u);
    EXPECT_GT(window_before, initial_window);
    if (c.window_reset)
      EXPECT_EQ(window_after, initial_window);
    else
      EXPECT_GE(window_after, window_before);
    // The server moved to a fresh ID of the client's and retired the old
    // one, which the client replaced.
    ASSERT_TRUE(p.RunUntil([&] { return p.client->LocalIDs() != first_client_ids; }));
    EXPECT_EQ(p.client->LocalIDs().size(), 4u);
    if (c.migrate) {
      // The client retired the server's ID it used before; the endpoint no
      // longer routes it and a replacement was issued.
      ASSERT_TRUE(p.RunUntil([&] { return p.server->LocalIDs() != first_ids; }));
      EXPECT_EQ(p.server->LocalIDs().size(), 4u);
    }
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_FALSE(p.server->IsClosed());
  }
}

// Records every datagram size its connection tells it, around NewReno.
class SizeRecorder final : public CongestionControlEx {
 public:
  explicit SizeRecorder(std::vector<ByteCount>& sizes) : sizes_(sizes) {}
  bool CanSend(ByteCount f) override { return inner_.CanSend(f); }
  ByteCount GetCongestionWindow() override { return inner_.GetCongestionWindow(); }
  bool HasPacingBudget(Time now) override { return inner_.HasPacingBudget(now); }
  bool InRecovery() override { return inner_.InRecovery(); }
  bool InSlowStart() override { return inner_.InSlowStart(); }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t pn, ByteCount lost, ByteCount prior) override {
    inner_.OnCongestionEvent(pn, lost, prior);
  }
  void OnPacketAcked(int64_t pn, ByteCount acked, ByteCount prior, Time t) override {
    inner_.OnPacketAcked(pn, acked, prior, t);
  }
  void OnPacketSent(Time t, ByteCount f, int64_t pn, ByteCount n, bool r) override {
    inner_.OnPacketSent(t, f, pn, n, r);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override {
    sizes_.push_back(size);
    inner_.SetMaxDatagramSize(size);
  }
  void SetRTTStatsProvider(const RTTStatsProvider* p) override { inner_.SetRTTStatsProvider(p); }
  Time TimeUntilSend(ByteCount f) override { return inner_.TimeUntilSend(f); }
  void OnCongestionEventEx(ByteCount, Time, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

 private:
  std::vector<ByteCount>& sizes_;
  NewReno inner_{1280};
};

// A connection that moved searches the new path's MTU from the initial
// size again; what it finds there (smaller than the old path's) never
// reaches a controller, which may only be told of larger sizes (the
// engine's senders stop the process on a smaller one). Both ends: the
// client that migrates and the server that follows it.
TEST(Connection, ControllerDatagramSizeOnlyGrowsAcrossMigration) {
  for (bool migrate : {true, false}) {
    SCOPED_TRACE(migrate ? "Migrate" : "NAT rebinding");
    Pair p;
    p.client_cfg.keep_alive = p.server_cfg.keep_alive = 500 * kMs;
    ASSERT_TRUE(p.Handshake());
    std::vector<ByteCount> client_sizes, server_sizes;
    p.client->SetCongestionControl(std::make_unique<SizeRecorder>(client_sizes));
    p.server->SetCongestionControl(std::make_unique<SizeRecorder>(server_sizes));
    ASSERT_TRUE(p.RunUntil([&] { return p.client->Stats().max_datagram_size == 1452; }));
    ASSERT_TRUE(p.RunUntil([&] { return p.server->Stats().max_datagram_size == 1452; }));
    p.path_mtu = 1350;
    p.client_address = {10, 0, 0, 2, 0x30, 0x39};
    if (migrate) {
      ASSERT_TRUE(p.client->Migrate(p.now));
    }
    const Time end = p.now + 20'000 * kMs;
    ASSERT_TRUE(p.RunUntil([&] { return p.now >= end; }));
    // The ends that know they moved searched the new path (a rebound
    // client does not know).
    for (Connection* conn : {p.client.get(), p.server}) {
      if (conn == p.client.get() && !migrate) continue;
      EXPECT_GE(conn->Stats().max_datagram_size, 1331);
      EXPECT_LE(conn->Stats().max_datagram_size, 1350);
    }
    for (const auto* sizes : {&client_sizes, &server_sizes}) {
      ASSERT_FALSE(sizes->empty());
      EXPECT_EQ(sizes->back(), 1452);
      for (size_t i = 1; i < sizes->size(); ++i) EXPECT_GT((*sizes)[i], (*sizes)[i - 1]) << i;
    }
  }
}

// An attacker rewrites the source of one client datagram: the server moves
// to that address, sends there no more than three times what came from
// it, and goes back to the client's validated address, either when the
// client's next packet arrives or, with the client silent, when the
// validation gives up.
TEST(Connection, ForgedSourceFallsBack) {
  const std::vector<uint8_t> forged = {6, 6, 6, 6, 0, 1};
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "client silent" : "client talking");
    Pair p;
    ASSERT_TRUE(p.Handshake());
    ASSERT_TRUE(p.RunUntil([&] { return p.wire.empty() && p.server->SparePeerIDs() == 3; }));
    const auto real = p.client_address;
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(p.client->StreamWrite(*id, std::vector<uint8_t>(100, 1)));
    const size_t forged_n = p.sent[1];
    p.forge_source[forged_n] = forged;
    const Time forged_at = p.now;
    if (silent)
      p.drop = [&](bool to_server, size_t n) {
        return to_server && n > forged_n && p.now < forged_at + 5000 * kMs;
      };
    p.Flush();
    ASSERT_TRUE(p.RunUntil([&] { return p.server->PeerAddress() == forged; }));
    ASSERT_TRUE(p.RunUntil([&] { return p.server->PeerAddress() == real; }));
    EXPECT_TRUE(p.server->PathValidated());
    // The validation waits three initial PTOs (about a second each).
    if (silent) {
      EXPECT_GE(p.now, forged_at + 3000 * kMs);
    }
    EXPECT_LE(p.sent_unvalidated[forged], 3 * p.received_from[forged]);
    EXPECT_EQ(CountEvents(p.server_events, ConnectionEvent::PeerAddressChanged), 2u);
    // The stream data arrives and the connection goes on.
    ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamExists(*id); }));
    std::vector<uint8_t> buf(200);
    ASSERT_TRUE(p.RunUntil([&] {
      auto r = p.server->StreamRead(*id, buf);
      return r && r->n == 100;
    }));
    EXPECT_FALSE(p.client->IsClosed());
  }
}

// Migrate refuses before the handshake is confirmed, when the server
// announced disable_active_migration, and once the server's spare IDs are
// used up (each move takes one; the replacements need a round trip).
TEST(Connection, MigrateRefusals) {
  {
    Pair p;
    p.Start();
    auto r = p.client->Migrate(p.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the handshake is not confirmed yet");
  }
  {
    Pair p;
    p.server_cfg.disable_active_migration = true;
    ASSERT_TRUE(p.Handshake());
    auto r = p.client->Migrate(p.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the server does not allow migration");
  }
  {
    Pair p;
    ASSERT_TRUE(p.Handshake());
    ASSERT_TRUE(p.RunUntil([&] { return p.client->SparePeerIDs() == 3; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.client->Migrate(p.now)) << i;
    auto r = p.client->Migrate(p.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no unused connection ID from the server");
    // The server hands out new ones for those retired.
    ASSERT_TRUE(p.RunUntil([&] { return p.client->SparePeerIDs() == 3; }));
    EXPECT_TRUE(p.client->Migrate(p.now));
  }
}

}  // namespace
}  // namespace zarvo::quic
