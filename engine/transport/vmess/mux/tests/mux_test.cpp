// Mux.Cool: the frame codec and its refusals; XUDP from our client through
// our VMess service into the session server, datagrams to two
// destinations answered from each; v2ray's client with mux on through our
// service to nginx.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/vmess/mux/mux.h"
#include "engine/transport/vmess/protocol/client.h"
#include "engine/transport/vmess/protocol/tests/support.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::mux {
namespace {

using ::zarvo::testing::Await;
using ::zarvo::testing::TestRuntime;
using namespace vmessproto::testutil;

// Given to both the service and its clients, which must agree on it.
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Checks the encoding byte for byte, decodes it again, then runs DecodeMeta over metadata it must
// take or refuse.
TEST(Frame, CodecTable) {
  Frame xudp;
  xudp.status = kStatusNew;
  xudp.option = kOptionData;
  xudp.network = kNetworkUDP;
  xudp.target = netip::Destination(netip::Addr::V4({192, 0, 2, 1}), 53);
  xudp.global_id = 0x0102030405060708ull;
  xudp.data = {'d', 'n', 's'};
  std::vector<uint8_t> out;
  ASSERT_TRUE(AppendFrame(out, xudp));
  // The 20 is 4 fixed bytes, 1 for the network, 7 for the address (port 53 in two bytes, the type,
  // four of IPv4) and 8 for the global id, lowest byte first. The data length 0, 3 follows outside
  // that count.
  const std::vector<uint8_t> want = {0, 20,  0, 0, kStatusNew, kOptionData, kNetworkUDP, 0,   53,
                                     1, 192, 0, 2, 1,          8,           7,           6,   5,
                                     4, 3,   2, 1, 0,          3,           'd',         'n', 's'};
  EXPECT_EQ(out, want);
  Frame back;
  // DecodeMeta takes metadata without its length, so the first 2 bytes are skipped and the data
  // after the next 20 is left out.
  ASSERT_TRUE(DecodeMeta(std::span<const uint8_t>(out).subspan(2, 20), back));
  EXPECT_EQ(back.target, xudp.target);
  EXPECT_EQ(back.global_id, xudp.global_id);

  // Each refused row breaks one rule and is otherwise well formed, so a wrong acceptance points at
  // a single check in DecodeMeta. Names are given as a length and then the text, so 2, 0 is an
  // empty name.
  const struct {
    const char* name;
    std::vector<uint8_t> meta;
    bool ok;
  } cases[] = {
      {"end", {0, 5, kStatusEnd, 0}, true},
      {"keep-alive", {0, 0, kStatusKeepAlive, 0}, true},
      {"keep without address", {0, 5, kStatusKeep, kOptionData}, true},
      {"keep with a name", {0, 5, kStatusKeep, kOptionData, kNetworkUDP, 0, 53, 2, 1, 'a'}, true},
      {"too short", {0, 5, kStatusEnd}, false},
      {"new without target", {0, 5, kStatusNew, 0}, false},
      {"bad network", {0, 5, kStatusNew, 0, 9, 0, 53, 1, 1, 2, 3, 4}, false},
      {"bad address type", {0, 5, kStatusNew, 0, kNetworkTCP, 0, 53, 7, 1, 2, 3, 4}, false},
      {"cut address", {0, 5, kStatusNew, 0, kNetworkTCP, 0, 53, 1, 1, 2}, false},
      {"empty name", {0, 5, kStatusNew, 0, kNetworkTCP, 0, 53, 2, 0}, false},
  };
  for (const auto& c : cases) {
    Frame f;
    EXPECT_EQ(DecodeMeta(c.meta, f).has_value(), c.ok) << c.name;
  }
}

// A stream that delivers fixed bytes, then its end.
Task<Result<Frame>> ReadFrom(std::vector<uint8_t> bytes) {
  // A real loopback pair, so that ReadFrame meets an actual end of stream once the writer closes.
  // The inputs are small enough to be written whole before anything reads them.
  auto l = net::TcpListener::Listen(TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!l) co_return Fail(l.error());
  auto tcp = co_await net::DialTcp((*l)->Addr());
  auto in = co_await (*l)->Accept();
  if (!tcp || !in) co_return Fail(Error("no pair"));
  (void)co_await (*tcp)->Write(bytes);
  (*tcp)->Close();
  auto f = co_await ReadFrame(*in);
  (*in)->Close();
  co_return f;
}

TEST(Frame, ReaderRefusesOversizedAndTruncatedFrames) {
  // 0x0201 is 513, one above kMaxMetaSize. The bytes are really supplied, so the refusal cannot
  // come from a short stream.
  std::vector<uint8_t> oversized = {0x02, 0x01};  // 513 bytes of metadata
  oversized.resize(2 + 513, 0);
  EXPECT_FALSE(Await(ReadFrom(oversized)));
  // Whole metadata, then a data length of 10 with a single byte behind it: the end falls inside a
  // frame and must not look like a normal EOF.
  auto cut = Await(ReadFrom({0, 4, 0, 1, kStatusKeep, kOptionData, 0, 10, 'x'}));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), errs::UnexpectedEOF()));
  // Nothing sent at all is an end between frames, the case ServeSession treats as success.
  auto empty = Await(ReadFrom({}));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), errs::EOF_()));
}

