/*
 * Drives a listener handler from outside with streams, datagram sessions and single datagrams, and
 * checks the metadata that arrives at a recording tunnel. One fixture owns that tunnel and builds
 * handlers around it; a second adds two loopback sockets, one read by the handler as the session
 * and one playing its peer. Entries that last as long as their session run in the background, so
 * that the test can send while they live. The work runs on the executors of the test runtime, so
 * the recorder is locked and tests poll it with WaitUntil. Recorded packets are kept until the
 * test drops them.
 */
#include "engine/listener/sing/handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/udp.h"
#include "engine/common/structure/structure.h"
#include "engine/common/value/yaml.h"
#include "engine/transport/singmux/client.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace zarvo::sing {
namespace {

using constant::Metadata;
using netip::AddrPort;
using netip::Destination;
using zarvo::testing::Await;
using zarvo::testing::TestRuntime;
using zarvo::testing::WaitUntil;

// The parse result is opened without a check, so the text has to be a well-formed address with a
// port.
AddrPort AP(std::string_view s) { return *netip::ParseAddrPort(s); }

// Records what reaches the tunnel; streams are closed at once, datagrams
// are kept (with their write-back) for the test.
class RecordingTunnel final : public constant::Tunnel {
 public:
  // The record is pushed before the connection is closed, so a test that has seen its stream end
  // will find the entry in Tcp(). The inner scope releases the lock before Close() runs. The
  // metadata is copied, so later checks do not depend on the handler's own object.
  async::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      tcp_.push_back({conn, *m});
    }
    conn->Close();
    co_return;
  }
  // The packet is stored without a Drop(), which keeps its payload and write-back usable after
  // this call returns. The test that reads it calls Drop() when it has finished.
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu_);
    udp_.push_back({p, *m});
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  struct Stream {
    net::ConnPtr conn;
    Metadata m;
  };
  struct Datagram {
    constant::UDPPacketPtr packet;
    Metadata m;
  };
  // Returns a copy taken under the lock, so a test can index or loop over it while other threads
  // still add entries. Call it again to see later arrivals.
  std::vector<Stream> Tcp() {
    std::lock_guard lk(mu_);
    return tcp_;
  }
  std::vector<Datagram> Udp() {
    std::lock_guard lk(mu_);
    return udp_;
  }

 private:
  std::mutex mu_;
  std::vector<Stream> tcp_;
  std::vector<Datagram> udp_;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();

  // Handlers made in one test share the fixture's tunnel, so their records land in the same lists
  // in the order of arrival. Tests with several handlers rely on this when they pick records by
  // index.
  ListenerHandlerPtr Make(constant::Type type = constant::Type::SHADOWSOCKS, inbound::Additions own = {},
                          HandlerOptions opts = {}) {
    auto h = NewListenerHandler({.Tunnel = tunnel, .Type = type, .Additions = std::move(own)}, std::move(opts));
    EXPECT_TRUE(h);
    return *h;
  }
};

