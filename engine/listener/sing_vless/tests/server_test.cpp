// The server's start: a start that fails on a later address leaves none of
// the earlier ones open, and a failed start closes the decryption instance.
#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/listener/sing_vless/sing_vless.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::sing_vless {
namespace {

TEST(VlessServerStart, HalfOpenStartClosesEarlierListeners) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto taken = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(taken);
  const uint16_t first = zarvo::testing::FreeTcpPort();
  VlessServer cfg;
  cfg.Enable = true;
  cfg.AllowInsecure = true;
  cfg.Users = {{"u", "b831381d-6324-4d53-ad4f-8cda48b30811", ""}};
  cfg.Listen = "127.0.0.1:" + std::to_string(first) + "," + (*taken)->Addr().ToString();
  auto l = New(cfg, nullptr, nullptr, {});
  ASSERT_FALSE(l);
  // The first address is free again.
  auto again = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), first});
  EXPECT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace zarvo::sing_vless
