// The REALITY server: the settings of a record, the session-id check on
// hellos our own client built, the fallback rate limit on a manual clock,
// and end to end our client against our server with nginx as cover site
// and curl as a prober.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/common/text/encoding.h"
#include "engine/component/tls/reality.h"
#include "engine/listener/reality/reality.h"
#include "lib/crypto/x25519.h"
#include "lib/tls/ssl/x509.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::reality {
namespace {

namespace hello = tlsengine::hello;
using namespace std::chrono_literals;
using ::zarvo::testing::RunOn;
using Bytes = std::vector<uint8_t>;

constexpr std::array<uint8_t, 8> kShortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr const char* kCover = "cover.test";

std::string KeyText(const crypto::X25519Key& k) { return text::RawURLEncoding.EncodeToString(k); }

// --- Build ----------------------------------------------------------------------

TEST(RealityBuild, KeysShortIdsAndClock) {
  const std::string good = KeyText(crypto::X25519NewPrivateKey());
  struct Case {
    std::string name, key;
    std::vector<std::string> shortIds;
    std::string err;  // empty: builds
  };
  const Case cases[] = {
      {"valid", good, {"", "0123456789abcdef", "ab"}, ""},
      {"31-byte key", text::RawURLEncoding.EncodeToString(std::string(31, 'k')), {}, "invalid private key"},
      {"33-byte key", text::RawURLEncoding.EncodeToString(std::string(33, 'k')), {}, "invalid private key"},
      {"padded standard base64",
       text::StdEncoding.EncodeToString(std::string(32, '\xfb')),
       {},
       "decode private key: "},
      {"18 hex digits", good, {"", "0123456789abcdef01"}, "invalid short_id[1]: 0123456789abcdef01"},
      {"17 hex digits",
       good,
       {"0123456789abcdef0"},
       "decode short_id[0] '0123456789abcdef0': encoding/hex: odd length hex string"},
      {"bad digit", good, {"zz"}, "decode short_id[0] 'zz': encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lconfig::RealityConfig rc;
    rc.PrivateKey = c.key;
    rc.ShortID = c.shortIds;
    auto b = Build(rc, {});
    if (c.err.empty()) {
      ASSERT_TRUE(b) << b.error().Text();
      continue;
    }
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Text().starts_with(c.err)) << b.error().Text();
  }

  lconfig::RealityConfig rc;
  rc.PrivateKey = good;
  rc.ShortID = {"", "ab"};
  rc.MaxTimeDifference = 60000;
  auto b = Build(rc, {});
  ASSERT_TRUE(b);
  // The empty id is eight zero bytes; a short one is padded with zeros.
  std::set<std::array<uint8_t, 8>> want = {{}, {0xab}};
  EXPECT_EQ((*b)->ShortIds, want);
  // Microseconds as written: 60000 is 60 ms.
  EXPECT_EQ((*b)->MaxTimeDifference, 60ms);
}

// --- fallback limit ---------------------------------------------------------------

TEST(RealityFallbackLimit, FreeBytesThenRate) {
  using C = FallbackLimiter::Clock;
  const C::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    uint64_t n;
    std::chrono::milliseconds wait;
  };
  struct Case {
    std::string name;
    FallbackLimit limit;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no rate: never waits", {0, 0, 0}, {{0ms, 1 << 20, 0ms}, {0ms, 1 << 20, 0ms}}},
      // Burst below the rate counts as the rate: 1000 bytes at once pass.
      {"rate only", {0, 1000, 0}, {{0ms, 1000, 0ms}, {0ms, 500, 500ms}, {500ms, 1000, 1000ms}}},
      {"free first", {3000, 1000, 1000}, {{0ms, 3000, 0ms}, {0ms, 1000, 0ms}, {0ms, 1000, 1000ms}}},
      {"free part of one read", {500, 1000, 1000}, {{0ms, 1500, 0ms}, {0ms, 100, 100ms}}},
      {"burst refills up to its size", {0, 1000, 2000}, {{0ms, 2000, 0ms}, {10000ms, 3000, 1000ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackLimiter l(c.limit, t0);
    EXPECT_EQ(l.Limited(), c.limit.BytesPerSec != 0);
    for (const auto& s : c.steps) {
      auto w = l.Take(s.n, t0 + s.at);
      const double ms = std::chrono::duration<double, std::milli>(w).count();
      EXPECT_NEAR(ms, static_cast<double>(s.wait.count()), 1)
          << "at " << s.at.count() << " ms, " << s.n << " bytes";
    }
  }
  FallbackLimiter l({0, 1000, 4000}, t0);
  EXPECT_EQ(l.Chunk(16384), 4000u);
}

// --- reading the hello ----------------------------------------------------------------

TEST(RealityHelloRecords, AssemblesOrRefuses) {
  // A hello message of 6 body bytes, whole and split over two records.
  const Bytes msg = {1, 0, 0, 6, 3, 3, 9, 9, 9, 9};
  auto record = [](uint8_t type, Bytes body) {
    Bytes r = {type, 3, 1, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes whole = record(22, msg);
  const Bytes split =
      cat(record(22, {msg.begin(), msg.begin() + 3}), record(22, {msg.begin() + 3, msg.end()}));
  struct Case {
    std::string name;
    Bytes seen;
    std::string want;  // "more", "hello" or the error
  };
  const Case cases[] = {
      {"nothing yet", {}, "more"},
      {"part of a header", {22, 3, 1}, "more"},
      {"part of the record", Bytes(whole.begin(), whole.end() - 1), "more"},
      {"whole", whole, "hello"},
      {"whole, more behind", cat(whole, {23, 3, 3, 0, 1, 0}), "hello"},
      {"over two records", split, "hello"},
      {"first of two records", record(22, {msg.begin(), msg.begin() + 3}), "more"},
      {"application data", record(23, msg), "reality: not a handshake record"},
      {"plain HTTP", {'G', 'E', 'T', ' ', '/', ' '}, "reality: not a handshake record"},
      {"empty record", record(22, {}), "reality: not a handshake record"},
      {"record above 16 KiB", {22, 3, 1, 0x40, 0x01}, "reality: not a handshake record"},
      {"a ServerHello", record(22, {2, 0, 0, 2, 3, 3}), "reality: not a ClientHello"},
      {"a hello above 64 KiB", record(22, {1, 1, 0, 0}), "reality: ClientHello too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AssembleClientHello(c.seen);
    if (c.want == "more") {
      EXPECT_FALSE(r.has_value());
    } else if (c.want == "hello") {
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(**r, msg);
    } else {
      ASSERT_TRUE(r && !*r);
      EXPECT_EQ(r->error().Text(), c.want);
    }
  }
}

// --- the session-id check on our client's hellos --------------------------------------

// The first ClientHello our REALITY client sends to a listener that reads it
// and hangs up; the client's own outcome does not matter here.
Bytes CaptureHello(tls::RealityConfig cfg) {
  async::Runtime rt{1};
  return RunOn(rt.NextExecutor(), [](tls::RealityConfig cfg) -> net::Task<Bytes> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!l) co_return Bytes{};
    std::shared_ptr<net::TcpListener> lis = std::move(*l);
    auto dial = net::DialTcp({netip::Addr::V4Loopback(), lis->Addr().port()});
    auto tcp = co_await std::move(dial);
    if (!tcp) co_return Bytes{};
    auto bg = async::Context::Background();
    async::Spawn(ex, [](async::Context ctx, net::ConnPtr c, tls::RealityConfig cfg) -> net::Task<void> {
      tls::ClientHelloID id{"Chrome", "133"};
      std::string name = kCover;
      auto op = tls::GetRealityConn(ctx, c, name, cfg, id);
      auto r = co_await std::move(op);
      (void)r;
    }(bg, *tcp, cfg));
    auto acc = co_await lis->Accept();
    if (!acc) co_return Bytes{};
    Bytes seen, buf(4096);
    while (seen.size() < 5 || seen.size() < 5 + (size_t{seen[3]} << 8 | seen[4])) {
      auto n = co_await (*acc)->Read(buf);
      if (!n) co_return Bytes{};
      seen.insert(seen.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    (*acc)->Close();
    lis->Close();
    co_return Bytes(seen.begin() + 5, seen.begin() + 5 + (size_t{seen[3]} << 8 | seen[4]));
  }(cfg));
}

class RealityCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    priv_ = crypto::X25519NewPrivateKey();
    for (bool pq : {false, true}) {
      tls::RealityConfig c;
      c.PublicKey = crypto::X25519PublicKey(priv_);
      c.ShortID = kShortId;
      c.SupportX25519MLKEM768 = pq;
      Bytes raw = CaptureHello(c);
      ASSERT_FALSE(raw.empty());
      hellos_.push_back(raw);
    }
  }
  ServerConfig Config() const {
    ServerConfig c;
    c.PrivateKey = priv_;
    c.ShortIds = {kShortId};
    c.ServerNames = {kCover};
    return c;
  }
  crypto::X25519Key priv_{};
  std::vector<Bytes> hellos_;
};

TEST_F(RealityCheck, OpensOurClientsSessionIdByteForByte) {
  for (const auto& raw : hellos_) {
    auto ch = hello::ParseClientHello(raw);
    ASSERT_TRUE(ch);
    auto now = std::chrono::system_clock::now();
    auto a = CheckClientHello(Config(), *ch, raw, now);
    ASSERT_TRUE(a) << a.error().Text();
    // Version 1.8.2, the time in seconds (bytes 3 to 7), the short id.
    EXPECT_EQ(a->Plaintext[0], 1);
    EXPECT_EQ(a->Plaintext[1], 8);
    EXPECT_EQ(a->Plaintext[2], 2);
    int64_t t = 0;
    for (size_t i = 3; i < 8; ++i) t = t << 8 | a->Plaintext[i];
    EXPECT_LE(
        std::llabs(t - std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()), 5);
    EXPECT_TRUE(std::equal(kShortId.begin(), kShortId.end(), a->Plaintext.begin() + 8));
  }
}

TEST_F(RealityCheck, RefusesWhatDoesNotHold) {
  const Bytes& raw = hellos_[0];
  auto ch = hello::ParseClientHello(raw);
  ASSERT_TRUE(ch);
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::function<void(ServerConfig&, hello::ClientHello&, Bytes&, std::chrono::system_clock::time_point&)>
        edit;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"another key", [](auto& c, auto&, auto&, auto&) { c.PrivateKey = crypto::X25519NewPrivateKey(); },
       "reality: session id does not open"},
      {"unknown short id",
       [](auto& c, auto&, auto&, auto&) {
         c.ShortIds = {{1, 2, 3}};
       },
       "reality: unknown short id"},
      {"no short ids", [](auto& c, auto&, auto&, auto&) { c.ShortIds.clear(); }, "reality: unknown short id"},
      {"name not listed", [](auto& c, auto&, auto&, auto&) { c.ServerNames = {"other.test"}; },
       "reality: server name \"cover.test\" not accepted"},
      {"clock two minutes ahead, 60 s allowed",
       [](auto& c, auto&, auto&, auto& t) {
         c.MaxTimeDifference = 60s;
         t += 120s;
       },
       "reality: client time out of range"},
      {"clock two minutes ahead, check off", [](auto&, auto&, auto&, auto& t) { t += 120s; }, ""},
      {"clock behind by 10 s, 60 s allowed",
       [](auto& c, auto&, auto&, auto& t) {
         c.MaxTimeDifference = 60s;
         t -= 10s;
       },
       ""},
      {"one byte of the hello changed", [](auto&, auto&, auto& r, auto&) { r[r.size() - 1] ^= 1; },
       "reality: session id does not open"},
      {"session id of 16 bytes", [](auto&, auto& h, auto&, auto&) { h.session_id.resize(16); },
       "reality: not a sealed session id"},
      {"no X25519 share",
       [](auto&, auto& h, auto&, auto&) {
         h.SetKeyShares({{hello::kSecp256r1, Bytes(65, 4)}});
       },
       "reality: no X25519 key share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    auto h = *ch;
    auto r = raw;
    auto t = now;
    c.edit(cfg, h, r, t);
    auto a = CheckClientHello(cfg, h, r, t);
    if (c.err.empty()) {
      EXPECT_TRUE(a) << a.error().Text();
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), c.err);
    }
  }
}

// --- end to end --------------------------------------------------------------------

namespace e2e {

Task<Result<net::ConnPtr>> DialPort(uint16_t port) {
  auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    auto w = co_await c->Write({buf.data(), *n});
    if (!w) break;
  }
  c->Close();
}

Task<void> ServeEcho(std::shared_ptr<net::Listener> l, std::shared_ptr<std::atomic<int>> handed) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    ++*handed;
    async::Spawn((*c)->GetExecutor(), Echo(*c));
  }
}

}  // namespace e2e

class RealityEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ZARVO_REQUIRE_PROGRAM("curl");
    const std::string d = dir_.path();
    ASSERT_TRUE(
        tlsengine::fixtures::MakeTestPki(d, "Cover-CA", {{"cover", tlsengine::fixtures::kKeyP256, kCover}}));
    std::ofstream(dir_.File("index.html")) << "cover page\n";
    for (int attempt = 0; attempt < 3 && !site_; ++attempt) {
      site_port_ = zarvo::testing::FreeTcpPort();
      std::ofstream(dir_.File("nginx.conf")) << zarvo::testing::NginxConfig(
          d, "server { listen 127.0.0.1:" + std::to_string(site_port_) + " ssl http2; server_name " + kCover +
                 "; ssl_protocols TLSv1.3; ssl_certificate " + d + "/cover.pem; ssl_certificate_key " + d +
                 "/cover.key; root " + d + "; }");
      auto p = zarvo::testing::Peer::Start(
          {"nginx", "-p", d + "/", "-c", dir_.File("nginx.conf"), "-e", dir_.File("error.log")});
      if (p && zarvo::testing::WaitForTcpPort(site_port_, 5s) && p->Running())
        site_ = std::make_unique<zarvo::testing::Peer>(std::move(*p));
    }
    ASSERT_TRUE(site_);

    priv_ = crypto::X25519NewPrivateKey();
    lconfig::RealityConfig rc;
    rc.PrivateKey = KeyText(priv_);
    rc.ShortID = {text::HexEncode(kShortId)};
    rc.ServerNames = {kCover};
    rc.Dest = "127.0.0.1:" + std::to_string(site_port_);
    rc.MaxTimeDifference = 60'000'000;  // a minute
    // Limits that only the handshake's bytes reach: the probers' visits run
    // through the limited relay without waiting long.
    rc.LimitFallbackUpload = {.AfterBytes = 100, .BytesPerSec = 1 << 22, .BurstBytesPerSec = 0};
    rc.LimitFallbackDownload = {.AfterBytes = 100, .BytesPerSec = 1 << 22, .BurstBytesPerSec = 1 << 22};
    auto cfg = Build(rc, [port = site_port_](std::string) { return e2e::DialPort(port); });
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto sock = net::TcpListener::Listen(rt_.NextExecutor(), {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(sock);
    port_ = (*sock)->Addr().port();
    listener_ = Builder::FromConfig(*cfg).NewListener(std::shared_ptr<net::Listener>(std::move(*sock)));
    async::Spawn(rt_.NextExecutor(), e2e::ServeEcho(listener_, handed_));

    auto roots = std::make_shared<ssl::CertPool>();
    roots->AppendCertsFromPEM(tlsengine::fixtures::ReadFile(dir_.File("ca.pem")));
    tls::detail::SetRealityRootsForTesting(roots);
    tls::detail::SetFallbackStayForTesting(100ms);
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    tls::detail::SetRealityRootsForTesting(nullptr);
  }

  // Our client: the text echoed back, or the error.
  Result<std::string> Through(tls::RealityConfig cfg, std::string name = kCover) {
    return RunOn(
        rt_.NextExecutor(),
        [](uint16_t port, tls::RealityConfig cfg, std::string name) -> net::Task<Result<std::string>> {
          auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
          if (!tcp) co_return Fail(tcp.error());
          tls::ClientHelloID id{"Chrome", "133"};
          auto op = tls::GetRealityConn(async::Context::Background(), *tcp, name, cfg, id);
          auto c = co_await std::move(op);
          if (!c) co_return Fail(c.error());
          std::string line = "through reality\n";
          auto w = co_await (*c)->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
          if (!w) co_return Fail(w.error());
          std::string got;
          std::vector<uint8_t> buf(256);
          while (got.size() < line.size()) {
            auto n = co_await (*c)->Read(buf);
            if (!n) co_return Fail(n.error());
            got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
          }
          (*c)->Close();
          co_return got;
        }(port_, cfg, std::move(name)));
  }

  tls::RealityConfig Client() const {
    tls::RealityConfig c;
    c.PublicKey = crypto::X25519PublicKey(priv_);
    c.ShortID = kShortId;
    return c;
  }

  zarvo::testing::TempDir dir_;
  std::unique_ptr<zarvo::testing::Peer> site_;
  uint16_t site_port_ = 0, port_ = 0;
  crypto::X25519Key priv_{};
  async::Runtime& rt_ = zarvo::testing::TestRuntime();
  std::shared_ptr<net::Listener> listener_;
  std::shared_ptr<std::atomic<int>> handed_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RealityEndToEnd, OurClientGetsThroughWithOrWithoutTheHybridGroup) {
  for (bool pq : {false, true}) {
    SCOPED_TRACE(pq ? "X25519MLKEM768" : "X25519");
    auto cfg = Client();
    cfg.SupportX25519MLKEM768 = pq;
    auto r = Through(cfg);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "through reality\n");
  }
  EXPECT_EQ(handed_->load(), 2);
}

