// Sockets a test holds on 127.0.0.1 for its length, to make a port busy
// for TCP, for UDP or both.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core-adapter/runtime/local_listeners.h"
#include "engine/adapter/inbound/listen.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::runtime::heldsockets {

struct HeldSockets {
  inbound::ListenConfig lc;
  std::shared_ptr<net::Listener> tcp;
  net::PacketConnPtr udp;

  HeldSockets() = default;
  HeldSockets(const HeldSockets&) = delete;
  HeldSockets& operator=(const HeldSockets&) = delete;
  ~HeldSockets() { Release(); }

  // Port 0: one reserved for this test process and free for both TCP and
  // UDP, so the other protocol's side of the port stays free (a port the
  // kernel hands out could be taken by another test's socket meanwhile).
  // Returns the bound port.
  uint16_t HoldTCP(int64_t port = 0) {
    if (port == 0) port = zarvo::testing::FreeTcpUdpPort();
    auto l = lc.ListenNow("tcp", joinHostPort("127.0.0.1", port));
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return 0;
    tcp = *l;
    return tcp->Addr().port();
  }
  uint16_t HoldUDP(int64_t port = 0) {
    if (port == 0) port = zarvo::testing::FreeTcpUdpPort();
    auto u = lc.ListenPacketNow("udp", joinHostPort("127.0.0.1", port));
    EXPECT_TRUE(u) << u.error().Text();
    if (!u) return 0;
    udp = *u;
    return udp->LocalAddr().port();
  }
  void Release() {
    if (tcp) tcp->Close();
    if (udp) udp->Close();
    tcp.reset();
    udp.reset();
  }
};

}  // namespace zarvo::coreadapter::runtime::heldsockets
