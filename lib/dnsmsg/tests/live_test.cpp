// Real peers: dnsmasq answers our queries, dig asks our replies, and a TCP
// loopback server exercises the stream helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "lib/dnsmsg/conn_io.h"
#include "lib/dnsmsg/frame.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "tests/support/peers.h"
#include "tests/support/coro.h"

namespace zarvo::dnsmsg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarvo::testing::FreeUdpPort;
using zarvo::testing::Peer;

using ::zarvo::testing::RunOn;

// Passing port 0 to this and then to Listen lets the kernel choose a free port, so parallel test
// runs do not collide on a fixed one.
netip::AddrPort Loopback(uint16_t port) { return {netip::Addr::V4Loopback(), port}; }

// At 250 bytes it fits one TXT string, whose length byte allows at most 255.
const std::string kLongText(250, 'x');

// The HTTPS record dnsmasq serves: priority 1, target ".", alpn h3,h2, ipv4hint 192.0.2.1.
constexpr const char* kHttpsHex = "0001000001000602683302683200040004c0000201";

// Keeps the decoded reply beside its raw bytes, so a test can repack msg and compare the result
// with wire.
struct Answer {
  Msg msg;
  std::vector<uint8_t> wire;
};

// One query over UDP, keeping the reply's bytes as they came.
net::Task<Result<Answer>> AskUdp(netip::AddrPort server, Msg q, std::chrono::milliseconds limit = 3s) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = net::UdpConn::Listen(ex, Loopback(0));
  if (!conn) co_return Fail(conn.error());
  std::shared_ptr<net::UdpConn> c = *conn;
  auto w = Pack(q);
  if (!w) co_return Fail(w.error());
  co_await c->WriteTo(*w, server);
  // Lives in the coroutine frame, so it stays valid while the pending read fills it.
  std::vector<uint8_t> buf(4096);
  auto read = c->ReadFrom(buf);
  auto d = co_await async::Timeout(limit, std::move(read));
  // Closed before the result is looked at, so the socket is shut after a timeout as well as after
  // a reply.
  c->Close();
  if (!d) co_return Fail(d.error());
  // Cut to the datagram's real length: Unpack must not see the unused tail of the 4096 bytes, and
  // the later wire comparison needs the exact size.
  buf.resize(d->size);
  auto m = Unpack(buf);
  if (!m) co_return Fail(m.error());
  co_return Answer{std::move(*m), std::move(buf)};
}

class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    // The port is free for UDP when chosen but may be taken (for TCP too)
    // by the time dnsmasq binds it: try again with another one.
    std::string log;
    // peer_ is set only once a probe has been answered, so it doubles as the loop's success flag.
    // Each of the five attempts picks a new port.
    for (int attempt = 0; attempt < 5 && !peer_; ++attempt) {
      port_ = zarvo::testing::FreeTcpUdpPort();
      // --no-resolv, --no-hosts and the empty config file keep the machine's own DNS settings out,
      // so the answers come from the records given here. --srv-host takes port, priority, weight
      // in that order, so "5060,10,60" shows up in the SRV record as "10 60 5060".
      auto peer = Peer::Start(
          {"dnsmasq", "--no-daemon", "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
           "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
           "--address=/a.test/192.0.2.1", "--address=/a.test/2001:db8::1", "--txt-record=t.test,v=spf1 -all,second",
           "--txt-record=big.test," + kLongText + "," + kLongText + "," + kLongText,
           "--srv-host=_sip._tcp.s.test,sip.s.test,5060,10,60", std::string("--dns-rr=h.test,65,") + kHttpsHex},
          dir_.File("dnsmasq.log"));
      // A process that cannot be started at all ends the setup here; only one that starts but
      // never answers leads to another attempt.
      ASSERT_TRUE(peer) << "dnsmasq did not start";
      // Ready when it answers (a TCP listener alone could be someone else's).
      Msg probe;
      SetQuestion(probe, "a.test.", TypeA);
      // Up to 50 probes of 200 ms each, so about 10 seconds when every one times out. A dnsmasq
      // that exits early, for instance because it could not bind, ends the wait at once.
      for (int i = 0; i < 50 && peer->Running(); ++i)
        if (RunOn(rt_.NextExecutor(), AskUdp(Loopback(port_), probe, 200ms)) && peer->Running()) {
          // Running() was checked again after the reply, since another process holding the port
          // could have answered while ours had already exited.
          peer_.emplace(std::move(*peer));
          break;
        }
      std::ifstream f(dir_.File("dnsmasq.log"));
      std::stringstream text;
      text << f.rdbuf();
      // Overwritten on each attempt, so the failure message below shows the log as read after the
      // last one.
      log = text.str();
    }
    ASSERT_TRUE(peer_) << "dnsmasq is not listening: " << log;
  }

  // Sends one question and checks what holds for every reply: same id, same question, and an OPT
  // record exactly when the query had one. It returns a value, so it cannot use the ASSERT macros;
  // on failure it records the error and returns an empty Answer, which a caller's check on the
  // answer count then catches.
  Answer Ask(std::string name, uint16_t type, bool edns) {
    Msg q;
    SetQuestion(q, std::move(name), type);
    if (edns) SetEdns0(q, 1232, false);
    auto a = RunOn(rt_.NextExecutor(), AskUdp(Loopback(port_), q));
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) return {};
    EXPECT_EQ(a->msg.id, q.id);
    EXPECT_EQ(a->msg.question, q.question);
    EXPECT_EQ(IsEdns0(a->msg) != nullptr, edns);
    return std::move(*a);
  }

  // Members are destroyed in reverse order, so peer_ goes before dir_, which holds its log file,
  // and before the runtime. Keep peer_ last.
  async::Runtime rt_{1};
  zarvo::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::optional<Peer> peer_;
};

