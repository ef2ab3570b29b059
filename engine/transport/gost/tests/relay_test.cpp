// The relay client byte for byte against scripted replies: the request's
// writes, the response reader's texts, the UDP framing and the dialer's
// choice of server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/net/tcp.h"
#include "engine/transport/gost/relay.h"
#include "engine/transport/gost/tests/support.h"
#include "engine/transport/smux/session.h"
#include "tests/support/coro.h"

namespace zarvo::gost {
namespace {

using testutil::S;
using testutil::ScriptConn;
using zarvo::testing::Await;

// The shortest successful response: version 1, status 0 and no features.
const std::string kOK = S({1, 0, 0, 0});

// Turns either outcome into one comparable list: the writes in order, or a single element starting
// with "error: ". That lets success and failure rows share one type of expectation.
std::vector<std::string> Writes(Result<std::vector<std::vector<uint8_t>>> r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().Text()};
  for (const auto& w : *r) out.emplace_back(w.begin(), w.end());
  return out;
}

// Each row checks both the bytes and how they are split into writes. The second pair of header
// bytes is the sum of the features that follow: for the IPv6 row 22 + 5 = 27, for user "u" 6 + 13
// + 5 = 24. In the 255-byte name row the address value takes 1 + 1 + 255 + 2 = 259 bytes, written
// 1, 3, and the total of 262 + 5 = 267 is written 1, 11.
TEST(BuildRelayRequest, FeaturesOneWriteEach) {
  // The longest name the one-byte length can hold; a row below adds one letter to cross the limit.
  const std::string name255(255, 'a');
  struct Case {
    const char* what;
    uint8_t cmd;
    std::string target, user, pass;
    uint16_t network;
    // The expected writes, or one "error: " text when the request must be refused.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ipv4, no user",
       kCmdConnect,
       "1.2.3.4:80",
       "",
       "",
       kNetworkTCP,
       {S({1, 1, 0, 15}), S({2, 0, 7, 1, 1, 2, 3, 4, 0, 80}), S({4, 0, 2, 0, 0})}},
      {"ipv4-mapped is ATYP 1",
       kCmdConnect,
       "[::ffff:1.2.3.4]:443",
       "",
       "",
       kNetworkTCP,
       {S({1, 1, 0, 15}), S({2, 0, 7, 1, 1, 2, 3, 4, 1, 187}), S({4, 0, 2, 0, 0})}},
      {"ipv6",
       kCmdAssociate,
       "[2001:db8::1]:53",
       "",
       "",
       kNetworkUDP,
       {S({1, 0x81, 0, 27}),
        S({2, 0, 19, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}),
        S({4, 0, 2, 0, 1})}},
      {"user without password has PLEN 0",
       kCmdConnect,
       "ex.com:1",
       "u",
       "",
       kNetworkTCP,
       {S({1, 1, 0, 24}), S({1, 0, 3, 1, 'u', 0}), S({2, 0, 10, 3, 6, 'e', 'x', '.', 'c', 'o', 'm', 0, 1}),
        S({4, 0, 2, 0, 0})}},
      {"password only",
       kCmdConnect,
       "",
       "",
       "pw",
       kNetworkTCP,
       {S({1, 1, 0, 12}), S({1, 0, 4, 0, 2, 'p', 'w'}), S({4, 0, 2, 0, 0})}},
      {"forward mode: no address",
       kCmdConnect,
       "",
       "",
       "",
       kNetworkTCP,
       {S({1, 1, 0, 5}), S({4, 0, 2, 0, 0})}},
      {"name of 255 bytes",
       kCmdConnect,
       name255 + ":8",
       "",
       "",
       kNetworkTCP,
       {S({1, 1, 1, 11}), S({2, 1, 3, 3, 255}) + name255 + S({0, 8}), S({4, 0, 2, 0, 0})}},
      {"name of 256 bytes",
       kCmdConnect,
       name255 + "a:8",
       "",
       "",
       kNetworkTCP,
       {"error: relay target host too long"}},
      {"long user",
       kCmdConnect,
       "a:1",
       std::string(256, 'u'),
       "",
       kNetworkTCP,
       {"error: gost relay username or password too long"}},
      {"long password",
       kCmdConnect,
       "a:1",
       "",
       std::string(256, 'p'),
       kNetworkTCP,
       {"error: gost relay username or password too long"}},
      {"no port",
       kCmdConnect,
       "a",
       "",
       "",
       kNetworkTCP,
       {"error: invalid relay target address \"a\": address a: missing port in address"}},
      {"port out of range",
       kCmdConnect,
       "a:65536",
       "",
       "",
       kNetworkTCP,
       {"error: invalid relay target port in \"a:65536\""}},
      {"port not decimal",
       kCmdConnect,
       "a:+1",
       "",
       "",
       kNetworkTCP,
       {"error: invalid relay target port in \"a:+1\""}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Writes(BuildRelayRequest(c.cmd, c.target, c.network, c.user, c.pass)), c.want);
  }
}

