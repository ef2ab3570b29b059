// Dials with real sockets on loopback: socat echo peers, dnsmasq for names,
// in-process listeners to see which address family won a race.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/asio_endpoint.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/internal.h"
#include "engine/component/dialer/tests/helpers.h"
#include "engine/component/keepalive/keepalive.h"
#include "platform/socket.h"
#include "tests/support/peers.h"

namespace zarvo::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::IP;
using testing::Await;
using zarvo::testing::FreeTcpPort;
using zarvo::testing::FreeUdpPort;
using zarvo::testing::Peer;

// Follows Upstream() down to the innermost connection, so a wrapped one (Fast Open) and a plain
// one are read alike. The options come from the live socket, so call it before Close(), and for
// Fast Open only after the first write, when an upstream exists.
platform::SocketOptionsView Opts(const net::ConnPtr& c) {
  net::Conn* raw = c.get();
  while (raw->Upstream()) raw = raw->Upstream();
  auto* tcp = dynamic_cast<net::TcpConn*>(raw);
  EXPECT_NE(tcp, nullptr);
  return *platform::ReadSocketOptions(static_cast<platform::SocketHandle>(tcp->Socket().native_handle()));
}

// Takes the connection and the text by value, so the coroutine frame keeps both alive across its
// suspensions. A failed write is returned before any read is tried, which is how the Fast Open
// tests see a refused dial.
Task<Result<std::string>> EchoRoundTrip(net::ConnPtr c, std::string msg) {
  auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (!w) co_return Fail(w.error());
  // The buffer is as long as the message, and ReadFull waits until it is full: "ping" needs four
  // bytes back, even if they arrive in several pieces.
  std::string got(msg.size(), '\0');
  auto r = co_await net::ReadFull(c, net::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (!r) co_return Fail(r.error());
  co_return got;
}

// "fork" lets one socat serve several connections in turn, which the tests that dial repeatedly
// need. Waiting for the port keeps the first dial from being refused while socat is still
// starting.
std::optional<Peer> SocatEcho(uint16_t port) {
  auto p = Peer::Start({"socat", fmt::format("TCP4-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port), "EXEC:cat"});
  if (p && !zarvo::testing::WaitForTcpPort(port)) return std::nullopt;
  return p;
}

TEST(DialSocket, TcpEchoWithDefaultKeepAlive) {
  ZARVO_REQUIRE_PROGRAM("socat");
  uint16_t port = FreeTcpPort();
  auto peer = SocatEcho(port);
  ASSERT_TRUE(peer);
  // This dial has to come before the setters further down, because it checks the values that hold
  // when nothing has been configured.
  auto c = Await(DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port)));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Await(EchoRoundTrip(*c, "ping")).value_or("?"), "ping");
  // No keep-alive settings: probes after 15 s idle, every 15 s, 9 of them
  // (not the system's two hours).
  auto o = Opts(*c);
  EXPECT_TRUE(o.keepalive);
  EXPECT_EQ(o.keepidle, 15);
  EXPECT_EQ(o.keepintvl, 15);
  EXPECT_EQ(o.keepcnt, 9);
  EXPECT_EQ(o.bound_device, "");
  // Non-blocking and close-on-exec from the call that made it, and Asio
  // knows (else it would switch the socket once more).
  {
    auto* tcp = dynamic_cast<net::TcpConn*>(c->get());
    ASSERT_NE(tcp, nullptr);
    int fd = tcp->Socket().native_handle();
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(tcp->Socket().non_blocking());
  }
  (*c)->Close();

  // The setters take no connection or context: they act on later dials. 30 and 10 differ from each
  // other and from the default 15, so swapped or ignored values would show.
  keepalive::SetKeepAliveIdle(30s);
  keepalive::SetKeepAliveInterval(10s);
  auto c2 = Await(DialContext(Context::Background(), "tcp4", fmt::format("127.0.0.1:{}", port)));
  ASSERT_TRUE(c2);
  EXPECT_EQ(Opts(*c2).keepidle, 30);
  EXPECT_EQ(Opts(*c2).keepintvl, 10);
  keepalive::SetDisableKeepAlive(true);
  auto c3 = Await(DialContext(Context::Background(), "tcp4", fmt::format("127.0.0.1:{}", port)));
  ASSERT_TRUE(c3);
  EXPECT_FALSE(Opts(*c3).keepalive);
  // Sockets opened before the change keep their settings.
  EXPECT_TRUE(Opts(*c2).keepalive);
  // These settings belong to the process, not to this test, so they are put back before other
  // tests dial.
  keepalive::SetDisableKeepAlive(false);
  keepalive::SetKeepAliveIdle(0s);
  keepalive::SetKeepAliveInterval(0s);
  (*c2)->Close();
  (*c3)->Close();
}

TEST(DialSocket, RefusedAndCancelled) {
  // With no listener on the port, loopback answers the handshake with a reset, so the dial fails
  // at once rather than by a timeout.
  uint16_t port = FreeTcpPort();
  auto c = Await(DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port)));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), std::errc::connection_refused)) << c.error().Text();
  EXPECT_EQ(c.error().Text(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));

  // The context is cancelled before the dial begins. The same port would refuse the connection, so
  // getting Canceled shows that the cancellation is what the caller is told about, not the state
  // of the peer.
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  cancel();
  auto d = Await(DialContext(ctx, "tcp", fmt::format("127.0.0.1:{}", port)));
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), errs::Canceled())) << d.error().Text();
}

