// An established connection (our client and server paired in memory, no
// loss) fed arbitrary frames as if they came in a 1-RTT packet under the
// server's keys; whatever it then sends must build.
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/quic/connection.h"
#include "lib/quic/endpoint.h"
#include "lib/quic/tests/tls_fixture.h"

using namespace zarvo::quic;

namespace {

struct Established {
  std::unique_ptr<Connection> client;
  std::unique_ptr<ServerEndpoint> endpoint;
  Connection* server = nullptr;
  Time now = 1'000'000'000;
};

std::unique_ptr<Established> Handshake() {
  auto e = std::make_unique<Established>();
  std::array<uint8_t, 32> seed{};
  seed.fill(1);
  ConnectionConfig cfg;
  cfg.enable_datagrams = true;
  e->client = Connection::Client(cfg, testutil::TestClientTls(), seed, e->now);
  EndpointConfig ec;
  ec.connection = cfg;
  ec.tls = testutil::TestServerTls();
  seed.fill(2);
  e->endpoint = std::make_unique<ServerEndpoint>(std::move(ec), seed);
  static const uint8_t kAddr[] = {127, 0, 0, 1, 0, 1};
  std::vector<uint8_t> buf;
  for (int round = 0;
       round < 20 && !(e->server && e->server->HandshakeComplete() && e->client->HandshakeConfirmed());
       ++round) {
    while (e->client->Produce(buf, e->now)) {
      auto o = e->endpoint->Receive(buf, kAddr, e->now);
      if (o.kind == ServerEndpoint::Outcome::New) e->server = o.conn;
    }
    while (e->server && e->server->Produce(buf, e->now)) e->client->Receive(buf, e->now);
    e->now += 1'000'000;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = Handshake();
  if (!e->server || !e->server->HandshakeComplete()) return 0;
  (void)e->server->InjectFrames(PacketType::OneRTT, ConstBytes(data, size), e->now);
  std::vector<uint8_t> out;
  for (int i = 0; i < 64 && e->server->Produce(out, e->now); ++i) e->client->Receive(out, e->now);
  // An odd first byte: the client then moves (or its NAT rebinds) and a few
  // rounds go over the new address, through the endpoint's routing.
  if (size == 0 || (data[0] & 1) == 0) return 0;
  if (data[0] & 2) (void)e->client->Migrate(e->now);
  static const uint8_t kMoved[] = {10, 0, 0, 2, 0, 2};
  for (int round = 0; round < 4; ++round) {
    e->now += 5'000'000;
    e->client->OnTimeout(e->now);
    for (int i = 0; i < 16 && e->client->Produce(out, e->now); ++i)
      (void)e->endpoint->Receive(out, kMoved, e->now);
    for (int i = 0; i < 16 && e->server->Produce(out, e->now); ++i) e->client->Receive(out, e->now);
  }
  return 0;
}