TEST_F(Dnsmasq, AnswersUnpackAndRepackByteForByte) {
  struct Case {
    std::string name;
    uint16_t type;
    bool edns;
    // The expected record in presentation form, with tabs between name, TTL, class, type and data.
    std::string answer;
  } cases[] = {
      {"a.test.", TypeA, true, "a.test.\t0\tIN\tA\t192.0.2.1"},
      {"a.test.", TypeAAAA, false, "a.test.\t0\tIN\tAAAA\t2001:db8::1"},
      {"t.test.", TypeTXT, true, "t.test.\t0\tIN\tTXT\t\"v=spf1 -all\" \"second\""},
      {"_sip._tcp.s.test.", TypeSRV, true, "_sip._tcp.s.test.\t0\tIN\tSRV\t10 60 5060 sip.s.test."},
      {"h.test.", TypeHTTPS, true, "h.test.\t0\tIN\tHTTPS\t1 . alpn=\"h3,h2\" ipv4hint=\"192.0.2.1\""},
      {"h.test.", TypeHTTPS, false, "h.test.\t0\tIN\tHTTPS\t1 . alpn=\"h3,h2\" ipv4hint=\"192.0.2.1\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + " " + TypeToString(c.type));
    Answer a = Ask(c.name, c.type, c.edns);
    // Fatal, because the next line indexes the first answer.
    ASSERT_EQ(a.msg.answer.size(), 1u);
    EXPECT_EQ(a.msg.answer[0].String(), c.answer);
    EXPECT_TRUE(a.msg.response);
    EXPECT_EQ(a.msg.rcode, RcodeSuccess);
    // dnsmasq compresses owner names against the question, as we do.
    auto repacked = PackWith(a.msg, true);
    ASSERT_TRUE(repacked) << repacked.error().Text();
    // Compares the whole message, so the id, header flags, question and any OPT record must
    // survive the round trip too, not only the answer.
    EXPECT_EQ(*repacked, a.wire);
  }
  // The HTTPS parameters as the engine reads them.
  Answer h = Ask("h.test.", TypeHTTPS, true);
  const HTTPS* https = h.msg.answer.at(0).As<HTTPS>();
  ASSERT_NE(https, nullptr);
  // The size must be right before the two parameters are indexed; std::get then throws if one
  // holds a different kind than expected.
  ASSERT_EQ(https->value.size(), 2u);
  EXPECT_EQ(std::get<SvcbAlpn>(https->value[0]).alpn, (std::vector<std::string>{"h3", "h2"}));
  EXPECT_EQ(std::get<SvcbIPv4Hint>(https->value[1]).hint.at(0), *netip::ParseAddr("192.0.2.1"));
  EXPECT_EQ(OptUDPSize(*IsEdns0(h.msg)), 1232);
}

TEST_F(Dnsmasq, TruncatedOverUdpWholeOverTcp) {
  // Without EDNS a UDP reply is limited to 512 bytes. The text alone needs three strings of 1 +
  // 250 bytes, 753 in total, so the server has to truncate.
  Answer udp = Ask("big.test.", TypeTXT, false);
  EXPECT_TRUE(udp.msg.truncated);
  EXPECT_LE(udp.wire.size(), 512u);
  // A truncated reply must repack to the same bytes as well, including its truncation flag.
  EXPECT_EQ(PackWith(udp.msg, true).value(), udp.wire);

  Msg q;
  SetQuestion(q, "big.test.", TypeTXT);
  // The lambda captures nothing and takes its inputs by value, so they live in the coroutine frame
  // and do not depend on the lambda object.
  auto tcp = RunOn(rt_.NextExecutor(), [](netip::AddrPort server, Msg q) -> net::Task<Result<Msg>> {
    auto c = co_await net::DialTcp(server);
    if (!c) co_return Fail(c.error());
    net::ConnPtr conn = *c;
    auto exchange = ExchangeConn(conn, q, true);
    auto r = co_await async::Timeout(3s, std::move(exchange));
    conn->Close();
    co_return r;
  }(Loopback(port_), q));
  ASSERT_TRUE(tcp) << tcp.error().Text();
  EXPECT_FALSE(tcp->truncated);
  ASSERT_EQ(tcp->answer.size(), 1u);
  // The three strings must come back as separate elements, not joined into one text.
  EXPECT_EQ(tcp->answer[0].As<TXT>()->txt, (std::vector<std::string>{kLongText, kLongText, kLongText}));
}

TEST_F(Dnsmasq, ExchangePacketWithClientSubnet) {
  Msg q;
  SetQuestion(q, "a.test.", TypeA);
  SetClientSubnet(q, *netip::ParseAddr("198.51.100.0"), 24, false);
  auto r = RunOn(rt_.NextExecutor(), [](netip::AddrPort server, Msg q) -> net::Task<Result<Msg>> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = net::UdpConn::Listen(ex, Loopback(0));
    if (!conn) co_return Fail(conn.error());
    net::PacketConnPtr pc = *conn;
    auto exchange = ExchangePacket(pc, q, server);
    auto r = co_await async::Timeout(3s, std::move(exchange));
    pc->Close();
    co_return r;
  }(Loopback(port_), q));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, q.id);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].As<A>()->addr, *netip::ParseAddr("192.0.2.1"));
}