TEST(DialSocket, RoutingMarkAndMultipath) {
  ZARVO_REQUIRE_PROGRAM("socat");
  uint16_t port = FreeTcpPort();
  auto peer = SocatEcho(port);
  ASSERT_TRUE(peer);
  std::string addr = fmt::format("127.0.0.1:{}", port);
  // Linux lets only privileged processes set a socket mark, so this test needs that privilege to
  // read the value back.
  auto c = Await(DialContext(Context::Background(), "tcp", addr, {WithRoutingMark(0x42)}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Opts(*c).mark, 0x42u);
  // The global mark applies to dials that bring no mark of their own. It is reset right after the
  // dial and before the assertion, because a failing ASSERT_TRUE returns from the test and would
  // leave 0x43 set for later ones. Await has finished the dial by then.
  GlobalRoutingMark().store(0x43);
  auto g = Await(DialContext(Context::Background(), "tcp", addr));
  GlobalRoutingMark().store(0);
  ASSERT_TRUE(g);
  EXPECT_EQ(Opts(*g).mark, 0x43u);

  // Multipath is asked for; a kernel without it gives plain TCP.
  auto m = Await(DialContext(Context::Background(), "tcp", addr, {WithMPTCP(true)}));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(Await(EchoRoundTrip(*m, "multipath")).value_or("?"), "multipath");
  // Where the kernel has no such file the extraction fails and the socket check is skipped; the
  // echo above must work either way.
  std::ifstream enabled("/proc/sys/net/mptcp/enabled");
  int on = 0;
  if (enabled >> on && on == 1) {
    auto* tcp = dynamic_cast<net::TcpConn*>(m->get());
    EXPECT_TRUE(platform::IsMultipathSocket(static_cast<platform::SocketHandle>(tcp->Socket().native_handle())));
  }
  // Each x points to a Result holding a ConnPtr, so the first star reaches the Result and the
  // second the connection pointer.
  for (auto* x : {&c, &g, &m}) (**x)->Close();
}

TEST(DialSocket, InterfaceBindingSkipsLoopback) {
  ZARVO_REQUIRE_PROGRAM("socat");
  uint16_t port = FreeTcpPort();
  auto peer = SocatEcho(port);
  ASSERT_TRUE(peer);
  // "lo" exists; the loopback destination is not bound to anything.
  auto c = Await(DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port), {WithInterface("lo")}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Opts(*c).bound_device, "");
  (*c)->Close();
  // The destination is loopback here too, yet the dial fails: an unknown interface name is an
  // error even where a known one would not be bound. ListenPacket differs, as
  // ListenAndLoopbackListenPacketSkipBinding shows.
  auto bad = Await(DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", port),
                             {WithInterface("no-such-if0")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "interface not found");
}

TEST(DialSocket, FastOpenDefersTheDialToTheFirstWrite) {
  ZARVO_REQUIRE_PROGRAM("socat");
  if (!tfoAvailable()) GTEST_SKIP() << "the kernel has client TCP Fast Open switched off";
  uint16_t port = FreeTcpPort();
  auto peer = SocatEcho(port);
  ASSERT_TRUE(peer);
  std::string addr = fmt::format("127.0.0.1:{}", port);
  auto c = Await(DialContext(Context::Background(), "tcp", addr, {WithTFO(true)}));
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->RemoteAddr().IsValid());  // nothing dialed yet
  EXPECT_EQ((*c)->Upstream(), nullptr);
  // The write inside EchoRoundTrip starts the dial and carries the text. Only after it do the
  // remote address and the upstream checked below exist.
  EXPECT_EQ(Await(EchoRoundTrip(*c, "early bytes")).value_or("?"), "early bytes");
  EXPECT_EQ((*c)->RemoteAddr().ToString(), addr);
  ASSERT_NE((*c)->Upstream(), nullptr);
  EXPECT_TRUE((*c)->ReaderReplaceable());
  EXPECT_TRUE(Opts(*c).fastopen_connect);
  (*c)->Close();

  // A refused Fast Open dial fails the first write.
  uint16_t closed = FreeTcpPort();
  auto r = Await(DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", closed), {WithTFO(true)}));
  // The dial reports success although nobody listens, because no connection has been tried yet.
  // The refusal can only come out of the first write.
  ASSERT_TRUE(r);
  auto w = Await(EchoRoundTrip(*r, "x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), std::errc::connection_refused)) << w.error().Text();
  (*r)->Close();
}

// Closes a connection from a second coroutine while another one is waiting on it. The 50 ms give
// the reader time to suspend first, and the by-value pointer keeps the connection alive until the
// timer fires.
Task<void> CloseLater(net::ConnPtr c) {
  boost::asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
  co_await t.async_wait(asio::use_awaitable);
  c->Close();
}

// Reports failures as a Result instead of using ASSERT macros: those contain a plain return
// statement, which a coroutine may not have. The calling test turns the error into a failure.
Task<Result<void>> ZeroByteWriteAndClose() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the kernel choose a free port, so the address to dial must be read back from the
  // listener.
  netip::AddrPort any4(netip::Addr::V4Loopback(), 0);
  auto l = net::TcpListener::Listen(ex, any4);
  if (!l) co_return Fail(l.error());
  std::string addr = (*l)->Addr().ToString();
  std::vector<Option> tfo{WithTFO(true)};
  auto bg = Context::Background();
  std::string tcp = "tcp";
  auto c = co_await DialContext(bg, tcp, addr, tfo);
  if (!c) co_return Fail(c.error());
  // An empty write has to count as the first write: it reports 0 bytes and still starts the dial,
  // which the accept below confirms.
  net::ConstBytes nothing;
  auto w = co_await (*c)->Write(nothing);
  if (!w || *w != 0) co_return Fail(Error("zero-byte write failed"));
  auto accept = (*l)->Accept();
  // Without a limit, a dial that never started would leave Accept waiting for ever. The two
  // seconds turn that into a readable error.
  auto accepted = co_await async::Timeout(2s, std::move(accept));
  if (!accepted) co_return Fail(Errorf("nothing dialed: {}", accepted.error()));
  (*accepted)->Close();
  (*c)->Close();

  // A read that waits for a dial that never comes ends when the
  // connection is closed.
  auto idle = co_await DialContext(bg, tcp, addr, tfo);
  net::ConnPtr conn = *idle;
  // Spawned before the read, since the read does not return until the connection is closed. Both
  // coroutines share the connection through their own pointers.
  async::Spawn(ex, CloseLater(conn));
  std::vector<uint8_t> buf(4);
  auto r = co_await conn->Read(buf);
  if (r || !Is(r.error(), errs::UnexpectedEOF())) co_return Fail(Error("read did not end with unexpected EOF"));
  // This would be the connection's first write, the one that normally dials. After Close() it must
  // fail with the closed-pipe error instead of opening a socket.
  auto again = co_await conn->Write(buf);
  if (again || !Is(again.error(), ErrClosedPipe())) co_return Fail(Error("write after close"));
  co_return Result<void>{};
}

TEST(DialSocket, FastOpenZeroByteWriteDialsAndCloseEndsAWaitingRead) {
  if (!tfoAvailable()) GTEST_SKIP() << "the kernel has client TCP Fast Open switched off";
  auto r = Await(ZeroByteWriteAndClose());
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(DialSocket, FastOpenFirstWriteCarriesItsOwnTimeLimit) {
  if (!tfoAvailable()) GTEST_SKIP() << "the kernel has client TCP Fast Open switched off";
  // A short limit stands in for the 5 seconds.
  SetFastOpenTimeoutForTesting(50ms);
  // The time limit is global, so a destructor puts it back on whichever path leaves the test.
  struct Restore {
    ~Restore() { SetFastOpenTimeoutForTesting(0ms); }
  } restore;
  // The lambda captures nothing, so its coroutine does not depend on the temporary closure object.
  // Everything it awaits lives in its own frame.
  zarvo::testing::Await([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_OK(l);
    std::vector<Option> tfo{WithTFO(true)};
    auto dial = DialContext(Context::Background(), "tcp", (*l)->Addr().ToString(), tfo);
    auto c = co_await std::move(dial);
    CO_ASSERT_OK(c);
    // A read before any write waits for the dial only so long: once it has
    // given up, the limit counted from the dial has passed.
    std::array<uint8_t, 4> buf{};
    auto early = co_await (*c)->Read(buf);
    CO_ASSERT_FALSE(early);
    EXPECT_TRUE(Is(early.error(), errs::UnexpectedEOF())) << early.error().Text();
    // The first write still dials, under a limit of its own.
    std::string late = "late";
    auto w = co_await (*c)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(late.data()), late.size()));
    CO_ASSERT_OK(w);
    auto a = co_await (*l)->Accept();
    CO_ASSERT_OK(a);
    // buf holds exactly the four bytes of "late", so ReadFull returns as soon as the whole word
    // has arrived. It is the same buffer the failed early read was given.
    auto got = co_await net::ReadFull(*a, buf);
    CO_ASSERT_OK(got);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), late);
    (*a)->Close();
    (*c)->Close();

    // That limit holds: a dial to a server that drops handshakes (its accept
    // queue is full) fails the write instead of hanging it.
    asio::ip::tcp::acceptor full(ex);
    full.open(asio::ip::tcp::v4());
    full.bind({asio::ip::make_address("127.0.0.1"), 0});
    // With a backlog of 0 Linux still queues one finished connection. The filler below takes that
    // place and is never accepted, so later handshakes get no answer.
    full.listen(0);
    asio::ip::tcp::socket filler(ex);
    co_await filler.async_connect(full.local_endpoint(), asio::use_awaitable);
    auto dial_hung = DialContext(Context::Background(), "tcp", fmt::format("127.0.0.1:{}", full.local_endpoint().port()), tfo);
    auto hung = co_await std::move(dial_hung);
    // Creating the connection succeeds even against this server, since nothing is sent before the
    // write.
    CO_ASSERT_OK(hung);
    auto fails = co_await (*hung)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(late.data()), late.size()));
    CO_ASSERT_FALSE(fails);
    // The deadline error shows that the 50 ms limit ended the write. Left to the kernel, the
    // unanswered handshake would be retried for far longer and end in a different error.
    EXPECT_TRUE(Is(fails.error(), errs::ContextDeadline())) << fails.error().Text();
    (*hung)->Close();
  }());
}

