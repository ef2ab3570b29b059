// Real handshakes against `openssl s_server` with a CA made at test time.
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/record.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/peers.h"

namespace zarvo::tlsengine {
namespace {

namespace asio = boost::asio;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

using fixtures::ReadPemAsDer;
using fixtures::RunOn;
using fixtures::VerifierFor;

// One certificate authority and its leaves serve the whole suite, since key making is slow work to
// repeat; each test starts its own server process and has its own runtime. A test usually calls
// StartServer, adjusts a BaseConfig and hands both to Exchange, which blocks until the
// connection's outcome is known.
class TlsServerTest : public ::testing::Test {
 protected:
  // Without openssl both static pointers stay null. The tests dereference them, so they depend on
  // SetUp making the same check before each body runs.
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("openssl")) return;
    dir_ = new TempDir();
    // A CA, and leaves with EC, RSA and Ed25519 keys for "server.test".
    ASSERT_TRUE(fixtures::MakeTestPki(dir_->path(), "Test-CA",
                                      {{"ec", fixtures::kKeyP384, "server.test"},
                                       {"rsa", fixtures::kKeyRsa, "server.test"},
                                       {"ed25519", fixtures::kKeyEd25519, "server.test"}}));
    // The verifier needs the CA as DER, so the PEM file is converted once here and BaseConfig
    // reuses the bytes.
    ca_der_ = new std::vector<uint8_t>(ReadPemAsDer(dir_->File("ca.pem")));
  }
  // Deleting null does nothing, so this also holds when SetUpTestSuite returned early.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete ca_der_;
    ca_der_ = nullptr;
  }

  void SetUp() override { ZARVO_REQUIRE_PROGRAM("openssl"); }

  // Starts `openssl s_server -rev` (echoes each line reversed).
  std::optional<Peer> StartServer(uint16_t& port, const std::string& kind, std::vector<std::string> extra = {}) {
    // The server lists h2 first, so a client offering both protocols ends up with h2. The extra
    // flags follow these defaults and can narrow groups or suites, while -tls1_3 rules out a
    // fallback to TLS 1.2.
    std::vector<std::string> flags = {"-tls1_3", "-alpn", "h2,http/1.1"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return fixtures::StartOpensslServer(*dir_, kind, flags, port);
  }

  // An empty id selects the engine's default hello instead of a browser preset. The config is
  // returned by value, so a test can change its copy without touching later exchanges.
  Config BaseConfig(hello::HelloID id = {}) {
    Config c;
    c.server_name = "server.test";
    c.hello_id = std::move(id);
    c.verify_peer = VerifierFor(*ca_der_);
    return c;
  }

  // The handshake field also carries failures from dialing, building the hello, the
  // after-handshake hook and the write. A failed read is not recorded there: it shows as an echo
  // without its newline, which is why tests compare the echo as well.
  struct Outcome {
    Result<void> handshake;
    std::string echoed;
    ConnectionState state;
  };

  // Runs between the handshake and the exchange.
  using AfterHandshake = std::function<net::Task<Result<void>>(std::shared_ptr<TlsConn>)>;

  // Dials, handshakes, sends one line and reads the reversed line back.
  Outcome Exchange(uint16_t port, Config cfg, std::function<void(TlsConn&)> before = {},
                   AfterHandshake after_handshake = {}) {
    auto ex = rt_.NextExecutor();
    // The lambda captures nothing and takes everything as by-value parameters, because a coroutine
    // keeps its parameters in its own frame but leaves captures in the closure object.
    return RunOn(ex, [](uint16_t port, Config cfg, std::function<void(TlsConn&)> before,
                        AfterHandshake after) -> net::Task<Outcome> {
      Outcome o{Result<void>{}, {}, {}};
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      if (!tcp) {
        o.handshake = Fail(tcp.error());
        co_return o;
      }
      auto conn = TlsConn::Client(*tcp, std::move(cfg));
      // The hello must exist before a test can edit it, so it is built first. Handshake then sends
      // that edited hello instead of a new one, which HelloEditsReachTheWire checks on the written
      // records.
      if (before) {
        if (auto b = conn->BuildHandshakeState(); !b) {
          o.handshake = Fail(b.error());
          co_return o;
        }
        before(*conn);
      }
      o.handshake = co_await conn->Handshake();
      // The state is taken before the result is tested, so a failed handshake still reports how
      // far it got.
      o.state = conn->GetConnectionState();
      if (!o.handshake) co_return o;
      if (after) {
        auto a = co_await after(conn);
        if (!a) {
          o.handshake = Fail(a.error());
          co_return o;
        }
      }
      std::string line = "hello tls engine\n";
      auto w = co_await conn->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
      if (!w) {
        o.handshake = Fail(w.error());
        co_return o;
      }
      std::vector<uint8_t> buf(256);
      // The reply may be split over several reads, so the loop goes on until the newline that ends
      // the reversed line. A read error ends it too and keeps whatever had arrived.
      while (o.echoed.find('\n') == std::string::npos) {
        auto n = co_await conn->Read(buf);
        if (!n) break;
        o.echoed.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      conn->Close();
      co_return o;
    }(port, std::move(cfg), std::move(before), std::move(after_handshake)));
  }

  // These are static because SetUpTestSuite runs without a fixture object; TearDownTestSuite owns
  // their release.
  static inline TempDir* dir_ = nullptr;
  static inline std::vector<uint8_t>* ca_der_ = nullptr;
  async::Runtime rt_{1};
};

// The server reverses the text but keeps the newline at the end, so this is "hello tls engine"
// backwards followed by the newline.
constexpr const char* kReversed = "enigne slt olleh\n";

TEST_F(TlsServerTest, EveryPresetHandshakesAndEchoes) {
  uint16_t port;
  auto server = StartServer(port, "ec");
  ASSERT_TRUE(server);
  auto ids = hello::PresetIDs();
  // The empty pair adds the default hello to the presets, so it goes through the same checks.
  ids.push_back({"", ""});
  for (const auto& [client, version] : ids) {
    SCOPED_TRACE(client + " " + version);
    auto o = Exchange(port, BaseConfig({client, version}));
    ASSERT_TRUE(o.handshake) << o.handshake.error().Text();
    EXPECT_EQ(o.echoed, kReversed);
    EXPECT_EQ(o.state.version, hello::kVersionTLS13);
    EXPECT_TRUE(o.state.handshake_complete);
    // The server sends its leaf alone; the CA comes from the verifier, not from the wire.
    EXPECT_EQ(o.state.peer_certificates.size(), 1u);
    // BaseConfig sets no protocols, so an ALPN result is expected only where a preset brings its
    // own list.
    if (client != "") {
      EXPECT_EQ(o.state.negotiated_protocol, "h2");
    }
  }
  // The seed is new on each run, so the hello's shape varies between runs. Two weights are pinned:
  // TLS 1.3 must be offered because this server speaks nothing else, and P-256 is kept from being
  // the first key share.
  auto rnd = std::make_shared<hello::Seed>(hello::NewSeed());
  auto w = std::make_shared<hello::Weights>();
  w->TLSVersMax_Set_VersionTLS13 = 1.0;
  w->FirstKeyShare_Set_CurveP256 = 0.0;
  auto o = Exchange(port, BaseConfig({hello::kRandomizedClient, "0", rnd, w}));
  ASSERT_TRUE(o.handshake) << o.handshake.error().Text();
  EXPECT_EQ(o.echoed, kReversed);
}

TEST_F(TlsServerTest, CipherSuitesSignaturesAndRetry) {
  struct Case {
    std::string name, kind;
    std::vector<std::string> extra;
    uint16_t suite;
    bool retry;
    // Cases that leave the id out get this default. The ed25519 case writes an explicit empty id,
    // which replaces it with the default hello.
    hello::HelloID id{"Chrome", "120"};
  };
  // Where no -ciphersuites flag narrows the choice, the expected suite is 0x1301,
  // TLS_AES_128_GCM_SHA256. The rsa-pss and ed25519 cases differ from the others in the leaf key,
  // and so in the CertificateVerify scheme the client must check.
  std::vector<Case> cases = {
      {"aes256", "ec", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, 0x1302, false},
      {"chacha", "ec", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, 0x1303, false},
      {"rsa-pss", "rsa", {}, 0x1301, false},
      // Browsers offer no Ed25519; the engine's default hello does.
      {"ed25519", "ed25519", {}, 0x1301, false, {}},
      {"hello-retry", "ec", {"-groups", "P-384"}, 0x1301, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port;
    auto server = StartServer(port, c.kind, c.extra);
    ASSERT_TRUE(server);
    // Chrome's shape shares only X25519, so a P-384-only server must retry.
    auto o = Exchange(port, BaseConfig(c.id));
    ASSERT_TRUE(o.handshake) << o.handshake.error().Text();
    EXPECT_EQ(o.echoed, kReversed);
    EXPECT_EQ(o.state.cipher_suite, c.suite);
    EXPECT_EQ(o.state.hello_retry, c.retry);
    // The retry has to move the key exchange to the group the server asked for, not merely be
    // noticed.
    if (c.retry) {
      EXPECT_EQ(o.state.key_share_group, hello::kSecp384r1);
    }
  }
}

TEST_F(TlsServerTest, VerificationFailures) {
  uint16_t port;
  auto server = StartServer(port, "ec");
  ASSERT_TRUE(server);
  // Wrong name.
  auto cfg = BaseConfig({"Firefox", "120"});
  // The leaf is issued for server.test, so the chain is good and the name alone causes the
  // refusal.
  cfg.server_name = "other.test";
  auto o = Exchange(port, cfg);
  ASSERT_FALSE(o.handshake);
  EXPECT_NE(o.handshake.error().Text().find("x509"), std::string::npos) << o.handshake.error().Text();
  // No verifier at all: refused, not silently trusted.
  cfg = BaseConfig({"Firefox", "120"});
  cfg.verify_peer = nullptr;
  o = Exchange(port, cfg);
  ASSERT_FALSE(o.handshake);
  EXPECT_EQ(o.handshake.error().Text(), "tls: no certificate verifier configured");
  // Skipping verification works and still shows the chain.
  cfg.insecure_skip_verify = true;
  // The verifier is still null here; the skip flag alone turns the previous refusal into success.
  o = Exchange(port, cfg);
  ASSERT_TRUE(o.handshake) << o.handshake.error().Text();
  EXPECT_EQ(o.echoed, kReversed);
  // The connection verifier sees the state and can refuse.
  cfg = BaseConfig({"Safari", "16.0"});
  ConnectionState seen;
  // The state is copied out because the reference belongs to the call. Capturing seen by reference
  // works since Exchange returns only after the connection is finished.
  cfg.verify_connection = [&seen](const ConnectionState& s) -> Result<void> {
    seen = s;
    return Fail(Error("refused by test"));
  };
  o = Exchange(port, cfg);
  ASSERT_FALSE(o.handshake);
  EXPECT_EQ(o.handshake.error().Text(), "refused by test");
  // The key share group and the peer's certificate must already be filled in when the callback
  // runs, or it would have nothing to judge by. Its error reaches the caller with the text
  // unchanged.
  EXPECT_EQ(seen.key_share_group, hello::kX25519);
  EXPECT_EQ(seen.peer_certificates.size(), 1u);
}

TEST_F(TlsServerTest, HelloEditsReachTheWire) {
  uint16_t port;
  auto server = StartServer(port, "ec");
  ASSERT_TRUE(server);
  std::vector<std::vector<uint8_t>> written;
  auto cfg = BaseConfig({"Chrome", "133"});
  // The span is only a view of the record, so the bytes are copied. Filtering on Write leaves the
  // client's own records, with the ClientHello at index 0.
  cfg.record_observer = [&written](RecordDirection d, std::span<const uint8_t> rec) {
    if (d == RecordDirection::Write) written.emplace_back(rec.begin(), rec.end());
  };
  std::vector<uint8_t> sid(32, 0x5a);
  auto o = Exchange(port, cfg, [&](TlsConn& c) {
    auto& h = c.HandshakeHello();
    h.hello.session_id = sid;
    h.hello.SetALPN({"http/1.1"});
    h.hello.RemoveGroup(hello::kX25519MLKEM768);
  });
  ASSERT_TRUE(o.handshake) << o.handshake.error().Text();
  // The server prefers h2, so http/1.1 can win only if the edited ALPN list was really sent.
  EXPECT_EQ(o.state.negotiated_protocol, "http/1.1");
  ASSERT_FALSE(written.empty());
  // Five bytes of record header (type, version, length) come before the handshake message that the
  // parser expects.
  auto ch = hello::ParseClientHello(std::span<const uint8_t>(written[0]).subspan(5));
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->session_id, sid);
  auto groups = *ch->SupportedGroups();
  EXPECT_EQ(std::count(groups.begin(), groups.end(), hello::kX25519MLKEM768), 0);
  EXPECT_EQ(written[0][1], 0x03);
  EXPECT_EQ(written[0][2], 0x01);  // first record version 1.0, as browsers
  // A compatibility ChangeCipherSpec precedes the encrypted flight.
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[1][0], kChangeCipherSpec);
}

