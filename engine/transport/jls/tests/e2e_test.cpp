// Our client and server on loopback, nginx as the real site behind the
// server and as a site the client meets.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "engine/common/net/wrappers.h"
#include "engine/transport/jls/tests/fixture.h"
#include "lib/tls/hello/hello.h"
#include "tests/support/wait.h"

namespace zarvo::jls {
namespace {

using testutil::EchoServer;
using testutil::FixedDialer;
using testutil::Site;
using zarvo::testing::RunOn;
namespace hello = tlsengine::hello;

using ALPN = std::optional<std::vector<std::string>>;

// Changes the last byte of every write after the first (the ClientHello),
// so the client's last flight is broken after the server has answered.
class BreakLaterWrites final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (writes_++ == 0 || b.empty()) co_return co_await conn_->Write(b);
    std::vector<uint8_t> copy(b.begin(), b.end());
    copy.back() ^= 0x55;
    const net::ConstBytes out(copy);
    co_return co_await conn_->Write(out);
  }

 private:
  int writes_ = 0;
};

ClientConfig Client(std::string user, std::string pass, std::string fp = "", ALPN alpn = std::nullopt) {
  ClientConfig c;
  c.Config.User = {std::move(user), std::move(pass)};
  c.ServerName = testutil::kSite;
  c.ClientFingerprint = std::move(fp);
  c.ALPN = std::move(alpn);
  return c;
}

Task<Result<net::ConnPtr>> Dial(uint16_t port, ClientConfig cfg, bool breakLater = false) {
  auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!tcp) co_return Fail(tcp.error());
  net::ConnPtr raw = *tcp;
  if (breakLater) raw = std::make_shared<BreakLaterWrites>(raw);
  auto run = NewClient(Context::Background(), raw, std::make_shared<const ClientConfig>(std::move(cfg)));
  auto c = co_await std::move(run);
  if (!c) raw->Close();
  co_return c;
}

Task<Result<void>> EchoThrough(uint16_t port, ClientConfig cfg, size_t size) {
  auto dial = Dial(port, std::move(cfg));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  auto w = co_await conn->Write(data);
  if (!w) co_return Fail(w.error());
  std::vector<uint8_t> got(size);
  auto r = co_await net::ReadFull(conn, got);
  conn->Close();
  if (!r) co_return Fail(r.error());
  if (got != data) co_return Fail(Error("echo differs"));
  co_return Result<void>{};
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class JLSLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    site_ = Site::Start().release();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_NE(site_, nullptr) << "nginx did not start";
  }

  std::shared_ptr<EchoServer> StartServer(FixedDialer* dialer = nullptr, std::string target = "") {
    FixedDialer d{target.empty() ? site_->Addr() : target};
    if (dialer) *dialer = d;
    auto cfg = NewServerConfig("", site_->Addr(), {{"bob", "bob-pass"}, {"alice", "alice-pass"}}, 0, d.Func(),
                               std::nullopt);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    if (!cfg) return nullptr;
    return EchoServer::Start(ex_, *cfg);
  }

  static inline Site* site_ = nullptr;
  net::Executor ex_ = zarvo::testing::TestRuntime().ExecutorAt(0);
};

TEST_F(JLSLoopback, AuthenticatedClientsReachTheInnerProtocol) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  struct Case {
    std::string fp;
    ALPN alpn;
  } cases[] = {
      {"", std::nullopt},
      {"none", std::vector<std::string>{"http/1.1"}},
      {"chrome", std::nullopt},
      {"firefox", std::vector<std::string>{"h2"}},
      {"chrome", std::vector<std::string>{}},
      {"safari", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = RunOn(ex_, EchoThrough(server->port, Client("alice", "alice-pass", c.fp, c.alpn), 70000));
    EXPECT_TRUE(r) << c.fp << ": " << (r ? "" : r.error().Text());
    auto o = RunOn(ex_, server->Next());
    EXPECT_TRUE(o.result) << c.fp << ": " << (o.result ? "" : o.result.error().Text());
    EXPECT_TRUE(o.hasUser);
    EXPECT_EQ(o.user, "alice");
  }
}

