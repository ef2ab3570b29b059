// The REALITY client against a REALITY test server built here on the
// engine's TLS server (the same crypto from the server's side: unseal the
// session id, present the proof certificate) that passes every other client
// on to a real HTTP/2 site (nghttpd) on loopback.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/async/runtime.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/x25519.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/keyschedule.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "engine/component/tls/reality.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::tls {
namespace {

namespace asio = boost::asio;
namespace hello = tlsengine::hello;
using tlsengine::Hash;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSite = "camouflage.test";
constexpr std::array<uint8_t, 8> kShortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

using tlsengine::fixtures::ReadFile;
using tlsengine::fixtures::RunOn;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- the REALITY test server ------------------------------------------------

// The engine's TLS server with REALITY's checks in its hooks: the session id
// is unsealed from the raw ClientHello before anything is answered, the
// proof certificate is made per connection, and a client that does not
// authenticate is passed, bytes read so far included, to the real site.
class RealityServer {
 public:
  struct Seen {
    Bytes raw_client_hello;
    std::optional<std::array<uint8_t, 16>> plaintext;  // when unsealed
    bool authenticated = false;
    uint16_t group = 0;  // the key exchange chosen when authenticated
    std::optional<std::chrono::steady_clock::time_point> client_closed;  // fallback relay
    std::optional<std::chrono::steady_clock::time_point> site_answered;
  };

  RealityServer(const net::Executor& ex, crypto::X25519Key priv, uint16_t camo_port)
      : st_(std::make_shared<State>()) {
    st_->priv = priv;
    st_->camo_port = camo_port;
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    st_->listener = std::move(*l);
    port_ = st_->listener->Addr().port();
    async::Spawn(ex, AcceptLoop(st_));
  }
  ~RealityServer() { st_->listener->Close(); }
  uint16_t port() const { return port_; }

  Seen Last() {
    std::lock_guard l(st_->mu);
    return st_->seen;
  }

 private:
  struct State {
    crypto::X25519Key priv{};
    uint16_t camo_port = 0;
    std::shared_ptr<net::TcpListener> listener;
    std::mutex mu;
    Seen seen;

    void Update(const std::function<void(Seen&)>& f) {
      std::lock_guard l(mu);
      f(seen);
    }
  };

  // What one connection's hooks learn.
  struct Attempt {
    Bytes auth_key;
    Bytes read;  // raw records read from the client
    bool authenticated = false;
  };

