// A UDP relay between one client and a server that drops a share of the
// datagrams both ways, chosen by a generator with a fixed seed (loss where
// the kernel offers no netem). The tests and the throughput run use it.
#pragma once

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "engine/common/net/udp.h"

namespace zarvo::mkcp::testutil {

// n bytes from a fixed-seed generator: payloads whose every byte is checked.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}


// Relays through sock until it is closed; dropped counts the datagrams lost.
inline async::Task<void> LossyRelay(std::shared_ptr<net::UdpConn> sock, netip::AddrPort server,
                                    unsigned percent, uint32_t seed,
                                    std::shared_ptr<std::atomic<size_t>> dropped = nullptr) {
  std::mt19937 rng(seed);
  netip::AddrPort client;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto dg = co_await sock->ReadFrom(buf);
    if (!dg) co_return;
    const auto from = dg->from.ToAddrPort();
    const bool from_server = from == server;
    if (!from_server) client = from;
    if (rng() % 100 < percent) {
      if (dropped) ++*dropped;
      continue;
    }
    (void)co_await sock->WriteTo({buf.data(), dg->size}, netip::Destination(from_server ? client : server));
  }
}

}  // namespace zarvo::mkcp::testutil