// Handed to the test handlers so that a stream they receive is served as Mux.Cool, with h getting
// the sessions found inside it.
Task<Result<void>> ServeMux(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md,
                            net::FlowHandler* h) {
  auto r = co_await ServeSession(std::move(ctx), std::move(c), std::move(md), h);
  co_return r;
}

// Returns the replies as one text, with any error added at the point it happened, so a failed
// comparison shows how far the exchange came.
Task<std::string> XudpRoundTrips(vmessproto::ClientPtr client, netip::AddrPort server) {
  auto tcp = co_await net::DialTcp(server);
  if (!tcp) co_return "dial: " + tcp.error().Text();
  const netip::Destination a(netip::Addr::V4({192, 0, 2, 1}), 53),
      b = netip::Destination::Name("b.test", 5353);
  net::PacketConnPtr pc = NewXUDPConn(client->DialEarlyMuxConn(*tcp), a, 42);
  std::string got;
  std::vector<uint8_t> buf(2048);
  // Going back to a after b shows that the address is taken from each datagram, not remembered
  // from the first or the last one.
  for (const auto& [to, text] : {std::pair{a, std::string("to a")}, std::pair{b, std::string("to b")},
                                 std::pair{a, std::string("again a")}}) {
    auto w = co_await pc->WriteTo(AsSpan(text), to);
    if (!w) co_return got + "write: " + w.error().Text();
    // Each reply is awaited before the next send, so the order of the text is fixed.
    auto d = co_await pc->ReadFrom(buf);
    if (!d) co_return got + "read: " + d.error().Text();
    got += d->from.ToString() + " " + AsString(std::span(buf).first(d->size)) + ";";
  }
  pc->Close();
  co_return got;
}

TEST(Session, XudpThroughOurServiceAnswersFromEachDestination) {
  TestHandler handler(false, ServeMux);
  auto service = vmessproto::Service::New(&handler);
  ASSERT_TRUE(service->UpdateUsers({"u"}, {kUser}, {0}));
  Server server(TestRuntime().ExecutorAt(0), service);
  auto client = vmessproto::Client::New(kUser, "aes-128-gcm", 0);
  ASSERT_TRUE(client);
  EXPECT_EQ(Await(XudpRoundTrips(*client, server.addr())),
            "192.0.2.1:53 to a;b.test:5353 to b;192.0.2.1:53 again a;");
  // The multiplexed stream, then the one UDP session inside it.
  auto seen = handler.seen();
  // The datagrams to b open no flow of their own: they travel as Keep frames in the session that
  // was opened for a.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].destination.ToString(), "v1.mux.cool:0");
  EXPECT_EQ(seen[1].destination.ToString(), "192.0.2.1:53");
  EXPECT_EQ(seen[1].user, "u");
}

