// The exchange against a scripted server on loopback: the server reads the
// DISCOVER and answers with the replies of each case.
#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/async/runtime.h"
#include "lib/dhcpv4/exchange.h"
#include "engine/common/net/udp.h"
#include "lib/dhcpv4/tests/test_util.h"
#include "tests/support/coro.h"

namespace zarvo::dhcpv4 {
namespace {

using testutil::IP;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

const std::vector<uint8_t> kExchangeMac = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

using ::zarvo::testing::Await;

// One step of the server's script. All but kCloseClient are datagrams made by Wire; that one is an
// action Serve carries out itself.
enum class ScriptedReply { kAck, kForeignOffer, kGarbage, kOfferNoDNS, kOfferBadDNS, kOffer, kCloseClient };

// Builds the datagram for one step, using the DISCOVER's xid so that a reply matches unless the
// step wants otherwise. The garbage is 7 bytes, too short to parse. kOfferNoDNS gets no DNS
// option, since no condition below names it.
std::vector<uint8_t> Wire(ScriptedReply r, uint32_t xid) {
  if (r == ScriptedReply::kGarbage) return {2, 1, 6, 0, 1, 2, 3};
  Message m;
  m.op = OpcodeBootReply;
  // Adding one always yields a different id, even when it wraps from 0xffffffff to 0.
  m.xid = r == ScriptedReply::kForeignOffer ? xid + 1 : xid;
  m.yiaddr = IP("192.168.1.50");
  std::copy(kExchangeMac.begin(), kExchangeMac.end(), m.chaddr.begin());
  m.options.Set(OptionDHCPMessageType, {r == ScriptedReply::kAck ? MessageTypeAck : MessageTypeOffer});
  m.options.Set(OptionServerIdentifier, {192, 168, 1, 1});
  if (r == ScriptedReply::kForeignOffer) m.options.Set(OptionDomainNameServer, {10, 9, 9, 9});
  if (r == ScriptedReply::kAck) m.options.Set(OptionDomainNameServer, {10, 5, 5, 5});
  // Five bytes: one whole address and a stray byte.
  if (r == ScriptedReply::kOfferBadDNS) m.options.Set(OptionDomainNameServer, {192, 168, 1, 1, 9});
  if (r == ScriptedReply::kOffer) m.options.Set(OptionDomainNameServer, {192, 168, 1, 1, 192, 168, 1, 2});
  return Marshal(m).value();
}

// Written by Serve through a pointer, so it must outlive that coroutine. It stays empty when no
// DISCOVER arrived or parsed, which the test asserts against.
struct Seen {
  std::optional<Message> discover;
};

// Reads one DISCOVER and sends the replies to where it came from.
async::Task<void> Serve(net::PacketConnPtr server, net::PacketConnPtr client, std::vector<ScriptedReply> replies,
                        Seen* seen) {
  std::array<uint8_t, 1500> buf;
  auto d = co_await server->ReadFrom(buf);
  if (!d) co_return;
  auto m = Parse(std::span<const uint8_t>(buf).first(d->size));
  if (!m) co_return;
  seen->discover = *m;
  for (ScriptedReply r : replies) {
    // Closing the client's socket from here makes its pending read fail, which is how the case
    // reaches the socket error path.
    if (r == ScriptedReply::kCloseClient) {
      client->Close();
      continue;
    }
    auto w = Wire(r, m->xid);
    // The write's result is dropped on purpose of the script: replies after the deciding one may
    // find nobody reading.
    co_await server->WriteTo(w, d->from);
  }
}

TEST(Dhcpv4Exchange, ResolveDNSAgainstScriptedServer) {
  struct {
    std::string what;
    std::vector<ScriptedReply> replies;
    std::chrono::milliseconds limit;
    std::vector<netip::Addr> dns;
    std::string err;
  } cases[] = {
      {"ack, foreign offer and garbage skipped",
       {ScriptedReply::kAck, ScriptedReply::kForeignOffer, ScriptedReply::kGarbage, ScriptedReply::kOffer, ScriptedReply::kOfferNoDNS},
       10s,
       {IP("192.168.1.1"), IP("192.168.1.2")},
       ""},
      {"offer without DNS ends at once",
       {ScriptedReply::kOfferNoDNS, ScriptedReply::kOffer},
       10s,
       {},
       "DNS option not found"},
      {"offer with a torn DNS option", {ScriptedReply::kOfferBadDNS}, 10s, {}, "DNS option not found"},
      {"only foreign replies", {ScriptedReply::kAck, ScriptedReply::kForeignOffer}, 200ms, {}, "DHCP not responding"},
      {"no reply", {}, 200ms, {}, "DHCP not responding"},
      {"socket closed while waiting", {ScriptedReply::kCloseClient}, 10s, {}, "DNS option not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), c.limit);
    // The coroutine reads its captures after each suspension, so this closure, seen and c must
    // stay alive until Await returns.
    auto run = [&, ctx = ctx]() -> async::Task<Result<std::vector<netip::Addr>>> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Port 0 lets the system pick a free port; LocalAddr() below tells the client which one.
      auto server = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0)).value();
      auto client = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0)).value();
      auto serve = Serve(server, client, c.replies, &seen);
      auto resolve = ResolveDNS(ctx, client, kExchangeMac, server->LocalAddr());
      // Waits for both sides. Serve returns void, so r is just the resolver's Result. Both sockets
      // are already bound, so a datagram sent before the other side reads waits in its queue. The
      // sockets are closed only after both have finished.
      auto r = co_await (std::move(resolve) && std::move(serve));
      server->Close();
      client->Close();
      co_return r;
    };
    auto r = Await(run());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.dns);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
    // Answers that settle the exchange do so without waiting for the deadline.
    if (c.limit == 10s) {
      EXPECT_FALSE(ctx.Done());
    }
    // Must follow the Done() check above, because cancelling also ends ctx.
    cancel();

    // Holds for the failing cases too: the DISCOVER goes out before any reply, timeout or close
    // can matter.
    ASSERT_TRUE(seen.discover);
    EXPECT_EQ(seen.discover->MessageType(), MessageTypeDiscover);
    EXPECT_TRUE(seen.discover->Broadcast());
    EXPECT_TRUE(std::ranges::equal(seen.discover->HardwareAddr(), kExchangeMac));
  }
}