// Reduces a reply to one string: the error text, or "ok, then " followed by the bytes still
// unread. The marker "next" behind the reply shows where the reader stopped.
Task<std::string> ResponseOutcome(std::string reply) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The marker also counts as input when a reply is cut short: with 9 feature bytes announced and
  // 1 present, "next" brings it to 5, still too few to succeed.
  auto c = std::make_shared<ScriptConn>(reply + "next", ex);
  auto r = co_await ReadRelayConnectResponse(c);
  if (!r) {
    std::string err = r.error().Text();
    co_return err;
  }
  // What is left for the caller: the stream after the features.
  std::vector<uint8_t> rest(4);
  // Asks for the four bytes of the marker. A reader that skipped too little would leave feature
  // bytes here, and one that took too much would leave fewer than four.
  auto n = co_await net::ReadFull(c, rest);
  std::string out = "ok, then ";
  if (n) out.append(rest.begin(), rest.end());
  co_return out;
}

// The row with five feature bytes must end the same way as the one with none, which proves they
// are skipped. The error rows cover a wrong version, the first and last named failures, and codes
// past the table, whose number still appears in the text.
TEST(ReadRelayConnectResponse, StatusesAndFeatures) {
  const std::pair<std::string, std::string> cases[] = {
      {kOK, "ok, then next"},
      {S({1, 0, 0, 5, 9, 9, 9, 9, 9}), "ok, then next"},
      {S({2, 0, 0, 0}), "gost relay bad version: 2"},
      {S({1, 2, 0, 0}), "gost relay connect failed with status 0x02 (unauthorized)"},
      {S({1, 1, 0, 0}), "gost relay connect failed with status 0x01 (bad request)"},
      {S({1, 8, 0, 0}), "gost relay connect failed with status 0x08 (internal server error)"},
      {S({1, 0x2a, 0, 0}), "gost relay connect failed with status 0x2a (unknown)"},
      {S({1, 0xff, 0, 0}), "gost relay connect failed with status 0xff (unknown)"},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(Await(ResponseOutcome(reply)), want);
  // A reply cut short is an error, never a success.
  EXPECT_NE(Await(ResponseOutcome(S({1, 0, 0, 9, 1}).substr(0, 5))).substr(0, 2), "ok");
}

// Index 9 is the first status past the table, so the last row checks the bound as well as the
// fallback name.
TEST(StatusName, Table) {
  const char* want[] = {"success",
                        "bad request",
                        "unauthorized",
                        "forbidden",
                        "timeout",
                        "service unavailable",
                        "host unreachable",
                        "network unreachable",
                        "internal server error",
                        "unknown"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(StatusName(static_cast<uint8_t>(i)), want[i]);
}

// Datagrams: what reads report (cut to the buffer, next read at the next
// datagram) and what writes send.
Task<void> PacketRoundTrip() {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string big(1000, 'x');
  // Three frames back to back: 0x03e8 is 1000 bytes, then 2 bytes, then an empty datagram.
  auto c = std::make_shared<ScriptConn>(S({0x03, 0xe8}) + big + S({0, 2}) + "hi" + S({0, 0}), ex);
  const auto target = *netip::ParseAddrPort("10.0.0.1:53");
  RelayPacketConn pc(c, target);
  // Shorter than the first frame and longer than the others, so one buffer covers both the cut and
  // the whole read.
  std::vector<uint8_t> buf(100);
  auto d = co_await pc.ReadFrom(buf);
  CO_ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size, 100u);
  EXPECT_EQ(d->from.ToString(), "10.0.0.1:53");
  // If the 900 bytes cut from the first datagram stayed in the stream, this read would take two of
  // them as a length.
  d = co_await pc.ReadFrom(buf);
  CO_ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "hi");
  EXPECT_EQ(d->size, 2u);
  // An empty datagram is a successful read of size 0, not an error.
  d = co_await pc.ReadFrom(buf);
  CO_ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size, 0u);

  // One body at the limit of the two-byte length and one a single byte past it.
  std::vector<uint8_t> max(65535, 'm'), over(65536, 'o');
  auto w = co_await pc.WriteTo(max, netip::Destination(target));
  CO_ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 65535u);
  // Refused for its size before anything reaches the connection; the count of writes below
  // confirms it.
  w = co_await pc.WriteTo(over, netip::Destination(target));
  EXPECT_EQ(w.error().Text(), "gost relay udp packet too large: 65536");
  auto other = netip::Destination(*netip::ParseAddrPort("10.0.0.2:53"));
  // The size is acceptable here, so the refusal comes from the address, which differs from the
  // bound one in its last byte.
  w = co_await pc.WriteTo(max, other);
  EXPECT_EQ(w.error().Text(), "gost relay udp association is bound to 10.0.0.1:53, got 10.0.0.2:53");
  // A default destination is not valid, so the check against the bound target does not apply and
  // the datagram goes out.
  w = co_await pc.WriteTo(std::span<const uint8_t>(max).first(3), netip::Destination());
  CO_ASSERT_TRUE(w.has_value());
  // Four calls but two writes: both refused ones left no trace. The count is asserted first
  // because the lines below index into the list.
  CO_ASSERT_TRUE(c->writes.size() == 2u);
  // Length and body arrive as a single write: 2 + 65535 bytes.
  EXPECT_EQ(c->writes[0].size(), 65537u);
  EXPECT_EQ(c->writes[0].substr(0, 2), S({0xff, 0xff}));
  EXPECT_EQ(c->writes[1], S({0, 3}) + "mmm");
}