TEST(DialSocket, UdpDialAndListenPacket) {
  ZARVO_REQUIRE_PROGRAM("socat");
  uint16_t port = FreeUdpPort();
  auto peer = Peer::Start({"socat", fmt::format("UDP4-RECVFROM:{},bind=127.0.0.1,fork", port), "EXEC:cat"});
  ASSERT_TRUE(peer);
  netip::AddrPort echo(netip::Addr::V4Loopback(), port);
  // This lambda captures echo, and a coroutine reads captures through the closure object. The
  // closure is therefore a named local that outlives Await(body()); calling a temporary with a
  // capture could leave the coroutine reading a dead object.
  auto body = [echo]() -> Task<Result<void>> {
    auto bg = Context::Background();
    std::string udp_net = "udp", echo_addr = echo.ToString(), probe = "datagram";
    // A connected UDP socket as a stream: one datagram per write and read.
    for (int attempt = 0;; ++attempt) {
      // A fresh socket per attempt means nothing is carried over from a lost probe. Attempts 0 to
      // 50 make 51 probes; with 200 ms for each read and 50 pauses of 50 ms, a silent peer is
      // given up after roughly 12.7 seconds.
      auto c = co_await DialContext(bg, udp_net, echo_addr);
      if (!c) co_return Fail(c.error());
      (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
      auto got = co_await EchoRoundTrip(*c, probe);
      (*c)->Close();
      // A wrong reply is retried just like an error, and only the last attempt tells the two apart
      // in its message.
      if (got && *got == probe) break;
      // socat may not be bound yet (the probe is refused at once).
      if (attempt == 50) co_return Fail(Errorf("no udp echo: {}", got ? Error("mismatch") : got.error()));
      co_await async::Sleep(bg, 50ms);
    }
    std::vector<Option> reuse{WithAddrReuse(true)};
    std::string any_addr;
    auto pc = co_await ListenPacket(bg, udp_net, any_addr, echo, reuse);
    if (!pc) co_return Fail(pc.error());
    auto* udp = dynamic_cast<net::UdpConn*>(pc->get());
    auto o = platform::ReadSocketOptions(static_cast<platform::SocketHandle>(udp->Socket().native_handle()));
    if (!o->reuseaddr) co_return Fail(Error("address reuse not set"));
    // The peer passed to ListenPacket is an IPv4 address, yet the socket must be an IPv6 one: the
    // peer does not narrow the family of a wildcard socket.
    if (!(*pc)->LocalAddr().addr().Is6()) co_return Fail(Error("wildcard udp is not dual-stack"));
    std::string msg = "to and fro";
    // Sends to an IPv4 peer through the IPv6 socket. This works only if the socket is dual-stack,
    // so the echo proves more than the address check above.
    auto w = co_await (*pc)->WriteTo(net::ConstBytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), echo);
    if (!w) co_return Fail(w.error());
    std::vector<uint8_t> buf(64);
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto d = co_await (*pc)->ReadFrom(buf);
    if (!d) co_return Fail(d.error());
    // One read yields one datagram, which may be shorter than the buffer. Only the first d->size
    // bytes count: 10 of the 64 for this message.
    if (std::string(reinterpret_cast<char*>(buf.data()), d->size) != msg)
      co_return Fail(Error("echo mismatch"));
    (*pc)->Close();
    co_return Result<void>{};
  };
  auto r = Await(body());
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(DialSocket, ListenAndLoopbackListenPacketSkipBinding) {
  auto body = []() -> Task<Result<void>> {
    std::vector<Option> reuse{WithAddrReuse(true)}, unknownIf{WithInterface("no-such-if0")};
    auto bg = Context::Background();
    std::string tcp = "tcp", udp = "udp", loopback_any = "127.0.0.1:0", any_addr;
    auto l = co_await Listen(bg, tcp, loopback_any, reuse);
    if (!l) co_return Fail(l.error());
    std::string addr = (*l)->Addr().ToString();
    // Dialing and accepting one after the other in a single coroutine does not deadlock, because
    // the kernel completes the handshake for a listening socket before Accept is called.
    auto c = co_await DialContext(bg, tcp, addr);
    if (!c) co_return Fail(c.error());
    auto a = co_await (*l)->Accept();
    if (!a) co_return Fail(a.error());
    (*a)->Close();
    (*c)->Close();
    (*l)->Close();
    // Loopback local address or loopback peer: no binding at all, so even an
    // unknown interface name does not matter.
    netip::AddrPort none;
    auto pc = co_await ListenPacket(bg, udp, loopback_any, none, unknownIf);
    if (!pc) co_return Fail(pc.error());
    (*pc)->Close();
    netip::AddrPort v6dns(netip::Addr::V6Loopback(), 53), globalDns(IP("192.0.2.1"), 53);
    // The local address is the wildcard here, so it is the loopback peer alone that makes the
    // unknown interface harmless.
    auto pc2 = co_await ListenPacket(bg, udp, any_addr, v6dns, unknownIf);
    if (!pc2) co_return Fail(pc2.error());
    (*pc2)->Close();
    // Only the peer differs from the call before. With a global peer the interface name is looked
    // up, and the call fails before anything could be sent.
    auto bad = co_await ListenPacket(bg, udp, any_addr, globalDns, unknownIf);
    if (bad || bad.error().Text() != "interface not found") co_return Fail(Error("global peer was not bound"));
    co_return Result<void>{};
  };
  auto r = Await(body());
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(DialSocket, ListenPortText) {
  // Only whole decimal ports: "80x" was once read as 80.
  struct Case {
    const char* address;
    // Compared as the full error text, so the wording and the quoted address are part of what is
    // checked.
    const char* err;  // nullptr: listens
  } cases[] = {
      {"127.0.0.1:80x", "listen tcp 127.0.0.1:80x: unknown port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: unknown port"},
      {"127.0.0.1: 0", "listen tcp 127.0.0.1: 0: unknown port"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:99999999999999999999", "listen tcp 127.0.0.1:99999999999999999999: invalid port"},
      {"127.0.0.1:+0", nullptr},
      {"127.0.0.1:", nullptr},
  };
  // Two failures are kept apart. Text that is not a number is an unknown port; a number outside
  // the range is an invalid one, including -1 and a value too long for an integer, which must not
  // wrap round. "+0" and a missing port both listen.
  for (const auto& c : cases) {
    // The address is passed as a std::string by value, so the coroutine frame owns it along with
    // the context and the network name while Listen runs.
    auto l = Await([](std::string address) -> Task<Result<std::shared_ptr<net::Listener>>> {
      auto bg = Context::Background();
      std::string tcp = "tcp";
      co_return co_await Listen(bg, tcp, address);
    }(c.address));
    if (c.err == nullptr) {
      ASSERT_TRUE(l) << c.address << ": " << l.error().Text();
      (*l)->Close();
    } else {
      ASSERT_FALSE(l) << c.address;
      EXPECT_EQ(l.error().Text(), c.err);
    }
  }
}

// --- Connect observers -------------------------------------------------

// Records every observer call as one line: "<tag> start <network> <address>"
// or "<tag> done <network> <address> <error or ok>".
struct ConnectLog {
  // Guards lines, as observers may be called on a runtime thread while the test thread calls
  // Take().
  std::mutex mu;
  std::vector<std::string> lines;
  // The callbacks capture this along with a copy of the tag, so the log must stay alive and in
  // place for as long as a context carrying the observer can still dial.
  ConnectObserver Observer(std::string tag) {
    return ConnectObserver{
        .ConnectStart =
            [this, tag](std::string_view network, std::string_view address) {
              std::lock_guard lk(mu);
              lines.push_back(fmt::format("{} start {} {}", tag, network, address));
            },
        .ConnectDone =
            [this, tag](std::string_view network, std::string_view address, const Error* err) {
              std::lock_guard lk(mu);
              // A null err means the connect succeeded. The views and the error are formatted into
              // an owned string straight away, so nothing here depends on them after the call.
              lines.push_back(fmt::format("{} done {} {} {}", tag, network, address, err ? err->Text() : "ok"));
            },
    };
  }
  // Empties the log in the same locked step that reads it, so each check sees just the calls made
  // since the previous one.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

TEST(ConnectObservers, EverySocketConnectNewestFirst) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  netip::AddrPort any4(netip::Addr::V4Loopback(), 0);
  // Nothing accepts on this listener. The kernel's queue is enough for the connects to succeed,
  // and connects are all that is observed here.
  auto l = net::TcpListener::Listen(ex, any4);
  ASSERT_TRUE(l);
  std::string open = (*l)->Addr().ToString();
  // A port bound without listening refuses every connect for as long as
  // this socket holds it.
  asio::io_context io;
  // Only synchronous calls are made on this socket, so its io_context never has to run.
  asio::ip::tcp::socket held(io);
  held.open(asio::ip::tcp::v4());
  held.bind({asio::ip::make_address("127.0.0.1"), 0});
  std::string refused = fmt::format("127.0.0.1:{}", held.local_endpoint().port());

  ConnectLog log;
  // Each call wraps the previous context, so ctx carries both observers, while the background
  // context still has none and yields a null list.
  auto ctx = WithConnectObserver(Context::Background(), log.Observer("old"));
  ctx = WithConnectObserver(ctx, log.Observer("new"));
  EXPECT_EQ(ConnectObserversOf(ctx)->size(), 2u);
  EXPECT_EQ(ConnectObserversOf(Context::Background()), nullptr);

  struct Case {
    const char* network;
    std::string address;
    bool ok;
  };
  // UDP succeeds on the very port that refuses TCP: connecting a UDP socket only fixes the peer
  // address and sends nothing, so there is no refusal to see.
  const Case cases[] = {{"tcp", open, true}, {"tcp4", refused, false}, {"udp", refused, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    auto conn = Await(DialContext(ctx, c.network, c.address));
    ASSERT_EQ(conn.has_value(), c.ok);
    std::string outcome = c.ok ? "ok" : conn.error().Text();
    if (conn) (*conn)->Close();
    // The newest observer comes first for done as well as for start; the calls are not nested. A
    // failed connect must report the same text that the dial returns to its caller.
    EXPECT_EQ(log.Take(), (std::vector<std::string>{
                              fmt::format("new start {} {}", c.network, c.address),
                              fmt::format("old start {} {}", c.network, c.address),
                              fmt::format("new done {} {} {}", c.network, c.address, outcome),
                              fmt::format("old done {} {} {}", c.network, c.address, outcome),
                          }));
  }
  // A context without observers dials as before.
  auto plain = Await(DialContext(Context::Background(), "tcp", open));
  ASSERT_TRUE(plain);
  (*plain)->Close();
  // Still empty, so observers are found through the context of the dial and are not registered
  // globally.
  EXPECT_TRUE(log.Take().empty());

  // Fast Open: nothing is connected until the first write, which the
  // observers then see, under the dial's own context.
  if (!tfoAvailable()) return;
  for (const auto& [address, ok] : {std::pair{open, true}, std::pair{refused, false}}) {
    auto conn = Await(DialContext(ctx, "tcp", address, {WithTFO(true)}));
    ASSERT_TRUE(conn);
    // The dial has returned, but no observer may have been called yet, not even for the start.
    EXPECT_TRUE(log.Take().empty());
    std::array<uint8_t, 3> bytes{'a', 'b', 'c'};
    auto w = Await((*conn)->Write(bytes));
    EXPECT_EQ(w.has_value(), ok);
    (*conn)->Close();
    auto lines = log.Take();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "new start tcp " + address);
    // rfind with position 0 yields 0 only when the line starts with the given text. For a refused
    // connect just the beginning of the error is compared. Index 3 is the older observer's done
    // call, the last of the four.
    EXPECT_EQ(lines[3].rfind("old done tcp " + address + (ok ? " ok" : " dial tcp"), 0), 0u) << lines[3];
  }
}

// --- Names from dnsmasq and the dual-stack race on real sockets ----------

class DualStack : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    // One name resolves to both loopback addresses, which gives every dial two families to race.
    // The server's port is written to dns_port_, which the resolver below needs.
    auto dns = zarvo::testing::StartDnsmasq({"--address=/dual.test/127.0.0.1", "--address=/dual.test/::1"}, &dns_port_);
    ASSERT_TRUE(dns) << "dnsmasq did not start";
    // Moved into the fixture, because the server has to outlive SetUp and serve the test body.
    dns_.emplace(std::move(*dns));
    resolver_ = resolver::NewUdpResolver({netip::Addr::V4Loopback(), dns_port_});
    // Checks up front that both addresses arrive. With one family missing there would be no race,
    // and a test could fail for a misleading reason or pass without testing anything.
    auto r = Await(resolver_->LookupIP(Context::Background(), "dual.test"));
    ASSERT_TRUE(r && r->size() == 2) << (r ? "one family missing" : r.error().Text());
  }

  // One port on both loopbacks, held for the whole case. A family that is
  // not to answer keeps the port bound without listening: its dials are
  // refused by construction, and nobody else can take the port meanwhile.
  struct Listeners {
    // 0 until the first Claim succeeds; from then on it is the number that the other family must
    // get too.
    uint16_t port = 0;
    // For each family, either the listener here or the held socket below is set once Open
    // succeeds, never both.
    std::unique_ptr<net::TcpListener> v4, v6;
    std::optional<asio::ip::tcp::socket> hold4, hold6;
  };
  // Takes out.port on one loopback and writes the real number back. With port 0 the kernel picks,
  // say, 40001; the call for the other family then asks for 40001 and returns false if that is
  // taken.
  static bool Claim(Listeners& out, bool v6, bool listen, const net::Executor& ex) {
    netip::AddrPort at(v6 ? netip::Addr::V6Loopback() : netip::Addr::V4Loopback(), out.port);
    if (listen) {
      auto l = net::TcpListener::Listen(ex, at);
      if (!l) return false;
      out.port = (*l)->Addr().port();
      (v6 ? out.v6 : out.v4) = std::move(*l);
      return true;
    }
    auto& hold = v6 ? out.hold6 : out.hold4;
    hold.emplace(ex);
    boost::system::error_code ec;
    hold->open(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    // The bind is skipped when open failed, so ec keeps the first error. The error_code overloads
    // report a taken port as false instead of throwing, which lets Open try again.
    if (!ec) hold->bind(net::ToEndpoint<asio::ip::tcp::endpoint>(at), ec);
    if (ec) return false;
    out.port = hold->local_endpoint().port();
    return true;
  }
  // Each attempt starts from an empty Listeners. If the second family cannot get the port,
  // destroying the old object releases the first one, and the kernel picks anew.
  static Listeners Open(bool v4, bool v6, const net::Executor& ex) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      Listeners out;
      if (Claim(out, false, v4, ex) && Claim(out, true, v6, ex)) return out;
    }
    // ADD_FAILURE records the failure and goes on; FAIL would return without a value, which this
    // function cannot do. The caller then gets port 0 and no listeners.
    ADD_FAILURE() << "no port could be held on both 127.0.0.1 and ::1";
    return {};
  }

  // Adds the fixture's resolver, as dual.test is known only to the dnsmasq started in SetUp.
  // Blocks until the dial ends, so the result can be checked at once.
  Result<net::ConnPtr> Dial(uint16_t port, std::vector<Option> opts, Context ctx = Context::Background()) {
    opts.push_back(WithResolver(resolver_));
    return Await(DialContext(ctx, "tcp", fmt::format("dual.test:{}", port), std::move(opts)));
  }

  uint16_t dns_port_ = 0;
  std::optional<Peer> dns_;
  resolver::ResolverPtr resolver_;
  // Runs the listeners of the tests. As a fixture member it outlives the listeners local to a test
  // body.
  async::Runtime rt_{1};
};