TEST_F(RealityEndToEnd, StrangersMeetTheCoverSite) {
  // Our client with what the server does not accept sees the real site's
  // certificate (valid under the test CA) and reports the failure.
  struct Case {
    std::string name;
    std::function<void(tls::RealityConfig&)> edit;
    std::string serverName = kCover;
  };
  const Case clients[] = {
      {"unknown short id",
       [](auto& c) {
         c.ShortID = {9, 9, 9};
       }},
      {"another server key",
       [](auto& c) { c.PublicKey = crypto::X25519PublicKey(crypto::X25519NewPrivateKey()); }},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.name);
    auto cfg = Client();
    c.edit(cfg);
    auto r = Through(cfg, c.serverName);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "REALITY authentication failed");
  }

  const std::string port = std::to_string(port_);
  const std::string ca = dir_.File("ca.pem");
  struct Probe {
    std::string name, cmd, expect;
  };
  const Probe probes[] = {
      {"curl over HTTP/2",
       "curl -sS --http2 --resolve cover.test:" + port + ":127.0.0.1 --cacert " + ca +
           " https://cover.test:" + port + "/index.html",
       "cover page"},
      {"openssl s_client",
       "openssl s_client -connect 127.0.0.1:" + port + " -servername cover.test -CAfile " + ca +
           " -verify_return_error </dev/null",
       "Verify return code: 0 (ok)"},
      {"plain HTTP", "curl -sS http://127.0.0.1:" + port + "/",
       "The plain HTTP request was sent to HTTPS port"},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    auto out = zarvo::testing::ShellOutput(p.cmd + " 2>&1");
    EXPECT_NE(out.find(p.expect), std::string::npos) << out;
  }
  EXPECT_EQ(handed_->load(), 0);
}

}  // namespace
}  // namespace zarvo::reality