  static net::Task<void> AcceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await st->listener->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), Serve(st, *c));
    }
  }

  static net::Task<void> Serve(std::shared_ptr<State> st, net::ConnPtr c) {
    auto attempt = std::make_shared<Attempt>();
    tlsengine::ServerConfig cfg;
    cfg.groups = {hello::kX25519MLKEM768, hello::kX25519};  // the hybrid group first, as current servers do
    cfg.extra_signature_schemes = {0x0807};
    cfg.record_observer = [attempt](tlsengine::RecordDirection d, std::span<const uint8_t> rec) {
      if (d == tlsengine::RecordDirection::Read) attempt->read.insert(attempt->read.end(), rec.begin(), rec.end());
    };
    cfg.on_client_hello = [st, attempt](const tlsengine::ClientHelloInfo& info) -> Result<void> {
      Bytes raw(info.raw.begin(), info.raw.end());
      st->Update([&](Seen& s) { s = Seen{raw, std::nullopt, false, 0, std::nullopt, std::nullopt}; });
      auto plain = Unseal(st->priv, *info.hello, raw, attempt->auth_key);
      st->Update([&](Seen& s) { s.plaintext = plain; });
      bool ok = plain && std::equal(kShortId.begin(), kShortId.end(), plain->begin() + 8) &&
                std::llabs(static_cast<long long>(TimeOf(*plain)) - UnixNow()) <= 60;
      if (!ok) return Fail(Error("not a REALITY client"));
      st->Update([](Seen& s) { s.authenticated = true; });
      attempt->authenticated = true;
      return {};
    };
    cfg.get_certificate = [attempt](const tlsengine::ClientHelloInfo&) {
      return ProofCertificate(attempt->auth_key);
    };
    auto conn = tlsengine::TlsConn::Server(c, std::move(cfg));
    auto h = co_await conn->Handshake();
    if (!h) {
      if (attempt->authenticated) {
        c->Close();
        co_return;
      }
      auto rest = conn->TakeRawInput();
      attempt->read.insert(attempt->read.end(), rest.begin(), rest.end());
      co_await Forward(st, c, std::move(attempt->read));
      co_return;
    }
    uint16_t group = conn->GetConnectionState().key_share_group;
    st->Update([&](Seen& s) { s.group = group; });
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      auto w = co_await conn->Write({buf.data(), *n});
      if (!w) break;
    }
    conn->Close();
  }

  static uint64_t TimeOf(const std::array<uint8_t, 16>& p) {
    uint64_t t = 0;
    for (int i = 3; i < 8; ++i) t = t << 8 | p[static_cast<size_t>(i)];
    return t;
  }

  static std::optional<std::array<uint8_t, 16>> Unseal(const crypto::X25519Key& priv, const hello::ClientHello& ch,
                                                       const Bytes& raw, Bytes& auth_key) {
    auto shares = ch.KeyShares().value_or(std::vector<hello::KeyShareEntry>{});
    Bytes peer;
    for (auto& s : shares)
      if (s.group == hello::kX25519) peer = s.key;
    if (peer.empty())
      for (auto& s : shares)
        if (s.group == hello::kX25519MLKEM768 && s.key.size() >= 32) peer.assign(s.key.end() - 32, s.key.end());
    if (peer.empty() || ch.session_id.size() != 32) return std::nullopt;
    auto shared = crypto::X25519SharedSecret(priv, peer);
    if (!shared) return std::nullopt;
    auto prk = tlsengine::HkdfExtract(Hash::SHA256, {ch.random.data(), 20}, *shared);
    std::string_view info = "REALITY";
    auth_key = tlsengine::HkdfExpand(Hash::SHA256, prk, {reinterpret_cast<const uint8_t*>(info.data()), 7}, 32);
    Bytes ad = raw;
    std::fill(ad.begin() + 39, ad.begin() + 71, 0);
    auto aead = crypto::NewAesGcm(auth_key);
    std::array<uint8_t, 16> out{};
    if (!aead || !(*aead)->Open(out, {ch.random.data() + 20, 12}, ch.session_id, ad)) return std::nullopt;
    return out;
  }

  // The proof: a fresh Ed25519 certificate whose signature bytes are
  // HMAC-SHA512(auth key, public key).
  static Result<tlsengine::ServerCertificatePtr> ProofCertificate(const Bytes& auth_key) {
    auto cert = tlsengine::fixtures::MakeSelfSigned("ED25519", "reality");
    auto& der = cert.der;
    uint8_t pub[32];
    size_t pub_len = 32;
    EVP_PKEY_get_raw_public_key(cert.key.get(), pub, &pub_len);
    uint8_t mac[64];
    unsigned mac_len = 0;
    HMAC(EVP_sha512(), auth_key.data(), 32, pub, 32, mac, &mac_len);
    // An Ed25519 certificate ends with its signature: BIT STRING 03 41 00 <64>.
    EXPECT_EQ(der[der.size() - 67], 0x03);
    std::copy(mac, mac + 64, der.end() - 64);
    return tlsengine::ServerCertificate::FromDER({der}, cert.KeyDer());
  }

  // Not ours: the client talks to the real site from here on.
  static net::Task<void> Forward(std::shared_ptr<State> st, net::ConnPtr c, Bytes first) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto s = co_await net::DialTcp({netip::Addr::V4Loopback(), st->camo_port});
    if (!s) {
      c->Close();
      co_return;
    }
    net::ConnPtr site = *s;
    if (!co_await site->Write(first)) {
      c->Close();
      site->Close();
      co_return;
    }
    auto back = [](std::shared_ptr<State> st, net::ConnPtr from, net::ConnPtr to) -> net::Task<void> {
      std::vector<uint8_t> buf(16384);
      for (;;) {
        auto n = co_await from->Read(buf);
        if (!n) break;
        st->Update([](Seen& v) { v.site_answered = std::chrono::steady_clock::now(); });
        if (!co_await to->Write({buf.data(), *n})) break;
      }
      (void)co_await to->CloseWrite();
    };
    auto forth = [](std::shared_ptr<State> st, net::ConnPtr from, net::ConnPtr to) -> net::Task<void> {
      std::vector<uint8_t> buf(16384);
      for (;;) {
        auto n = co_await from->Read(buf);
        if (!n) break;
        if (!co_await to->Write({buf.data(), *n})) break;
      }
      st->Update([](Seen& v) { v.client_closed = std::chrono::steady_clock::now(); });
      (void)co_await to->CloseWrite();
    };
    auto b = back(st, site, c);
    auto f = forth(st, c, site);
    co_await (std::move(b) && std::move(f));
    c->Close();
    site->Close();
  }

  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

// --- fixture ----------------------------------------------------------------

class RealityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("openssl")) return;
    dir_ = new TempDir();
    ASSERT_TRUE(tlsengine::fixtures::MakeTestPki(dir_->path(), "Site-CA",
                                                 {{"site", tlsengine::fixtures::kKeyP256, kSite}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ZARVO_REQUIRE_PROGRAM("nghttpd");
    ZARVO_REQUIRE_PROGRAM("stdbuf");
    site_log_ = dir_->File("site-" + std::to_string(++run_) + ".log");
    site_port_ = zarvo::testing::FreeTcpPort();
    auto site = Peer::Start({"stdbuf", "-oL", "nghttpd", "-v", "-a", "127.0.0.1", "-d", dir_->path(),
                         std::to_string(site_port_), dir_->File("site.key"), dir_->File("site.pem")},
                            site_log_);
    ASSERT_TRUE(site && zarvo::testing::WaitForTcpPort(site_port_));
    site_ = std::make_unique<Peer>(std::move(*site));
    priv_ = crypto::X25519NewPrivateKey();
    server_ = std::make_unique<RealityServer>(rt_.NextExecutor(), priv_, site_port_);
    auto roots = std::make_shared<ssl::CertPool>();
    roots->AppendCertsFromPEM(ReadFile(dir_->File("ca.pem")));
    detail::SetRealityRootsForTesting(roots);
    detail::SetFallbackStayForTesting(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    server_.reset();
    detail::SetRealityRootsForTesting(nullptr);
  }

  RealityConfig Config() {
    RealityConfig c;
    c.PublicKey = crypto::X25519PublicKey(priv_);
    c.ShortID = kShortId;
    return c;
  }

  struct Outcome {
    Result<void> result;
    std::string echoed;
    // When GetRealityConn returned, taken on the connection's own thread.
    std::chrono::steady_clock::time_point returned{};
  };
  Outcome Dial(RealityConfig cfg, ClientHelloID id = {"Chrome", "133"}) {
    return RunOn(rt_.NextExecutor(), [](uint16_t port, RealityConfig cfg, ClientHelloID id) -> net::Task<Outcome> {
      Outcome o{Result<void>{}, {}, {}};
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      if (!tcp) co_return Outcome{Fail(tcp.error()), {}, {}};
      auto bg = async::Context::Background();
      std::string site = kSite;
      auto conn = co_await GetRealityConn(bg, *tcp, site, cfg, id);
      o.returned = std::chrono::steady_clock::now();
      if (!conn) {
        o.result = Fail(conn.error());
        co_return o;
      }
      std::string line = "through reality\n";
      auto w = co_await (*conn)->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
      if (!w) co_return Outcome{Fail(w.error()), {}, {}};
      std::vector<uint8_t> buf(256);
      while (o.echoed.size() < line.size()) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        o.echoed.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      (*conn)->Close();
      co_return o;
    }(server_->port(), cfg, std::move(id)));
  }

  static inline TempDir* dir_ = nullptr;
  static inline int run_ = 0;
  std::string site_log_;
  uint16_t site_port_ = 0;
  std::unique_ptr<Peer> site_;
  crypto::X25519Key priv_{};
  std::unique_ptr<RealityServer> server_;
  async::Runtime rt_{1};
};

TEST_F(RealityTest, AuthenticatesAndCarriesData) {
  for (bool pq : {false, true}) {
    SCOPED_TRACE(pq ? "with X25519MLKEM768" : "without X25519MLKEM768");
    auto cfg = Config();
    cfg.SupportX25519MLKEM768 = pq;
    int64_t before = UnixNow();
    auto o = Dial(cfg);
    int64_t after = UnixNow();
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.echoed, "through reality\n");

    auto seen = server_->Last();
    ASSERT_TRUE(seen.authenticated);
    ASSERT_TRUE(seen.plaintext);
    // Layout: version 1.8.2, time (bits 32-39, then low 32 bits, big-endian), short id.
    const auto& p = *seen.plaintext;
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 8);
    EXPECT_EQ(p[2], 2);
    uint64_t t = uint64_t{p[3]} << 32 | uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | p[7];
    EXPECT_GE(t, static_cast<uint64_t>(before));
    EXPECT_LE(t, static_cast<uint64_t>(after));
    EXPECT_TRUE(std::equal(kShortId.begin(), kShortId.end(), p.begin() + 8));

    auto ch = hello::ParseClientHello(seen.raw_client_hello);
    ASSERT_TRUE(ch);
    ASSERT_EQ(ch->session_id.size(), 32u);
    EXPECT_TRUE(std::equal(ch->session_id.begin(), ch->session_id.end(), seen.raw_client_hello.begin() + 39));
    auto groups = ch->SupportedGroups().value_or(std::vector<uint16_t>{});
    bool offers_pq = std::find(groups.begin(), groups.end(), hello::kX25519MLKEM768) != groups.end();
    bool shares_pq = false;
    for (auto& s : ch->KeyShares().value_or(std::vector<hello::KeyShareEntry>{}))
      shares_pq |= s.group == hello::kX25519MLKEM768;
    EXPECT_EQ(offers_pq, pq);
    EXPECT_EQ(shares_pq, pq);
    // The server took the hybrid group when offered; the token was keyed
    // from the classic X25519 share all the same.
    EXPECT_EQ(seen.group, pq ? hello::kX25519MLKEM768 : hello::kX25519);
  }
}

