// The client TLS layer against real peers on loopback (openssl s_server, the
// engine's own TLS server with ECH keys, the REALITY test server) and a
// recording server that shows what was sent before a failure.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/net/tcp.h"
#include "engine/component/ca/ca.h"
#include "engine/component/ech/tests/ech_lists.h"
#include "engine/component/tls/tests/reality_server.h"
#include "engine/component/tls/tls.h"
#include "engine/transport/vmess/tls.h"
#include "lib/crypto/hpke.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "lib/tls/tlsengine/server.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::vmess {
namespace {

using V = std::vector<uint8_t>;
using zarvo::testing::RunOn;
using zarvo::testing::TempDir;
using zarvo::testing::WaitUntil;

net::Executor Ex() { return zarvo::testing::TestRuntime().ExecutorAt(0); }

net::ConstBytes AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Accepts connections and keeps what the last one sent until it ended;
// never answers.
class Recorder {
 public:
  Recorder() : st_(std::make_shared<State>()) {
    auto l = net::TcpListener::Listen(Ex(), {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    st_->listener = std::move(*l);
    port_ = st_->listener->Addr().port();
    async::Spawn(Ex(), AcceptLoop(st_));
  }
  ~Recorder() { st_->listener->Close(); }
  uint16_t port() const { return port_; }
  size_t Received() const {
    std::lock_guard l(st_->mu);
    return st_->bytes.size();
  }
  bool Ended() const {
    std::lock_guard l(st_->mu);
    return st_->ended;
  }
  std::string Bytes() const {
    std::lock_guard l(st_->mu);
    return st_->bytes;
  }

 private:
  struct State {
    std::shared_ptr<net::TcpListener> listener;
    mutable std::mutex mu;
    std::string bytes;
    bool ended = false;
  };
  static net::Task<void> AcceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await st->listener->Accept();
      if (!c) co_return;
      {
        std::lock_guard l(st->mu);
        st->bytes.clear();
        st->ended = false;
      }
      async::Spawn((*c)->GetExecutor(), Keep(st, *c));
    }
  }
  static net::Task<void> Keep(std::shared_ptr<State> st, net::ConnPtr c) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      std::lock_guard l(st->mu);
      if (!n) {
        st->ended = true;
        break;
      }
      st->bytes.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    c->Close();
  }
  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

// Read until the peer ends the stream.
constexpr size_t kToEnd = SIZE_MAX;

struct Outcome {
  Result<void> result;
  std::string kind;  // "standard" (OpenSSL), "engine" (own TLS engine) or "other"
  tls::ConnectionState state;
  std::string reply;
  net::ConnPtr raw;      // the dialled stream, kept open on failure
  net::ConnPtr secured;  // what StreamTLSConn returned
};

// Dials port, secures the stream with cfg, sends `send` and reads until
// `want` bytes came back. On failure the dialled stream is left to the
// caller (in Outcome::raw), as callers of the layer close it.
net::Task<Outcome> Secure(uint16_t port, TLSConfig cfg, CamouflageEngines engines, std::string send,
                          size_t want, async::Context ctx) {
  Outcome o{Result<void>{}, {}, {}, {}, nullptr, nullptr};
  auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!tcp) {
    o.result = Fail(tcp.error());
    co_return o;
  }
  o.raw = *tcp;
  auto c = co_await StreamTLSConn(ctx, o.raw, std::move(cfg), std::move(engines));
  if (!c) {
    o.result = Fail(c.error());
    co_return o;
  }
  o.secured = *c;
  if (dynamic_cast<ssl::TlsConn*>(c->get()))
    o.kind = "standard";
  else if (dynamic_cast<tlsengine::TlsConn*>(c->get()))
    o.kind = "engine";
  else
    o.kind = "other";
  o.state = tls::GetTLSConnectionState(**c);
  if (!send.empty()) {
    auto w = co_await (*c)->Write(AsBytes(send));
    if (!w) o.result = Fail(w.error());
    std::vector<uint8_t> buf(1024);
    while (o.result && o.reply.size() < want) {
      auto n = co_await (*c)->Read(buf);
      if (!n) {
        if (want != kToEnd || !Is(n.error(), errs::EOF_())) o.result = Fail(n.error());
        break;
      }
      o.reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  if (o.kind != "other") (*c)->Close();
  co_return o;
}

Outcome Dial(uint16_t port, TLSConfig cfg, std::string send = "hello\n", CamouflageEngines engines = {}) {
  size_t want = send.size();
  return RunOn(Ex(), Secure(port, std::move(cfg), std::move(engines), std::move(send), want,
                            async::Context::Background()));
}

std::string LeafName(const tls::ConnectionState& s) {
  if (s.PeerCertificates.empty()) return "";
  auto names = s.PeerCertificates[0]->DNSNames();
  return names.empty() ? "" : names[0];
}

std::string Pin(const std::string& pem, bool colons) {
  auto certs = ssl::ParseCertificatesPEM(pem);
  if (certs.empty()) return "";
  std::string hex = ca::CalculateFingerprint(certs[0]->Raw());
  if (!colons) return hex;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// --- openssl s_server ---------------------------------------------------------

// A test CA (trusted by the engine while a test runs) with leaves for
// default.test, a.test and a client, written to dir_ as <name>.pem/.key.
class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(ca_.ok());
    def_ = ca_.Issue("default", "DNS:default.test");
    a_ = ca_.Issue("a", "DNS:a.test");
    client_ = ca_.Issue("client", "DNS:client.test");
    for (auto& [name, kp] : {std::pair{"default", &def_}, std::pair{"a", &a_}}) {
      ssl::testcerts::WriteFile(dir_.File(std::string(name) + ".pem"), kp->cert_pem);
      ssl::testcerts::WriteFile(dir_.File(std::string(name) + ".key"), kp->key_pem);
    }
    ssl::testcerts::WriteFile(dir_.File("ca.pem"), ca_.ca().cert_pem);
    ASSERT_TRUE(ca::AddCertificate(ca_.ca().cert_pem));
  }
  void TearDown() override { ca::ResetCertificate(); }

  // Offers the client certificate, with a browser hello when fp is set.
  std::function<void(TLSConfig&)> WithClientCert(std::string fp = "") const {
    return [this, fp](TLSConfig& c) {
      c.ClientFingerprint = fp;
      c.Certificate = client_.cert_pem;
      c.PrivateKey = client_.key_pem;
    };
  }

  ssl::testcerts::TestCA ca_;
  TempDir dir_;
  ssl::testcerts::KeyPair def_, a_, client_;
};

class OpensslTest : public CertsTest {
 protected:
  void SetUp() override {
    CertsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The certificate for a.test when the client names it, else default.test.
    auto s =
        tlsengine::fixtures::StartOpensslServer(dir_, "default",
                                                {"-alpn", "h2,http/1.1", "-servername", "a.test", "-cert2",
                                                 dir_.File("a.pem"), "-key2", dir_.File("a.key")},
                                                sni_port_);
    ASSERT_TRUE(s);
    sni_ = std::make_unique<zarvo::testing::Peer>(std::move(*s));
    // Mutual TLS: a client certificate issued by the test CA is required.
    auto m = tlsengine::fixtures::StartOpensslServer(
        dir_, "a", {"-Verify", "1", "-CAfile", dir_.File("ca.pem")}, mtls_port_);
    ASSERT_TRUE(m);
    mtls_ = std::make_unique<zarvo::testing::Peer>(std::move(*m));
  }

