// Our client forms against our services over loopback: every method both
// ways, multi-user tables, datagram sessions, and what a failed client gets.
#include <gtest/gtest.h>

#include "engine/common/net/wrappers.h"
#include "lib/shadowsocks/method.h"
#include "lib/shadowsocks/tests/harness.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::shadowsocks {
namespace {

using namespace std::chrono_literals;
using testing::AsBytes;
using testing::AsString;
using testing::ReadAll;
using testing::Server;
using testing::TestHandler;
using ::zarvo::testing::Await;

// Runs our own clients against our own services in one process, with real sockets on loopback. A
// stream test dials, writes, half-closes and compares the echo, while a datagram test seals a
// packet and expects it back from the address it was sent to. The refusal tests first record the
// bytes of genuine requests, then resend them altered or unchanged and check that nothing comes
// back and that the handler saw no new flow. What the handler has recorded is read after an answer
// has arrived, which is what orders the test thread after the server.
const std::string kKey16 = "AAECAwQFBgcICQoLDA0ODw==";                      // 00..0f
const std::string kKey16b = "EBESExQVFhcYGRobHB0eHw==";                     // 10..1f
const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 00..1f

struct Case {
  std::string method, password;
};

// Methods with a password that fits them.
const std::vector<Case> kMethods = {
    {"none", ""},
    {"aes-128-gcm", "pw"},
    {"aes-192-gcm", "pw"},
    {"aes-256-gcm", "pw"},
    {"chacha20-ietf-poly1305", "pw"},
    {"xchacha20-ietf-poly1305", "pw"},
    {"chacha8-ietf-poly1305", "pw"},
    {"xchacha8-ietf-poly1305", "pw"},
    {"aes-128-gcm-siv", "pw"},
    {"aes-128-ccm", "pw"},
    {"aes-192-ccm", "pw"},
    {"aes-256-ccm", "pw"},
    {"aegis-256", "pw"},
    {"ascon128a", "pw"},
    {"deoxys-ii-256-128", "pw"},
    {"lea-192-gcm", "pw"},
    {"rabbit128-poly1305", "pw"},
    {"aez-384", "pw"},
    {"2022-blake3-aes-128-gcm", kKey16},
    {"2022-blake3-aes-256-gcm", kKey32},
    {"2022-blake3-aes-128-ccm", kKey16},
    {"2022-blake3-aes-256-ccm", kKey32},
    {"2022-blake3-chacha20-poly1305", kKey32},
    {"2022-blake3-chacha8-poly1305", kKey32},
};

// Steps through the alphabet by 7: a, h, o, v, c and so on. As 7 and 26 share no factor, the
// pattern repeats after 26 bytes, so a lost or moved piece shows unless it shifts the text by a
// multiple of 26.
std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i * 7 % 26);
  return s;
}

// Sends data through a client stream (lazy or immediate) and reads the
// echo to its end.
Task<Result<std::string>> EchoThrough(MethodPtr m, netip::AddrPort server, netip::Destination dst,
                                      std::string data, bool lazy) {
  auto raw = co_await net::DialTcp(server);
  if (!raw) co_return Fail(raw.error());
  net::ConnPtr c;
  if (lazy) {
    // Can't fail at this point: the request waits for the first write, so a bad destination is
    // reported there.
    c = m->DialEarlyConn(*raw, dst);
  } else {
    auto d = co_await m->DialConn(*raw, dst);
    if (!d) co_return Fail(d.error());
    c = *d;
  }
  if (auto w = co_await c->Write(AsBytes(data)); !w) co_return Fail(w.error());
  // The echo handler reads until the stream ends. Without this half-close it would wait for more,
  // and ReadAll below would never finish.
  if (auto cw = co_await c->CloseWrite(); !cw) co_return Fail(cw.error());
  Error end("");
  std::string got = co_await ReadAll(c, &end);
  c->Close();
  // An end other than a clean one is a failure even if the bytes are complete, so a missing or
  // broken close is noticed.
  if (!end.SameAs(errs::EOF_())) co_return Fail(end);
  co_return got;
}

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, StreamBothFormsAndDatagrams) {
  const Case& tc = GetParam();
  auto handler = std::make_shared<TestHandler>();
  auto service = NewService(tc.method, tc.password, {.handler = handler});
  ASSERT_TRUE(service) << service.error().Text();
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  // Declared after the service, so it is destroyed first and its sockets are closed while this
  // test still holds service and handler.
  Server server(ex, *service);
  auto m = Method::New(tc.method, tc.password);
  ASSERT_TRUE(m) << m.error().Text();
  // Larger than one chunk of any method, so chunking is crossed.
  std::string data = Pattern(200000);
  auto dst = netip::Destination::Name("example.com", 443);
  for (bool lazy : {true, false}) {
    auto got = Await(EchoThrough(*m, server.tcp(), dst, data, lazy));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == data) << "lazy=" << lazy << " got " << got->size() << " bytes";
  }
  // One flow for each of the two forms. It is checked before the datagram part, which records a
  // flow of its own.
  ASSERT_EQ(handler->seen().size(), 2u);
  EXPECT_EQ(handler->seen()[0].destination, dst);

  Await([&]() -> Task<void> {
    auto sock = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_OK(sock);
    auto pc = (*m)->DialPacketConn(net::NewBindPacketConn(*sock, server.udp()));
    // Nothing is sent to this address: the handler answers in its place, and d->from must name it.
    netip::Destination to(netip::Addr::V4({192, 0, 2, 1}), 53);
    // The second payload goes through the same client object, so it also covers a session that
    // already exists.
    for (std::string payload : {"one", "two"}) {
      CO_ASSERT_OK(co_await pc->WriteTo(AsBytes(payload), to));
      std::vector<uint8_t> buf(100);
      auto d = co_await pc->ReadFrom(buf);
      CO_ASSERT_OK(d);
      EXPECT_EQ(AsString(std::span(buf).first(d->size)), payload);
      EXPECT_EQ(d->from, to);
    }
    pc->Close();
  }());
}

