// The listener shell: every accepted connection reaches the handler, a
// shortage of descriptors keeps the accept loop going (one warning an
// episode), Close ends it, the socket factories open what the kinds
// listen on, and a local proxy's TLS serves Encrypted ClientHello.
#include "engine/listener/shell/listener.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/tcp.h"
#include "engine/component/ech/ech.h"
#include "engine/listener/shell/shell.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "lib/tls/ssl/x509.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/ech.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/log_capture.h"

namespace zarvo::shell {
namespace {

using namespace std::chrono_literals;
using async::Task;

// Only against a hang: no verdict depends on it.
constexpr auto kSafety = 20s;

// The connections a handler was given, for the test thread to wait on.
class Seen : public std::enable_shared_from_this<Seen> {
 public:
  ConnHandler Handler() {
    auto self = shared_from_this();
    return [self](net::ConnPtr c) { return Take(self, std::move(c)); };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kSafety, [&] { return conns_.size() >= n; });
  }
  std::vector<net::ConnPtr> Conns() {
    std::lock_guard lk(mu_);
    return conns_;
  }

 private:
  static Task<void> Take(std::shared_ptr<Seen> s, net::ConnPtr c) {
    {
      std::lock_guard lk(s->mu_);
      s->conns_.push_back(std::move(c));
    }
    s->cv_.notify_all();
    co_return;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<net::ConnPtr> conns_;
};

// A socket whose accepts follow a script. Past the script an accept waits
// for Close and then fails with a shortage, which must not keep a closed
// listener's loop alive.
class ScriptedSocket final : public net::Listener {
 public:
  ScriptedSocket(std::vector<Result<net::ConnPtr>> script, std::shared_ptr<std::vector<std::string>> events,
                 std::shared_ptr<std::promise<void>> gone)
      : script_(script.begin(), script.end()), events_(std::move(events)), gone_(std::move(gone)) {
    std::tie(ctx_, cancel_) = async::WithCancel(async::Context::Background());
  }
  ~ScriptedSocket() override { gone_->set_value(); }

  Task<Result<net::ConnPtr>> Accept() override {
    std::optional<Result<net::ConnPtr>> next;
    {
      std::lock_guard lk(mu_);
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (next) co_return std::move(*next);
    auto ctx = ctx_;
    co_await ctx.Wait();
    co_return Fail(Error::FromErrno(EMFILE));
  }
  void Close() override {
    events_->push_back("socket closed");
    cancel_();
  }
  netip::AddrPort Addr() const override { return *netip::ParseAddrPort("127.0.0.1:7000"); }

 private:
  std::mutex mu_;
  std::deque<Result<net::ConnPtr>> script_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  std::shared_ptr<std::vector<std::string>> events_;
  std::shared_ptr<std::promise<void>> gone_;
};

TEST(ListenerShell, ServesEveryConnectionAndReportsItsTexts) {
  auto sock = Listen(nullptr, "127.0.0.1:0");
  ASSERT_TRUE(sock) << sock.error().Text();
  auto seen = std::make_shared<Seen>();
  const std::string record = R"({"Enable":true,"Listen":"127.0.0.1:0"})";
  auto l = Listener::Start(
      {.socket = *sock, .handle = seen->Handler(), .rawAddress = "127.0.0.1:0", .config = record});
  const auto bound = l->Addr();
  EXPECT_EQ(bound.addr(), netip::Addr::V4({127, 0, 0, 1}));
  ASSERT_NE(bound.port(), 0);
  EXPECT_EQ(l->Address(), "127.0.0.1:" + std::to_string(bound.port()));
  EXPECT_EQ(l->RawAddress(), "127.0.0.1:0");
  EXPECT_EQ(l->Config(), record);

  constexpr size_t kConns = 5;
  auto clients = zarvo::testing::Await([](netip::AddrPort to) -> Task<std::vector<net::ConnPtr>> {
    std::vector<net::ConnPtr> out;
    for (size_t i = 0; i < kConns; ++i) {
      auto c = co_await net::DialTcp(to);
      if (c) out.push_back(*c);
    }
    co_return out;
  }(bound));
  ASSERT_EQ(clients.size(), kConns);
  ASSERT_TRUE(seen->WaitFor(kConns));
  std::set<uint16_t> dialed, served;
  for (const auto& c : clients) dialed.insert(c->LocalAddr().port());
  for (const auto& c : seen->Conns()) served.insert(c->RemoteAddr().port());
  EXPECT_EQ(served, dialed);

  ASSERT_TRUE(l->Close());
  for (const auto& c : clients) c->Close();
  for (const auto& c : seen->Conns()) c->Close();
}

TEST(ListenerShell, ShortageKeepsTheLoopAndCloseEndsIt) {
  zarvo::testing::LogCapture log;
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto p1 = net::deadline::Pipe(ex);
  auto p2 = net::deadline::Pipe(ex);
  const Error emfile = Error::FromErrno(EMFILE);
  const Error enfile = Error::FromErrno(ENFILE);
  std::vector<Result<net::ConnPtr>> script = {
      Fail(emfile),
      Fail(emfile),
      p1.a,
      Fail(Error::FromErrno(ECONNABORTED)),  // one connection's failure: retried at once, no warning
      Fail(enfile),
      p2.a};
  auto events = std::make_shared<std::vector<std::string>>();
  auto gone = std::make_shared<std::promise<void>>();
  auto gone_f = gone->get_future();
  auto sock = std::make_shared<ScriptedSocket>(std::move(script), events, gone);
  auto seen = std::make_shared<Seen>();
  auto afterClose = [events] { events->push_back("after close"); };
  auto l = Listener::Start({.socket = std::move(sock),
                            .handle = seen->Handler(),
                            .rawAddress = ":7000",
                            .afterClose = afterClose});

  ASSERT_TRUE(seen->WaitFor(2));
  const auto conns = seen->Conns();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0], p1.a);
  EXPECT_EQ(conns[1], p2.a);
  // One warning per shortage episode.
  EXPECT_EQ(log.Count("retrying with back-off"), 2u) << log.All();
  EXPECT_TRUE(log.Has("accept 127.0.0.1:7000: " + emfile.Text() + "; retrying with back-off")) << log.All();
  EXPECT_TRUE(log.Has("accept 127.0.0.1:7000: " + enfile.Text() + "; retrying with back-off")) << log.All();