  uint16_t sni_port_ = 0, mtls_port_ = 0;
  std::unique_ptr<zarvo::testing::Peer> sni_, mtls_;
};

TEST_F(OpensslTest, NamesProtocolsPinsAndClientCertificates) {
  struct Case {
    std::string name;
    bool mtls;
    std::function<void(TLSConfig&)> edit;
    std::string err;  // prefix of the error; empty: the echo comes back
    std::string kind, alpn, leaf;
  };
  const std::string pinA = Pin(a_.cert_pem, true);
  auto skip = [](TLSConfig& c) { c.SkipCertVerify = true; };
  std::vector<Case> cases = {
      // s_server answers ALPN only with its default certificate.
      {"SNI picks the certificate", false, skip, "", "standard", "", "a.test"},
      {"other name, other certificate, ALPN offered", false,
       [&](TLSConfig& c) {
         skip(c);
         c.Host = "default.test";
         c.NextProtos = std::vector<std::string>{"h2", "http/1.1"};
       },
       "", "standard", "h2", "default.test"},
      {"ALPN absent: none negotiated", false, [](TLSConfig& c) { c.Host = "default.test"; }, "", "standard",
       "", "default.test"},
      {"verified for the host", false, [](TLSConfig&) {}, "", "standard", "", "a.test"},
      {"verified for another name", false, [](TLSConfig& c) { c.Host = "nameless.test"; }, "tls:", "", "",
       ""},
      {"name check instead of the host", false,
       [](TLSConfig& c) {
         c.Host = "default.test";
         c.NameCertVerify = "default.test";
       },
       "", "standard", "", "default.test"},
      {"name check fails", false, [](TLSConfig& c) { c.NameCertVerify = "default.test"; }, "x509:", "", "",
       ""},
      {"pin matches", false, [&](TLSConfig& c) { c.FingerPrint = pinA; }, "", "standard", "", "a.test"},
      {"pin mismatch", false,
       [&](TLSConfig& c) {
         c.Host = "default.test";
         c.FingerPrint = pinA;
       },
       "certificate fingerprints do not match", "", "", ""},
      {"fingerprinted hello", false,
       [](TLSConfig& c) {
         c.Host = "default.test";
         c.ClientFingerprint = "chrome";
         c.NextProtos = std::vector<std::string>{"h2", "http/1.1"};
       },
       "", "engine", "h2", "default.test"},
      {"fingerprinted, pin mismatch", false,
       [&](TLSConfig& c) {
         c.ClientFingerprint = "firefox";
         c.Host = "default.test";
         c.FingerPrint = pinA;
       },
       "certificate fingerprints do not match", "", "", ""},
      {"none is standard TLS", false, [](TLSConfig& c) { c.ClientFingerprint = "none"; }, "", "standard", "",
       "a.test"},
      {"client certificate", true, WithClientCert(), "", "standard", "", "a.test"},
      {"client certificate, fingerprinted", true, WithClientCert("chrome"), "", "engine", "", "a.test"},
      {"no client certificate", true, [](TLSConfig&) {}, "tls:", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig cfg;
    cfg.Host = "a.test";
    c.edit(cfg);
    auto o = Dial(c.mtls ? mtls_port_ : sni_port_, cfg);
    if (o.raw) o.raw->Close();
    if (!c.err.empty()) {
      ASSERT_FALSE(o.result) << "no error";
      EXPECT_EQ(o.result.error().Text().rfind(c.err, 0), 0u) << o.result.error().Text();
      continue;
    }
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.reply, "olleh\n");
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.state.NegotiatedProtocol, c.alpn);
    EXPECT_EQ(LeafName(o.state), c.leaf);
  }
}

