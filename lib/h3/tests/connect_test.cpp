// SETTINGS beyond the basics (extended CONNECT, HTTP datagrams, the
// caller's own) and CONNECT requests as byte pipes, our client against our
// server.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "lib/h3/tests/h3_support.h"
#include "lib/quic/newreno.h"
#include "lib/quic/wire.h"
#include "tests/support/coro.h"

namespace zarvo::h3 {
namespace {

namespace asio = boost::asio;

// Checks the settings codec without a connection: accepted and refused flag values first, then a
// round trip through EncodeSettings.
TEST(Settings, ExtendedConnectAndDatagramFlags) {
  struct Case {
    std::vector<uint8_t> payload;  // id, value pairs (one-byte varints)
    bool ok;
    bool connect, datagram;
  };
  // Both flags are set to 1, then to 0, and then each in turn gets 2, which must be refused
  // because the settings are booleans.
  const Case cases[] = {
      {{0x08, 0x01, 0x33, 0x01}, true, true, true},
      {{0x08, 0x00, 0x33, 0x00}, true, false, false},
      {{0x08, 0x02}, false, false, false},
      {{0x33, 0x02}, false, false, false},
  };
  for (const auto& c : cases) {
    auto s = DecodeSettings(c.payload);
    ASSERT_EQ(s.has_value(), c.ok) << ::testing::PrintToString(c.payload);
    // A refused payload has no settings to compare, so the row ends after its error code.
    if (!c.ok) {
      EXPECT_EQ(CodeOf(s.error()), kSettingsError);
      continue;
    }
    EXPECT_EQ(s->enable_connect_protocol, c.connect);
    EXPECT_EQ(s->h3_datagram, c.datagram);
  }
  // The caller's settings go out and come back as extras.
  Settings ours;
  ours.extra = {{0x276, 1}};
  ours.enable_connect_protocol = true;
  // The decoder takes the payload alone, so the frame header has to be cut off first.
  auto frame = EncodeSettings(ours);
  auto back = DecodeSettings(std::span(frame).subspan(2));  // type and length are one byte each
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->enable_connect_protocol);
  // Only the unknown identifier may land in extra; the CONNECT flag set above must come back
  // through its own member.
  EXPECT_EQ(back->extra, (std::vector<std::pair<uint64_t, uint64_t>>{{0x276, 1}}));
}

// The tunnel: the request's target and protocol in the response headers,
// then every byte echoed until the client ends its side.
net::Task<void> TunnelHandler(std::shared_ptr<ServerRequest> r) {
  // Echoes the request back as response fields, which lets a test on the client side see what the
  // server parsed. For classic CONNECT the path is empty, so x-target is the authority alone.
  auto wr = r->WriteResponse(
      Response{200, {{"x-target", r->Req().authority + r->Req().path}, {"x-protocol", r->Req().protocol}}});
  if (!co_await std::move(wr)) co_return;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto rd = r->ReadBody(buf);
    auto n = co_await std::move(rd);
    // A failed read covers the client's normal end of stream as well as an error; either way the
    // echo stops and our side is finished below.
    if (!n) break;
    auto wb = r->WriteBody(std::span(buf).first(*n));
    if (!co_await std::move(wb)) co_return;
  }
  auto fin = r->Finish();
  (void)co_await std::move(fin);
}

// Takes the first match and compares names exactly, so callers pass them in lower case. An absent
// field and an empty one look the same.
std::string HeaderValue(const Fields& f, std::string_view name) {
  for (const auto& x : f)
    if (x.name == name) return x.value;
  return "";
}

// A coroutine so that it can be spawned: the cancellation then comes from outside the one that
// waits.
net::Task<void> CancelNow(async::CancelFunc cancel) {
  cancel();
  co_return;
}

