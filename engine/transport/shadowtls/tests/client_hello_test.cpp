// The ClientHello the client's handshake puts on the wire, taken off a
// loopback socket: the version 3 tag checks out on the server's side with
// every hello shape, version 2 drops the hybrid group of a preset, ALPN
// "http/1.1" alone is forced into a preset, and version 1 never offers
// TLS 1.3 nor takes a preset.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/common/net/tcp.h"
#include "engine/transport/shadowtls/records.h"
#include "engine/transport/shadowtls/shadowtls.h"
#include "lib/tls/hello/hello.h"
#include "tests/support/coro.h"

namespace zarvo::shadowtls {
namespace {

namespace hello = tlsengine::hello;
using zarvo::testing::RunOn;

constexpr uint16_t kHybrid = 0x11ec;  // X25519MLKEM768

// Runs the handshake operation against a socket that takes the first
// record and closes: that record.
Task<Result<std::vector<uint8_t>>> FirstRecord(int version, std::string fp, std::vector<std::string> alpn) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!l) co_return Fail(l.error());
  auto tcp = co_await net::DialTcp((*l)->Addr());
  if (!tcp) co_return Fail(tcp.error());
  auto accepted = co_await (*l)->Accept();
  if (!accepted) co_return Fail(accepted.error());
  auto cfg = std::make_shared<ssl::Config>();
  cfg->ServerName = "cover.test";
  cfg->NextProtos = std::move(alpn);
  cfg->InsecureSkipVerify = true;
  auto handshake = UTLSHandshakeFunc(cfg, version, std::move(fp));
  TLSSessionIDGeneratorFunc gen = version == 3 ? GenerateSessionID("pw") : nullptr;
  // The handshake fails once the socket closes; only its first record counts.
  async::Spawn(ex, [](TLSHandshakeFunc h, net::ConnPtr c, TLSSessionIDGeneratorFunc g) -> Task<void> {
    Context bg = Context::Background();
    auto r = co_await h(bg, c, g);
    (void)r;
  }(handshake, *tcp, gen));
  auto rec = co_await ReadFrame(*accepted);
  (*accepted)->Close();
  co_return rec;
}

TEST(ShadowTLSClientHello, WhatLeaves) {
  struct Case {
    int version;
    std::string fp;
    std::vector<std::string> alpn;
    bool hybrid;                    // the hybrid group offered
    std::vector<std::string> want;  // ALPN sent
    bool tls13;                     // TLS 1.3 offered
  };
  for (const Case& c : std::vector<Case>{
           {3, "chrome", {"h2", "http/1.1"}, true, {"h2", "http/1.1"}, true},
           {2, "chrome", {"h2", "http/1.1"}, false, {"h2", "http/1.1"}, true},
           {3, "chrome", {"http/1.1"}, true, {"http/1.1"}, true},
           {3, "firefox", {"h2", "http/1.1"}, true, {"h2", "http/1.1"}, true},
           {3, "", {"h2"}, false, {"h2"}, true},
           {1, "chrome", {"h2", "http/1.1"}, false, {"h2", "http/1.1"}, false},
       }) {
    SCOPED_TRACE(::testing::Message() << "v" << c.version << " " << c.fp << " alpn " << c.alpn.size());
    auto rec = RunOn(zarvo::testing::TestRuntime().NextExecutor(), FirstRecord(c.version, c.fp, c.alpn));
    ASSERT_TRUE(rec) << rec.error().Text();
    auto ch = hello::ParseClientHello(std::span<const uint8_t>(*rec).subspan(kHeaderLen));
    ASSERT_TRUE(ch) << ch.error().Text();
    auto groups = ch->SupportedGroups().value_or(std::vector<uint16_t>{});
    EXPECT_EQ(std::count(groups.begin(), groups.end(), kHybrid) > 0, c.hybrid);
    EXPECT_EQ(ch->ALPN().value_or(std::vector<std::string>{}), c.want);
    auto versions = ch->SupportedVersions().value_or(std::vector<uint16_t>{});
    EXPECT_EQ(std::count(versions.begin(), versions.end(), hello::kVersionTLS13) > 0, c.tls13);
    // Chrome's shape starts its suites with a GREASE value; the engine's
    // own hello (version 1 whatever the name) has none.
    bool grease = std::any_of(ch->cipher_suites.begin(), ch->cipher_suites.end(), hello::IsGrease);
    EXPECT_EQ(grease, c.fp == "chrome" && c.version != 1);
    auto user = VerifyClientHello(*rec, {{"u", "pw"}});
    EXPECT_EQ(user.has_value(), c.version == 3) << (user ? "" : user.error().Text());
  }
}

}  // namespace
}  // namespace zarvo::shadowtls