// Keeps the streams it is handed and reads none of them.
class Keeper final : public net::FlowHandler {
 public:
  Task<Result<void>> NewConnection(async::Context, net::ConnPtr c, net::ProtocolMetadata) override {
    // Kept so that the test can start reading later; until then nothing empties the session's
    // inbox.
    kept.push_back(std::move(c));
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(async::Context, net::PacketConnPtr, net::ProtocolMetadata) override {
    co_return Result<void>{};
  }
  void NewError(async::Context, const Error&) override {}
  std::vector<net::ConnPtr> kept;
};

// The peer's side: one TCP session carrying data in whole frames, then its
// end; *through counts the data the server has taken.
Task<void> SendSession(net::ConnPtr c, std::vector<uint8_t> data, size_t* through) {
  Frame f;
  f.session = 1;
  f.status = kStatusNew;
  f.network = kNetworkTCP;
  f.target = netip::Destination(netip::Addr::V4Loopback(), 80);
  // The step runs after the body has built the next frame, so at counts the bytes placed in frames
  // up to and including f. For 100000 bytes the frames are New, 65535, 34465, End; the New frame
  // carries no data and adds 0.
  for (size_t at = 0;; at += f.data.size()) {
    std::vector<uint8_t> out;
    if (!AppendFrame(out, f)) co_return;
    if (!co_await c->Write(out)) co_return;
    *through += f.data.size();
    if (f.status == kStatusEnd) break;
    // All data has gone out, so the next pass sends the End frame and leaves the loop.
    if (at == data.size()) {
      f = Frame{.session = 1, .status = kStatusEnd};
      continue;
    }
    const size_t n = std::min<size_t>(0xffff, data.size() - at);
    f = Frame{.session = 1, .status = kStatusKeep, .option = kOptionData};
    f.data.assign(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
  }
  c->Close();
}

Task<void> ReadAllOf(net::ConnPtr c, std::vector<uint8_t>* got, bool* done) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    // Any error ends the loop, not only EOF; the caller's comparison of the bytes shows whether it
    // came too early.
    if (!n) break;
    got->insert(got->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  *done = true;
}

// The peer sends 64 MiB to a session that does not read: the server takes
// no more than the session's inbox holds and the frame in its hand, then
// waits (the in-memory pipe hands a write over only as the server reads
// it); once the session reads, every byte arrives in order. The test runs
// the one io_context itself, so "nothing left to run" means the server is
// waiting.
TEST(Session, FullInboxHoldsTheReaderAndLosesNothing) {
  boost::asio::io_context io;
  auto pipe = net::deadline::Pipe(io.get_executor());
  std::vector<uint8_t> data(64 << 20);
  // A fixed seed gives the same bytes on each run, and random content makes swapped or repeated
  // frames visible, which a constant fill would hide.
  std::mt19937 fill(70);
  for (size_t i = 0; i < data.size(); i += 4) {
    const uint32_t w = fill();
    std::memcpy(data.data() + i, &w, 4);
  }
  Keeper keeper;
  size_t through = 0;
  net::ProtocolMetadata md{"vmess", netip::Destination(netip::Addr::V4Loopback(), 1),
                           netip::Destination::Name(std::string(kMuxDestination), 0)};
  auto serve = ServeSession(async::Context::Background(), pipe.b, md, &keeper);
  boost::asio::co_spawn(io, std::move(serve), boost::asio::detached);
  boost::asio::co_spawn(io, SendSession(pipe.a, data, &through), boost::asio::detached);
  // Runs what is ready and returns without waiting, which leaves the server held in Push and the
  // sender held in its write.
  io.poll();
  ASSERT_EQ(keeper.kept.size(), 1u);
  // Eight full frames fill the inbox to 524280 bytes and the ninth is read but waits in Push:
  // 589815 bytes, within the bound of 589823.
  EXPECT_LE(through, kSessionInbox + 0xffff);

  std::vector<uint8_t> got;
  bool done = false;
  boost::asio::co_spawn(io, ReadAllOf(keeper.kept[0], &got, &done), boost::asio::detached);
  io.restart();
  // If nothing runs for 30 seconds the call returns 0 and the loop stops, so a stalled stream
  // fails the check on done instead of hanging the test.
  while (!done && io.run_one_for(std::chrono::seconds(30)) > 0) {
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(through, data.size());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // Lets coroutines still waiting on the pipe finish while the locals they point to exist.
  pipe.a->Close();
  pipe.b->Close();
  io.restart();
  io.poll();
}

TEST(Session, V2rayClientWithMuxThroughOurService) {
  ZARVO_REQUIRE_PROGRAM("v2ray");
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("curl");
  zarvo::testing::TempDir www, web_dir, dir;
  // 100003 bytes cannot fit in one frame, and the different ending makes a cut or badly joined
  // body show.
  const std::string body = std::string(100000, 'm') + "end";
  std::ofstream(www.File("index.html")) << body;
  uint16_t web_port = 0;
  auto web = zarvo::testing::StartNginx(web_dir.path(), www.path(), &web_port);
  ASSERT_TRUE(web);
  TestHandler relay(true, ServeMux);
  auto service = vmessproto::Service::New(&relay);
  ASSERT_TRUE(service->UpdateUsers({"u"}, {kUser}, {0}));
  Server server(TestRuntime().ExecutorAt(0), service);
  uint16_t socks = 0;
  auto client = zarvo::testing::StartV2ray(
      dir.path(), false,
      [&](uint16_t p) {
        return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
               std::to_string(p) +
               R"(, "protocol": "socks", "settings": {}}], "outbounds": [{"protocol": "vmess", "mux": {"enabled": true},)"
               R"( "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
               std::to_string(server.addr().port()) + R"(, "users": [{"id": ")" + kUser +
               R"(", "alterId": 0, "security": "aes-128-gcm"}]}]}}]})";
      },
      &socks);
  ASSERT_TRUE(client);
  // Repeated so that sessions opened after earlier ones have finished are covered as well.
  for (int i = 0; i < 3; ++i) {
    std::string got =
        zarvo::testing::ShellOutput("curl -s --max-time 10 -x socks5h://127.0.0.1:" + std::to_string(socks) +
                                    " http://127.0.0.1:" + std::to_string(web_port) + "/index.html");
    EXPECT_EQ(got, body) << i;
  }
  // The bodies would also match if the client did not multiplex, so the destination it asked for
  // is checked too.
  bool multiplexed = false;
  for (const auto& s : relay.seen()) multiplexed = multiplexed || s.destination.ToString() == "v1.mux.cool:0";
  EXPECT_TRUE(multiplexed);
}

}  // namespace
}  // namespace zarvo::mux