// dig's query (EDNS with a cookie option) unpacks and repacks byte for byte,
// and dig accepts our reply.
TEST(Dig, QueryRoundTripsAndOurReplyIsAccepted) {
  ZARVO_REQUIRE_PROGRAM("dig");
  async::Runtime rt(1);
  zarvo::testing::TempDir dir;
  auto ex = rt.NextExecutor();
  // Bound before dig starts, so its single query finds an open socket.
  auto server = net::UdpConn::Listen(ex, Loopback(0)).value();
  uint16_t port = server->LocalAddr().port();
  // The mixed-case name shows whether letter case is kept. With +tries=1 dig sends its query once
  // and waits three seconds for the reply.
  auto dig = Peer::Start({"dig", "@127.0.0.1", "-p", std::to_string(port), "Example.TEST", "HTTPS", "+tries=1",
                          "+time=3", "+cookie"},
                         dir.File("dig.out"));
  ASSERT_TRUE(dig);

  auto served = RunOn(rt.NextExecutor(), [](std::shared_ptr<net::UdpConn> s) -> net::Task<Result<std::pair<Msg, std::vector<uint8_t>>>> {
    std::vector<uint8_t> buf(4096);
    auto read = s->ReadFrom(buf);
    auto d = co_await async::Timeout(5s, std::move(read));
    if (!d) co_return Fail(d.error());
    buf.resize(d->size);
    auto q = Unpack(buf);
    if (!q) co_return Fail(q.error());
    Msg r;
    SetReply(r, *q);
    r.recursion_available = true;
    HTTPS h;
    h.priority = 1;
    h.target = ".";
    // These six bytes are AAT+DQAA in base64, the text looked for in dig's output below.
    h.value = {SvcbAlpn{{"h2"}}, SvcbECHConfig{{0, 4, 0xfe, 0x0d, 0, 0}}};
    // Reuses the name from the question, so the owner keeps the spelling dig sent.
    r.answer.push_back(RR::Make(q->question[0].name, 300, h));
    SetEdns0(r, 1232, false);
    r.compress = true;
    auto w = Pack(r);
    if (!w) co_return Fail(w.error());
    co_await s->WriteTo(*w, d->from);
    co_return std::pair{std::move(*q), std::move(buf)};
  }(server));
  ASSERT_TRUE(served) << served.error().Text();
  auto& [query, wire] = *served;
  EXPECT_EQ(PackWith(query, true).value(), wire);
  EXPECT_EQ(query.question.at(0).String(), ";Example.TEST.\tIN\t HTTPS");
  const RR* opt = IsEdns0(query);
  ASSERT_NE(opt, nullptr);
  bool cookie = false;
  // Option code 10 is the DNS cookie that +cookie asked for.
  for (const EdnsOption& o : opt->As<OPT>()->options)
    if (EdnsCode(o) == 10) cookie = true;
  EXPECT_TRUE(cookie);

  // Waits up to 250 × 20 ms, 5 seconds, for dig to exit, so that its output is complete before it
  // is read. That is longer than dig's own three-second limit.
  for (int i = 0; i < 250 && dig->Running(); ++i) std::this_thread::sleep_for(20ms);
  std::ifstream f(dir.File("dig.out"));
  std::stringstream out;
  out << f.rdbuf();
  EXPECT_NE(out.str().find("status: NOERROR"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("HTTPS\t1 . alpn=\"h2\" ech=AAT+DQAA"), std::string::npos) << out.str();
  server->Close();
}

// The stream helpers against a server that misbehaves in a chosen way.
TEST(StreamIo, ExchangeChecksIdsAndFrames) {
  async::Runtime rt(1);
  auto ex = rt.NextExecutor();
  auto listener = net::TcpListener::Listen(ex, Loopback(0)).value();
  std::shared_ptr<net::Listener> l = std::move(listener);

  enum class Mode { kGood, kWrongId, kCutFrame, kShortFrame };
  // Serves one connection and ends, so each case has to spawn it anew. Holding the listener by
  // shared pointer keeps it alive while Accept is pending.
  auto serve = [](std::shared_ptr<net::Listener> l, Mode mode) -> net::Task<void> {
    auto c = co_await l->Accept();
    if (!c) co_return;
    net::ConnPtr conn = *c;
    auto q = co_await ReadMsg(conn);
    if (q) {
      Msg r;
      SetReply(r, *q);
      // The addition is done in int; the cast wraps 65535 to 0, so the id always differs from the
      // query's.
      if (mode == Mode::kWrongId) r.id = static_cast<uint16_t>(r.id + 1);
      auto w = Pack(r).value();
      if (mode == Mode::kCutFrame) {
        auto f = Frame(w).value();
        // The length prefix still announces the full message while the last three bytes are
        // missing, so the client meets the end of the stream inside the frame.
        f.resize(f.size() - 3);
        co_await conn->Write(f);
      } else if (mode == Mode::kShortFrame) {
        // A correctly framed message of five bytes, less than the 12-byte DNS header. The framing
        // succeeds and the error has to come from the message itself.
        std::vector<uint8_t> short_frame(5);
        co_await WriteFrame(conn, std::move(short_frame));
      } else {
        co_await WriteFrame(conn, w);
      }
    }
    // Ends the sending side, so in the cut-frame case the client sees end of stream instead of
    // waiting for its 3-second timeout.
    co_await conn->CloseWrite();
  };
  auto client = [](netip::AddrPort at) -> net::Task<Result<Msg>> {
    auto c = co_await net::DialTcp(at);
    if (!c) co_return Fail(c.error());
    net::ConnPtr conn = *c;
    Msg q;
    SetQuestion(q, "example.com.", TypeA);
    auto exchange = ExchangeConn(conn, q, true);
    auto r = co_await async::Timeout(3s, std::move(exchange));
    conn->Close();
    co_return r;
  };
  struct {
    Mode mode;
    // Null means the exchange must succeed; otherwise it points to the error the client must
    // report.
    const Error* err;
  } cases[] = {{Mode::kGood, nullptr},
               {Mode::kWrongId, &ErrId()},
               {Mode::kCutFrame, &errs::UnexpectedEOF()},
               {Mode::kShortFrame, &ErrShortRead()}};
  for (auto& c : cases) {
    // Started before the client; the listener is already open, so the connection can queue until
    // Accept runs.
    async::Spawn(ex, serve(l, c.mode));
    auto r = RunOn(rt.NextExecutor(), client(l->Addr()));
    if (!c.err) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->response);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *c.err)) << r.error().Text();
    }
  }
  l->Close();
}

}  // namespace
}  // namespace zarvo::dnsmsg