// The peer's SETTINGS as our server sent them (the caller's extras
// included); against a QUIC server that never starts HTTP/3 the wait ends
// with the caller's context, and with the connection's end.
net::Task<void> SettingsWait() {
  // Runs two connections in turn: one to a full HTTP/3 server, then one to a bare QUIC endpoint
  // whose end of the connection the test holds itself.
  auto ex = co_await asio::this_coro::executor;
  Config server;
  server.enable_connect_protocol = true;
  server.extra_settings = {{0x276, 1}};
  auto srv = testutil::StartServer(ex, TunnelHandler, server);
  CO_ASSERT_TRUE(srv.has_value());
  auto d = testutil::DialH3(ex, srv->ep->Addr());
  auto c = co_await std::move(d);
  CO_ASSERT_TRUE(c.has_value());
  auto ws = (*c)->WaitPeerSettings(async::Context::Background());
  auto got = co_await std::move(ws);
  CO_ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->enable_connect_protocol);
  // The server's configuration did not turn datagrams on, so the flag must arrive as off.
  EXPECT_FALSE(got->h3_datagram);
  EXPECT_EQ(got->extra, (std::vector<std::pair<uint64_t, uint64_t>>{{0x276, 1}}));
  (*c)->Close(kNoError, "");

  auto pc = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
  CO_ASSERT_TRUE(pc.has_value());
  auto ep = quicio::Endpoint::Listen(*pc, testutil::ServerConfig());
  auto dq = testutil::DialQuic(ex, ep->Addr());
  auto qc = co_await std::move(dq);
  CO_ASSERT_TRUE(qc.has_value());
  auto acc = ep->Accept();
  // Keeping the server's end lets the test close it later, with a code and reason of its own.
  auto peer = co_await std::move(acc);
  CO_ASSERT_TRUE(peer.has_value());
  auto n = ClientConn::New(*qc);
  auto silent = co_await std::move(n);
  // Starting the client must succeed without the peer's SETTINGS; only the waits below depend on
  // them.
  CO_ASSERT_TRUE(silent.has_value()) << silent.error().Text();
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  // Nothing will ever answer this wait, so the cancellation is the one thing that can end it while
  // the connection is open.
  async::Spawn(ex, CancelNow(cancel));
  auto wc = (*silent)->WaitPeerSettings(ctx);
  auto cancelled = co_await std::move(wc);
  CO_ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), errs::Canceled())) << cancelled.error().Text();
  (*peer)->CloseWithError(0x101, "going away");
  // This wait takes no context. The close above must end it, and the peer's reason must survive
  // into the error text.
  auto pw = (*silent)->PeerSettings();
  auto ended = co_await std::move(pw);
  CO_ASSERT_FALSE(ended.has_value());
  EXPECT_NE(ended.error().Text().find("going away"), std::string::npos) << ended.error().Text();
  ep->Close();
}

TEST(Settings, WaitedForUnderAContextUntilTheConnectionEnds) { zarvo::testing::Await(SettingsWait()); }

// Carries failures back as text instead of asserting, since some tests expect Pipe to fail and
// look for an error code in the message.
struct PipeResult {
  std::string failure;  // empty: fine
  Response resp;
  std::string echoed;
};