TEST(Dhcpv4Exchange, SendFailureAndEndedContext) {
  auto r = Await([]() -> async::Task<Result<Message>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0)).value();
    // With the socket closed beforehand the send itself fails, and RequestOffer must hand back
    // that socket error instead of ErrNotResponding().
    client->Close();
    auto bg = async::Context::Background();
    auto discover = NewDiscoveryWithXid(kExchangeMac, 1);
    co_return co_await RequestOffer(bg, client, discover, netip::AddrPort(netip::Addr::V4Loopback(), 9));
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errs::Closed())) << r.error().Text();

  // A context that has already ended still sends, then reports no answer.
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  cancel();
  // ctx comes in as a parameter, which is kept in the coroutine's frame, so the lambda needs no
  // captures that could go out of scope.
  auto ended = Await([](async::Context ctx) -> async::Task<Result<std::vector<netip::Addr>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0)).value();
    auto client = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0)).value();
    auto r = co_await ResolveDNS(ctx, client, kExchangeMac, server->LocalAddr());
    std::array<uint8_t, 600> buf;
    // Nobody reads the server socket during the exchange; the DISCOVER waits in its queue until
    // now. This proves that the send took place although ctx had ended.
    auto got = co_await server->ReadFrom(buf);
    EXPECT_TRUE(got && Parse(std::span<const uint8_t>(buf).first(got->size)));
    server->Close();
    client->Close();
    co_return r;
  }(ctx));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrNotResponding()));
}

}  // namespace
}  // namespace zarvo::dhcpv4