TEST_F(OpensslTest, UnknownBrowserNameWarnsAndFallsBackToStandardTLS) {
  zarvo::testing::LogCapture log;
  TLSConfig cfg;
  cfg.Host = "a.test";
  cfg.ClientFingerprint = "netscape";
  auto o = Dial(sni_port_, cfg);
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(o.kind, "standard");
  EXPECT_TRUE(log.Has("wrong clientFingerprint:netscape"));
}

// --- nginx --------------------------------------------------------------------

// nginx with a.test and default.test (the default) on one port, HTTP/2
// offered, and a port that requires a client certificate.
class NginxTest : public CertsTest {
 protected:
  void SetUp() override {
    CertsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZARVO_REQUIRE_PROGRAM("nginx");
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port_ = zarvo::testing::FreeTcpPort();
      mtls_port_ = zarvo::testing::FreeTcpPort();
      auto site = [&](const std::string& name, const std::string& extra) {
        return "server { listen 127.0.0.1:" + std::to_string(port_) + " ssl http2" + extra +
               "; server_name " + name + ".test; ssl_certificate " + dir_.File(name + ".pem") +
               "; ssl_certificate_key " + dir_.File(name + ".key") + "; location / { return 200 \"site " +
               name + "\\n\"; } }\n";
      };
      std::string servers =
          site("default", " default_server") + site("a", "") +
          "server { listen 127.0.0.1:" + std::to_string(mtls_port_) + " ssl; ssl_certificate " +
          dir_.File("a.pem") + "; ssl_certificate_key " + dir_.File("a.key") + "; ssl_client_certificate " +
          dir_.File("ca.pem") +
          "; ssl_verify_client on; location / { return 200 \"client $ssl_client_s_dn\\n\"; } }\n";
      ssl::testcerts::WriteFile(dir_.File("nginx.conf"), zarvo::testing::NginxConfig(dir_.path(), servers));
      auto p = zarvo::testing::Peer::Start(
          {"nginx", "-p", dir_.path() + "/", "-c", dir_.File("nginx.conf"), "-e", dir_.File("error.log")});
      if (p && zarvo::testing::WaitForTcpPort(port_) && zarvo::testing::WaitForTcpPort(mtls_port_) &&
          p->Running())
        nginx_ = std::make_unique<zarvo::testing::Peer>(std::move(*p));
    }
    ASSERT_TRUE(nginx_) << ssl::testcerts::ReadFile(dir_.File("error.log"));
  }

  uint16_t port_ = 0, mtls_port_ = 0;
  std::unique_ptr<zarvo::testing::Peer> nginx_;
};