TEST(RelayPacketConn, ReadCutsAndWriteFrames) { Await(PacketRoundTrip()); }

// The dialer over a scripted server: which address it dials, what it
// writes, and the errors before and after connecting.
struct DialSeen {
  // Addresses handed to the base dialer, in order. An empty list means the dial failed before it
  // tried to connect.
  std::vector<std::string> dialled;
  std::vector<std::string> writes;
  bool closed = false;
  std::string result;
};

// Runs one dial against a scripted connection and returns what was observed. The flag udp chooses
// between ListenPacket and DialContext, and reply is what the relay answers.
Task<DialSeen> DialThrough(RelayOption opt, std::string network, std::string target, bool udp,
                           std::string reply) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Shared with the base dialer, which keeps its own reference inside the RelayDialer.
  auto seen = std::make_shared<DialSeen>();
  auto conn = std::make_shared<ScriptConn>(reply, ex);
  BaseDial base = [seen, conn](async::Context, std::string,
                               std::string address) -> Task<Result<net::ConnPtr>> {
    seen->dialled.push_back(address);
    // The inner coroutine takes the connection as a parameter, so it lives in the coroutine's own
    // frame and does not depend on the captures of the outer lambda.
    return [](net::ConnPtr c) -> Task<Result<net::ConnPtr>> { co_return c; }(conn);
  };
  RelayDialer d(base, opt);
  auto bg = async::Context::Background();
  if (udp) {
    auto t = netip::ParseAddrPort(target);
    std::string local;
    // A target that does not parse, such as the empty one, becomes a default AddrPort, whose
    // address is not valid; that is how a row reaches the missing target error.
    netip::AddrPort to = t ? *t : netip::AddrPort();
    auto r = co_await d.ListenPacket(bg, network, local, to);
    seen->result = r ? "ok" : r.error().Text();
  } else {
    auto r = co_await d.DialContext(bg, network, target);
    seen->result = r ? "ok" : r.error().Text();
  }
  // Copied after the dial has ended, so a close made on the failure path is included.
  seen->writes = conn->writes;
  seen->closed = conn->closed;
  co_return *seen;
}