  ASSERT_TRUE(l->Close());
  EXPECT_EQ(*events, (std::vector<std::string>{"socket closed", "after close"}));
  // The accept after the script fails once the socket is closed, and the
  // loop ends there instead of backing off: the socket is released.
  l.reset();
  ASSERT_EQ(gone_f.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(log.Count("retrying with back-off"), 2u) << log.All();
  for (auto* p : {&p1, &p2}) {
    p->a->Close();
    p->b->Close();
  }
}

// An outside socket factory: records each call and opens through the
// engine's own.
class RecordingFactory final : public constant::InboundListenConfig {
 public:
  Task<Result<std::shared_ptr<net::Listener>>> Listen(async::Context ctx, std::string network,
                                                      std::string address) override {
    Note(network, address);
    auto inner = inner_;
    co_return co_await inner->Listen(ctx, network, address);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, std::string network,
                                                std::string address) override {
    Note(network, address);
    auto inner = inner_;
    co_return co_await inner->ListenPacket(ctx, network, address);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void Note(const std::string& network, const std::string& address) {
    std::lock_guard lk(mu_);
    calls_.push_back(network + " " + address);
  }
  std::shared_ptr<inbound::ListenConfig> inner_ = std::make_shared<inbound::ListenConfig>();
  std::mutex mu_;
  std::vector<std::string> calls_;
};

netip::AddrPort Bound(const net::Listener& l) { return l.Addr(); }
netip::AddrPort Bound(const net::PacketConn& p) { return p.LocalAddr(); }

// Where an opened socket was bound; it is closed again.
template <class S>
Result<netip::AddrPort> BoundThenClosed(Result<S> s) {
  if (!s) return Fail(s.error());
  auto a = Bound(**s);
  (*s)->Close();
  return a;
}

TEST(ListenerShellFactories, OpenThroughTheGivenFactory) {
  enum class Factory { None, Own, Outside };
  struct Case {
    std::string name;
    Factory factory;
    bool stream;
    std::string address;
    std::string error;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"default stream", Factory::None, true, "127.0.0.1:0", ""},
      {"default datagram", Factory::None, false, "127.0.0.1:0", ""},
      {"own stream", Factory::Own, true, "127.0.0.1:0", ""},
      {"own datagram", Factory::Own, false, "127.0.0.1:0", ""},
      {"outside stream", Factory::Outside, true, "127.0.0.1:0", ""},
      {"outside datagram", Factory::Outside, false, "127.0.0.1:0", ""},
      {"default bad name", Factory::None, true, "example.invalid:0",
       "invalid network address: example.invalid:0"},
      {"outside bad name", Factory::Outside, false, "example.invalid:0",
       "invalid network address: example.invalid:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outside = std::make_shared<RecordingFactory>();
    std::shared_ptr<constant::InboundListenConfig> lc;
    if (c.factory == Factory::Own) lc = std::make_shared<inbound::ListenConfig>();
    if (c.factory == Factory::Outside) lc = outside;
    auto bound =
        c.stream ? BoundThenClosed(Listen(lc, c.address)) : BoundThenClosed(ListenPacket(lc, c.address));
    const std::string err = bound ? "" : bound.error().Text();
    EXPECT_EQ(err, c.error);
    if (c.error.empty() && bound) {
      EXPECT_EQ(bound->addr(), netip::Addr::V4({127, 0, 0, 1}));
      EXPECT_NE(bound->port(), 0);
    }
    if (c.factory == Factory::Outside) {
      EXPECT_EQ(outside->Calls(), (std::vector<std::string>{(c.stream ? "tcp " : "udp ") + c.address}));
    }
  }
}

// A proxy handler answering with what the TLS in front of it negotiated:
// the server name and whether ECH was accepted.
Task<void> TellTls(net::ConnPtr c, constant::TunnelPtr, lconfig::AuthStorePtr, inbound::Additions) {
  std::vector<uint8_t> buf(64);
  auto n = co_await c->Read(buf);
  auto* t = dynamic_cast<ssl::TlsConn*>(c.get());
  if (n && t) {
    auto st = t->State();
    auto told = std::make_shared<std::string>(st.ServerName + (st.ECHAccepted ? " ech" : " plain"));
    auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(told->data()), told->size()));
    (void)w;
  }
  c->Close();
}

struct Told {
  Result<void> handshake;
  std::string answer;
};

Task<Told> AskOverEch(netip::AddrPort a, tlsengine::Config cfg) {
  Told out{Result<void>{}, {}};
  auto tcp = co_await net::DialTcp(a);
  if (!tcp) co_return Told{Fail(tcp.error()), {}};
  auto conn = tlsengine::TlsConn::Client(*tcp, std::move(cfg));
  out.handshake = co_await conn->Handshake();
  static const std::string kAsk = "tell";
  if (out.handshake && co_await conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(kAsk.data()), kAsk.size()))) {
    std::vector<uint8_t> buf(64);
    if (auto n = co_await conn->Read(buf)) out.answer.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  conn->Close();
  co_return out;
}