TEST_F(NginxTest, NamesProtocolsPinsAndClientCertificates) {
  // nginx picks the certificate by SNI and the page by the Host line.
  auto get = [](const std::string& host) {
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  const std::vector<std::string> h1{"http/1.1"};
  struct Case {
    std::string name;
    bool mtls;
    std::function<void(TLSConfig&)> edit;
    std::string err;   // prefix of the error
    std::string body;  // last line of the answer; empty: only the handshake
    std::string alpn, leaf;
  };
  std::vector<Case> cases = {
      {"h2 offered and taken", false,
       [](TLSConfig& c) {
         c.NextProtos = std::vector<std::string>{"h2", "http/1.1"};
       },
       "", "", "h2", "a.test"},
      // A browser hello offers the browser's own ALPN list ("h2",
      // "http/1.1"), whatever NextProtos holds.
      {"browser hello, h2 taken", false,
       [](TLSConfig& c) {
         c.ClientFingerprint = "chrome";
         c.NextProtos = std::vector<std::string>{"http/1.1"};
       },
       "", "", "h2", "a.test"},
      {"SNI picks the site", false, [&](TLSConfig& c) { c.NextProtos = h1; }, "", "site a", "http/1.1",
       "a.test"},
      {"the default site", false,
       [&](TLSConfig& c) {
         c.Host = "default.test";
         c.NextProtos = h1;
       },
       "", "site default", "http/1.1", "default.test"},
      {"pinned, browser hello", false,
       [&](TLSConfig& c) {
         c.ClientFingerprint = "firefox";
         c.FingerPrint = Pin(a_.cert_pem, false);
       },
       "", "", "h2", "a.test"},
      {"pin mismatch", false,
       [&](TLSConfig& c) {
         c.Host = "default.test";
         c.FingerPrint = Pin(a_.cert_pem, false);
       },
       "certificate fingerprints do not match", "", "", ""},
      {"client certificate", true, WithClientCert(), "", "client CN=client", "", "a.test"},
      {"client certificate, browser hello", true, WithClientCert("safari"), "", "client CN=client",
       "http/1.1", "a.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig cfg;
    cfg.Host = "a.test";
    c.edit(cfg);
    std::string send = c.body.empty() ? "" : get(cfg.Host);
    auto o =
        RunOn(Ex(), Secure(c.mtls ? mtls_port_ : port_, cfg, {}, send, kToEnd, async::Context::Background()));
    if (o.raw) o.raw->Close();
    if (!c.err.empty()) {
      ASSERT_FALSE(o.result) << "no error";
      EXPECT_EQ(o.result.error().Text().rfind(c.err, 0), 0u) << o.result.error().Text();
      continue;
    }
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.state.NegotiatedProtocol, c.alpn);
    EXPECT_EQ(LeafName(o.state), c.leaf);
    if (!c.body.empty()) {
      EXPECT_EQ(o.reply.rfind("HTTP/1.1 200", 0), 0u) << o.reply;
      EXPECT_TRUE(o.reply.ends_with("\r\n\r\n" + c.body + "\n")) << o.reply;
    }
  }
  // Without a client certificate nginx answers 400 instead of the page.
  TLSConfig cfg;
  cfg.Host = "a.test";
  auto o = RunOn(Ex(), Secure(mtls_port_, cfg, {}, get(cfg.Host), kToEnd, async::Context::Background()));
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(o.reply.rfind("HTTP/1.1 400", 0), 0u) << o.reply;
}

// --- failures before the first byte -----------------------------------------

async::Task<Result<V>> NoList(async::Context, std::string) { co_return Fail(Error("no HTTPS record")); }

std::shared_ptr<const ech::Config> FailingECH() {
  auto e = std::make_shared<ech::Config>();
  e->GetEncryptedClientHelloConfigList = NoList;
  return e;
}

std::shared_ptr<const tls::RealityConfig> SomeReality() {
  auto r = std::make_shared<tls::RealityConfig>();
  r->PublicKey[0] = 9;
  return r;
}

TEST(StreamTLSConn, SettingsErrorsSendNothing) {
  const std::string hint =
      "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
      "use "
      "`client-fingerprint`";
  const std::string reality = ErrRealityNeedsFingerprint().Text();
  struct Case {
    std::string name;
    std::function<void(TLSConfig&)> edit;
    std::string err;  // exact, or a prefix when it ends with "..."
  };
  std::vector<Case> cases = {
      {"browser name as pin", [](TLSConfig& c) { c.FingerPrint = "chrome"; }, hint},
      {"browser name as pin, fingerprinted",
       [](TLSConfig& c) {
         c.FingerPrint = "safari";
         c.ClientFingerprint = "chrome";
       },
       hint},
      {"browser name as pin, REALITY",
       [](TLSConfig& c) {
         c.FingerPrint = "random";
         c.ClientFingerprint = "chrome";
         c.Reality = SomeReality();
       },
       hint},
      {"pin not hex", [](TLSConfig& c) { c.FingerPrint = "zz"; }, "fingerprint string decode error: ..."},
      {"unreadable key pair, REALITY",
       [](TLSConfig& c) {
         c.Certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
         c.PrivateKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
         c.ClientFingerprint = "chrome";
         c.Reality = SomeReality();
       },
       "..."},
      {"REALITY without fingerprint", [](TLSConfig& c) { c.Reality = SomeReality(); }, reality},
      {"REALITY with none",
       [](TLSConfig& c) {
         c.ClientFingerprint = "none";
         c.Reality = SomeReality();
       },
       reality},
      {"REALITY with an unknown name",
       [](TLSConfig& c) {
         c.ClientFingerprint = "netscape";
         c.Reality = SomeReality();
       },
       reality},
      {"ECH lookup fails", [](TLSConfig& c) { c.ECH = FailingECH(); },
       "resolve ECH config error: no HTTPS record"},
      {"ECH lookup fails, fingerprinted",
       [](TLSConfig& c) {
         c.ECH = FailingECH();
         c.ClientFingerprint = "chrome";
       },
       "resolve ECH config error: no HTTPS record"},
      // ShadowTLS goes first: its own error (before any byte) shows it ran.
      {"ShadowTLS before REALITY",
       [](TLSConfig& c) {
         c.ShadowTLS = std::make_shared<shadowtls::Config>(shadowtls::Config{"p", 9});
         c.ClientFingerprint = "chrome";
         c.Reality = SomeReality();
       },
       "shadow-tls: unknown protocol version: 9"},
      // Settings not made from the texts fail before any byte; precedence
      // still holds.
      {"Restls before JLS",
       [](TLSConfig& c) {
         c.Restls = std::make_shared<restls::Config>();
         c.JLS = std::make_shared<jls::Config>();
       },
       "restls: settings were not made from a password and version hint"},
      {"Restls pin error first",
       [](TLSConfig& c) {
         c.Restls = std::make_shared<restls::Config>();
         c.FingerPrint = "qq";
       },
       hint},
      {"JLS before the TLS mirror",
       [](TLSConfig& c) {
         c.JLS = std::make_shared<jls::Config>();
         c.TLSMirror = std::make_shared<tlsmirror::Config>();
       },
       "jls: username is required"},
      {"TLS mirror before REALITY",
       [](TLSConfig& c) {
         c.TLSMirror = std::make_shared<tlsmirror::Config>();
         c.Reality = SomeReality();
       },
       "missing tlsmirror primary key"},
  };
  Recorder rec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig cfg;
    cfg.Host = "a.test";
    c.edit(cfg);
    auto o = Dial(rec.port(), cfg);
    ASSERT_FALSE(o.result) << "no error";
    const std::string& got = o.result.error().Text();
    if (c.err.ends_with("..."))
      EXPECT_EQ(got.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << got;
    else
      EXPECT_EQ(got, c.err);
    ASSERT_TRUE(o.raw);
    o.raw->Close();
    EXPECT_TRUE(WaitUntil([&] { return rec.Ended(); }));
    EXPECT_EQ(rec.Received(), 0u);
  }
}

// --- which camouflage engine runs, and with what ------------------------------

Task<Result<net::ConnPtr>> Ready(Result<net::ConnPtr> r) { co_return r; }

TEST(StreamTLSConn, CamouflagePrecedenceAndFields) {
  struct Seen {
    std::string engine;
    shadowtls::ClientOption shadow;
    restls::Config restls;
    jls::ClientConfig jls;
    tlsmirror::ClientConfig mirror;
  };
  auto seen = std::make_shared<Seen>();
  CamouflageEngines eng;
  // Each stub notes what it was given; the stream comes back as it is.
  eng.NewShadowTLS = [seen](Context, net::ConnPtr c, shadowtls::ClientOption o) {
    seen->engine = "shadow-tls";
    seen->shadow = std::move(o);
    return Ready(std::move(c));
  };
  eng.NewRestls = [seen](Context, net::ConnPtr c, restls::Config o) {
    seen->engine = "restls";
    seen->restls = std::move(o);
    return Ready(std::move(c));
  };
  eng.NewJLSClient = [seen](Context, net::ConnPtr c, jls::ClientConfig o) {
    seen->engine = "jls";
    seen->jls = std::move(o);
    return Ready(std::move(c));
  };
  eng.DialTLSMirror = [seen](Context, net::ConnPtr, tlsmirror::ClientConfig o) {
    seen->engine = "tlsmirror";
    seen->mirror = std::move(o);
    return Ready(Fail(Error("tlsmirror: carrier traffic generator exited before ready")));
  };

  auto shared_restls = std::make_shared<restls::Config>();
  shared_restls->ServerName = "configured.test";
  shared_restls->Password = "pw";
  auto mirror = std::make_shared<tlsmirror::Config>();
  mirror->PrimaryKey = "key";
  auto echCfg = FailingECH();

  auto base = [&] {
    TLSConfig c;
    c.Host = "h.test";
    c.SkipCertVerify = true;
    c.NameCertVerify = "n.test";
    c.FingerPrint = std::string(64, 'a');
    c.Certificate = "cert";
    c.PrivateKey = "key";
    c.ClientFingerprint = "chrome";
    c.ECH = echCfg;
    c.Reality = SomeReality();
    return c;
  };
  using Check = std::function<void(const Seen&)>;
  struct Case {
    std::string name;
    std::function<void(TLSConfig&)> edit;
    std::string engine, err;
    Check check;
  };
  std::vector<Case> cases = {
      {"ShadowTLS, ALPN absent: its default list",
       [](TLSConfig& c) {
         c.ShadowTLS = std::make_shared<shadowtls::Config>(shadowtls::Config{"secret", 3});
         c.Restls = std::make_shared<restls::Config>();
         c.JLS = std::make_shared<jls::Config>();
       },
       "shadow-tls", "",
       [](const Seen& s) {
         EXPECT_EQ(s.shadow.Password, "secret");
         EXPECT_EQ(s.shadow.Version, 3);
         EXPECT_EQ(s.shadow.Host, "h.test");
         EXPECT_EQ(s.shadow.Fingerprint, std::string(64, 'a'));
         EXPECT_EQ(s.shadow.Certificate, "cert");
         EXPECT_EQ(s.shadow.PrivateKey, "key");
         EXPECT_EQ(s.shadow.ClientFingerprint, "chrome");
         EXPECT_TRUE(s.shadow.SkipCertVerify);
         EXPECT_EQ(s.shadow.NameCertVerify, "n.test");
         EXPECT_EQ(s.shadow.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
       }},
      {"ShadowTLS, ALPN empty: none",
       [](TLSConfig& c) {
         c.ShadowTLS = std::make_shared<shadowtls::Config>();
         c.NextProtos = std::vector<std::string>{};
       },
       "shadow-tls", "", [](const Seen& s) { EXPECT_TRUE(s.shadow.ALPN.empty()); }},
      {"ShadowTLS, ALPN given",
       [](TLSConfig& c) {
         c.ShadowTLS = std::make_shared<shadowtls::Config>();
         c.NextProtos = std::vector<std::string>{"x"};
       },
       "shadow-tls", "", [](const Seen& s) { EXPECT_EQ(s.shadow.ALPN, (std::vector<std::string>{"x"})); }},
      {"Restls works on a copy, pin installed",
       [&](TLSConfig& c) {
         c.Restls = shared_restls;
         c.JLS = std::make_shared<jls::Config>();
         c.NextProtos = std::vector<std::string>{"h2"};
       },
       "restls", "",
       [&](const Seen& s) {
         EXPECT_EQ(s.restls.ServerName, "h.test");
         EXPECT_EQ(s.restls.Password, "pw");
         EXPECT_EQ(s.restls.NextProtos, (std::vector<std::string>{"h2"}));
         EXPECT_TRUE(s.restls.InsecureSkipVerify);
         EXPECT_TRUE(s.restls.VerifyPeer);
         EXPECT_EQ(shared_restls->ServerName, "configured.test");  // the shared record is untouched
         EXPECT_FALSE(shared_restls->VerifyPeer);
       }},
      {"Restls name check without pin",
       [&](TLSConfig& c) {
         c.Restls = shared_restls;
         c.FingerPrint.clear();
         c.SkipCertVerify = false;
       },
       "restls", "",
       [](const Seen& s) {
         EXPECT_TRUE(s.restls.InsecureSkipVerify);
         ASSERT_TRUE(s.restls.VerifyPeer);
         EXPECT_FALSE(s.restls.VerifyPeer({}, "h.test"));  // no chain: refused
       }},
      {"Restls verifies by itself",
       [&](TLSConfig& c) {
         c.Restls = shared_restls;
         c.FingerPrint.clear();
         c.NameCertVerify.clear();
         c.SkipCertVerify = false;
       },
       "restls", "",
       [](const Seen& s) {
         EXPECT_FALSE(s.restls.InsecureSkipVerify);
         EXPECT_FALSE(s.restls.VerifyPeer);
       }},
      {"JLS before the TLS mirror",
       [&](TLSConfig& c) {
         c.JLS = std::make_shared<jls::Config>(jls::Config{{"u", "p"}});
         c.TLSMirror = mirror;
       },
       "jls", "",
       [](const Seen& s) {
         EXPECT_EQ(s.jls.Config.Name, "u");
         EXPECT_EQ(s.jls.Config.Password, "p");
         EXPECT_EQ(s.jls.ServerName, "h.test");
         EXPECT_FALSE(s.jls.ALPN.has_value());
         EXPECT_EQ(s.jls.ClientFingerprint, "chrome");
       }},
      {"TLS mirror before REALITY; its error unchanged",
       [&](TLSConfig& c) {
         c.TLSMirror = mirror;
         c.NextProtos = std::vector<std::string>{"h2"};
         c.TLSMirrorDialer = [](Context, std::string, std::string) -> Task<Result<net::ConnPtr>> {
           co_return Fail(Error("unused"));
         };
       },
       "tlsmirror", "tlsmirror: carrier traffic generator exited before ready",
       [&](const Seen& s) {
         EXPECT_EQ(s.mirror.Config.PrimaryKey, "key");
         EXPECT_EQ(s.mirror.ServerName, "h.test");
         EXPECT_EQ(s.mirror.ForwardAddressHint, "h.test");
         EXPECT_TRUE(s.mirror.SkipCertVerify);
         EXPECT_EQ(s.mirror.NameCertVerify, "n.test");
         EXPECT_EQ(s.mirror.ALPN, (std::vector<std::string>{"h2"}));
         EXPECT_EQ(s.mirror.Fingerprint, std::string(64, 'a'));
         EXPECT_EQ(s.mirror.Certificate, "cert");
         EXPECT_EQ(s.mirror.PrivateKey, "key");
         EXPECT_EQ(s.mirror.ClientFingerprint, "chrome");
         EXPECT_EQ(s.mirror.ECH, echCfg);
         EXPECT_TRUE(s.mirror.EnrollmentDialer);
       }},
  };
  Recorder rec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *seen = Seen{};
    TLSConfig cfg = base();
    c.edit(cfg);
    auto o = RunOn(Ex(), Secure(rec.port(), cfg, eng, "", 0, async::Context::Background()));
    EXPECT_EQ(seen->engine, c.engine);
    if (c.err.empty()) {
      ASSERT_TRUE(o.result) << o.result.error().Text();
      EXPECT_EQ(o.secured, o.raw);  // the engine's stream, as it returned it
    } else {
      ASSERT_FALSE(o.result);
      EXPECT_EQ(o.result.error().Text(), c.err);
    }
    c.check(*seen);
    if (o.raw) o.raw->Close();
  }
}

// --- cancellation -------------------------------------------------------------

// The first cipher suite of a ClientHello record: a GREASE value (0x?a?a)
// comes first in the browser hellos, never in OpenSSL's.
bool GreaseFirst(const std::string& rec) {
  if (rec.size() < 44) return false;
  size_t at = 44 + static_cast<uint8_t>(rec[43]) + 2;  // past the session id and the suites' length
  if (rec.size() < at + 2) return false;
  auto hi = static_cast<uint8_t>(rec[at]), lo = static_cast<uint8_t>(rec[at + 1]);
  return hi == lo && (hi & 0x0f) == 0x0a;
}

TEST(StreamTLSConn, CancelMidHandshakeClosesTheStreamHelloShapes) {
  for (std::string fp : {"", "chrome"}) {
    SCOPED_TRACE(fp.empty() ? "standard" : fp);
    Recorder rec;  // takes the ClientHello and never answers
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    std::thread canceller([&rec, cancel = cancel] {
      // Cancelled once the whole first record (the ClientHello) arrived.
      EXPECT_TRUE(WaitUntil([&] {
        std::string b = rec.Bytes();
        return b.size() >= 5 &&
               b.size() >= 5u + (static_cast<uint8_t>(b[3]) << 8 | static_cast<uint8_t>(b[4]));
      }));
      cancel();
    });
    TLSConfig cfg;
    cfg.Host = "a.test";
    cfg.ClientFingerprint = fp;
    auto o = RunOn(Ex(), Secure(rec.port(), cfg, {}, "", 0, ctx));
    canceller.join();
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Text(), ctx.Err()->Text());
    // The layer closed the stream; the caller still holds it.
    ASSERT_TRUE(o.raw);
    EXPECT_TRUE(WaitUntil([&] { return rec.Ended(); }));
    o.raw->Close();
    EXPECT_EQ(GreaseFirst(rec.Bytes()), !fp.empty());
  }
}