// After the handshake: keying material into *ekm, then a KeyUpdate that asks
// the server to update its keys too; its KeyUpdate arrives before the echoed
// data and must be followed.
net::Task<Result<void>> ExportThenUpdateKeys(std::shared_ptr<TlsConn> c,
                                             std::shared_ptr<std::vector<uint8_t>> ekm) {
  auto e = c->ExportKeyingMaterial("EXPORTER-test", {}, 32);
  if (!e) co_return Fail(e.error());
  *ekm = *e;
  // The update is sent before the test line, so the line already travels under the client's new
  // keys.
  co_return co_await c->UpdateKey(true);
}

// The same under TLS 1.2, which has no KeyUpdate: it must be refused.
net::Task<Result<void>> ExportThenRefuseKeyUpdate(std::shared_ptr<TlsConn> c,
                                                  std::shared_ptr<std::vector<uint8_t>> ekm) {
  auto e = c->ExportKeyingMaterial("EXPORTER-test", {}, 16);
  if (!e) co_return Fail(e.error());
  *ekm = *e;
  auto u = co_await c->UpdateKey(false);
  // The result is turned round: success of UpdateKey is the failure here. The connection must
  // survive the refusal, because Exchange goes on to send its line over it.
  if (u) co_return Fail(Error("KeyUpdate accepted under TLS 1.2"));
  co_return Result<void>{};
}