// ECH keys loaded with the certificate pair of a local proxy: our own ECH
// client (no packaged client speaks it) reaches the handler, which sees the
// inner hello's name; keys that do not open the offer reject it, with no
// retry configs (loaded keys are not sent as such).
TEST(ProxyShell, EncryptedClientHello) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("ech", "DNS:secret.test,DNS:public.test");
  auto key = ech::GenerateECHKey(1, "public.test");
  auto other = ech::GenerateECHKey(1, "public.test");
  struct Case {
    std::string name;
    std::vector<uint8_t> offered;  // empty: no offer
    std::string answer;            // empty: the client fails with a rejection
  };
  const std::vector<Case> cases = {
      {"accepted", key.ConfigList, "secret.test ech"},
      {"no offer", {}, "secret.test plain"},
      {"other key", other.ConfigList, ""},
  };
  lconfig::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Certificate = leaf.cert_pem;
  cfg.PrivateKey = leaf.key_pem;
  cfg.EchKey = key.KeysPEM;
  cfg.AuthStore = lconfig::NilAuthStore();
  // Named additions: no LAN filter (the engine-wide allow list is empty here).
  auto l = NewProxy(nullptr, nullptr, {inbound::WithInName("ech")}, cfg, "DEFAULT-TEST", &TellTls);
  ASSERT_TRUE(l) << l.error().Text();
  auto roots = std::make_shared<ssl::CertPool>();
  ASSERT_TRUE(roots->AppendCertsFromPEM(ca.ca().cert_pem));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsengine::Config ccfg;
    ccfg.server_name = "secret.test";
    ccfg.hello_id = {"Firefox", "148"};
    ccfg.ech_config_list = c.offered;
    ccfg.verify_peer = [roots](const std::vector<tlsengine::Der>& chain,
                               const std::string& name) -> Result<tlsengine::VerifiedChains> {
      auto v = ssl::VerifyDER(chain, roots.get(), name, std::nullopt);
      if (!v) return Fail(v.error());
      return tlsengine::VerifiedChains{};
    };
    auto told = testing::Await(AskOverEch((*l)->Addr(), ccfg));
    if (c.answer.empty()) {
      ASSERT_FALSE(told.handshake);
      EXPECT_EQ(told.handshake.error().Text(), "tls: server rejected ECH");
      const auto* rej = As<tlsengine::ech::RejectionError>(told.handshake.error());
      ASSERT_NE(rej, nullptr);
      EXPECT_TRUE(rej->retry_config_list.empty());
      continue;
    }
    ASSERT_TRUE(told.handshake) << told.handshake.error().Text();
    EXPECT_EQ(told.answer, c.answer);
  }
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace zarvo::shell
