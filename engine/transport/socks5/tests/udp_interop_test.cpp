// SOCKS5 UDP ASSOCIATE end to end: our client through dante to a real UDP
// echo (socat running cat per datagram).
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/transport/socks5/socks5.h"
#include "tests/support/peers.h"

namespace zarvo::socks5 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Echoed {
  std::string from;
  std::vector<uint8_t> payload;
};

// Sends payload to target through the association and waits for the answer;
// retries a few times, since the echo peer may not be bound yet. Payloads
// stay small: the echo passes them through a stream to cat and back.
Task<Result<Echoed>> RoundTrip(std::shared_ptr<net::UdpConn> u, netip::AddrPort relay, Addr target,
                               std::vector<uint8_t> payload) {
  auto pkt = EncodeUDPPacket(target, payload);
  if (!pkt) co_return Fail(pkt.error());
  std::vector<uint8_t> buf(65536);
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto w = co_await u->WriteTo(*pkt, relay); !w) co_return Fail(w.error());
    (void)u->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
    auto d = co_await u->ReadFrom(buf);
    if (!d) {
      if (Is(d.error(), errs::DeadlineExceeded())) continue;
      co_return Fail(d.error());
    }
    auto dec = DecodeUDPPacket(std::span<const uint8_t>(buf.data(), d->size));
    if (!dec) co_return Fail(dec.error());
    co_return Echoed{AddrString(dec->addr), {dec->payload.begin(), dec->payload.end()}};
  }
  co_return Fail(Error("no answer through the association"));
}

TEST(Socks5UdpInterop, AssociateThroughDanteToSocatEcho) {
  ZARVO_REQUIRE_PROGRAM("danted");
  ZARVO_REQUIRE_PROGRAM("socat");
  zarvo::testing::TempDir dir;
  uint16_t echo_port = zarvo::testing::FreeUdpPort();
  auto echo = zarvo::testing::Peer::Start(
      {"socat", "-T5", fmt::format("UDP-RECVFROM:{},bind=127.0.0.1,fork", echo_port), "EXEC:cat"});
  ASSERT_TRUE(echo);
  uint16_t socks_port = zarvo::testing::FreeTcpPort();
  std::ofstream(dir.File("d.conf")) << fmt::format(
      "logoutput: {}\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
      "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
      "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
      "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpassociate }}\n"
      "socks pass {{ from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }}\n",
      dir.File("d.log"), socks_port);
  auto dante = zarvo::testing::Peer::Start({"danted", "-f", dir.File("d.conf"), "-p", dir.File("d.pid")},
                                           dir.File("out.log"));
  ASSERT_TRUE(dante);
  ASSERT_TRUE(zarvo::testing::WaitForTcpPort(socks_port));

  async::Runtime rt(1);
  auto r = asio::co_spawn(
               rt.ExecutorAt(0),
               [](uint16_t socks_port, uint16_t echo_port) -> Task<Result<std::vector<Echoed>>> {
                 auto ex = co_await asio::this_coro::executor;
                 auto u = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
                 if (!u) co_return Fail(u.error());
                 auto ctl = co_await net::DialTcp({netip::Addr::V4Loopback(), socks_port});
                 if (!ctl) co_return Fail(ctl.error());
                 net::ConnPtr c = *ctl;
                 // The request names the address our datagrams come from.
                 auto bound = co_await ClientHandshake(c, ParseAddrToSocksAddr((*u)->LocalAddr()),
                                                       kCmdUDPAssociate, std::nullopt);
                 if (!bound) co_return Fail(bound.error());
                 auto relay = bound->UDPAddr();
                 if (!relay) co_return Fail(Error("relay address is not an IP"));
                 // Dante may answer 0.0.0.0: then the relay is at the server's address.
                 if (relay->addr().IsUnspecified())
                   relay = netip::AddrPort(netip::Addr::V4Loopback(), relay->port());
                 auto target = ParseAddr(fmt::format("127.0.0.1:{}", echo_port));
                 std::vector<Echoed> out;
                 for (size_t size : {size_t{5}, size_t{512}, size_t{1400}}) {
                   std::vector<uint8_t> payload(size);
                   for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + size);
                   auto e = co_await RoundTrip(*u, *relay, target, payload);
                   if (!e) co_return Fail(e.error());
                   out.push_back(std::move(*e));
                 }
                 c->Close();
                 (*u)->Close();
                 co_return out;
               }(socks_port, echo_port),
               asio::use_future)
               .get();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  size_t sizes[] = {5, 512, 1400};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[i].from, fmt::format("127.0.0.1:{}", echo_port));
    ASSERT_EQ((*r)[i].payload.size(), sizes[i]);
    for (size_t k = 0; k < sizes[i]; ++k)
      ASSERT_EQ((*r)[i].payload[k], static_cast<uint8_t>(k * 7 + sizes[i]));
  }
}

}  // namespace
}  // namespace zarvo::socks5
