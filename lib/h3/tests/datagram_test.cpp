// HTTP datagrams and capsules: the capsule parser and the datagram
// demultiplexer on their own, then our client and server exchanging both
// on an extended CONNECT, and the faults that close the connection.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "lib/h3/datagram.h"
#include "lib/h3/tests/h3_support.h"
#include "lib/quic/wire.h"
#include "tests/support/coro.h"

namespace zarvo::h3 {
namespace {

namespace asio = boost::asio;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Next has three outcomes: an error, an empty optional when the bytes fed so far hold no complete
// capsule, and a capsule. The inner loop therefore drains after each Feed, since one part may
// complete several capsules or none. Cuts at 0 and at wire.size() also feed an empty part.
TEST(Capsules, ParsedAcrossAnySplit) {
  std::vector<uint8_t> wire;
  // The values vary the header size as well: 0x2a fits a one-byte varint and carries an empty
  // value, while 0x4000 is one more than a two-byte varint can hold (16383), so its type takes at
  // least four bytes. A length of 300 needs at least two.
  for (auto [type, value] : std::vector<std::pair<uint64_t, std::string>>{
           {0x00, "datagram"}, {0x2a, ""}, {0x4000, std::string(300, 'x')}}) {
    auto c = EncodeCapsule(type, Bytes(value));
    wire.insert(wire.end(), c.begin(), c.end());
  }
  // Every split point of the stream gives the same three capsules.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    CapsuleParser p;
    std::vector<Capsule> got;
    for (auto part : {net::ConstBytes(wire).first(cut), net::ConstBytes(wire).subspan(cut)}) {
      p.Feed(part);
      for (;;) {
        auto c = p.Next();
        ASSERT_TRUE(c.has_value());
        if (!*c) break;
        got.push_back(**c);
      }
    }
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(Text(got[0].value), "datagram");
    EXPECT_EQ(got[1].type, 0x2au);
    EXPECT_EQ(got[2].type, 0x4000u);
    EXPECT_EQ(got[2].value.size(), 300u);
    // End succeeds only when the input stopped on a capsule boundary, so this shows no bytes were
    // left over.
    EXPECT_TRUE(p.End().has_value());
  }
}

TEST(Capsules, MalformedAreDatagramErrors) {
  struct Case {
    const char* why;
    std::vector<uint8_t> wire;
  };
  // The top two bits of a varint's first byte give its size. 0x40 starts a two-byte length and
  // 0x80 a four-byte type, and both inputs stop early. In the last case 0xbf starts a four-byte
  // length: bf ff ff ff is 2^30-1, and the remaining four bytes already belong to the value.
  const Case cases[] = {
      {"cut inside the value", {0x00, 0x05, 'a', 'b'}},
      {"cut inside the length", {0x00, 0x40}},
      {"cut inside the type", {0x80, 0x00}},
      {"length over the limit", {0x00, 0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    CapsuleParser p;
    p.Feed(c.wire);
    auto n = p.Next();
    // A truncated capsule is no error to Next, which just waits for more input; End is what turns
    // the missing bytes into one. Taking whichever error comes first lets one check cover both
    // kinds of case.
    Result<void> end = n.has_value() ? p.End() : Fail(n.error());
    ASSERT_FALSE(end.has_value()) << c.why;
    EXPECT_EQ(CodeOf(end.error()), kDatagramError) << c.why;
    // A malformed capsule concerns the stream that carried it, so the error must not be marked as
    // one for the connection, unlike the Dispatch errors below.
    EXPECT_FALSE(IsConnectionError(end.error())) << c.why;
  }
}

TEST(Datagrams, Demultiplexed) {
  struct Case {
    const char* why;
    bool server;
    std::vector<uint8_t> datagram;
    std::optional<uint64_t> error;  // connection error code
    // Also empty when nothing arrives; dropped tells that apart from an empty payload that was
    // delivered.
    std::string delivered;          // to stream 4
    uint64_t dropped;
    // A count of streams, not an id: 3 allows streams 0, 4 and 8. The default is the largest
    // uint64_t, so cases that leave it out are not bounded by it.
    uint64_t client_streams = ~uint64_t{0};  // a server's view of the client's limit
  };
  // A datagram starts with the stream id divided by four, as a varint: 0x01 is stream 4 and 0x05
  // is stream 20. At a limit of 3, 0x02 (stream 8) may still be on its way and is dropped, but
  // 0x03 (stream 12) can't exist and is an error. 0xd0 followed by seven zero bytes decodes to
  // 2^60, one above the maximum.
  const Case cases[] = {
      {"stream 4", true, {0x01, 'h', 'i'}, {}, "hi", 0},
      {"an empty payload", false, {0x01}, {}, "", 0},
      {"a two-byte quarter id for stream 4", true, {0x40, 0x01, 'x'}, {}, "x", 0},
      {"stream 0, closed", true, {0x00, 'x'}, {}, "", 1},
      {"server: a stream not seen yet", true, {0x05, 'x'}, {}, "", 1},
      {"client: a stream never opened", false, {0x05, 'x'}, kIdError, "", 0},
      {"server: the client's last stream, not seen yet", true, {0x02, 'x'}, {}, "", 1, 3},
      {"server: a stream beyond the client's limit", true, {0x03, 'x'}, kIdError, "", 0, 3},
      {"server: stream 4 at a limit of one stream", true, {0x01, 'x'}, kIdError, "", 0, 1},
      {"no quarter id", true, {}, kDatagramError, "", 0},
      {"a quarter id above 2^60-1", true, {0xd0, 0, 0, 0, 0, 0, 0, 0}, kDatagramError, "", 0},
  };
  for (const auto& c : cases) {
    DatagramDemux dm(c.server);
    auto q0 = std::make_shared<DatagramQueue>();
    auto q4 = std::make_shared<DatagramQueue>();
    dm.Register(0, q0);
    dm.Register(4, q4);
    // Stream 0 has now been known and closed, which makes a datagram for it a counted drop. On a
    // client, a stream that was never registered is an error instead.
    dm.Unregister(0);
    auto r = dm.Dispatch(c.datagram, c.client_streams);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.why;
      EXPECT_EQ(CodeOf(r.error()), *c.error) << c.why;
      EXPECT_TRUE(IsConnectionError(r.error())) << c.why;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().Text();
    EXPECT_EQ(dm.Dropped(), c.dropped) << c.why;
    // Closing before Pop keeps the test from waiting forever when nothing was queued. A datagram
    // queued earlier still comes out after the close.
    q4->Close(errs::Closed());
    auto got = zarvo::testing::Await(q4->Pop());
    if (c.dropped == 0) {
      ASSERT_TRUE(got.has_value()) << c.why;
      EXPECT_EQ(Text(*got), c.delivered) << c.why;
    } else {
      EXPECT_FALSE(got.has_value()) << c.why;
    }
  }
}

// The tunnel end: one datagram echoed with a prefix, an unknown capsule of
// its own, then every DATAGRAM or type-1 capsule echoed until the body ends.
net::Task<void> CapsuleEcho(std::shared_ptr<ServerRequest> r) {
  auto wr = r->WriteResponse(Response{200, {}});
  if (!co_await std::move(wr)) co_return;
  auto rd = r->ReceiveDatagram(async::Context::Background());
  auto d = co_await std::move(rd);
  if (!d) co_return;
  auto sd = r->SendDatagram(Bytes("echo " + Text(*d)));
  if (!co_await std::move(sd)) co_return;
  // The client asks for type 0x01 only, so its ReadCapsule has to skip this one.
  auto wu = r->WriteCapsule(0x2b, Bytes("not for you"));
  if (!co_await std::move(wu)) co_return;
  for (;;) {
    // The list names the types wanted besides DATAGRAM, which is returned without being listed.
    // Other types are passed over, so the client's 0x2a never comes back.
    auto rc = r->ReadCapsule({0x01});
    auto c = co_await std::move(rc);
    if (!c) break;
    auto wc = r->WriteCapsule(c->type, c->value);
    if (!co_await std::move(wc)) co_return;
  }
  // Ending our side after the last echo is what gives the client's ReadCapsule loop its EOF.
  auto fin = r->Finish();
  (void)co_await std::move(fin);
}

// Our server running CapsuleEcho with cfg, and a QUIC connection to it;
// QUIC datagrams are on at both ends.
struct DatagramSession {
  testutil::LoopbackServer srv;
  std::shared_ptr<quicio::Connection> qc;
};
// cfg governs the HTTP/3 layer only. QUIC datagrams are enabled here regardless, so a test can
// turn HTTP datagrams off and still send a QUIC datagram to the server.
net::Task<Result<DatagramSession>> StartDatagramSession(Config cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto ec = testutil::ServerConfig();
  ec.connection.enable_datagrams = true;
  auto srv = testutil::StartServer(ex, CapsuleEcho, cfg, ec);
  if (!srv) co_return Fail(srv.error());
  quic::ConnectionConfig cc;
  cc.enable_datagrams = true;
  auto dq = testutil::DialQuic(ex, srv->ep->Addr(), testutil::ClientTls(), cc);
  auto qc = co_await std::move(dq);
  if (!qc) co_return Fail(qc.error());
  // Moving *srv leaves a null ep behind, so the destructor of the moved-from LoopbackServer
  // doesn't close the endpoint the session now owns.
  co_return DatagramSession{std::move(*srv), *qc};
}

// HTTP/3 on the session's connection, once the server's SETTINGS came
// with H3_DATAGRAM as expected.
net::Task<Result<std::shared_ptr<ClientConn>>> StartClient(std::shared_ptr<quicio::Connection> qc, Config cfg,
                                                           bool peer_datagrams) {
  auto n = ClientConn::New(qc, cfg);
  auto c = co_await std::move(n);
  if (!c) co_return Fail(c.error());
  auto ws = (*c)->WaitPeerSettings(async::Context::Background());
  auto settings = co_await std::move(ws);
  if (!settings) co_return Fail(settings.error());
  if (settings->h3_datagram != peer_datagrams) co_return Fail(Error("unexpected H3_DATAGRAM"));
  co_return *c;
}

net::Task<void> DatagramsAndCapsules() {
  Config server;
  server.enable_connect_protocol = true;
  server.enable_datagrams = true;
  auto st = StartDatagramSession(server);
  auto sess = co_await std::move(st);
  CO_ASSERT_TRUE(sess.has_value());
  // Points into sess, so sess has to outlive each use; it also keeps the server's endpoint open
  // until the coroutine ends.
  auto qc = &sess->qc;
  Config client;
  client.enable_datagrams = true;
  auto h = StartClient(*qc, client, true);
  auto c = co_await std::move(h);
  CO_ASSERT_TRUE(c.has_value()) << c.error().Text();

  Request req{"CONNECT", "https", "proxy.test:443", "/.well-known/masque/udp/192.0.2.1/53/", {}};
  // Setting protocol makes this an extended CONNECT, which the server takes because
  // enable_connect_protocol is set above.
  req.protocol = "connect-udp";
  auto o = (*c)->OpenRequest(req);
  auto s = co_await std::move(o);
  CO_ASSERT_TRUE(s.has_value());
  auto rr = (*s)->ReadResponse();
  auto resp = co_await std::move(rr);
  CO_ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);

  auto sd = (*s)->SendDatagram(Bytes("ping"));
  CO_ASSERT_TRUE((co_await std::move(sd)).has_value());
  // QUIC doesn't retransmit datagrams, so a lost one would otherwise leave the receive below
  // waiting forever.
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::seconds(10));
  auto rd = (*s)->ReceiveDatagram(ctx);
  auto d = co_await std::move(rd);
  cancel();
  CO_ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(Text(*d), "echo ping");

  for (auto [type, value] : std::vector<std::pair<uint64_t, std::string>>{
           {0x2a, "skipped"}, {kCapsuleDatagram, "in a capsule"}, {0x01, "known"}}) {
    auto wc = (*s)->WriteCapsule(type, Bytes(value));
    CO_ASSERT_TRUE((co_await std::move(wc)).has_value());
  }
  // The server's echo loop runs until our body ends; without this the loop below would never reach
  // EOF.
  auto f = (*s)->Finish();
  CO_ASSERT_TRUE((co_await std::move(f)).has_value());
  std::vector<std::pair<uint64_t, std::string>> back;
  for (;;) {
    auto rc = (*s)->ReadCapsule({0x01});
    auto cap = co_await std::move(rc);
    if (!cap) {
      EXPECT_TRUE(Is(cap.error(), errs::EOF_())) << cap.error().Text();
      break;
    }
    back.emplace_back(cap->type, Text(cap->value));
  }
  EXPECT_EQ(back, (std::vector<std::pair<uint64_t, std::string>>{{kCapsuleDatagram, "in a capsule"},
                                                                 {0x01, "known"}}));
  // The stream is gone: a datagram for it is dropped and counted.
  const auto id = (*s)->ID();
  // The id is read first because the stream can't be asked for it after the reset.
  s->reset();
  auto late = (*c)->Datagrams();
  CO_ASSERT_TRUE(late != nullptr);
  // Dispatching straight into the client's demultiplexer avoids the network, so the drop has been
  // counted by the time the next line looks. Dispatch succeeds: a late datagram is no fault.
  CO_ASSERT_TRUE(late->Dispatch(EncodeHTTPDatagram(id, Bytes("late"))).has_value());
  EXPECT_EQ((*c)->DroppedDatagrams(), 1u);
  (*c)->Close(kNoError, "");
}

TEST(Datagrams, ExtendedConnectCarriesDatagramsAndCapsules) { zarvo::testing::Await(DatagramsAndCapsules()); }

// A raw QUIC client sends one QUIC datagram to our server; the server
// closes the connection with the code given.
struct DatagramFault {
  const char* why;
  bool server_datagrams;  // the server sent H3_DATAGRAM = 1
  std::vector<uint8_t> datagram;
  uint64_t code;
};

net::Task<void> SendFault(DatagramFault f) {
  Config server;
  server.enable_datagrams = f.server_datagrams;
  auto st = StartDatagramSession(server);
  auto sess = co_await std::move(st);
  CO_ASSERT_TRUE(sess.has_value());
  auto qc = &sess->qc;
  // The server's control stream shows HTTP/3 runs there before we send.
  auto acc = (*qc)->AcceptStream(false);
  CO_ASSERT_TRUE((co_await std::move(acc)).has_value());
  CO_ASSERT_TRUE((*qc)->SendDatagram(f.datagram).has_value());
  // A server opens no bidirectional streams in HTTP/3, so this wait can end only when the
  // connection does, and its error then says why.
  auto rest = (*qc)->AcceptStream(true);
  auto none = co_await std::move(rest);
  CO_ASSERT_FALSE(none.has_value());
  // Null when the connection ended for another reason than an application close, for instance a
  // timeout; such an end must not pass as the expected fault.
  const auto* app = As<quicio::ApplicationError>(none.error());
  CO_ASSERT_TRUE(app != nullptr) << f.why << ": " << none.error().Text();
  EXPECT_EQ(app->code, f.code) << f.why << ": " << none.error().Text();
}

TEST(Datagrams, FaultsCloseTheConnection) {
  // The first datagram is well formed, and only the server's setting makes it a fault. In the
  // last, 0x40 100 is a two-byte varint of 100, so stream 400, the first id past 396.
  const DatagramFault cases[] = {
      {"an HTTP datagram though the server sent 0", false, {0x00, 'x'}, kDatagramError},
      {"no quarter stream id", true, {}, kDatagramError},
      {"a quarter stream id above 2^60-1", true, {0xd0, 0, 0, 0, 0, 0, 0, 0, 'x'}, kDatagramError},
      // The server lets the client open 100 request streams: 0 to 396.
      {"a stream beyond the client's stream limit", true, {0x40, 100, 'x'}, kIdError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    zarvo::testing::Await(SendFault(c));
  }
}

// With HTTP datagrams off and raw_datagrams set, QUIC datagrams are the
// caller's beside HTTP/3: the server's accept hook echoes them.
net::Task<void> EchoRawDatagram(std::shared_ptr<quicio::Connection> qc) {
  // The coroutine runs detached, so its own shared_ptr keeps the connection alive across the wait.
  // It echoes one datagram and ends.
  auto rd = qc->ReceiveDatagram();
  auto d = co_await std::move(rd);
  if (d) (void)qc->SendDatagram(*d);
}

net::Task<void> RawBeside() {
  Config server;
  server.raw_datagrams = true;
  server.on_accept = [](quicio::Connection& qc) -> Result<void> {
    // Spawned rather than awaited, since the hook is no coroutine and has to return for HTTP/3 to
    // start on the connection.
    async::Spawn(qc.GetExecutor(), EchoRawDatagram(qc.shared_from_this()));
    return {};
  };
  auto st = StartDatagramSession(server);
  auto sess = co_await std::move(st);
  CO_ASSERT_TRUE(sess.has_value());
  auto qc = &sess->qc;
  Config client;
  client.raw_datagrams = true;
  // False because the server config leaves enable_datagrams alone: its SETTINGS must not announce
  // H3_DATAGRAM even though raw datagrams are in use.
  auto h = StartClient(*qc, client, false);
  auto c = co_await std::move(h);
  CO_ASSERT_TRUE(c.has_value()) << c.error().Text();
  CO_ASSERT_TRUE((*qc)->SendDatagram(Bytes("raw")).has_value());
  auto rd = (*qc)->ReceiveDatagram();
  auto d = co_await std::move(rd);
  CO_ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(Text(*d), "raw");
  // HTTP/3 goes on beside them; its own datagrams stay off.
  auto o = (*c)->OpenRequest(Request{"CONNECT", "", "example.test:80", "", {}});
  auto s = co_await std::move(o);
  CO_ASSERT_TRUE(s.has_value());
  auto rr = (*s)->ReadResponse();
  auto resp = co_await std::move(rr);
  CO_ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  auto sd = (*s)->SendDatagram(Bytes("x"));
  // QUIC datagrams work on this connection, as the echo above showed, so the refusal comes from
  // HTTP datagrams being off.
  EXPECT_FALSE((co_await std::move(sd)).has_value());
  (*c)->Close(kNoError, "");
}

TEST(Datagrams, RawQuicDatagramsBesideHttp3) { zarvo::testing::Await(RawBeside()); }

}  // namespace
}  // namespace zarvo::h3