TEST_F(DualStack, PreferredFamilyWinsAndTheOtherIsTheFallback) {
  // Here the preferred family always answers at once; a long tick keeps a
  // loaded machine from letting the other family win at the first tick.
  SetFallbackTickForTesting(std::chrono::seconds(10));
  struct Restore {
    ~Restore() { SetFallbackTickForTesting(std::chrono::milliseconds(0)); }
  } restore;
  auto ex = rt_.ExecutorAt(0);
  struct Case {
    // true means the family listens; false means its port is held and refuses connects.
    bool v4, v6;
    // nullptr stands for no preference and is passed to the dial as it is, so applying options has
    // to cope with a null one.
    Option prefer;
    const char* want;
  };
  const Case cases[] = {
      {true, true, WithPreferIPv4(), "127.0.0.1"},
      {true, true, WithPreferIPv6(), "::1"},
      {false, true, WithPreferIPv4(), "::1"},        // IPv4 refused: the fallback at once
      {true, false, WithPreferIPv6(), "127.0.0.1"},  // and the other way round
      {false, true, nullptr, "::1"},
      {true, false, nullptr, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto l = Open(c.v4, c.v6, ex);
    auto conn = Dial(l.port, {c.prefer});
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ((*conn)->RemoteAddr().addr().ToString(), c.want);
    (*conn)->Close();
  }
  // Both refused: one joined error, IPv4's entry first.
  auto l = Open(false, false, ex);
  uint16_t port = l.port;
  auto none = Dial(port, {WithPreferIPv4()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), fmt::format("connect failed: dial tcp 127.0.0.1:{0}: connect: connection refused\n"
                                             "connect failed: dial tcp [::1]:{0}: connect: connection refused",
                                             port));
}

TEST_F(DualStack, FallbackIsTakenAtTheTickWhileThePreferredFamilyHangs) {
  // An IPv4 listener whose accept queue is full drops further handshakes,
  // so the IPv4 dial hangs; IPv6 connects at once and is taken at 300 ms.
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> full;
  std::optional<asio::ip::tcp::socket> filler;
  std::unique_ptr<net::TcpListener> v6;
  uint16_t port = 0;
  // The kernel chooses the IPv4 port, which may be taken on IPv6. Each new attempt replaces the
  // acceptor and the filler until the same number is free on both.
  for (int attempt = 0; attempt < 100 && !v6; ++attempt) {
    full.emplace(io);
    full->open(asio::ip::tcp::v4());
    full->bind({asio::ip::make_address("127.0.0.1"), 0});
    full->listen(0);
    port = full->local_endpoint().port();
    filler.emplace(io);
    // Fills the single place in the accept queue. It must happen before the dial under test, which
    // would otherwise take that place and win over IPv4.
    filler->connect(full->local_endpoint());
    if (auto l = net::TcpListener::Listen(rt_.ExecutorAt(0), {netip::Addr::V6Loopback(), port})) v6 = std::move(*l);
  }
  ASSERT_TRUE(v6) << "no port could be held on both 127.0.0.1 and ::1";

  auto start = std::chrono::steady_clock::now();
  auto conn = Dial(port, {WithPreferIPv4()});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr().addr().ToString(), "::1");
  // 295 ms leaves a little slack below the 300 ms tick; an IPv6 connection taken as soon as it was
  // ready would come in far below it. The upper bound is wide for loaded machines but still rules
  // out waiting for the IPv4 dial to give up.
  EXPECT_GE(took, 295ms);
  EXPECT_LT(took, 3s);
  (*conn)->Close();
}