// A connection that cannot enforce read deadlines on its own.
class NoDeadlineConn final : public net::Conn {
 public:
  explicit NoDeadlineConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { return c_->Write(b); }
  void Close() override { c_->Close(); }
  // The tests look for this fixed address as InIP and InPort. The remote address below is also the
  // expected source when the caller gives no metadata, as with HandleSocket.
  AddrPort LocalAddr() const override { return AP("10.0.0.1:8388"); }
  AddrPort RemoteAddr() const override { return AP("192.0.2.7:5000"); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  // Asks for a wrapper that enforces read deadlines, because the setters above accept a deadline
  // and do nothing with it.
  bool NeedAdditionalReadDeadline() const override { return true; }

 private:
  net::ConnPtr c_;
};

// Keeps one end only; the other is released with the temporary pair. It suits cases where no peer
// has to read or write.
net::ConnPtr PipeEnd() { return net::deadline::Pipe(TestRuntime().ExecutorAt(0)).a; }

TEST_F(Fixture, StreamRecordTakesAdditionsInOrder) {
  auto h = Make(constant::Type::SHADOWSOCKS,
                {inbound::WithInName("listener"), inbound::WithSpecialRules("own-rules"), inbound::WithInUser("own")});
  struct Case {
    const char* name;
    Destination dst;
    bool withContext;
  };
  const Case cases[] = {
      {"name destination, context additions and user", Destination::Name("example.com", 443), true},
      {"IP destination, listener additions only", Destination(AP("198.51.100.9:53")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty background context, so the values added for the first case do
    // not carry over into the second.
    auto ctx = async::Context::Background();
    if (c.withContext) {
      // The context's list overrides the listener's name; the authenticated
      // user comes last and beats an in-user of the list.
      ctx = async::WithValue(ctx, kAdditionsKey,
                             inbound::Additions{inbound::WithInName("ctx-name"), inbound::WithInUser("ctx-user")});
      ctx = async::WithValue(ctx, net::kAuthUserKey, std::string("alice"));
    }
    auto conn = std::make_shared<NoDeadlineConn>(PipeEnd());
    net::ProtocolMetadata md{"shadowsocks", Destination(AP("192.0.2.7:5000")), c.dst};
    auto r = Await(h->NewConnection(ctx, conn, md));
    ASSERT_TRUE(r) << r.error().Text();
    // The tunnel keeps the records of earlier cases too, so the entry for this case is the last
    // one, not the first.
    auto got = tunnel->Tcp();
    ASSERT_FALSE(got.empty());
    const Metadata& m = got.back().m;
    // A connection without deadlines of its own reaches the tunnel wrapped.
    EXPECT_NE(got.back().conn.get(), conn.get());
    // One step of Upstream() leads from the wrapper straight back to the connection that was
    // passed in, which shows that there is a single layer between them.
    EXPECT_EQ(got.back().conn->Upstream(), conn.get());
    EXPECT_EQ(m.NetWork, constant::NetWork::TCP);
    EXPECT_EQ(m.Type, constant::Type::SHADOWSOCKS);
    EXPECT_EQ(m.RemoteAddress(), c.dst.ToString());
    EXPECT_EQ(m.SourceAddress(), "192.0.2.7:5000");
    EXPECT_EQ(m.InIP.ToString() + ":" + std::to_string(m.InPort), "10.0.0.1:8388");
    EXPECT_EQ(m.RawSrcAddr.String(), "192.0.2.7:5000");
    EXPECT_EQ(m.RawDstAddr.String(), c.dst.IsIP() ? c.dst.ToString() : "<nil>");
    // Neither the context's list nor the user touches this field, so the listener's value survives
    // in both cases: additions replace single fields, not the whole set.
    EXPECT_EQ(m.SpecialRules, "own-rules");
    EXPECT_EQ(m.InName, c.withContext ? "ctx-name" : "listener");
    // With context, InUser goes from "own" to "ctx-user" to "alice" as the three sources are
    // applied in turn. Without it nothing follows the listener's list, and "own" stays.
    EXPECT_EQ(m.InUser, c.withContext ? "alice" : "own");
  }
}

TEST_F(Fixture, SpecialStreamsAreRefusedBeforeTheTunnel) {
  HandlerOptions opts;
  // The null server is what makes both UDP-over-TCP names fail below; the same names are served in
  // UoTStreamsBecomeDatagramSessions, where a server is given.
  opts.UoT = nullptr;  // a handler without UDP over TCP
  opts.Names.Mux = "mux.sentinel.test";
  opts.Names.VMessMux = "vmess-mux.sentinel.test";
  opts.Names.PacketAddr = "packet-addr.sentinel.test";
  auto h = Make(constant::Type::VMESS, {}, opts);
  struct Case {
    std::string host;
    const char* want;
  };
  const Case cases[] = {
      {std::string(kUoTDestination), "udp-over-tcp: not available in this build"},
      {std::string(kUoTDestinationV2), "udp-over-tcp: not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The name alone selects the special path: port 444 here and port 0 in the UDP-over-TCP
    // session test are treated alike.
    net::ProtocolMetadata md{"vmess", Destination(AP("192.0.2.7:5000")), Destination::Name(c.host, 444)};
    auto r = Await(h->NewConnection(async::Context::Background(), PipeEnd(), md));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);

    // Through the socket entry the connection is closed instead.
    auto pipe = net::deadline::Pipe(TestRuntime().ExecutorAt(0));
    // This entry hands no result back to the caller, so the refusal can only be observed from the
    // other end of the pipe.
    Await(h->HandleSocket(socks5::AddrFromDestination(md.Destination), pipe.a, {}));
    auto peer = pipe.b;
    // Nobody writes to this pipe, so the read can finish only because the handler has closed its
    // end.
    auto read = Await([](net::ConnPtr p) -> async::Task<Result<size_t>> {
      uint8_t b[1];
      co_return co_await p->Read(b);
    }(peer));
    EXPECT_FALSE(read);
  }
  // VMess multiplexing is served: a stream that ends at once is a session
  // without flows.
  auto vmux = Await(h->NewConnection(async::Context::Background(), PipeEnd(),
                                     {"vmess", {}, Destination::Name(opts.Names.VMessMux, 0)}));
  EXPECT_TRUE(vmux) << vmux.error().Text();
  // Called directly with an ordinary name, this step reports an error of its own and leaves the
  // stream alone as far as the tunnel is concerned.
  auto other = Await(h->ParseSpecialFqdn(async::Context::Background(), PipeEnd(),
                                         {"vmess", {}, Destination::Name("example.com", 80)}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "not special fqdn");
  // This has to be checked before the packet-addr stream below, which is an ordinary flow and adds
  // the first record.
  EXPECT_TRUE(tunnel->Tcp().empty());

  // The packet-addr name means nothing to a stream; a datagram session to
  // it takes each datagram's own address (one that has ended brings none).
  auto r = Await(h->NewConnection(async::Context::Background(), PipeEnd(),
                                  {"vmess", {}, Destination::Name(opts.Names.PacketAddr, 443)}));
  ASSERT_TRUE(r);
  ASSERT_EQ(tunnel->Tcp().size(), 1u);
  EXPECT_EQ(tunnel->Tcp()[0].m.Host, opts.Names.PacketAddr);
  auto udp = net::UdpConn::Listen(TestRuntime().ExecutorAt(0), AP("127.0.0.1:0"));
  ASSERT_TRUE(udp);
  (*udp)->Close();
  // The socket was closed beforehand, so the session's first read fails and the call returns
  // without any datagram having been sent.
  auto pr = Await(h->NewPacketConnection(async::Context::Background(), *udp,
                                         {"vmess", {}, Destination::Name(opts.Names.PacketAddr, 443)}));
  // Either outcome is accepted: success is compared as an empty string and an error by its text.
  // The check only excludes the one refusal that would mean the name was not supported.
  EXPECT_NE(pr ? std::string() : pr.error().Text(), "packet-addr: not available in this build");
}

TEST_F(Fixture, SocketEntryAppliesExtraAdditionsLast) {
  auto h = Make(constant::Type::TROJAN, {inbound::WithInName("listener"), inbound::WithSpecialProxy("p")});
  auto conn = std::make_shared<NoDeadlineConn>(PipeEnd());
  // The list given here is applied after the listener's own. InName is in both lists and ends as
  // "extra", InUser comes from this list alone, and SpecialProxy keeps the listener's "p" because
  // nothing here replaces it.
  Await(h->HandleSocket(socks5::AddrFromDestination(Destination::Name("example.org", 8443)), conn,
                        {inbound::WithInName("extra"), inbound::WithInUser("bob")}));
  auto got = tunnel->Tcp();
  ASSERT_EQ(got.size(), 1u);
  const Metadata& m = got[0].m;
  EXPECT_EQ(m.Type, constant::Type::TROJAN);
  EXPECT_EQ(m.RemoteAddress(), "example.org:8443");
  // No source was passed to HandleSocket, so this is the connection's RemoteAddr().
  EXPECT_EQ(m.SourceAddress(), "192.0.2.7:5000");
  EXPECT_EQ(m.InName, "extra");
  EXPECT_EQ(m.InUser, "bob");
  EXPECT_EQ(m.SpecialProxy, "p");
}

// A UDP-over-TCP server stand-in: hands out a given packet connection and
// remembers the request it was asked for.
class FakeUoT final : public UoTServer {
 public:
  // The call is counted before readError is looked at, so a failed read counts as well. The stream
  // itself is not read; the answer comes from the fields the test has set.
  async::Task<Result<UoTRequest>> ReadRequest(net::ConnPtr) override {
    ++reads;
    if (readError) co_return Fail(*readError);
    co_return request;
  }
  Result<net::PacketConnPtr> NewConn(net::ConnPtr, UoTRequest r) override {
    made = r;
    return pc;
  }

  UoTRequest request;
  std::optional<Error> readError;
  net::PacketConnPtr pc;
  // Holds the request of the latest NewConn call. Empty means that NewConn was not reached since
  // the last reset, which is how the test tells that a failed request stopped early.
  std::optional<UoTRequest> made;
  int reads = 0;
};

struct Udp : Fixture {
  // The session's socket (read by the handler) and the client that sends to
  // it; the client's datagrams carry no address of their own, so the
  // "destination" the handler sees is the client's address.
  std::shared_ptr<net::UdpConn> server, client;
  // Tests also call this in the middle of their run: after a session has ended by closing its
  // server, it puts a fresh pair of sockets in place for the next round. Port 0 lets the system
  // pick a free port, so addresses must be read again from the sockets afterwards.
  void SetUp() override {
    auto ex = TestRuntime().ExecutorAt(1);
    auto s = net::UdpConn::Listen(ex, AP("127.0.0.1:0"));
    auto c = net::UdpConn::Listen(ex, AP("127.0.0.1:0"));
    ASSERT_TRUE(s && c);
    server = *s;
    client = *c;
  }
  // The pointers are null when SetUp stopped at its assertion. A test may have closed the server
  // already, so Close() can be called a second time here.
  void TearDown() override {
    if (client) client->Close();
    if (server) server->Close();
  }
  void Send(std::string_view text) {
    auto c = client;
    auto to = server->LocalAddr();
    // What the coroutine needs comes in as parameters, not captures: parameters live in the
    // coroutine's own frame, captures in the lambda object. The text is held there by value
    // because b is only a view of it and has to stay valid until WriteTo has finished.
    auto r = Await([](std::shared_ptr<net::UdpConn> c, std::string t, AddrPort to) -> async::Task<Result<size_t>> {
      auto b = net::ConstBytes(reinterpret_cast<const uint8_t*>(t.data()), t.size());
      co_return co_await c->WriteTo(b, to);
    }(c, std::string(text), to));
    ASSERT_TRUE(r);
  }
  // A failed read is returned as text, so that a mismatch in the calling test shows the cause.
  std::string Receive() {
    auto c = client;
    auto r = Await([](std::shared_ptr<net::UdpConn> c) -> async::Task<Result<std::string>> {
      std::array<uint8_t, 256> b{};
      auto d = co_await c->ReadFrom(b);
      if (!d) co_return Fail(d.error());
      co_return std::string(reinterpret_cast<char*>(b.data()), d->size);
    }(c));
    return r ? *r : "error: " + r.error().Text();
  }
  static std::string Text(const constant::UDPPacketPtr& p) {
    auto d = p->Data();
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }
  // For the tunnel, `from` is the source of the reply. The session of this fixture is a plain
  // socket, which uses that address as the place to send to, so tests pass the client's own
  // address when they want the reply to arrive at the client.
  static Result<size_t> Reply(const constant::UDPPacketPtr& p, std::string text, AddrPort from) {
    return Await([](constant::UDPPacketPtr p, std::string t, AddrPort from) -> async::Task<Result<size_t>> {
      auto b = net::ConstBytes(reinterpret_cast<const uint8_t*>(t.data()), t.size());
      co_return co_await p->WriteBack(b, from);
    }(p, std::move(text), from));
  }
};

// Runs an entry to its end in the background; the result lands in `out`.
struct Running {
  // Both fields are shared with the background coroutine, which can outlive this object when a
  // failed assertion leaves the test early.
  std::shared_ptr<std::optional<Result<void>>> out = std::make_shared<std::optional<Result<void>>>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  Running(const net::Executor& ex, async::Task<Result<void>> entry) {
    // The lambda object is a temporary that is gone once this statement ends, while the coroutine
    // may run on for the whole session. Everything it uses is therefore passed as a parameter and
    // nothing is captured.
    async::Spawn(ex, [](async::Task<Result<void>> entry, auto out, auto done) -> async::Task<void> {
      auto r = co_await std::move(entry);
      out->emplace(std::move(r));
      // The flag is set after the result is in place. A thread that has seen Done() return true
      // can thus read `out` without a lock; reading it earlier would race with the emplace above.
      done->store(true);
    }(std::move(entry), out, done));
  }
  // The session of pc, read by h.
  Running(ListenerHandlerPtr h, async::Context ctx, net::PacketConnPtr pc, net::ProtocolMetadata md)
      : Running(pc->GetExecutor(), h->NewPacketConnection(std::move(ctx), pc, std::move(md))) {}
  bool Done() const { return done->load(); }
};

TEST_F(Udp, SessionPacketsRepliesAndEnd) {
  auto h = Make(constant::Type::SHADOWSOCKS, {inbound::WithInName("listener")});
  auto ctx = async::WithValue(async::Context::Background(), kInAddrKey, AP("10.0.0.1:8388"));
  ctx = async::WithValue(ctx, net::kAuthUserKey, std::string("carol"));
  // The destination is left empty because each datagram brings its own.
  net::ProtocolMetadata md{"shadowsocks", Destination(AP("192.0.2.7:5000")), {}};
  Running session(h, ctx, server, md);

  Send("one");
  Send("two");
  // The datagrams are read on the runtime's threads, so their arrival has to be awaited before the
  // records are copied.
  ASSERT_TRUE(WaitUntil([&] { return tunnel->Udp().size() == 2; }));
  auto got = tunnel->Udp();
  EXPECT_EQ(Text(got[0].packet), "one");
  EXPECT_EQ(Text(got[1].packet), "two");
  const Metadata& m = got[0].m;
  EXPECT_EQ(m.NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m.RemoteAddress(), client->LocalAddr().ToString());
  EXPECT_EQ(m.RawDstAddr.String(), client->LocalAddr().ToString());
  EXPECT_EQ(m.SourceAddress(), "192.0.2.7:5000");
  EXPECT_EQ(m.InIP.ToString() + ":" + std::to_string(m.InPort), "10.0.0.1:8388");
  EXPECT_EQ(m.InName, "listener");
  EXPECT_EQ(m.InUser, "carol");
  // The source is a session address: the inbound's name, a key of its own,
  // the real source.
  const constant::NetAddr source = got[0].packet->LocalAddr();
  // Custom() gives the session's own address type. A plain address is reached through AddrPort()
  // instead, as the TUN case in SessionKeysAreNeverShared shows.
  auto* src = source.Custom();
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->Network(), "ShadowSocks");
  EXPECT_TRUE(utils::ParseUUID(src->String()));
  EXPECT_EQ(src->RawAddr().ToString(), "192.0.2.7:5000");
  // The key belongs to the session, not to the datagram: both packets carry the same one.
  EXPECT_EQ(got[1].packet->LocalAddr().String(), src->String());
  auto* in = dynamic_cast<constant::UDPPacketInAddr*>(got[0].packet.get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->InAddr().ToString(), "10.0.0.1:8388");

  // Replies go back through the session while it lasts.
  auto wrote = Reply(got[0].packet, "reply", client->LocalAddr());
  ASSERT_TRUE(wrote) << wrote.error().Text();
  EXPECT_EQ(Receive(), "reply");
  // A default AddrPort names no peer. The reply is refused with a text that differs from the one
  // for a late reply, so callers can tell the two apart.
  auto noAddr = Reply(got[0].packet, "x", AddrPort());
  ASSERT_FALSE(noAddr);
  EXPECT_EQ(noAddr.error().Text(), "address is invalid");

  // Closing the socket is an ordinary end; later replies are refused.
  server->Close();
  ASSERT_TRUE(WaitUntil([&] { return session.Done(); }));
  // The first star opens the shared pointer and the second the optional, which is filled only once
  // Done() is true.
  EXPECT_TRUE(**session.out);
  // Any packet of the session is refused once it has ended, here the second one. Waiting for
  // Done() first matters: a reply made between the close and the session's end could still reach
  // the closed socket and get a different error.
  auto late = Reply(got[1].packet, "late", client->LocalAddr());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "writeBack to closed connection");
  for (auto& d : got) d.packet->Drop();
}

// A packet connection whose reads fail with a given error.
class FailingPacketConn final : public net::PacketConn {
 public:
  explicit FailingPacketConn(Error e) : e_(std::move(e)) {}
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes) override { co_return Fail(e_); }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, Destination) override { co_return b.size(); }
  void Close() override { closed = true; }
  AddrPort LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return TestRuntime().ExecutorAt(0); }
  // Atomic because the handler may set it on a runtime thread while the test reads it on its own.
  std::atomic<bool> closed{false};

 private:
  Error e_;
};

