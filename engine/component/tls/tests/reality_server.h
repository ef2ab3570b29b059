// The REALITY test server: the engine's TLS server with REALITY's checks in
// its hooks (unseal the session id, present the proof certificate) that
// passes every client that does not authenticate on to a real site on
// loopback. Shared by the tests of the TLS helpers and of the client TLS
// layer.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/x25519.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/keyschedule.h"
#include "lib/tls/tlsengine/tests/fixtures.h"

namespace zarvo::tls::testservers {

namespace hello = tlsengine::hello;
using tlsengine::Hash;
using Bytes = std::vector<uint8_t>;

inline constexpr std::array<uint8_t, 8> kShortId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

inline int64_t UnixNow() {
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
      if (d == tlsengine::RecordDirection::Read)
        attempt->read.insert(attempt->read.end(), rec.begin(), rec.end());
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

  static std::optional<std::array<uint8_t, 16>> Unseal(const crypto::X25519Key& priv,
                                                       const hello::ClientHello& ch, const Bytes& raw,
                                                       Bytes& auth_key) {
    auto shares = ch.KeyShares().value_or(std::vector<hello::KeyShareEntry>{});
    Bytes peer;
    for (auto& s : shares)
      if (s.group == hello::kX25519) peer = s.key;
    if (peer.empty())
      for (auto& s : shares)
        if (s.group == hello::kX25519MLKEM768 && s.key.size() >= 32)
          peer.assign(s.key.end() - 32, s.key.end());
    if (peer.empty() || ch.session_id.size() != 32) return std::nullopt;
    auto shared = crypto::X25519SharedSecret(priv, peer);
    if (!shared) return std::nullopt;
    auto prk = tlsengine::HkdfExtract(Hash::SHA256, {ch.random.data(), 20}, *shared);
    std::string_view info = "REALITY";
    auth_key =
        tlsengine::HkdfExpand(Hash::SHA256, prk, {reinterpret_cast<const uint8_t*>(info.data()), 7}, 32);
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

}  // namespace zarvo::tls::testservers