TEST_F(RealityTest, UnprovenServerGetsABrowserVisit) {
  struct Case {
    const char* name;
    std::function<void(RealityConfig&)> spoil;
  };
  for (const Case& c : {Case{"wrong public key", [](RealityConfig& r) { r.PublicKey[0] ^= 1; }},
                        Case{"wrong short id", [](RealityConfig& r) { r.ShortID[7] ^= 1; }}}) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    c.spoil(cfg);
    auto o = Dial(cfg);
    auto returned = o.returned;
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().Text(), "REALITY authentication failed");

    // The visit closes the connection after its stay.
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return server_->Last().client_closed.has_value(); }));
    auto seen = server_->Last();
    EXPECT_FALSE(seen.authenticated);
    ASSERT_TRUE(seen.client_closed);
    ASSERT_TRUE(seen.site_answered);
    EXPECT_GE(*seen.client_closed - returned, std::chrono::milliseconds(300));
  }
  // The site saw two HTTP/2 GETs shaped like a browser's.
  site_->Stop();
  std::string log = ReadFile(site_log_);
  auto count = [&](std::string_view needle) {
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(") user-agent: Chrome\n"), 2) << log;
  EXPECT_EQ(count(") :method: GET\n"), 2);
  EXPECT_EQ(count(std::string(") :authority: ") + kSite + "\n"), 2);
  int cookies = 0;
  std::string_view prefix = ") cookie: padding=";
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    ++cookies;
    size_t start = at + prefix.size(), end = log.find('\n', start);
    std::string value = log.substr(start, end - start);
    EXPECT_EQ(value.find_first_not_of('0'), std::string::npos) << value;
    EXPECT_GE(value.size(), 30u);
    EXPECT_LE(value.size(), 61u);
  }
  EXPECT_EQ(cookies, 2);
}

TEST_F(RealityTest, UntrustedSiteFailsTheHandshakeWithoutAVisit) {
  detail::SetRealityRootsForTesting(std::make_shared<ssl::CertPool>());
  auto cfg = Config();
  cfg.ShortID[0] ^= 1;
  auto o = Dial(cfg);
  ASSERT_FALSE(o.result);
  EXPECT_NE(o.result.error().Text(), "REALITY authentication failed");
  EXPECT_NE(o.result.error().Text().find("certificate signed by unknown authority"), std::string::npos)
      << o.result.error().Text();
  site_->Stop();
  EXPECT_EQ(ReadFile(site_log_).find("user-agent"), std::string::npos);
}

TEST(RealityKeys, ChoosesTheX25519Key) {
  auto key = [](uint16_t group, uint8_t tag) {
    hello::KeyShareKey k;
    k.group = group;
    k.private_key.assign(32, tag);
    if (group == hello::kX25519MLKEM768) k.mlkem_private.assign(64, 0);
    return k;
  };
  std::vector<hello::KeyShareKey> classic = {key(hello::kX25519MLKEM768, 1), key(hello::kX25519, 2)};
  auto r = detail::RealityECDHEKey(classic);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)[0], 2);

  std::vector<hello::KeyShareKey> hybrid_only = {key(hello::kX25519MLKEM768, 1)};
  r = detail::RealityECDHEKey(hybrid_only);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)[0], 1);

  std::vector<hello::KeyShareKey> p256_first = {key(hello::kSecp256r1, 3), key(hello::kX25519, 2)};
  EXPECT_FALSE(detail::RealityECDHEKey(p256_first));

  r = detail::RealityECDHEKey({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
}

TEST(RealitySessionId, PlaintextLayout) {
  auto p = detail::RealitySessionIdPlaintext(0x01'2345'6789, kShortId);
  std::array<uint8_t, 16> want = {1, 8, 2, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(p, want);
  // One second later only the time's low bytes change.
  auto q = detail::RealitySessionIdPlaintext(0x01'2345'678a, kShortId);
  for (size_t i = 0; i < 16; ++i) {
    if (i < 4 || i > 7) {
      EXPECT_EQ(p[i], q[i]) << i;
    }
  }
  EXPECT_NE(p, q);
}

}  // namespace
}  // namespace zarvo::tls