// A wrong password meets nginx through the server's relay: the browser
// presets make one request there (h2 or HTTP/1.1 by ALPN, with the preset's
// browser and a padding cookie); the engine's own hello makes none.
TEST_F(JLSLoopback, UnknownUserMeetsTheRealSite) {
  FixedDialer dialer;
  auto server = StartServer(&dialer);
  ASSERT_TRUE(server);
  struct Case {
    std::string fp;
    ALPN alpn;
    const char* logged;  // the line up to the cookie's zeros; nullptr: no request
  } cases[] = {
      {"chrome", std::nullopt, "HTTP/2.0|Chrome|padding="},
      {"firefox", std::vector<std::string>{"http/1.1"}, "HTTP/1.1|Firefox|padding="},
      {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const size_t before = site_->Log().size();
    auto r = RunOn(ex_, Dial(server->port, Client("alice", "wrong", c.fp, c.alpn)));
    ASSERT_FALSE(r) << c.fp;
    EXPECT_EQ(r.error().Text(), ErrAuthFailed().Text()) << c.fp;
    auto o = RunOn(ex_, server->Next());
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Text(), "jls: connection relayed to fallback");
    EXPECT_FALSE(o.hasUser);
    if (!c.logged) {
      EXPECT_EQ(site_->Log().size(), before) << c.fp;
      continue;
    }
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return site_->Log().size() == before + 1; })) << c.fp;
    const std::string line = site_->Log().back();
    ASSERT_TRUE(line.starts_with(c.logged)) << line;
    const std::string zeros = line.substr(std::strlen(c.logged));
    EXPECT_GE(zeros.size(), 30u) << line;
    EXPECT_LE(zeros.size(), 61u) << line;
    EXPECT_EQ(zeros.find_first_not_of('0'), std::string::npos) << line;
  }
  EXPECT_EQ(dialer.dials->load(), 3);
}

TEST_F(JLSLoopback, ProberSeesTheRealSite) {
  ZARVO_REQUIRE_PROGRAM("curl");
  auto server = StartServer();
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port);
  auto body = RunCommand("curl -s --http2 --resolve cover.test:" + port + ":127.0.0.1 --cacert " +
                         site_->CAFile() + " https://cover.test:" + port + "/");
  EXPECT_EQ(body, testutil::kSiteBody);
  auto o = RunOn(ex_, server->Next());
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().Text(), "jls: connection relayed to fallback");
}

// What the relay's far end got, byte for byte, before the client's end.
struct Sink {
  std::unique_ptr<net::TcpListener> listener;
  std::shared_ptr<std::vector<uint8_t>> got = std::make_shared<std::vector<uint8_t>>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

  static Task<void> Collect(net::ConnPtr c, std::shared_ptr<std::vector<uint8_t>> got,
                            std::shared_ptr<std::atomic<bool>> done) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      got->insert(got->end(), buf.begin(), buf.begin() + *n);
    }
    c->Close();
    *done = true;
  }
  static Task<void> AcceptOne(net::TcpListener* l, std::shared_ptr<std::vector<uint8_t>> got,
                              std::shared_ptr<std::atomic<bool>> done) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    co_await Collect(*c, got, done);
  }
};

Task<Result<std::vector<uint8_t>>> SendRaw(uint16_t port, std::vector<uint8_t> bytes) {
  auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!tcp) co_return Fail(tcp.error());
  net::ConnPtr c = *tcp;
  auto w = co_await c->Write(bytes);
  if (!w) co_return Fail(w.error());
  auto cw = co_await c->CloseWrite();
  if (!cw) co_return Fail(cw.error());
  std::vector<uint8_t> back, buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    back.insert(back.end(), buf.begin(), buf.begin() + *n);
  }
  c->Close();
  co_return back;
}

// Whatever the server could not take as a client of ours is relayed whole,
// in order, with nothing written to the client before.
TEST_F(JLSLoopback, UnrecognisedBytesAreRelayedUntouched) {
  std::mt19937 rng(43);
  auto randomBytes = [&rng](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  auto with = [](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"random bytes", randomBytes(300)},
      {"application data record", with({0x17, 3, 3, 0, 20}, randomBytes(20))},
      {"cut client hello", with({0x16, 3, 1, 2, 0, 1, 0, 1, 0xfc}, randomBytes(60))},
      {"record above 16384", with({0x16, 3, 1, 0x40, 0x01, 1, 0, 0x40, 0}, randomBytes(100))},
      {"oversized client hello", with({0x16, 3, 1, 0x40, 0x00, 1, 0x01, 0x20, 0}, randomBytes(16380))},
      {"server hello first", with({0x16, 3, 3, 0, 50, 2, 0, 0, 46}, randomBytes(46))},
      {"well-formed hello, no user", with({0x16, 3, 1, 0, 46, 1, 0, 0, 42, 3, 3}, randomBytes(40))},
  };
  for (const auto& c : cases) {
    Sink sink;
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    sink.listener = std::move(*l);
    async::Spawn(ex_, Sink::AcceptOne(sink.listener.get(), sink.got, sink.done));
    auto server = StartServer(nullptr, "127.0.0.1:" + std::to_string(sink.listener->Addr().port()));
    ASSERT_TRUE(server);
    auto back = RunOn(ex_, SendRaw(server->port, c.bytes));
    ASSERT_TRUE(back) << c.name;
    EXPECT_TRUE(back->empty()) << c.name << ": the client was answered";
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return sink.done->load(); })) << c.name;
    EXPECT_EQ(*sink.got, c.bytes) << c.name;
    auto o = RunOn(ex_, server->Next());
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Text(), "jls: connection relayed to fallback") << c.name;
  }
}