TEST_F(DualStack, LosingAttemptIsStoppedWhenTheOtherWins) {
  // Each attempt connects and then waits for the server's first byte, as a
  // proxy handshake would. The IPv6 server greets at once, the IPv4 server
  // never does. Once IPv6 has won, the IPv4 attempt is stopped and its
  // socket closed, which the IPv4 server sees as the end of the stream; an
  // attempt left to run would never end (the safety limit would fail this).
  auto ex = rt_.ExecutorAt(0);
  auto l = Open(true, true, ex);
  auto greeting = std::make_shared<NetDialerFunc>(
      [](Context ctx, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
        auto c = co_await DialContext(ctx, network, address);
        if (!c) co_return Fail(c.error());
        std::array<uint8_t, 1> b{};
        auto read = (*c)->Read(b);
        // Bind ties the pending read to ctx. When the race cancels the loser, the read ends with
        // an error and the branch below closes the socket, which is the end of stream the IPv4
        // server waits for.
        auto greeted = co_await async::Bind(ctx, std::move(read));
        if (!greeted) {
          (*c)->Close();
          co_return Fail(greeted.error());
        }
        co_return *c;
      });
  // The closure is a temporary, so everything is handed over as parameters, which the coroutine
  // frame keeps. The pointer to the local l stays valid because RunOn returns only with the
  // finished result.
  auto served = zarvo::testing::RunOn(
      ex, [](Listeners* l, Dialer d, uint16_t port) -> Task<Result<std::string>> {
        // The IPv6 server: accept and greet.
        auto greeter = [](net::TcpListener* v6) -> Task<void> {
          auto a6 = co_await v6->Accept();
          std::array<uint8_t, 1> hello{'!'};
          if (a6) co_await (*a6)->Write(hello);
        }(l->v6.get());
        auto ex = co_await asio::this_coro::executor;
        // Has to run beside the dial: the dial completes only after the greeting has arrived, so
        // awaiting the greeter first, or starting it afterwards, would hang.
        async::Spawn(ex, std::move(greeter));
        auto dial = d.DialContext(Context::Background(), "tcp", fmt::format("dual.test:{}", port));
        auto conn = co_await std::move(dial);
        if (!conn) co_return Fail(conn.error());
        if ((*conn)->RemoteAddr().addr().ToString() != "::1") co_return Fail(Error("IPv4 won"));
        // The IPv4 server: its client goes away without a word.
        auto a4 = co_await l->v4->Accept();
        if (!a4) co_return Fail(a4.error());
        std::array<uint8_t, 1> buf{};
        auto read = (*a4)->Read(buf);
        // If the losing attempt stayed open, this read would end after 20 seconds with a timeout
        // error. Its text is not "EOF", so the final comparison would fail.
        auto end = co_await async::Timeout(20s, std::move(read));
        (*conn)->Close();
        (*a4)->Close();
        if (end) co_return Fail(Error("the losing attempt wrote"));
        // The expected outcome is an error, so its text is returned as the successful value for
        // the test to compare.
        co_return end.error().Text();
      }(&l, NewDialer({WithResolver(resolver_), WithNetDialer(greeting)}), l.port));
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(*served, "EOF") << "the losing attempt was left running";
}

