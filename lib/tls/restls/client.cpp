// The Restls client: a browser-shaped TLS handshake on the engine's own
// stack with the authenticator in the session id, the server's mask taken
// off the site's first encrypted record, then Restls records on the raw
// connection.
#include <algorithm>
#include <cctype>

#include "engine/common/net/context_guard.h"
#include "lib/tls/restls/restls.h"
#include "lib/tls/restls/stream.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/x509.h"
#include "lib/tls/tlsengine/conn.h"

namespace zarvo::tlsengine::restls {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the hooks of one handshake share with the code after it.
struct Watch {
  Key key{};
  bool tls12_layout = false;
  std::array<uint8_t, 16> random_half{};
  std::vector<hello::KeyShareKey> tls12_keys;
  tlsengine::TlsConn* conn = nullptr;  // owns this through its settings
  int protected_seen = 0;
  std::optional<bool> authenticated;  // the mask was there (or not)
  bool gcm_imitation = false;
  std::vector<uint8_t> finished;  // our last protected handshake record
  bool done = false;
};

Result<void> EditHello(Watch& w, hello::BuiltHello& b) {
  auto& ch = b.hello;
  auto versions = ch.SupportedVersions();
  // The server refuses a hello that does not offer TLS 1.3.
  if (!versions || std::find(versions->begin(), versions->end(), hello::kVersionTLS13) == versions->end())
    return Fail(Error("restls: client hello preset does not offer TLS 1.3"));
  ch.session_id.resize(32);
  if (w.tls12_layout) {
    // The points the ClientKeyExchange may carry, one per curve the
    // server accepts (made before the hello, see Client).
    const auto& k = w.tls12_keys;
    auto id = Tls12SessionId(w.key, k[0].public_key, k[1].public_key, k[2].public_key, TicketOf(ch));
    std::copy(id.begin(), id.end(), ch.session_id.begin());
  } else {
    auto a = Tls13Auth(w.key, ch);
    if (!a) return Fail(Error("restls: client hello has a malformed key share"));
    std::copy(a->begin(), a->end(), ch.session_id.begin());
    std::copy(w.random_half.begin(), w.random_half.end(), ch.session_id.begin() + 16);
  }
  return {};
}

// Takes the server's mask off the site's first encrypted record: record
// bytes 5..20, or 13..28 after an all-zero explicit GCM nonce (TLS 1.2).
bool Unmask(Watch& w, std::span<uint8_t> rec, const ConnectionState& st) {
  if (w.protected_seen++ != 0) return false;
  const auto& sh = w.conn->Handshaker().RawServerHello();
  if (sh.size() < 4 + 2 + 32) return false;
  Random32 sr;
  std::copy(sh.begin() + 6, sh.begin() + 38, sr.begin());
  auto s = ServerAuthMask(w.key, sr);
  size_t at = 5;
  if (st.version == hello::kVersionTLS12 && IsGcmSuite(st.cipher_suite) && rec.size() >= 13 &&
      std::all_of(rec.begin() + 5, rec.begin() + 13, [](uint8_t b) { return b == 0; })) {
    at = 13;
    w.gcm_imitation = true;
  }
  if (rec.size() < at + 16) return false;
  for (size_t i = 0; i < 16; ++i) rec[at + i] ^= s[i];
  return true;
}

Error NotRestls(const ConnectionState& st) {
  if (st.hello_retry)
    return Error("restls: server authentication failed: the real site asked for a HelloRetryRequest");
  return Error(
      "restls: server authentication failed: the peer answered as the real site (wrong password or "
      "version hint?)");
}

}  // namespace

Result<Config> NewConfig(std::string serverName, std::string password, std::string versionHint,
                         std::string script, std::optional<hello::HelloID> preset) {
  Config c;
  c.ServerName = std::move(serverName);
  c.Password = std::move(password);
  c.VersionHint = std::move(versionHint);
  c.Script = std::move(script);
  c.ClientID = std::move(preset);
  if (c.Password.empty()) return Fail(Error("restls: password is required"));
  const std::string hint = Lower(c.VersionHint);
  if (hint == "tls13")
    c.HintTLS12 = false;
  else if (hint == "tls12")
    c.HintTLS12 = true;
  else
    return Fail(Errorf("restls: unknown version hint \"{}\"", c.VersionHint));
  auto s = Script::Parse(c.Script, SystemRandom());
  if (!s) return Fail(s.error());
  c.ParsedScript = std::move(*s);
  c.TrafficKey = DeriveKey(c.Password);
  c.Parsed = true;
  return c;
}