INSTANTIATE_TEST_SUITE_P(Methods, RoundTrip, ::testing::ValuesIn(kMethods), [](const auto& info) {
  std::string n = info.param.method;
  // Test names may hold letters, digits and underscores, so 2022-blake3-aes-128-gcm becomes
  // 2022_blake3_aes_128_gcm. The cast matters because isalnum is undefined for negative values.
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(Method, NamesAndKeys) {
  struct Bad {
    std::string method, password, error;
  };
  // Names are matched with their case. A 2022 password is base64 and must decode to the exact key
  // size, so the 32 bytes of kKey32 are refused where 16 are wanted. A colon separates several
  // keys, which the ChaCha methods can't use.
  for (const Bad& b : std::vector<Bad>{
           {"AES-128-GCM", "pw", "unknown method: AES-128-GCM"},
           {"aes-128-cfb1", "pw", "unknown method: aes-128-cfb1"},
           {"2022-blake3-aes-128-gcm", kKey32, "shadowsocks: bad key length 32, want 16"},
           {"2022-blake3-aes-256-gcm", "not*base64", "shadowsocks: invalid base64 key"},
           {"2022-blake3-chacha20-poly1305", kKey32 + ":" + kKey32,
            "shadowsocks: identity headers need an AES method"},
       }) {
    auto m = Method::New(b.method, b.password);
    ASSERT_FALSE(m) << b.method;
    EXPECT_EQ(m.error().Text(), b.error);
  }
  EXPECT_TRUE(NewService("aes-128-gcm", "pw", {}));
  // The key has the right length for this method, so the refusal is about the users and not about
  // the key.
  auto multi = NewMultiUserService("2022-blake3-chacha20-poly1305", kKey32, {});
  ASSERT_FALSE(multi);
  EXPECT_TRUE(multi.error().SameAs(ErrUsersNotSupported()));
}

TEST(MultiUser, IdentifiesUsers) {
  for (std::string method : {"aes-256-gcm", "2022-blake3-aes-128-gcm"}) {
    bool is2022 = method.starts_with("2022");
    auto handler = std::make_shared<TestHandler>();
    // The 2022 service has a key of its own besides those of its users. The AEAD service has none,
    // and its users differ by password alone.
    auto service = NewMultiUserService(method, is2022 ? kKey16 : "", {.handler = handler});
    ASSERT_TRUE(service) << service.error().Text();
    // In the 2022 case bob's key equals the service's own key, so the lookup must work even when
    // the two are the same.
    std::string alice = is2022 ? kKey16b : "alice-pw", bob = is2022 ? kKey16 : "bob-pw";
    ASSERT_TRUE((*service)->UpdateUsers({"alice", "bob"}, {alice, bob}));
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
    Server server(ex, *service);
    auto dst = netip::Destination::Name("example.org", 80);
    for (auto [pw, name] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
      // A 2022 client names the service key first and its own last: the last one seals the data,
      // those before it go into identity headers. An AEAD client has just its password.
      auto m = Method::New(method, is2022 ? kKey16 + ":" + pw : pw);
      ASSERT_TRUE(m);
      auto got = Await(EchoThrough(*m, server.tcp(), dst, "hello", true));
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "hello");
      // The echo has arrived, so the handler has already recorded this flow and back() is the
      // newest.
      EXPECT_EQ(handler->seen().back().user, name);
      // Datagram sessions know their user too.
      Await([&]() -> Task<void> {
        auto sock = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
        CO_ASSERT_OK(sock);
        auto pc = (*m)->DialPacketConn(net::NewBindPacketConn(*sock, server.udp()));
        CO_ASSERT_OK(co_await pc->WriteTo(AsBytes("dgram"), dst));
        std::vector<uint8_t> buf(100);
        auto d = co_await pc->ReadFrom(buf);
        CO_ASSERT_OK(d);
        EXPECT_EQ(AsString(std::span(buf).first(d->size)), "dgram");
        pc->Close();
      }());
      EXPECT_EQ(handler->seen().back().user, name);
    }
  }
}

// A connection that keeps what is written through it.
class Recorder final : public net::Conn {
 public:
  explicit Recorder(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(net::Bytes b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    // Kept before the bytes are passed on, so written shows what the client tried to send whether
    // or not the write succeeds. Later writes are appended with no mark between them.
    written.insert(written.end(), b.begin(), b.end());
    return c_->Write(b);
  }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  std::vector<uint8_t> written;

 private:
  net::ConnPtr c_;
};

// The request bytes of a client of m. A client the server accepts waits for
// the echo (so the server has seen the salt); others only write.
Task<std::vector<uint8_t>> RecordRequest(MethodPtr m, netip::AddrPort server, bool accepted = false) {
  auto raw = co_await net::DialTcp(server);
  // A failed dial gives an empty request.
  if (!raw) co_return std::vector<uint8_t>{};
  auto rec = std::make_shared<Recorder>(*raw);
  // The early form puts the request and the x into the same first write, so a recording is a
  // complete opening of a stream.
  auto c = m->DialEarlyConn(rec, netip::Destination::Name("example.com", 80));
  (void)co_await c->Write(AsBytes("x"));
  std::vector<uint8_t> one(1);
  if (accepted) (void)co_await c->Read(one);
  c->Close();
  co_return rec->written;
}

// What a failed client sees: its bytes are taken, nothing comes back, the
// connection stays open while the client talks, and it ends only after the
// client ends (or after the idle time).
Task<void> ExpectDrained(netip::AddrPort server, std::vector<uint8_t> request, std::string what) {
  auto c = co_await net::DialTcp(server);
  CO_ASSERT_OK(c);
  CO_ASSERT_OK(co_await (*c)->Write(request));
  // After these 3000 bytes the server can't be silent merely because it is waiting for more input.
  CO_ASSERT_OK(co_await (*c)->Write(AsBytes(std::string(3000, 'z'))));
  std::vector<uint8_t> buf(64);
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
  auto r = co_await (*c)->Read(buf);
  CO_ASSERT_FALSE(r) << what << ": the server answered";
  EXPECT_TRUE(r.error().SameAs(errs::DeadlineExceeded())) << what << ": " << r.error().Text();
  (void)(*c)->SetReadDeadline(std::nullopt);
  CO_ASSERT_OK(co_await (*c)->Write(AsBytes("still open")));
  // The caller's idle time is a minute, so it is this half-close that should end the connection.
  CO_ASSERT_OK(co_await (*c)->CloseWrite());
  Error end("");
  std::string got = co_await ReadAll(*c, &end);
  EXPECT_EQ(got, "") << what;
  // The end must be a clean one. Closing a TCP socket with unread bytes usually sends a reset, so
  // this also shows that the server had read what it was sent.
  EXPECT_TRUE(end.SameAs(errs::EOF_())) << what << ": " << end.Text();
  (*c)->Close();
}

TEST(ClientRequest, NoneInClearOverlongNameRefused) {
  auto m = *Method::New("none", "");
  auto aead = *Method::New("aes-128-gcm", "pw");
  Await([&]() -> Task<void> {
    // The listener never accepts; the system completes the connections from its backlog, which is
    // enough to look at what the client writes.
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_OK(l);
    auto raw = co_await net::DialTcp((*l)->Addr());
    CO_ASSERT_OK(raw);
    auto rec = std::make_shared<Recorder>(*raw);
    auto c = m->DialEarlyConn(rec, netip::Destination(netip::Addr::V4({10, 0, 0, 1}), 80));
    // True until the request is out: a layer above must not wait for the peer to speak first, as
    // the peer knows no destination yet.
    EXPECT_TRUE(c->NeedHandshake());
    CO_ASSERT_OK(co_await c->Write(AsBytes("hi")));
    CO_ASSERT_OK(co_await c->Write(AsBytes("!")));
    // Address type 1 for IPv4, the four address bytes, port 80 with its high byte first, then the
    // data. The second write adds just its own byte, so the request is sent once.
    EXPECT_EQ(rec->written, (std::vector<uint8_t>{1, 10, 0, 0, 1, 0, 80, 'h', 'i', '!'}));
    EXPECT_FALSE(c->NeedHandshake());
    c->Close();
    // A name too long for the request fails the first write; nothing is
    // sent in its place.
    auto raw2 = co_await net::DialTcp((*l)->Addr());
    CO_ASSERT_OK(raw2);
    auto rec2 = std::make_shared<Recorder>(*raw2);
    // The name's length travels in one byte, so 255 is the longest that fits and 256 is one too
    // many.
    auto c2 = aead->DialEarlyConn(rec2, netip::Destination::Name(std::string(256, 'n'), 80));
    EXPECT_FALSE(co_await c2->Write(AsBytes("data")));
    EXPECT_TRUE(rec2->written.empty());
    c2->Close();
    (*l)->Close();
  }());
}

TEST(FailedClient, IsDrainedNeverAnswered) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto real = [] { return std::chrono::system_clock::now(); };
  auto skewed = [] { return std::chrono::system_clock::now() + 40s; };
  auto handler = std::make_shared<TestHandler>();
  // A minute is far longer than the 300ms of silence the cases check, so the idle limit can't
  // close a connection during that check.
  ServiceOptions o{.handler = handler, .drain_idle = 60s};
  auto s2022 = NewService("2022-blake3-aes-128-gcm", kKey16, o);
  auto saead = NewService("chacha20-ietf-poly1305", "pw", o);
  auto snone = NewService("none", "", o);
  ASSERT_TRUE(s2022 && saead && snone);
  Server server2022(ex, *s2022), serveraead(ex, *saead), servernone(ex, *snone);

  auto good2022 = *Method::New("2022-blake3-aes-128-gcm", kKey16, real);
  auto goodaead = *Method::New("chacha20-ietf-poly1305", "pw");
  // Waits for the echo, so the server is sure to have seen the salt. Sending the same bytes again
  // is then a replay and not a first use.
  std::vector<uint8_t> replay2022 = Await(RecordRequest(good2022, server2022.tcp(), true));
  std::vector<uint8_t> replayaead = Await(RecordRequest(goodaead, serveraead.tcp(), true));
  // These two are the accepted originals. The count must be the same after the bad cases, which
  // proves that none of them reached the handler.
  ASSERT_EQ(handler->seen().size(), 2u);
  std::vector<uint8_t> flipped = replay2022;
  // The salt takes 16 bytes and the sealed header 11, so the tag covers offsets 27 to 42 and this
  // changes offset 30. A single wrong bit must be enough.
  flipped[16 + 11 + 3] ^= 1;  // inside the fixed header's tag

  struct Bad {
    std::string what;
    netip::AddrPort server;
    std::vector<uint8_t> request;
  };
  // The recordings made in this list already send each bad request once. ExpectDrained then sends
  // the same bytes on a connection it can watch.
  std::vector<Bad> cases = {
      {"skewed clock", server2022.tcp(),
       Await(RecordRequest(*Method::New("2022-blake3-aes-128-gcm", kKey16, skewed), server2022.tcp()))},
      {"wrong key", server2022.tcp(),
       Await(RecordRequest(*Method::New("2022-blake3-aes-128-gcm", kKey16b), server2022.tcp()))},
      {"flipped tag", server2022.tcp(), flipped},
      {"replayed salt", server2022.tcp(), replay2022},
      {"wrong password", serveraead.tcp(),
       Await(RecordRequest(*Method::New("chacha20-ietf-poly1305", "nope"), serveraead.tcp()))},
      {"replayed aead salt", serveraead.tcp(), replayaead},
      // A domain of no bytes names nothing to dial.
      {"empty host", servernone.tcp(), {3, 0, 0, 80}},
  };
  for (auto& b : cases) Await(ExpectDrained(b.server, b.request, b.what));
  EXPECT_EQ(handler->seen().size(), 2u);

  // A silent failed client is closed once the idle time has passed.
  o.drain_idle = 200ms;
  auto quick = NewService("2022-blake3-aes-128-gcm", kKey16, o);
  Server quick_server(ex, *quick);
  Await([&]() -> Task<void> {
    auto c = co_await net::DialTcp(quick_server.tcp());
    CO_ASSERT_OK(c);
    // The client neither writes again nor half-closes, so the clean end awaited below has to come
    // from the idle limit of 200ms.
    CO_ASSERT_OK(co_await (*c)->Write(flipped));
    Error end("");
    EXPECT_EQ(co_await ReadAll(*c, &end), "");
    EXPECT_TRUE(end.SameAs(errs::EOF_())) << end.Text();
    (*c)->Close();
  }());
}

TEST(Datagrams, GarbageAndReplaysAreDroppedSilently) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  for (std::string method : {"aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                             "2022-blake3-chacha8-poly1305"}) {
    std::string pw = method.starts_with("2022") ? kKey32 : "pw";
    auto handler = std::make_shared<TestHandler>();
    auto service = NewService(method, pw, {.handler = handler});
    ASSERT_TRUE(service);
    Server server(ex, *service);
    auto m = *Method::New(method, pw);
    Await([&]() -> Task<void> {
      auto sock = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
      CO_ASSERT_OK(sock);
      // Record the first sealed datagram to send it again.
      auto rec = std::make_shared<Recorder>(net::NewBindPacketConn(*sock, server.udp()));
      auto pc = m->DialPacketConn(rec);
      netip::Destination to(netip::Addr::V4({192, 0, 2, 9}), 7);
      CO_ASSERT_OK(co_await pc->WriteTo(AsBytes("first"), to));
      // Copied now, because the recorder appends the next datagram to the same bytes.
      std::vector<uint8_t> first = rec->written;
      std::vector<uint8_t> buf(100);
      // Waiting for the echo makes sure the server has taken the original before its repeat is
      // sent.
      CO_ASSERT_OK(co_await pc->ReadFrom(buf));
      // 80 bytes is more than a 32-byte salt and a 16-byte tag together, so this is not simply too
      // short to be a datagram.
      std::vector<uint8_t> garbage(80, 0x5a);
      // Goes out through the same socket as the client's own datagrams, so the repeat also comes
      // from the same address and port.
      for (auto* raw : {&garbage, &first}) CO_ASSERT_OK(co_await (*sock)->WriteTo(*raw, server.udp()));
      CO_ASSERT_OK(co_await pc->WriteTo(AsBytes("second"), to));
      // The echo of a repeat the server took comes first.
      std::string got;
      // The server handles datagrams in the order it reads them, so once second is echoed the
      // garbage and the repeat have been dealt with and the handler's list is complete.
      while (got != "second") {
        auto d = co_await pc->ReadFrom(buf);
        CO_ASSERT_OK(d);
        got = AsString(std::span(buf).first(d->size));
      }
      pc->Close();
    }());
    // AEAD datagrams carry no counter: a repeat is a new datagram there.
    std::vector<std::string> want = method.starts_with("2022")
                                        ? std::vector<std::string>{"first", "second"}
                                        : std::vector<std::string>{"first", "first", "second"};
    // The handler's list is compared, not the echoes, so a datagram wrongly let through shows up
    // with its content and place.
    EXPECT_EQ(handler->datagrams(), want) << method;
  }
}

TEST(Datagrams, SessionsEndAfterTheTimeout) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto handler = std::make_shared<TestHandler>();
  // The test moves time by hand. The value is atomic because the service may read it on another
  // thread, and shared so that the lambda keeps it alive.
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  ServiceOptions o{.handler = handler, .steady = [clock] {
                     return std::chrono::steady_clock::time_point(std::chrono::seconds(clock->load()));
                   }};
  auto service = NewService("2022-blake3-aes-128-gcm", kKey16, o);
  Server server(ex, *service);
  auto m = *Method::New("2022-blake3-aes-128-gcm", kKey16);
  Await([&]() -> Task<void> {
    auto sock = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_OK(sock);
    auto pc = m->DialPacketConn(net::NewBindPacketConn(*sock, server.udp()));
    CO_ASSERT_OK(co_await pc->WriteTo(AsBytes("a"), netip::Destination(netip::Addr::V4({192, 0, 2, 9}), 7)));
    std::vector<uint8_t> buf(10);
    // The echo proves that the session exists, with the clock still at 0, before the time is
    // moved.
    CO_ASSERT_OK(co_await pc->ReadFrom(buf));
    pc->Close();
  }());
  // The session was last used at 0. A sweep at 299 seconds must leave it and one at 301 must end
  // it, so the default timeout is pinned between the two.
  clock->store(299);
  (*service)->Sweep();
  clock->store(301);
  EXPECT_EQ(handler->sessions_ended(), 0);
  (*service)->Sweep();
  // The handler counts a session when its read loop ends, which happens on the executor and
  // possibly after Sweep has returned, so the test waits for the count.
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return handler->sessions_ended() == 1; }));
}

}  // namespace
}  // namespace zarvo::shadowsocks
