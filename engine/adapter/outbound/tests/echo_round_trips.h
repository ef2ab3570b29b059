// What the QUIC-family outbound tests share: a TCP flow and a UDP
// association through an outbound whose server side echoes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "tests/support/coro.h"

namespace zarvo::outbound::testutil {

// A TCP flow to example.com:443 through a: what it writes comes back.
inline net::Task<void> ExpectTcpEcho(std::shared_ptr<Base> a) {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::TCP;
  md->Host = "example.com";
  md->DstPort = 443;
  auto dial = a->DialContext(async::Context::Background(), md);
  auto c = co_await std::move(dial);
  CO_ASSERT_OK(c);
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  auto write = (*c)->Write(hello);
  CO_ASSERT_OK(co_await std::move(write));
  std::vector<uint8_t> back(hello.size());
  auto read = net::ReadFull(*c, back);
  CO_ASSERT_OK(co_await std::move(read));
  EXPECT_EQ(back, hello);
  (*c)->Close();
}

// A UDP association through a: a datagram to `to` comes back from it. The
// association stays open for the caller's further checks (null when it
// failed).
inline net::Task<constant::PacketConnPtr> ExpectUdpEcho(std::shared_ptr<Base> a, netip::AddrPort to) {
  auto um = std::make_shared<constant::Metadata>();
  um->NetWork = constant::NetWork::UDP;
  um->DstIP = to.addr();
  um->DstPort = to.port();
  auto listen = a->ListenPacketContext(async::Context::Background(), um);
  auto pc = co_await std::move(listen);
  if (!pc) {
    ADD_FAILURE() << pc.error().Text();
    co_return nullptr;
  }
  const std::vector<uint8_t> q = {1, 2, 3};
  auto wt = (*pc)->WriteTo(q, netip::Destination(to));
  auto sent = co_await std::move(wt);
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().Text());
  std::vector<uint8_t> got(100);
  auto rf = (*pc)->ReadFrom(got);
  auto d = co_await std::move(rf);
  if (!d) {
    ADD_FAILURE() << d.error().Text();
    co_return *pc;
  }
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(d->size)), q);
  EXPECT_EQ(d->from, netip::Destination(to));
  co_return *pc;
}

}  // namespace zarvo::outbound::testutil
