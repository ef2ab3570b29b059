// A server endpoint meeting arbitrary first datagrams: routing, Version
// Negotiation, Retry tokens, CONNECTION_REFUSED, stateless resets, new
// connections and the hand-off of refused ClientHellos. The input's first
// byte picks one of four client addresses; an input that starts with 0xff
// sends a real client's first flight instead (the second byte gives its
// seed, hello shape, server name and address, and whether the accept
// queue is full; the rest of the input is coalesced behind the first
// datagram), so that connections, Retry, the refusal and the hand-off are
// reached.
#include <cstdint>
#include <vector>

#include "lib/quic/endpoint.h"
#include "lib/quic/tests/tls_fixture.h"

using namespace zarvo::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ServerEndpoint* endpoint = [] {
    EndpointConfig ec;
    ec.tls = testutil::TestServerTls();
    // Hellos for another name are handed off.
    ec.tls.on_client_hello = [](const zarvo::tlsengine::ClientHelloInfo& info) -> zarvo::Result<void> {
      if (info.server_name == "other.test") return zarvo::Fail(zarvo::Error("handed off"));
      return {};
    };
    ec.hand_off = true;
    ec.hand_off_addresses = 2;
    ec.retry = RetryPolicy::UnderLoad;
    ec.retry_above = 4;
    ec.max_handshakes = 16;
    std::array<uint8_t, 32> seed{};
    seed.fill(3);
    return new ServerEndpoint(std::move(ec), seed);
  }();
  static Time now = 1'000'000'000;
  now += 1'000'000;
  std::vector<std::vector<uint8_t>> dgrams;
  uint8_t port = size ? data[0] & 3 : 0;
  if (size >= 2 && data[0] == 0xff) {
    std::array<uint8_t, 32> seed{};
    seed.fill(data[1]);
    auto tls = testutil::TestClientTls();
    if (data[1] & 1) tls.hello_id = {"Chrome", "133"};  // two Initials
    if (data[1] & 0x40) tls.server_name = "other.test";
    auto client = Connection::Client({}, tls, seed, now);
    std::vector<uint8_t> out;
    while (client->Produce(out, now)) dgrams.push_back(out);
    if (!dgrams.empty()) dgrams[0].insert(dgrams[0].end(), data + 2, data + size);
    port = (data[1] >> 1) & 3;
    // The driver's accept queue full or not: the refusal is reached.
    endpoint->SetAcceptQueueLength(data[1] & 0x80 ? endpoint->Config().max_accept_queue : 0);
  } else {
    dgrams.emplace_back(data, data + size);
  }
  const uint8_t addr[] = {127, 0, 0, 1, 0, port};
  for (auto& dgram : dgrams) {
    auto o = endpoint->Receive(dgram, addr, now);
    if (o.kind == ServerEndpoint::Outcome::HandOff) {
      if (o.conn) endpoint->Remove(o.conn);
    } else if (o.conn) {
      std::vector<uint8_t> out;
      for (int i = 0; i < 8 && o.conn->Produce(out, now); ++i) {
      }
      if (endpoint->Connections() > 8) endpoint->Remove(o.conn);
    }
  }
  return 0;
}