TEST_F(Fixture, SessionEndsQuietlyOnlyForOrdinaryErrors) {
  auto h = Make();
  const Error refused = Error::FromCode(std::make_error_code(std::errc::connection_refused));
  struct Case {
    Error err;
    bool quiet;
  };
  // Quiet means that the session reports success although its read failed. The wrapped entry shows
  // that the whole error chain is searched, not just the outermost error. Near neighbours differ:
  // EOF_ is quiet but UnexpectedEOF is not, and connection_reset is quiet but connection_refused
  // is not.
  const Case cases[] = {
      {errs::DeadlineExceeded(), true},
      {errs::EOF_(), true},
      {errs::Closed(), true},
      {net::deadline::ErrClosedPipe(), true},
      {errs::Canceled(), true},
      {errs::ContextDeadline(), true},
      {text::Errorf("read udp: %w", errs::Closed()), true},
      {Error::FromCode(std::make_error_code(std::errc::connection_reset)), true},
      {Error::FromCode(std::make_error_code(std::errc::broken_pipe)), true},
      {errs::UnexpectedEOF(), false},
      {refused, false},
      {Error("packet invalid"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(ShouldIgnorePacketError(c.err), c.quiet);
    auto pc = std::make_shared<FailingPacketConn>(c.err);
    auto r = Await(h->NewPacketConnection(async::Context::Background(), pc, {}));
    EXPECT_EQ(bool(r), c.quiet);
    if (!r) {
      // The reported error may carry more text, but the original must still be found in its chain.
      EXPECT_TRUE(Is(r.error(), c.err));
    }
    // The session closes its packet connection in both outcomes, so the caller need not do so
    // after an error.
    EXPECT_TRUE(pc->closed);
  }
}

TEST_F(Udp, SessionKeysAreNeverShared) {
  auto h = Make(constant::Type::TUIC);
  net::ProtocolMetadata md{"tuic", Destination(AP("192.0.2.7:5000")), {}};
  std::set<std::string> keys;
  // Both rounds use the same handler and the same source address. A key derived from those two
  // would come out equal, and the set would end with one entry instead of two.
  for (int i = 0; i < 2; ++i) {
    Running first(h, async::Context::Background(), server, md);
    Send("x");
    ASSERT_TRUE(WaitUntil([&] { return tunnel->Udp().size() == size_t(i + 1); }));
    server->Close();
    ASSERT_TRUE(WaitUntil([&] { return first.Done(); }));
    keys.insert(tunnel->Udp().back().packet->LocalAddr().String());
    SetUp();
  }
  EXPECT_EQ(keys.size(), 2u);

  // Single datagrams: "<handler id>:<source>", so two handlers differ; TUN
  // keeps the plain source.
  struct Writer final : PacketWriter {
    async::Task<Result<size_t>> WritePacket(net::ConstBytes b, Destination) override { co_return b.size(); }
    // Single datagrams have no session socket, so the writer's address supplies InIP and InPort,
    // as checked further down.
    std::optional<AddrPort> LocalAddr() const override { return AP("10.0.0.2:53"); }
  };
  int made = 0;
  // The packet connection argument is expected to be null for each of the three datagrams. The
  // lambda counts through a reference to a local, so it must not be called after the test has
  // returned.
  PacketWriterFactory factory = [&](net::PacketConnPtr nat) -> PacketWriterPtr {
    EXPECT_EQ(nat, nullptr);
    ++made;
    return std::make_shared<Writer>();
  };
  auto other = Make(constant::Type::TUIC);
  auto tun = Make(constant::Type::TUN);
  const AddrPort source = AP("192.0.2.9:4000");
  net::ProtocolMetadata one{"tuic", Destination(source), Destination::Name("example.com", 53)};
  for (auto& handler : {h, other, tun}) {
    uint8_t payload[] = {1, 2, 3};
    handler->NewPacket(async::Context::Background(), source, buf::Buffer::As(payload), one, factory);
  }
  // There is no waiting here: NewPacket is expected to have called the factory and handed the
  // packet to the tunnel by the time it returns.
  EXPECT_EQ(made, 3);
  auto got = tunnel->Udp();
  // Two records come from the sessions above and three from the single datagrams, so indexes 2, 3
  // and 4 belong to h, other and tun in the order of the loop.
  ASSERT_EQ(got.size(), 5u);
  // The source is the same for both handlers, so the handler's ID in front is what keeps their
  // keys apart.
  EXPECT_EQ(got[2].packet->LocalAddr().String(), h->HandlerID().String() + ":192.0.2.9:4000");
  EXPECT_EQ(got[3].packet->LocalAddr().String(), other->HandlerID().String() + ":192.0.2.9:4000");
  EXPECT_NE(h->HandlerID(), other->HandlerID());
  const constant::NetAddr tunSource = got[4].packet->LocalAddr();
  ASSERT_NE(tunSource.AddrPort(), nullptr);
  EXPECT_EQ(*tunSource.AddrPort(), source);
  EXPECT_EQ(got[2].m.RemoteAddress(), "example.com:53");
  EXPECT_EQ(got[2].m.InIP.ToString() + ":" + std::to_string(got[2].m.InPort), "10.0.0.2:53");
  auto r = Reply(got[2].packet, "ok", AP("198.51.100.1:53"));
  EXPECT_TRUE(r);
  for (auto& d : got) d.packet->Drop();
}

TEST_F(Udp, UoTStreamsBecomeDatagramSessions) {
  auto uot = std::make_shared<FakeUoT>();
  auto h = Make(constant::Type::SHADOWSOCKS, {}, {.UoT = uot});
  const Destination source(AP("192.0.2.7:5000"));
  const UoTRequest connect{true, Destination(AP("203.0.113.5:53"))};
  struct Case {
    std::string_view sentinel;
    bool reads;
  };
  for (const Case c : {Case{kUoTDestination, false}, Case{kUoTDestinationV2, true}}) {
    SCOPED_TRACE(c.sentinel);
    // The fake is set up anew in each round, because the SetUp() at the end of the loop has
    // replaced the server socket and the previous round has filled in `made` and `reads`.
    uot->pc = server;
    uot->request = connect;
    uot->made.reset();
    uot->reads = 0;
    net::ProtocolMetadata md{"shadowsocks", source, Destination::Name(std::string(c.sentinel), 0)};
    // The stream itself carries nothing. Its datagrams come from the packet connection that the
    // fake hands out, so the call lasts until that socket is closed, and it has to run in the
    // background.
    Running stream(server->GetExecutor(), h->NewConnection(async::Context::Background(), PipeEnd(), md));
    // Counted before the send, since records of the first round remain: the two rounds wait for
    // one and then for two entries.
    const size_t before = tunnel->Udp().size();
    Send("query");
    ASSERT_TRUE(WaitUntil([&] { return tunnel->Udp().size() == before + 1; }));
    auto d = tunnel->Udp().back();
    EXPECT_EQ(Text(d.packet), "query");
    EXPECT_EQ(d.m.RemoteAddress(), client->LocalAddr().ToString());
    EXPECT_EQ(d.m.SourceAddress(), "192.0.2.7:5000");
    ASSERT_TRUE(uot->made);
    // For the first name the handler makes up the request itself and reads nothing from the
    // stream; for the second it reads exactly one.
    EXPECT_EQ(uot->reads, c.reads ? 1 : 0);
    // Version 1 asks for no fixed destination; version 2 passes its request on.
    EXPECT_EQ(uot->made->IsConnect, c.reads);
    EXPECT_EQ(uot->made->Destination, c.reads ? connect.Destination : Destination());
    server->Close();
    ASSERT_TRUE(WaitUntil([&] { return stream.Done(); }));
    EXPECT_TRUE(**stream.out);
    d.packet->Drop();
    SetUp();
  }
  EXPECT_TRUE(tunnel->Tcp().empty());

  // An unreadable version 2 request: the cause is kept; the socket entry
  // closes the stream.
  const Error cause("short request");
  // Stays set for the rest of the test, so the call through the socket entry below fails in the
  // same way.
  uot->readError = cause;
  uot->made.reset();
  net::ProtocolMetadata md{"shadowsocks", source, Destination::Name(std::string(kUoTDestinationV2), 0)};
  auto r = Await(h->NewConnection(async::Context::Background(), PipeEnd(), md));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read UoT request: short request");
  EXPECT_TRUE(Is(r.error(), cause));
  auto pipe = net::deadline::Pipe(TestRuntime().ExecutorAt(0));
  Await(h->HandleSocket(socks5::AddrFromDestination(md.Destination), pipe.a, {}));
  auto read = Await([](net::ConnPtr p) -> async::Task<Result<size_t>> {
    uint8_t b[1];
    co_return co_await p->Read(b);
  }(pipe.b));
  EXPECT_FALSE(read);
  // Covers both attempts: without a readable request no packet connection is asked for.
  EXPECT_FALSE(uot->made);
  EXPECT_TRUE(tunnel->Tcp().empty());
}

// Replies from several threads race the session's end: each one is either
// written or refused as late, never sent to a closed socket.
TEST_F(Udp, RepliesRaceTheSessionEnd) {
  auto h = Make();
  Running session(h, async::Context::Background(), server, {"shadowsocks", Destination(AP("192.0.2.7:5000")), {}});
  Send("x");
  ASSERT_TRUE(WaitUntil([&] { return tunnel->Udp().size() == 1; }));
  auto p = tunnel->Udp()[0].packet;
  const AddrPort to = client->LocalAddr();
  constexpr int kReplies = 16;
  std::mutex mu;
  std::vector<std::string> results;
  for (int i = 0; i < kReplies; ++i) {
    // The replies are spread over two executors so that they really overlap. The coroutines write
    // through plain pointers to `mu` and `results`, which are locals of this test, so the wait for
    // 16 entries below has to come before the test returns.
    async::Spawn(TestRuntime().ExecutorAt(i % 2), [](constant::UDPPacketPtr p, AddrPort to, std::mutex* mu,
                                                     std::vector<std::string>* out) -> async::Task<void> {
      const uint8_t b[] = {'r'};
      auto r = co_await p->WriteBack(b, to);
      std::lock_guard lk(*mu);
      out->push_back(r ? "written" : r.error().Text());
    }(p, to, &mu, &results));
  }
  // The session ends on its own (a read time-out), not by a close from
  // outside, which no ordering could make safe.
  ASSERT_TRUE(server->SetReadDeadline(std::chrono::steady_clock::now()));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return results.size() == kReplies;
  }));
  ASSERT_TRUE(WaitUntil([&] { return session.Done(); }));
  // An error from the socket itself would have another text and fail here, which is how a write
  // after the session's end would show.
  for (const auto& r : results) EXPECT_TRUE(r == "written" || r == "writeBack to closed connection") << r;
  p->Drop();
}