Task<Result<net::ConnPtr>> Client(Context ctx, net::ConnPtr conn, Config cfg) {
  if (!cfg.Parsed) co_return Fail(Error("restls: settings were not made from a password and version hint"));
  auto w = std::make_shared<Watch>();
  w->key = cfg.TrafficKey;
  w->tls12_layout = cfg.HintTLS12 || cfg.ForceTLS12;
  SystemRandom()(w->random_half);

  if (w->tls12_layout) {
    for (uint16_t g : {hello::kX25519, hello::kSecp256r1, hello::kSecp384r1}) {
      auto k = hello::GenerateKeyShare(g);
      if (!k) co_return Fail(k.error());
      w->tls12_keys.push_back(std::move(*k));
    }
  }

  tlsengine::Config e;
  e.tls12_ecdhe_keys = w->tls12_keys;
  e.server_name = cfg.ServerName;
  e.hello_id = cfg.ClientID.value_or(hello::HelloID{"Chrome", "106", nullptr, nullptr});
  if (!cfg.NextProtos.empty()) e.alpn = cfg.NextProtos;
  e.verify_peer = [insecure = cfg.InsecureSkipVerify, roots = cfg.RootCAs, time = cfg.Time,
                   check = cfg.VerifyPeer](const std::vector<Der>& chain,
                                           const std::string& name) -> Result<VerifiedChains> {
    VerifiedChains ders;
    if (!insecure) {
      auto pool = roots ? roots : ssl::SystemCertPool();
      std::optional<ssl::SystemTime> now;
      if (time) now = time();
      auto r = ssl::VerifyDER(chain, pool.get(), name, now);
      if (!r) return Fail(Errorf("tls: failed to verify certificate: {}", r.error()));
      auto& d = ders.emplace_back();
      for (const auto& c : *r) d.push_back(c->Raw());
    }
    if (check) {
      std::vector<ssl::X509CertPtr> certs;
      for (const auto& der : chain) {
        auto c = ssl::X509Cert::ParseDER(der);
        if (!c) return Fail(c.error());
        certs.push_back(*c);
      }
      if (auto v = check(certs, name); !v) return Fail(v.error());
    }
    return ders;
  };
  e.edit_hello = [w](hello::BuiltHello& b) { return EditHello(*w, b); };
  e.edit_protected_record = [w](std::span<uint8_t> rec, const ConnectionState& st) {
    return Unmask(*w, rec, st);
  };
  e.protected_record_opened = [w](bool edited) {
    if (!w->authenticated) w->authenticated = edited;
  };
  e.record_observer = [w](RecordDirection d, std::span<const uint8_t> rec) {
    // Our Finished is the last protected record of our handshake.
    if (d == RecordDirection::Write && !w->done && !rec.empty() && rec[0] == 0x17)
      w->finished.assign(rec.begin(), rec.end());
  };
  auto tls = tlsengine::TlsConn::Client(conn, std::move(e));
  w->conn = tls.get();
  if (auto b = tls->BuildHandshakeState(); !b) co_return Fail(b.error());

  Result<void> hs;
  {
    net::ContextGuard guard = net::SetupContextForConn(ctx, conn);
    auto run = tls->Handshake();
    hs = co_await std::move(run);
    guard(&hs);
  }
  w->done = true;
  if (!hs) co_return Fail(hs.error());
  auto st = tls->GetConnectionState();
  if (!w->authenticated || !*w->authenticated) {
    // The real site answered us: we look like a browser that hung up.
    co_return Fail(NotRestls(st));
  }
  if (cfg.ForceTLS12 && st.version != hello::kVersionTLS12)
    co_return Fail(Error("restls: server chose TLS 1.3 although TLS 1.2 was forced"));

  StreamSettings s;
  s.server = false;
  s.tls13 = st.version == hello::kVersionTLS13;
  s.raw = conn;
  const auto& sh = tls->Handshaker().RawServerHello();
  Random32 sr;
  std::copy(sh.begin() + 6, sh.begin() + 38, sr.begin());
  s.send = {cfg.TrafficKey, sr, kToServer, !s.tls13 && IsGcmSuite(st.cipher_suite)};
  s.recv = {cfg.TrafficKey, sr, kToClient, !s.tls13 && w->gcm_imitation};
  if (s.tls13) s.finished = w->finished;
  s.script = cfg.ParsedScript;
  auto raw = tls->TakeRawInput();
  s.input.assign(raw.begin(), raw.end());
  s.tls = tls;
  co_return net::ConnPtr(std::make_shared<Stream>(std::move(s)));
}

}  // namespace zarvo::tlsengine::restls