// Plays one CONNECT exchange from start to end on a server and connection of its own. Each early
// return names the step that failed, so a test can tell where the exchange stopped.
net::Task<PipeResult> Pipe(Request req, Config serverCfg, Config clientCfg) {
  auto ex = co_await asio::this_coro::executor;
  auto srv = testutil::StartServer(ex, TunnelHandler, serverCfg);
  if (!srv) co_return PipeResult{"server: " + srv.error().Text()};
  auto d = testutil::DialQuic(ex, srv->ep->Addr());
  auto qc = co_await std::move(d);
  if (!qc) co_return PipeResult{"dial: " + qc.error().Text()};
  auto n = ClientConn::New(*qc, clientCfg);
  auto c = co_await std::move(n);
  if (!c) co_return PipeResult{"h3: " + c.error().Text()};
  // The server's SETTINGS are awaited before the request, so the client knows whether extended
  // CONNECT is on offer when it sends one.
  auto ws = (*c)->WaitPeerSettings(async::Context::Background());
  auto settings = co_await std::move(ws);
  if (!settings) co_return PipeResult{"settings: " + settings.error().Text()};
  // Compares with what this server was configured to send, so it also passes when both sides have
  // the flag off.
  if (settings->enable_connect_protocol != serverCfg.enable_connect_protocol)
    co_return PipeResult{"server's ENABLE_CONNECT_PROTOCOL not seen"};
  auto o = (*c)->OpenRequest(req);
  auto s = co_await std::move(o);
  if (!s) co_return PipeResult{"open: " + s.error().Text()};
  PipeResult out;
  auto rr = (*s)->ReadResponse();
  auto resp = co_await std::move(rr);
  if (!resp) {
    out.failure = "response: " + resp.error().Text();
    co_return out;
  }
  out.resp = *resp;
  // Two separate writes must come back as one unbroken run of bytes, \"ping pong\", however the
  // server's reads split them.
  for (std::string piece : {"ping ", "pong"}) {
    auto w = (*s)->WriteBody(net::ConstBytes(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    if (!co_await std::move(w)) co_return PipeResult{"write"};
  }
  auto f = (*s)->Finish();  // our side ends; theirs stays open until the echo ends
  if (!co_await std::move(f)) co_return PipeResult{"close write"};
  // Returns once the server finishes its side, which TunnelHandler does after seeing our end.
  // Without the Finish above both sides would wait for each other.
  auto ra = (*s)->ReadAll();
  auto body = co_await std::move(ra);
  if (!body) co_return PipeResult{"read: " + body.error().Text()};
  out.echoed.assign(body->begin(), body->end());
  (*c)->Close(kNoError, "");
  co_return out;
}

TEST(Connect, ExtendedAndClassicAreBytePipes) {
  Config server;
  server.enable_connect_protocol = true;
  Config client;
  client.extra_settings = {{0x276, 1}};
  // The members are given in order: method, scheme, authority, path and headers. The protocol
  // comes later in the struct and is set by itself.
  Request ext{"CONNECT", "https", "proxy.test:443", "/.well-known/masque/ip/*/*/", {}};
  ext.protocol = "connect-ip";
  auto r = zarvo::testing::Await(Pipe(ext, server, client));
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.resp.status, 200);
  EXPECT_EQ(HeaderValue(r.resp.headers, "x-protocol"), "connect-ip");
  // The target is the authority followed directly by the path, so this also shows that the
  // asterisks and slashes arrive unchanged.
  EXPECT_EQ(HeaderValue(r.resp.headers, "x-target"), "proxy.test:443/.well-known/masque/ip/*/*/");
  EXPECT_EQ(r.echoed, "ping pong");

  // Uses default settings on both sides, which shows that classic CONNECT does not need the
  // server's flag. Scheme and path stay empty.
  auto classic = zarvo::testing::Await(Pipe(Request{"CONNECT", "", "example.test:80", "", {}}, {}, {}));
  ASSERT_EQ(classic.failure, "");
  EXPECT_EQ(HeaderValue(classic.resp.headers, "x-target"), "example.test:80");
  EXPECT_EQ(classic.echoed, "ping pong");
}

// The server leaves the flag off and Pipe's comparison of settings still passes, so the exchange
// gets as far as the request before it fails.
TEST(Connect, ExtendedWithoutTheServersSettingIsAMessageError) {
  Request ext{"CONNECT", "https", "proxy.test:443", "/chat", {}};
  ext.protocol = "websocket";
  auto r = zarvo::testing::Await(Pipe(ext, {}, {}));
  // The stream is reset with H3_MESSAGE_ERROR (the reset names its code).
  EXPECT_NE(r.failure.find("error code " + std::to_string(kMessageError)), std::string::npos) << r.failure;
}

// H3_DATAGRAM = 1 over a QUIC connection without datagrams: the server
// closes the connection with H3_SETTINGS_ERROR.
TEST(Connect, HttpDatagramsWithoutQuicDatagramsAreASettingsError) {
  Config client;
  client.enable_datagrams = true;
  auto r = zarvo::testing::Await(Pipe(Request{"CONNECT", "", "example.test:80", "", {}}, {}, client));
  // The connection may close during any of Pipe's steps, so the test looks for the code's name and
  // not for a particular step.
  EXPECT_NE(r.failure, "");
  EXPECT_NE(r.failure.find("H3_SETTINGS_ERROR"), std::string::npos) << r.failure;
}

// What a taken stream carried: its type, then every byte after it.
struct Taken {
  // Guards seen, which the reading coroutines fill while a test looks at it.
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> seen;
  async::Notifier changed;
  size_t Size() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

// Reads a taken stream to its end and records it under its type. With answer set it first sends
// everything back, which needs a stream with a sending side, so unidirectional streams pass false.
net::Task<void> ReadTaken(std::shared_ptr<Taken> t, uint64_t type, std::shared_ptr<quicio::Stream> s,
                          std::vector<uint8_t> rest, bool answer) {
  // These bytes were already read from the stream along with the type; without them the start of
  // the text would be missing.
  std::string got(rest.begin(), rest.end());
  std::vector<uint8_t> buf(1024);
  for (;;) {
    auto rd = s->Read(buf);
    auto n = co_await std::move(rd);
    if (!n) break;
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (answer) {
    auto w = s->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
    (void)co_await std::move(w);
    auto cw = s->CloseWrite();
    (void)co_await std::move(cw);
  }
  {
    std::lock_guard lk(t->mu);
    // Recorded after the answer has gone out, so an echo can reach the other end before this entry
    // exists. Tests have to wait for the size of seen and not just for the echo.
    t->seen.emplace_back(type, got);
  }
  // Comes after the entry is in place, so a waiter that wakes finds it when it checks the size
  // again.
  t->changed.Notify();
}

// Opens a stream below the HTTP/3 layer, writes a type and text and ends its side. The result is
// the echo for a bidirectional stream and empty for a unidirectional one; an error comes back as
// text too, and so fails the caller's comparison.
net::Task<std::string> SendRaw(std::shared_ptr<quicio::Connection> qc, bool bidi, uint64_t type,
                               std::string text) {
  auto os = qc->OpenStreamSync(bidi);
  auto s = co_await std::move(os);
  if (!s) co_return "open: " + s.error().Text();
  std::vector<uint8_t> out;
  // The type is a QUIC variable-length integer. Both 0x401 and 0x54 are above 63 and take two
  // bytes: 0x401 becomes 0x44 0x01 and 0x54 becomes 0x40 0x54.
  quic::Writer(out).Varint(type);
  out.insert(out.end(), text.begin(), text.end());
  auto w = (*s)->Write(out);
  if (!co_await std::move(w)) co_return "write";
  // ReadTaken reads until the stream ends, so without this close it would never answer.
  auto cw = (*s)->CloseWrite();
  if (!co_await std::move(cw)) co_return "close write";
  if (!bidi) co_return "";
  std::string back;
  std::vector<uint8_t> buf(1024);
  for (;;) {
    auto rd = (*s)->Read(buf);
    auto n = co_await std::move(rd);
    if (!n) break;
    back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back;
}

// Sends one raw stream of each kind past a server with both hooks, then an ordinary request on the
// same connection.
net::Task<void> TakeOver() {
  auto ex = co_await asio::this_coro::executor;
  auto taken = std::make_shared<Taken>();
  Config cfg;
  cfg.take_bidi = [taken, ex](uint64_t type, std::shared_ptr<quicio::Stream> s, std::vector<uint8_t> rest) {
    // Returning false leaves the stream with the HTTP/3 layer; returning true means the hook now
    // owns it.
    if (type != 0x401) return false;
    async::Spawn(ex, ReadTaken(taken, type, std::move(s), std::move(rest), true));
    return true;
  };
  cfg.take_uni = [taken, ex](uint64_t type, std::shared_ptr<quicio::Stream> s, std::vector<uint8_t> rest) {
    async::Spawn(ex, ReadTaken(taken, type, std::move(s), std::move(rest), false));
    return true;
  };
  auto srv = testutil::StartServer(ex, TunnelHandler, cfg);
  CO_ASSERT_TRUE(srv.has_value());
  auto d = testutil::DialH3(ex, srv->ep->Addr());
  auto c = co_await std::move(d);
  CO_ASSERT_TRUE(c.has_value());
  auto qc = (*c)->Quic().shared_from_this();

  auto bidi = SendRaw(qc, true, 0x401, "tcp request");
  EXPECT_EQ(co_await std::move(bidi), "tcp request");
  auto uni = SendRaw(qc, false, 0x54, "uni payload");
  // An empty result says only that the bytes were written. Their arrival is checked through taken
  // further down.
  EXPECT_EQ(co_await std::move(uni), "");
  // Requests still go the usual way beside taken streams.
  auto o = (*c)->OpenRequest(Request{"CONNECT", "", "example.test:80", "", {}});
  auto s = co_await std::move(o);
  CO_ASSERT_TRUE(s.has_value());
  auto rr = (*s)->ReadResponse();
  auto resp = co_await std::move(rr);
  CO_ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  for (;;) {
    // The generation is read before the size. Read after it, a Notify landing in between would
    // already be counted in gen and the wait could miss it.
    const auto gen = taken->changed.Generation();
    if (taken->Size() == 2) break;
    auto w = taken->changed.Wait(gen);
    co_await std::move(w);
  }
  std::lock_guard lk(taken->mu);
  // The two streams may finish in either order. Sorting by type puts 0x54, which is 84, before
  // 0x401, which is 1025.
  std::sort(taken->seen.begin(), taken->seen.end());
  EXPECT_EQ(taken->seen,
            (std::vector<std::pair<uint64_t, std::string>>{{0x54, "uni payload"}, {0x401, "tcp request"}}));
  (*c)->Close(kNoError, "");
}

TEST(TakeOver, StreamsOfUnknownTypesGoToTheHook) { zarvo::testing::Await(TakeOver()); }

// The server opens a bidirectional stream to the client (from its accept
// hook) starting with frame type `type`: the client's hook takes 0x401
// streams and echoes them; any other, or any at all without a hook, is
// H3_STREAM_CREATION_ERROR (servers open no bidirectional streams).
struct ServerOpened {
  // Names the row in a failure's trace.
  const char* why;
  bool hook;
  uint64_t type;
  // The expected outcome: true for an echo, false for a connection closed with an error.
  bool taken;
};

// Takes its case by value, since the coroutine and the accept hook keep using it across
// suspensions.
net::Task<void> ClientTakeOver(ServerOpened tc) {
  auto ex = co_await asio::this_coro::executor;
  auto echoed = std::make_shared<Taken>();  // what the server's stream got back
  Config server;
  server.on_accept = [tc, echoed](quicio::Connection& qc) -> Result<void> {
    // The lambda captures nothing and gets all it needs as parameters. Those are copied into the
    // coroutine's frame, while captures would vanish with the lambda when the hook returns.
    auto run = [](std::shared_ptr<quicio::Connection> qc, uint64_t type,
                  std::shared_ptr<Taken> out) -> net::Task<void> {
      auto sr = SendRaw(qc, true, type, "pushed by the server");
      auto back = co_await std::move(sr);
      {
        std::lock_guard lk(out->mu);
        out->seen.emplace_back(type, back);
      }
      out->changed.Notify();
    };
    // The hook must return before the connection can go on, so the stream is opened from a spawned
    // coroutine. The shared pointer keeps the connection alive for it.
    async::Spawn(qc.GetExecutor(), run(qc.shared_from_this(), tc.type, echoed));
    return {};
  };
  auto srv = testutil::StartServer(ex, TunnelHandler, server);
  CO_ASSERT_TRUE(srv.has_value());
  auto taken = std::make_shared<Taken>();
  Config client;
  // Without a hook the configuration keeps its default, which is the last row's case.
  if (tc.hook) {
    client.take_bidi = [taken, ex](uint64_t type, std::shared_ptr<quicio::Stream> s,
                                   std::vector<uint8_t> rest) {
      if (type != 0x401) return false;
      async::Spawn(ex, ReadTaken(taken, type, std::move(s), std::move(rest), true));
      return true;
    };
  }
  auto d = testutil::DialQuic(ex, srv->ep->Addr());
  auto qc = co_await std::move(d);
  CO_ASSERT_TRUE(qc.has_value());
  auto n = ClientConn::New(*qc, client);
  auto c = co_await std::move(n);
  CO_ASSERT_TRUE(c.has_value()) << c.error().Text();
  if (!tc.taken) {
    auto wc = (*qc)->WaitClosed();
    (void)co_await std::move(wc);
    // Read after WaitClosed, when the reason for the close is there. It must be an application
    // error, the kind that carries an HTTP/3 code.
    auto why = (*qc)->CloseError();
    CO_ASSERT_TRUE(why.has_value());
    const auto* app = As<quicio::ApplicationError>(*why);
    CO_ASSERT_TRUE(app != nullptr) << why->Text();
    EXPECT_EQ(app->code, kStreamCreationError) << why->Text();
    co_return;
  }
  for (;;) {
    const auto gen = echoed->changed.Generation();
    if (echoed->Size() == 1) break;
    auto w = echoed->changed.Wait(gen);
    co_await std::move(w);
  }
  // One expected list serves both ends: the client's hook saw this text, and the server got the
  // same text back.
  const std::vector<std::pair<uint64_t, std::string>> want = {{0x401, "pushed by the server"}};
  {
    std::lock_guard lk(echoed->mu);
    EXPECT_EQ(echoed->seen, want);
  }
  {
    std::lock_guard lk(taken->mu);
    EXPECT_EQ(taken->seen, want);
  }
  // Requests go on beside the taken stream.
  auto o = (*c)->OpenRequest(Request{"CONNECT", "", "example.test:80", "", {}});
  auto st = co_await std::move(o);
  CO_ASSERT_TRUE(st.has_value());
  auto rr = (*st)->ReadResponse();
  auto resp = co_await std::move(rr);
  CO_ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  (*c)->Close(kNoError, "");
}

TEST(TakeOver, ServerOpenedStreamsAtTheClient) {
  // Only the first row meets both conditions, a hook and a type it accepts. The second and third
  // have a hook that declines, and the last has the right type but no hook.
  const ServerOpened cases[] = {
      {"taken by the client's hook", true, 0x401, true},
      {"a type the hook declines", true, 0x402, false},
      {"HEADERS", true, kFrameHeaders, false},
      {"no hook", false, 0x401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    zarvo::testing::Await(ClientTakeOver(c));
  }
}

// NewReno counting the packets the connection reports sent.
class CountingReno final : public quic::CongestionControl {
 public:
  explicit CountingReno(std::shared_ptr<std::atomic<int>> sent) : sent_(std::move(sent)) {}
  bool CanSend(quic::ByteCount f) override { return r_.CanSend(f); }
  quic::ByteCount GetCongestionWindow() override { return r_.GetCongestionWindow(); }
  bool HasPacingBudget(quic::Time now) override { return r_.HasPacingBudget(now); }
  bool InRecovery() override { return r_.InRecovery(); }
  bool InSlowStart() override { return r_.InSlowStart(); }
  void MaybeExitSlowStart() override { r_.MaybeExitSlowStart(); }
  void OnCongestionEvent(int64_t pn, quic::ByteCount lost, quic::ByteCount prior) override {
    r_.OnCongestionEvent(pn, lost, prior);
  }
  void OnPacketAcked(int64_t pn, quic::ByteCount acked, quic::ByteCount prior, quic::Time t) override {
    r_.OnPacketAcked(pn, acked, prior, t);
  }
  void OnPacketSent(quic::Time t, quic::ByteCount f, int64_t pn, quic::ByteCount n, bool retx) override {
    // The counter is shared with the test because the connection owns the controller and may
    // destroy it first. It is atomic, so the test can read it while packets go out.
    ++*sent_;
    r_.OnPacketSent(t, f, pn, n, retx);
  }
  void OnRetransmissionTimeout(bool r) override { r_.OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(quic::ByteCount n) override { r_.SetMaxDatagramSize(n); }
  void SetRTTStatsProvider(const quic::RTTStatsProvider* p) override { r_.SetRTTStatsProvider(p); }
  quic::Time TimeUntilSend(quic::ByteCount f) override { return r_.TimeUntilSend(f); }

 private:
  std::shared_ptr<std::atomic<int>> sent_;
  quic::NewReno r_;
};

// The accept hook reads each connection's TLS state, installs its own
// controller on the first (which then carries the answer) and refuses the
// second.
net::Task<void> AcceptHook() {
  auto ex = co_await asio::this_coro::executor;
  auto alpns = std::make_shared<std::vector<std::string>>();
  auto sent = std::make_shared<std::atomic<int>>(0);
  Config cfg;
  cfg.on_accept = [alpns, sent](quicio::Connection& qc) -> Result<void> {
    // Recorded before the decision, so the refused connection leaves an entry too and the size is
    // 1 for the first and 2 for the second.
    alpns->push_back(qc.TlsState().negotiated_protocol);
    if (alpns->size() > 1) return Fail(ConnError(kExcessiveLoad, "one connection only"));
    // Ownership passes to the connection; the test keeps only the shared counter.
    qc.SetCongestionControl(std::make_unique<CountingReno>(sent));
    return {};
  };
  auto srv = testutil::StartServer(ex, TunnelHandler, cfg);
  CO_ASSERT_TRUE(srv.has_value());
  std::vector<std::string> outcomes;
  // Each pass adds exactly one outcome, a status or an error text, so the position in the list
  // tells which connection it came from.
  for (int i = 0; i < 2; ++i) {
    auto d = testutil::DialH3(ex, srv->ep->Addr());
    auto c = co_await std::move(d);
    if (!c) {  // the refusal may come while HTTP/3 starts
      outcomes.push_back(c.error().Text());
      continue;
    }
    auto o = (*c)->OpenRequest(Request{"CONNECT", "", "example.test:80", "", {}});
    auto s = co_await std::move(o);
    if (!s) {
      outcomes.push_back(s.error().Text());
      continue;
    }
    auto rr = (*s)->ReadResponse();
    auto resp = co_await std::move(rr);
    // The refusal can also surface here or when the stream opens, depending on when the close
    // arrives, so each step records its error the same way.
    outcomes.push_back(resp ? std::to_string(resp->status) : resp.error().Text());
  }
  EXPECT_EQ(*alpns, (std::vector<std::string>{"h3", "h3"}));
  // Stops here if an outcome is missing, since the lines below index both.
  CO_ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], "200");
  EXPECT_GT(sent->load(), 0) << "the installed controller saw no packet";
  EXPECT_NE(outcomes[1].find("H3_EXCESSIVE_LOAD: one connection only"), std::string::npos) << outcomes[1];
}

TEST(ServerHooks, AcceptHookSeesTheConnectionAndMayRefuseIt) { zarvo::testing::Await(AcceptHook()); }

}  // namespace
}  // namespace zarvo::h3