TEST_F(Fixture, NewErrorLogsAWarning) {
  // The capture has to exist before the error is logged, or the line would be missed.
  zarvo::testing::LogCapture log;
  auto h = Make(constant::Type::VLESS);
  h->NewError(async::Context::Background(), text::Errorf("decode: %w", Error("bad frame")));
  EXPECT_TRUE(log.WaitFor("Vless listener get error: decode: bad frame"));
}

// A stream to the multiplex sentinel is served as a session: its inner
// streams and datagrams reach the tunnel with their own destinations and
// the listener's additions; the sentinel itself never does. A listener
// that asks for padding refuses an unpadded session.
TEST_F(Fixture, MultiplexSessionsReachTheTunnelAsTheirInnerFlows) {
  auto h = Make(constant::Type::SHADOWSOCKS, {inbound::WithInName("mux-in")});
  auto served = std::make_shared<std::atomic<int>>(0);
  singmux::ClientOptions co;
  co.Protocol = "smux";
  // Each carrier is one end of a pipe whose other end the handler serves.
  co.Dial = [h, served](async::Context, Destination d) -> async::Task<Result<net::ConnPtr>> {
    auto pipe = net::deadline::Pipe(TestRuntime().ExecutorAt(0));
    // The destination the client dials is passed on unchanged. The handler recognises it by name
    // and serves the carrier as a session.
    net::ProtocolMetadata md{"shadowsocks", Destination(AP("192.0.2.7:5000")), d};
    async::Spawn(TestRuntime().ExecutorAt(0),
                 [](ListenerHandlerPtr h, net::ConnPtr c, net::ProtocolMetadata md,
                    std::shared_ptr<std::atomic<int>> served) -> async::Task<void> {
                   const auto bg = async::Context::Background();
                   auto r = co_await h->NewConnection(bg, c, md);
                   // Counts sessions that ended without an error, so it stays 0 while the carrier
                   // is still in use.
                   if (r) served->fetch_add(1);
                 }(h, pipe.b, md, served));
    // Dial is not a coroutine itself: the serving side has been spawned by the time it returns,
    // and this small task then yields the client's end of the pipe.
    return [](net::ConnPtr a) -> async::Task<Result<net::ConnPtr>> { co_return a; }(pipe.a);
  };
  auto client = singmux::Client::New(co);
  ASSERT_TRUE(client);
  for (const char* host : {"example.com:80", "192.0.2.44:443"}) {
    auto c = Await((*client)->DialContext(async::Context::Background(), *Destination::Parse(host)));
    ASSERT_TRUE(c) << c.error().Text();
    // The tunnel closes it at once: the stream reads its end.
    auto r = Await([](net::ConnPtr c) -> async::Task<Result<size_t>> {
      uint8_t b[1];
      co_return co_await c->Read(b);
    }(*c));
    EXPECT_FALSE(r);
    (*c)->Close();
  }
  auto pc = Await((*client)->ListenPacket(async::Context::Background(), Destination(AP("192.0.2.53:53"))));
  ASSERT_TRUE(pc);
  const std::vector<uint8_t> q{1, 2, 3};
  ASSERT_TRUE(Await((*pc)->WriteTo(q, Destination(AP("192.0.2.54:53")))));
  ASSERT_TRUE(WaitUntil([&] { return tunnel->Udp().size() == 1; }));
  auto tcp = tunnel->Tcp();
  // Two streams were opened and two are recorded, so the carrier itself was not passed on as a
  // flow.
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].m.RemoteAddress(), "example.com:80");
  EXPECT_EQ(tcp[1].m.RemoteAddress(), "192.0.2.44:443");
  for (const auto& s : tcp) {
    EXPECT_EQ(s.m.InName, "mux-in");
    EXPECT_EQ(s.m.SourceAddress(), "192.0.2.7:5000");
  }
  auto udp = tunnel->Udp();
  EXPECT_EQ(udp[0].m.RemoteAddress(), "192.0.2.54:53");
  EXPECT_EQ(udp[0].m.NetWork, constant::NetWork::UDP);
  // The reply goes back through the session with its source.
  ASSERT_TRUE(Await(udp[0].packet->WriteBack(q, AP("192.0.2.54:53"))));
  std::vector<uint8_t> buf(16);
  auto back = Await((*pc)->ReadFrom(buf));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->from.ToString(), "192.0.2.54:53");
  udp[0].packet->Drop();
  (*pc)->Close();
  (*client)->Reset();
  // Two streams and one datagram flow were opened but a single session is counted: they shared one
  // carrier, and the client's reset is an ordinary end for it.
  EXPECT_TRUE(WaitUntil([&] { return served->load() == 1; }));

  // Padding required: the unpadded session is refused and never a flow.
  auto padded =
      NewListenerHandler({.Tunnel = tunnel, .Type = constant::Type::VLESS, .MuxOption = {.Padding = true}});
  ASSERT_TRUE(padded);
  // The test speaks for the client here. Its write runs in the background because, awaited in
  // place, it would wait for a reader that starts only with the NewConnection call below.
  auto pipe = net::deadline::Pipe(TestRuntime().ExecutorAt(0));
  // The pipe's write ends when the server has read it.
  async::Spawn(TestRuntime().ExecutorAt(0), [](net::ConnPtr a) -> async::Task<void> {
    const std::vector<uint8_t> head{0, 1};
    (void)co_await a->Write(head);
  }(pipe.a));
  const auto sentinel = Destination::Name(std::string(singmux::kDestinationName), 444);
  auto refused = Await((*padded)->NewConnection(async::Context::Background(), pipe.b, {"vless", {}, sentinel}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "non-padded connection rejected");
  // Still the two streams from before: the refused session added none.
  EXPECT_EQ(tunnel->Tcp().size(), 2u);
}