// Once the server has answered, a failing handshake is an error, not a relay.
TEST_F(JLSLoopback, FailureAfterTheServerAnsweredIsNotRelayed) {
  FixedDialer dialer;
  auto server = StartServer(&dialer);
  ASSERT_TRUE(server);
  // The client is done once its Finished is out; only the server sees it broken.
  auto r = RunOn(ex_, Dial(server->port, Client("bob", "bob-pass"), true));
  if (r) (*r)->Close();
  auto o = RunOn(ex_, server->Next());
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().Text(), "jls: connection relayed to fallback");
  EXPECT_EQ(dialer.dials->load(), 0);
}

// Accepts one connection and returns the body of its first record.
Task<std::vector<uint8_t>> FirstRecord(std::shared_ptr<net::TcpListener> l) {
  auto c = co_await l->Accept();
  if (!c) co_return std::vector<uint8_t>{};
  net::ConnPtr conn = *c;
  std::vector<uint8_t> head(5);
  auto h = co_await net::ReadFull(conn, head);
  std::vector<uint8_t> body(h ? size_t{head[3]} << 8 | head[4] : 0);
  if (h) {
    auto b = co_await net::ReadFull(conn, body);
    if (!b) body.clear();
  }
  conn->Close();
  co_return body;
}

// A client handshake whose outcome does not matter; done says it ended.
Task<void> DialAndForget(uint16_t port, ClientConfig cfg, std::shared_ptr<std::atomic<bool>> done) {
  auto dial = Dial(port, std::move(cfg));
  auto r = co_await std::move(dial);
  if (r) (*r)->Close();
  done->store(true);
}

// The hello as it leaves: ALPN rules per preset, a random that opens
// under the user's key, fresh per handshake.
TEST_F(JLSLoopback, ClientHelloShape) {
  struct Case {
    const char* name;
    std::string fp;
    ALPN alpn;
    std::optional<std::vector<std::string>> wantALPN;  // nullopt: no extension
    bool alps;                                         // application settings still offered
  } cases[] = {
      {"chrome, preset list", "chrome", std::nullopt, std::vector<std::string>{"h2", "http/1.1"}, true},
      {"chrome, empty list", "chrome", std::vector<std::string>{}, std::nullopt, false},
      {"chrome, http/1.1", "chrome", std::vector<std::string>{"http/1.1"},
       std::vector<std::string>{"http/1.1"}, false},
      {"own hello, default", "", std::nullopt, std::vector<std::string>{"h2", "http/1.1"}, false},
      {"own hello, empty", "", std::vector<std::string>{}, std::nullopt, false},
  };
  auto capture = [this](ClientConfig cfg) -> std::vector<uint8_t> {
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    if (!l) return {};
    std::shared_ptr<net::TcpListener> listener = std::move(*l);
    auto port = listener->Addr().port();
    auto dialed = std::make_shared<std::atomic<bool>>(false);
    async::Spawn(ex_, DialAndForget(port, std::move(cfg), dialed));
    auto msg = RunOn(ex_, FirstRecord(listener));
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return dialed->load(); }));
    return msg;
  };
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> randoms;
    for (int i = 0; i < 2; ++i) {
      auto msg = capture(Client("alice", "alice-pass", c.fp, c.alpn));
      auto h = hello::ParseClientHello(msg);
      ASSERT_TRUE(h) << c.name;
      EXPECT_EQ(h->ALPN(), c.wantALPN) << c.name;
      const bool alps = h->Find(hello::kExtApplicationSettings) || h->Find(hello::kExtApplicationSettingsOld);
      EXPECT_EQ(alps, c.alps) << c.name;
      auto a = ClientHelloAuthData(msg);
      ASSERT_TRUE(a);
      EXPECT_TRUE(CheckFakeRandom("alice", "alice-pass", h->random, *a)) << c.name;
      randoms.emplace_back(h->random.begin(), h->random.end());
    }
    EXPECT_NE(randoms[0], randoms[1]) << c.name;
  }
}

}  // namespace
}  // namespace zarvo::jls