// Rows that fail on the options or the network name expect no dialed address and no writes, which
// pins those checks before the connection. In forward mode the address feature is missing whether
// or not a server is set; the server decides only where the connection goes.
TEST(RelayDialer, ServerChoiceNetworksAndFailures) {
  RelayOption server;
  server.Server = "relay.example";
  server.Port = 8080;
  RelayOption forward;
  forward.Forward = true;
  RelayOption forwardWithServer = server;
  forwardWithServer.Forward = true;
  RelayOption v6 = server;
  // Given without brackets; the expected address "[::1]:8080" shows that the dialer adds them.
  v6.Server = "::1";
  // The server is set but its port is 0, which must fail rather than fall back to some default.
  RelayOption noPort = server;
  noPort.Port = 0;
  RelayOption user = server;
  user.Username = "u";
  user.Password = "p";

  // The pieces most rows share. The header's 15 is the 10 bytes of addr plus the 5 of tcpNet; the
  // credentials row adds a 7-byte user feature and so has its own header with 22.
  const std::string tcpReq = S({1, 1, 0, 15}), addr = S({2, 0, 7, 1, 1, 2, 3, 4, 0, 80}),
                    tcpNet = S({4, 0, 2, 0, 0});
  struct Case {
    const char* what;
    RelayOption opt;
    std::string network, target;
    bool udp;
    std::string reply;
    std::vector<std::string> dialled, writes;
    std::string result;
  };
  const Case cases[] = {
      {"tcp6 accepted",
       server,
       "tcp6",
       "1.2.3.4:80",
       false,
       kOK,
       {"relay.example:8080"},
       {tcpReq, addr, tcpNet},
       "ok"},
      {"udp refused by DialContext",
       server,
       "udp",
       "1.2.3.4:80",
       false,
       kOK,
       {},
       {},
       "gost relay only supports tcp dial, got udp"},
      {"tcp refused by ListenPacket",
       server,
       "tcp",
       "1.2.3.4:80",
       true,
       kOK,
       {},
       {},
       "gost relay only supports udp packet dial, got tcp"},
      {"udp without target",
       server,
       "udp",
       "",
       true,
       kOK,
       {},
       {},
       "gost relay udp target address is required"},
      {"udp association",
       server,
       "udp",
       "1.2.3.4:80",
       true,
       kOK,
       {"relay.example:8080"},
       {S({1, 0x81, 0, 15}), addr, S({4, 0, 2, 0, 1})},
       "ok"},
      {"forward without server dials the target",
       forward,
       "tcp",
       "1.2.3.4:80",
       false,
       kOK,
       {"1.2.3.4:80"},
       {S({1, 1, 0, 5}), tcpNet},
       "ok"},
      {"forward with server",
       forwardWithServer,
       "tcp",
       "1.2.3.4:80",
       false,
       kOK,
       {"relay.example:8080"},
       {S({1, 1, 0, 5}), tcpNet},
       "ok"},
      {"ipv6 server in brackets",
       v6,
       "tcp",
       "1.2.3.4:80",
       false,
       kOK,
       {"[::1]:8080"},
       {tcpReq, addr, tcpNet},
       "ok"},
      {"server without port",
       noPort,
       "tcp",
       "1.2.3.4:80",
       false,
       kOK,
       {},
       {},
       "gost relay server and port are required"},
      {"neither server nor forward",
       RelayOption{},
       "tcp",
       "1.2.3.4:80",
       false,
       kOK,
       {},
       {},
       "gost relay server and port are required"},
      {"credentials",
       user,
       "tcp",
       "1.2.3.4:80",
       false,
       kOK,
       {"relay.example:8080"},
       {S({1, 1, 0, 22}), S({1, 0, 4, 1, 'u', 1, 'p'}), addr, tcpNet},
       "ok"},
      {"refusal closes the connection",
       server,
       "tcp",
       "1.2.3.4:80",
       false,
       S({1, 3, 0, 0}),
       {"relay.example:8080"},
       {tcpReq, addr, tcpNet},
       "gost relay connect failed with status 0x03 (forbidden)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = Await(DialThrough(c.opt, c.network, c.target, c.udp, c.reply));
    EXPECT_EQ(seen.result, c.result);
    EXPECT_EQ(seen.dialled, c.dialled);
    EXPECT_EQ(seen.writes, c.writes);
    // A close is expected exactly when a connection was opened and the dial then failed. After a
    // success the connection belongs to the caller, and before a dial there is nothing to close.
    EXPECT_EQ(seen.closed, c.result != "ok" && !c.dialled.empty());
  }
}

}  // namespace
}  // namespace zarvo::gost