// --- ECH and REALITY against the engine's own servers ------------------------

// The engine's TLS server holding one ECH key: the inner name secret.test
// gets its certificate, anything else the public one; echoes what it reads.
class EchServer {
 public:
  EchServer(tlsengine::ServerConfig cfg) : st_(std::make_shared<State>()) {
    st_->cfg = std::move(cfg);
    auto l = net::TcpListener::Listen(Ex(), {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    st_->listener = std::move(*l);
    port_ = st_->listener->Addr().port();
    async::Spawn(Ex(), AcceptLoop(st_));
  }
  ~EchServer() { st_->listener->Close(); }
  uint16_t port() const { return port_; }

 private:
  struct State {
    tlsengine::ServerConfig cfg;
    std::shared_ptr<net::TcpListener> listener;
  };
  static net::Task<void> AcceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await st->listener->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), Echo(tlsengine::TlsConn::Server(*c, st->cfg)));
    }
  }
  static net::Task<void> Echo(std::shared_ptr<tlsengine::TlsConn> conn) {
    std::vector<uint8_t> buf(4096);
    if (co_await conn->Handshake())
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) break;
        if (!co_await conn->Write({buf.data(), *n})) break;
      }
    conn->Close();
  }
  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

async::Task<Result<V>> GiveList(V list) { co_return list; }