TEST_F(TlsServerTest, KeyUpdateAndExporter) {
  uint16_t port;
  auto server = StartServer(port, "ec");
  ASSERT_TRUE(server);
  auto ekm = std::make_shared<std::vector<uint8_t>>();
  // This lambda is not itself a coroutine. It passes its arguments by value to one, whose frame
  // then keeps the connection and the output buffer alive.
  auto o = Exchange(port, BaseConfig({"Chrome", "120"}), {},
                    [ekm](std::shared_ptr<TlsConn> c) { return ExportThenUpdateKeys(std::move(c), ekm); });
  ASSERT_TRUE(o.handshake) << o.handshake.error().Text();
  // The echo comes back only if both key changes were followed; missing the server's change would
  // make the read fail and leave the echo empty.
  EXPECT_EQ(o.echoed, kReversed);
  EXPECT_EQ(ekm->size(), 32u);
}

TEST_F(TlsServerTest, Tls12Servers) {
  struct Case {
    std::string kind, cipher;
    std::vector<std::string> extra;
    uint16_t suite, group;
  };
  // The extra flags steer one choice each: -groups forces the curve listed in the last column, and
  // RSA+SHA256 makes the server sign its key exchange with PKCS #1 v1.5 instead of PSS. Rows
  // without -groups expect X25519.
  std::vector<Case> cases = {
      {"ec", "ECDHE-ECDSA-AES128-GCM-SHA256", {}, 0xc02b, hello::kX25519},
      {"ec", "ECDHE-ECDSA-AES256-GCM-SHA384", {}, 0xc02c, hello::kX25519},
      {"ec", "ECDHE-ECDSA-CHACHA20-POLY1305", {}, 0xcca9, hello::kX25519},
      {"rsa", "ECDHE-RSA-AES128-GCM-SHA256", {"-groups", "P-256"}, 0xc02f, hello::kSecp256r1},
      {"rsa", "ECDHE-RSA-AES256-GCM-SHA384", {"-sigalgs", "RSA+SHA256"}, 0xc030, hello::kX25519},
      {"rsa", "ECDHE-RSA-CHACHA20-POLY1305", {"-groups", "P-384"}, 0xcca8, hello::kSecp384r1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    uint16_t port;
    std::vector<std::string> flags = {"-tls1_2", "-cipher", c.cipher, "-alpn", "http/1.1"};
    flags.insert(flags.end(), c.extra.begin(), c.extra.end());
    auto p = fixtures::StartOpensslServer(*dir_, c.kind, flags, port);
    ASSERT_TRUE(p);
    auto ekm = std::make_shared<std::vector<uint8_t>>();
    auto o = Exchange(port, BaseConfig({"Chrome", "120"}), {}, [ekm](std::shared_ptr<TlsConn> c) {
      return ExportThenRefuseKeyUpdate(std::move(c), ekm);
    });
    ASSERT_TRUE(o.handshake) << o.handshake.error().Text();
    EXPECT_EQ(o.echoed, kReversed);
    EXPECT_EQ(o.state.version, hello::kVersionTLS12);
    EXPECT_EQ(o.state.cipher_suite, c.suite);
    EXPECT_EQ(o.state.key_share_group, c.group);
    EXPECT_EQ(o.state.negotiated_protocol, "http/1.1");
    EXPECT_EQ(ekm->size(), 16u);  // extended master secret was negotiated

    // A client that asks for TLS 1.3 at least refuses the server.
    auto strict = BaseConfig({"Chrome", "120"});
    // The same server is dialed again with the same preset, so the raised minimum is the only
    // difference and the refusal must come from the client.
    strict.min_version = hello::kVersionTLS13;
    auto r = Exchange(port, strict);
    ASSERT_FALSE(r.handshake);
    EXPECT_NE(r.handshake.error().Text().find("TLS 1.2"), std::string::npos) << r.handshake.error().Text();
  }
}

TEST_F(TlsServerTest, PskPresetsResumeWithTickets) {
  struct Case {
    std::string name;
    hello::HelloID id;
    std::vector<std::string> extra;
    bool resumes;
  };
  std::vector<Case> cases = {
      {"chrome_psk", {"Chrome", "100_PSK"}, {}, true},
      {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK"}, {}, true},
      // The binder is computed again over the retry's transcript.
      {"psk after retry", {"Chrome", "114_PSK"}, {"-groups", "P-384"}, true},
      {"preset without psk", {"Chrome", "120"}, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port;
    auto server = StartServer(port, "ec", c.extra);
    ASSERT_TRUE(server);
    // A new cache for each case keeps the first connection from resuming with a ticket left by an
    // earlier case.
    auto cache = NewSessionCache(8);
    auto cfg = BaseConfig(c.id);
    cfg.session_cache = cache;
    // TLS 1.3 tickets arrive after the handshake, so it is the reading of the echo in Exchange
    // that lets the client receive and store one.
    auto first = Exchange(port, cfg);
    ASSERT_TRUE(first.handshake) << first.handshake.error().Text();
    EXPECT_FALSE(first.state.did_resume);
    // Sessions are filed under the server name. The preset without a PSK must store its ticket as
    // well, so its later full handshake is not due to an empty cache.
    ASSERT_TRUE(cache->Get("server.test").has_value());

    std::vector<std::vector<uint8_t>> written;
    // The observer is installed after the first exchange, so the list starts with the second
    // connection's hello. Encrypted TLS 1.3 records carry the application data type outside, and
    // the type test drops them along with ChangeCipherSpec.
    cfg.record_observer = [&written](RecordDirection d, std::span<const uint8_t> rec) {
      if (d == RecordDirection::Write && rec[0] == kHandshake) written.emplace_back(rec.begin(), rec.end());
    };
    auto second = Exchange(port, cfg);
    ASSERT_TRUE(second.handshake) << second.handshake.error().Text();
    EXPECT_EQ(second.echoed, kReversed);
    EXPECT_EQ(second.state.did_resume, c.resumes);
    // A resumed handshake has no Certificate message, so this certificate must have been kept with
    // the session.
    EXPECT_EQ(second.state.peer_certificates.size(), 1u);
    ASSERT_FALSE(written.empty());
    auto ch = hello::ParseClientHello(std::span<const uint8_t>(written[0]).subspan(5));
    ASSERT_TRUE(ch);
    // TLS 1.3 requires pre_shared_key to be the last extension, since its binders cover the hello
    // up to them. Looking at the last entry checks presence and position together.
    EXPECT_EQ(ch->extensions.back().type == hello::kExtPreSharedKey, c.resumes);
  }
}

// No explicit Handshake(): a reader and a writer start at once, one runs
// the handshake and the other waits for it; then many records flow both ways.
TEST_F(TlsServerTest, ConcurrentReadAndWriteStartTheHandshakeOnce) {
  uint16_t port;
  auto server = StartServer(port, "ec");
  ASSERT_TRUE(server);
  // Each line is 1502 to 1504 bytes with its number and newline, 225490 bytes in all, so the data
  // spans many records in each direction.
  constexpr int kLines = 150;
  auto ex = rt_.NextExecutor();
  auto got = RunOn(ex, [](uint16_t port, Config cfg) -> net::Task<Result<std::string>> {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!tcp) co_return Fail(tcp.error());
    auto conn = TlsConn::Client(*tcp, std::move(cfg));
    auto ex = co_await asio::this_coro::executor;
    struct Writer {
      bool done = false;
      Result<void> result;
    };
    // Both coroutines share ownership, because the reader may return early on an error while the
    // writer is still running.
    auto wrote = std::make_shared<Writer>();
    // The closure is a temporary that is gone once Spawn returns, while the coroutine runs on.
    // Connection and result are therefore parameters, held in its frame, and not captures.
    async::Spawn(ex, [](std::shared_ptr<TlsConn> c, std::shared_ptr<Writer> p) -> net::Task<void> {
      for (int i = 0; i < kLines; ++i) {
        std::string line(1500, static_cast<char>('a' + i % 26));
        line += std::to_string(i) + "\n";
        auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
        if (!w) {
          p->result = Fail(w.error());
          break;
        }
      }
      // This is set after a failed write too; otherwise the reader's wait for it would never end.
      p->done = true;
    }(conn, wrote));
    std::string all;
    std::vector<uint8_t> buf(4096);
    // Reads do not match lines, so newlines are counted over everything received so far.
    while (std::count(all.begin(), all.end(), '\n') < kLines) {
      auto n = co_await conn->Read(buf);
      if (!n) co_return Fail(n.error());
      all.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    while (!wrote->done) co_await asio::post(ex, asio::use_awaitable);
    // The connection is closed only once the writer is done, so no write is cut off, and the
    // writer's result is read after it is final.
    conn->Close();
    if (!wrote->result) co_return Fail(wrote->result.error());
    co_return all;
  }(port, BaseConfig({"Chrome", "133"})));
  ASSERT_TRUE(got) << got.error().Text();
  std::string expect;
  // The number was sent last, so it comes back first with its digits reversed. For i = 12 the
  // client sends 1500 times "m" and "12", and the reply is "21" and 1500 times "m".
  for (int i = 0; i < kLines; ++i) {
    std::string line(1500, static_cast<char>('a' + i % 26));
    line += std::to_string(i);
    std::reverse(line.begin(), line.end());
    expect += line + "\n";
  }
  EXPECT_EQ(*got, expect);
}

// A server that asks for a client certificate (-Verify: required) gets one
// signed with each key type, or none when the callback has none, in TLS 1.3
// and 1.2. A TLS 1.2 server that takes only RSA PKCS #1 v1.5 signatures
// gets one from an RSA key and none it cannot check from an EC key.
TEST_F(TlsServerTest, ClientCertificates) {
  // A missing or unreadable key file leaves the key null, which the caller asserts on. The key is
  // freed through EVP_PKEY_free when its last owner goes.
  auto load = [&](const std::string& kind) {
    ClientCertificate c;
    c.chain.push_back(ReadPemAsDer(dir_->File(kind + ".pem")));
    FILE* f = std::fopen(dir_->File(kind + ".key").c_str(), "r");
    if (f) {
      c.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
      std::fclose(f);
    }
    return c;
  };
  struct Case {
    std::vector<std::string> server;  // protocol and request flags
    std::vector<std::string> kinds;   // client keys that must succeed ("none": no certificate, refused)
    std::vector<uint16_t> schemes;    // exactly what the request offers, when set
    std::string refused_kind, refused_error;
  };
  std::vector<Case> cases = {
      {{"-tls1_3"}, {"ec", "rsa", "ed25519", "none"}, {}, "", ""},
      {{"-tls1_2"}, {"ec", "rsa", "ed25519", "none"}, {}, "", ""},
      {{"-tls1_2", "-client_sigalgs", "RSA+SHA256"},
       {"rsa"},
       {0x0401},
       "ec",
       "tls: peer doesn't support any of the certificate's signature algorithms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.front() + (c.schemes.empty() ? "" : " restricted"));
    uint16_t port;
    std::vector<std::string> flags = c.server;
    flags.insert(flags.end(), {"-Verify", "1", "-CAfile", dir_->File("ca.pem")});
    auto server = fixtures::StartOpensslServer(*dir_, "ec", flags, port);
    ASSERT_TRUE(server);
    // One server answers all kinds in turn. The refused kind is tried last, after the accepted
    // ones have shown that the server works.
    auto kinds = c.kinds;
    if (!c.refused_kind.empty()) kinds.push_back(c.refused_kind);
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind);
      std::optional<ClientCertificate> cert;
      if (kind != "none") {
        cert = load(kind);
        ASSERT_TRUE(cert->key);
      }
      CertificateRequest seen;
      auto cfg = BaseConfig({"Chrome", "120"});
      // The callback keeps a copy of the request for the checks below. For "none" it returns an
      // empty optional, which is not an error: the client answers with a Certificate message that
      // holds no certificate.
      cfg.get_client_certificate =
          [&](const CertificateRequest& r) -> Result<std::optional<ClientCertificate>> {
        seen = r;
        return cert;
      };
      auto o = Exchange(port, cfg);
      if (c.schemes.empty())
        EXPECT_FALSE(seen.signature_schemes.empty());
      else
        EXPECT_EQ(seen.signature_schemes, c.schemes);
      EXPECT_FALSE(seen.certificate_authorities.empty());  // the -CAfile subject
      // No kind is an empty string, so cases with an empty refused_kind never take this branch. In
      // the restricted case the client itself stops, because an EC key has no scheme in common
      // with 0x0401, rsa_pkcs1_sha256.
      if (kind == c.refused_kind) {
        ASSERT_FALSE(o.handshake);
        EXPECT_EQ(o.handshake.error().Text(), c.refused_error);
      } else if (cert) {
        ASSERT_TRUE(o.handshake) << o.handshake.error().Text();
        EXPECT_EQ(o.echoed, kReversed);
      } else {
        // The server refuses after our Finished (TLS 1.3) or on our
        // empty Certificate (TLS 1.2): nothing comes back.
        EXPECT_TRUE(o.echoed.empty());
      }
    }
  }
}

// A relay between the client and s_server that flips one byte in the
// n-th record the server sends; the client must fail, never read data.
net::Task<void> TamperingRelay(std::shared_ptr<net::TcpListener> l, uint16_t server_port, int record,
                               size_t offset) {
  // The relay serves a single connection, which is enough because Exchange dials once.
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto s = co_await net::DialTcp({netip::Addr::V4Loopback(), server_port});
  if (!s) co_return;
  net::ConnPtr client = *c, server = *s;
  auto ex = co_await asio::this_coro::executor;
  // The client's bytes pass unchanged in a coroutine of their own, since both directions must flow
  // at once. When the client ends, closing the server side also ends the read loop below.
  async::Spawn(ex, [](net::ConnPtr from, net::ConnPtr to) -> net::Task<void> {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await from->Read(buf);
      if (!n) break;
      if (!co_await to->Write({buf.data(), *n})) break;
    }
    to->Close();
  }(client, server));
  // Bytes wait here until their record is complete; a TCP read may end in the middle of one or
  // bring several.
  std::vector<uint8_t> pending;
  int seen = 0;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await server->Read(buf);
    if (!n) break;
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // Forward whole records only, so the flipped byte is found exactly.
    size_t pos = 0;
    while (pending.size() - pos >= 5) {
      // The length is big-endian in bytes 3 and 4 of the header: 0x00 0x7a means 122 bytes of body
      // and 127 for the whole record.
      size_t len = static_cast<size_t>(pending[pos + 3]) << 8 | pending[pos + 4];
      if (pending.size() - pos < 5 + len) break;
      // The counter moves on for each whole record, so just one is changed. The offset is capped
      // at the record's last byte, index 4 + len: with len 122, an offset of 1 << 20 becomes 126.
      if (seen++ == record) pending[pos + std::min(offset, 4 + len)] ^= 0x01;
      pos += 5 + len;
    }
    std::vector<uint8_t> out(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
    // The incomplete tail moves to the front and is finished by later reads.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
    if (!out.empty() && !co_await client->Write(out)) break;
  }
  client->Close();
  server->Close();
}

TEST_F(TlsServerTest, TamperedServerRecordsFail) {
  uint16_t port;
  auto server = StartServer(port, "ec");
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    int record;
    size_t offset;
  };
  // Record 0 is the ServerHello (byte 20 lies in its random), record 1
  // the compatibility ChangeCipherSpec, record 2 the first encrypted one.
  std::vector<Case> cases = {{"server random", 0, 20}, {"encrypted extensions", 2, 10}, {"last byte", 2, 1 << 20}};
  // Changing the server random leaves a ServerHello that still parses, but the two sides now hash
  // different transcripts and derive different keys. The client therefore fails at the first
  // encrypted record, with the same error as when that record itself is changed.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = rt_.NextExecutor();
    // Port 0 lets the system pick a free port, which is read back from the listener for the dial.
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    std::shared_ptr<net::TcpListener> listener = std::move(*l);
    async::Spawn(ex, TamperingRelay(listener, port, c.record, c.offset));
    // The client dials the relay but still expects server.test, so going through another port does
    // not affect certificate checks.
    auto o = Exchange(listener->Addr().port(), BaseConfig({"Chrome", "120"}));
    ASSERT_FALSE(o.handshake);
    EXPECT_EQ(o.handshake.error().Text(), "local error: tls: bad record MAC");
    listener->Close();
  }
}

}  // namespace
}  // namespace zarvo::tlsengine