namespace zarvo::gost {
namespace {

// The server half of the mux test: the smux server on the accepted
// connection, the request read from its one stream, the reply and "pong".
Task<std::string> MuxRelayServer(std::shared_ptr<net::TcpListener> listener) {
  auto raw = co_await listener->Accept();
  if (!raw) co_return "accept failed";
  // Uses the same settings as the client, so both ends agree on the smux version and frame size.
  auto s = smux::Session::Server(*raw, MuxConfig());
  if (!s) co_return "session failed";
  std::shared_ptr<smux::Session> session = *s;
  auto st = co_await session->AcceptStream();
  if (!st) co_return "no stream";
  net::ConnPtr stream = *st;
  // The request is 19 bytes: 4 of header, 10 of IPv4 address feature and 5 of network feature. The
  // client sets no user, which would make it longer.
  std::string req(19, '\0');
  // Reads until all 19 bytes are in, since the client sends them as three writes.
  auto rd = co_await net::ReadFull(stream, net::Bytes(reinterpret_cast<uint8_t*>(req.data()), req.size()));
  if (!rd) co_return "request not read";
  // The reply and the first payload go out together, so the client finds "pong" intact only if its
  // response reader stops right after the fourth byte.
  const std::string ok = kOK + "pong";
  auto w = co_await stream->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
  if (!w) co_return "reply not written";
  // Held until the client has read: the session ends with the test.
  auto keep = co_await stream->Read(net::Bytes(reinterpret_cast<uint8_t*>(req.data()), 1));
  (void)keep;
  session->Close();
  co_return req;
}

// Dials through the real RelayDialer over TCP and returns the four bytes that follow the relay's
// reply, or a text naming the step that failed.
Task<std::string> MuxRelayClient(RelayOption opt) {
  BaseDial base = [](async::Context, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
    // The address is passed as a parameter, so the coroutine owns its copy after the outer lambda
    // has returned.
    return [](std::string a) -> Task<Result<net::ConnPtr>> {
      auto ap = netip::ParseAddrPort(a);
      auto c = co_await net::DialTcp(*ap);
      if (!c) co_return Fail(c.error());
      net::ConnPtr conn = *c;
      co_return conn;
    }(address);
  };
  RelayDialer d(base, opt);
  auto bg = async::Context::Background();
  std::string tcp = "tcp", target = "1.2.3.4:80";
  auto c = co_await d.DialContext(bg, tcp, target);
  if (!c) co_return "dial: " + c.error().Text();
  std::vector<uint8_t> pong(4);
  auto pr = co_await net::ReadFull(*c, pong);
  (*c)->Close();
  // Tested after the close, so the connection is closed on both outcomes and the server's last
  // read can end.
  if (!pr) co_return "no data after the reply";
  std::string out(pong.begin(), pong.end());
  co_return out;
}

// With `mux` the request travels inside the one stream of an smux v1
// session on the relay connection; the server side is the engine's smux
// server over loopback TCP.
Task<std::string> RelayOverMux() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which is read back for the options below. Listening
  // begins before the client starts, so its connect finds an open port.
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!l) co_return "listen failed";
  std::shared_ptr<net::TcpListener> listener = std::move(*l);
  RelayOption opt;
  opt.Server = "127.0.0.1";
  opt.Port = listener->Addr().port();
  opt.Mux = true;
  auto server = MuxRelayServer(listener);
  auto client = MuxRelayClient(opt);
  // Runs both sides at once and waits for both. One after the other would hang, as the server
  // waits for a client to accept and the client waits for the server's reply.
  auto [req, pong] = co_await (std::move(server) && std::move(client));
  listener->Close();
  // Both results are joined so that a failure on either side shows its text in the comparison.
  std::string out = req + "|" + pong;
  co_return out;
}

TEST(RelayDialer, MuxCarriesTheRelayInOneStream) {
  // The request's three parts appear as one run of 19 bytes, the same bytes as without mux,
  // because the server reads them from a stream and does not see the write boundaries.
  const std::string want =
      S({1, 1, 0, 15}) + S({2, 0, 7, 1, 1, 2, 3, 4, 0, 80}) + S({4, 0, 2, 0, 0}) + "|pong";
  EXPECT_EQ(Await(RelayOverMux()), want);
}

}  // namespace
}  // namespace zarvo::gost
