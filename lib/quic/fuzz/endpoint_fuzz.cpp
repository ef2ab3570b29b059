// A server endpoint meeting arbitrary first datagrams: routing, Version
// Negotiation, Retry tokens, stateless resets and new connections.
#include <cstdint>
#include <vector>

#include "lib/quic/endpoint.h"
#include "lib/quic/tests/tls_fixture.h"

using namespace zarvo::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ServerEndpoint* endpoint = [] {
    EndpointConfig ec;
    ec.tls = testutil::TestServerTls();
    ec.retry = RetryPolicy::UnderLoad;
    ec.retry_above = 4;
    ec.max_handshakes = 16;
    std::array<uint8_t, 32> seed{};
    seed.fill(3);
    return new ServerEndpoint(std::move(ec), seed);
  }();
  static Time now = 1'000'000'000;
  now += 1'000'000;
  static const uint8_t kAddr[] = {127, 0, 0, 1, 0, 2};
  std::vector<uint8_t> dgram(data, data + size);
  auto o = endpoint->Receive(dgram, kAddr, now);
  if (o.conn) {
    std::vector<uint8_t> out;
    for (int i = 0; i < 8 && o.conn->Produce(out, now); ++i) {
    }
    if (endpoint->Connections() > 16) endpoint->Remove(o.conn);
  }
  return 0;
}