// The Brutal rates are bandwidth texts; up is the server's sending side.
TEST(MuxOption, ParsesRates) {
  MuxOption mux{.Padding = true, .Brutal = {.Enabled = true, .Up = "100 Mbps", .Down = "8MBps"}};
  // Building a handler works without a tunnel; none is needed as long as no flow is passed in.
  auto h = NewListenerHandler({.Type = constant::Type::VMESS, .MuxOption = mux});
  ASSERT_TRUE(h);
  // The results are bytes per second with decimal multiples. A small b means bits, so "100 Mbps"
  // is 100,000,000 / 8 = 12,500,000. A capital B means bytes, so "8MBps" is 8,000,000. The space
  // before the unit is optional.
  EXPECT_EQ((*h)->BrutalSendBps(), 12'500'000u);
  EXPECT_EQ((*h)->BrutalReceiveBps(), 8'000'000u);
}

TEST(ConvertMetadata, Forms) {
  struct Case {
    const char* host;
    const char* ip;
    const char* want;
  };
  // The host is used when it is set and DstIP when it is empty. An IPv6 address gets brackets, so
  // that its colons cannot be mistaken for the one before the port.
  const Case cases[] = {
      {"example.com", "", "example.com:443"},
      {"", "2001:db8::1", "[2001:db8::1]:443"},
      {"10.1.2.3", "", "10.1.2.3:443"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Type = constant::Type::ANYTLS;
    m.Host = c.host;
    // An empty text leaves DstIP at its default, so that only the host names the destination.
    if (*c.ip) m.DstIP = *netip::ParseAddr(c.ip);
    m.DstPort = 443;
    m.SrcIP = *netip::ParseAddr("192.0.2.7");
    m.SrcPort = 5000;
    auto md = ConvertMetadata(m);
    EXPECT_EQ(md.Protocol, "AnyTLS");
    EXPECT_EQ(md.Source.ToString(), "192.0.2.7:5000");
    EXPECT_EQ(md.Destination.ToString(), c.want);
    // An IP literal in the host is an IP destination.
    EXPECT_EQ(md.Destination.IsIP(), std::string(c.host) != "example.com");
  }
}

}  // namespace
}  // namespace zarvo::sing
