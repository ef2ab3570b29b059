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

// What a prober that fails the decryption handshake on a plain listener
// learns: nothing, and not where the server stopped reading. The server
// reads on until the prober closes (a clean end of stream, where closing
// at once with unread bytes would reset the connection).
async::Task<std::string> Probe(netip::AddrPort server) {
  auto c = co_await net::DialTcp(server);
  if (!c) co_return "dial: " + c.error().Text();
  std::vector<uint8_t> garbage(5000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 31 + 7);
  if (auto w = co_await (*c)->Write(garbage); !w) co_return "write: " + w.error().Text();
  if (auto h = co_await (*c)->CloseWrite(); !h) co_return "close write: " + h.error().Text();
  std::array<uint8_t, 256> buf{};
  size_t got = 0;
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n)
      co_return Is(n.error(), errs::EOF_()) ? "eof after " + std::to_string(got) + " bytes"
                                            : n.error().Text();
    got += *n;
  }
}

TEST(VlessServerStart, FailedDecryptionIsDrained) {
  VlessServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"u", "b831381d-6324-4d53-ad4f-8cda48b30811", ""}};
  cfg.Decryption = "mlkem768x25519plus.native.600s.ERERERERERERERERERERERERERERERERERERERERERE";
  auto l = New(cfg, nullptr, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ((*l)->AddrList().size(), 1u);
  EXPECT_EQ(zarvo::testing::Await(Probe((*l)->AddrList()[0])), "eof after 0 bytes");
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace zarvo::sing_vless