TEST(StreamTLSConn, ECHStandardAndFingerprinted) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto secret = ca.Issue("secret.test", "DNS:secret.test");
  auto pub = ca.Issue("public.test", "DNS:public.test");
  auto key = crypto::hpke::GenerateKeyPair(crypto::hpke::KemId::kDhkemX25519HkdfSha256);
  V config = ech::testlists::EchConfigBytes(1, key.public_key, "public.test");

  tlsengine::ServerConfig scfg;
  auto secret_cert = tlsengine::ServerCertificate::FromPEM(secret.cert_pem, secret.key_pem);
  auto public_cert = tlsengine::ServerCertificate::FromPEM(pub.cert_pem, pub.key_pem);
  ASSERT_TRUE(secret_cert && public_cert);
  scfg.get_certificate = [s = *secret_cert, p = *public_cert](const tlsengine::ClientHelloInfo& info)
      -> Result<tlsengine::ServerCertificatePtr> { return info.server_name == "secret.test" ? s : p; };
  scfg.get_ech_keys = [config, priv = key.private_key] {
    return std::vector<tlsengine::EchServerKey>{{config, priv, true}};
  };
  EchServer server(scfg);

  auto e = std::make_shared<ech::Config>();
  e->GetEncryptedClientHelloConfigList = [list = ech::testlists::ListOf(config)](
                                             async::Context, std::string) { return GiveList(list); };
  for (std::string fp : {"", "none", "chrome", "firefox"}) {
    SCOPED_TRACE(fp);
    TLSConfig cfg;
    cfg.Host = "secret.test";
    cfg.FingerPrint = Pin(secret.cert_pem, false);
    cfg.ClientFingerprint = fp;
    cfg.ECH = e;
    auto o = Dial(server.port(), cfg);
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.reply, "hello\n");
    EXPECT_EQ(o.kind, "engine");
    EXPECT_TRUE(o.state.ECHAccepted);
    EXPECT_EQ(LeafName(o.state), "secret.test");
  }
}

TEST(StreamTLSConn, RealityIgnoresALPNAndECH) {
  auto priv = crypto::X25519NewPrivateKey();
  // Authenticated clients never reach the site, so it needs no server.
  tls::testservers::RealityServer server(Ex(), priv, 9);
  auto reality = std::make_shared<tls::RealityConfig>();
  reality->PublicKey = crypto::X25519PublicKey(priv);
  reality->ShortID = tls::testservers::kShortId;
  for (std::string fp : {"chrome", "random"}) {
    SCOPED_TRACE(fp);
    TLSConfig cfg;
    cfg.Host = "camouflage.test";
    cfg.ClientFingerprint = fp;
    cfg.Reality = reality;
    cfg.ECH = FailingECH();
    cfg.NextProtos = std::vector<std::string>{"h2"};
    auto o = Dial(server.port(), cfg);
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.kind, "engine");
    EXPECT_EQ(o.reply, "hello\n");
    EXPECT_EQ(o.state.NegotiatedProtocol, "");
    EXPECT_TRUE(server.Last().authenticated);
  }
}

}  // namespace
}  // namespace zarvo::vmess