TEST_F(DualStack, ConnectObserversSeeEveryRacer) {
  // Both families refused: each address is reported, start before done.
  auto l = Open(false, false, rt_.ExecutorAt(0));
  ConnectLog log;
  auto ctx = WithConnectObserver(Context::Background(), log.Observer("o"));
  // Both dialing modes must report the same set of calls, though the order between the two
  // families may differ. The switch is global and is turned off again after the loop.
  for (bool concurrent : {false, true}) {
    SetTcpConcurrent(concurrent);
    auto conn = Dial(l.port, {WithPreferIPv4()}, ctx);
    ASSERT_FALSE(conn);
    auto lines = log.Take();
    for (std::string ip : {"127.0.0.1", "[::1]"}) {
      // Finds the first line with the given beginning, or end() if there is none. A missing start
      // therefore fails the comparison below, while a missing done is caught by the full
      // comparison further down.
      auto at = [&](std::string_view what) {
        auto want = fmt::format("o {} tcp {}:{}", what, ip, l.port);
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& x) { return x.starts_with(want); });
      };
      EXPECT_LT(at("start"), at("done")) << ip;
    }
    // Sorted only after the order checks, since this loses the order of the calls. What remains is
    // independent of which racer ran first: "done" sorts before "start", and a digit before "[".
    std::sort(lines.begin(), lines.end());
    auto refused = [&](std::string_view ip) {
      return fmt::format("o done tcp {0}:{1} dial tcp {0}:{1}: connect: connection refused", ip, l.port);
    };
    EXPECT_EQ(lines, (std::vector<std::string>{refused("127.0.0.1"), refused("[::1]"),
                                               fmt::format("o start tcp 127.0.0.1:{}", l.port),
                                               fmt::format("o start tcp [::1]:{}", l.port)}));
  }
  SetTcpConcurrent(false);
}

TEST_F(DualStack, OnlySingleStackAndSerialPerFamily) {
  auto l = Open(true, true, rt_.ExecutorAt(0));
  // The argument chooses the family rather than turning the option on or off: false leaves IPv6.
  // Both families are listening, so the result comes from the option and not from a refused
  // connect.
  auto v6only = Dial(l.port, {WithOnlySingleStack(false)});
  ASSERT_TRUE(v6only) << v6only.error().Text();
  EXPECT_EQ((*v6only)->RemoteAddr().addr().ToString(), "::1");
  // Calls DialContext directly because the Dial helper always uses "tcp". Here the network name
  // "tcp4" limits the dial to IPv4, though the name resolves to both families.
  auto v4only = Await(DialContext(Context::Background(), "tcp4", fmt::format("dual.test:{}", l.port),
                                {WithResolver(resolver_)}));
  ASSERT_TRUE(v4only) << v4only.error().Text();
  EXPECT_EQ((*v4only)->RemoteAddr().addr().ToString(), "127.0.0.1");
  (*v6only)->Close();
  (*v4only)->Close();
}

}  // namespace
}  // namespace zarvo::dialer
