// The JLS client: the hello is built (browser preset or the engine's own),
// its random replaced by the sealed one, and the server's answer decides
// between the inner protocol and a real site's certificate check.
#include <algorithm>
#include <string>

#include "engine/common/net/context_guard.h"
#include "engine/component/ca/ca.h"
#include "engine/component/http/h2client.h"
#include "engine/component/tls/tls.h"
#include "engine/component/tls/uclient.h"
#include "engine/ntp/clock.h"
#include "engine/transport/jls/jls.h"
#include "lib/crypto/random.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/x509.h"
#include "lib/tls/tlsengine/conn.h"

namespace zarvo::jls {

namespace hello = tlsengine::hello;

namespace {

// What the hello hook stores and the connection check reads.
struct Verifier {
  jls::User user;
  std::string serverName;
  std::vector<uint8_t> clientHello;  // as finally built
  bool authenticated = false;
  tlsengine::TlsConn* conn = nullptr;  // owns this verifier through its settings
  ssl::CertPoolPtr roots;
};

bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A preset's extensions with the given ALPN: the list replaces the
// protocols (an empty one drops the extension) and the application-settings
// extensions go when "h2" is not offered.
void OverrideALPN(hello::ClientHello& h, const std::vector<std::string>& alpn) {
  const bool h2 = Has(alpn, "h2");
  bool had = false;
  std::vector<hello::Extension> kept;
  for (auto& e : h.extensions) {
    if (e.type == hello::kExtALPN) {
      had = true;
      if (alpn.empty()) continue;
      e.data = hello::EncodeALPN(alpn);
    } else if (!h2 &&
               (e.type == hello::kExtApplicationSettings || e.type == hello::kExtApplicationSettingsOld)) {
      continue;
    }
    kept.push_back(std::move(e));
  }
  if (!had && !alpn.empty()) kept.push_back({hello::kExtALPN, hello::EncodeALPN(alpn)});
  h.extensions = std::move(kept);
}

Result<void> SealHello(Verifier& v, hello::ClientHello& h) {
  auto versions = h.SupportedVersions();
  if (!versions || !std::ranges::count(*versions, hello::kVersionTLS13))
    return Fail(Error("jls: client hello preset does not support TLS 1.3"));
  auto authData = ClientHelloAuthData(h.Marshal());
  if (!authData) return Fail(authData.error());
  RandomSource rand = [](std::span<uint8_t> b) { return crypto::RandomFill(b); };
  auto r = BuildFakeRandom(v.user.Username, v.user.Password, std::span(h.random).first(16), rand, *authData);
  if (!r) return Fail(r.error());
  h.random = *r;
  v.clientHello = h.Marshal();
  return {};
}

Result<void> VerifyCertificate(const Verifier& v, const tlsengine::ConnectionState& s) {
  if (s.peer_certificates.empty()) return Fail(Error("jls: fallback server sent no certificates"));
  auto pool = v.roots ? v.roots : ssl::SystemCertPool();
  auto r = ssl::VerifyDER(s.peer_certificates, pool.get(), v.serverName, ntp::Now());
  if (!r) return Fail(r.error());
  return {};
}

Result<void> VerifyConnection(Verifier& v, const tlsengine::ConnectionState& s) {
  if (v.conn && v.conn->Handshaker().RawClientHello() == v.clientHello) {
    const auto& sh = v.conn->Handshaker().RawServerHello();
    if (sh.empty()) return Fail(Error("jls: missing server hello"));
    auto authData = ServerHelloAuthData(sh);
    if (!authData) return Fail(authData.error());
    if (CheckFakeRandom(v.user.Username, v.user.Password, std::span(sh).subspan(6, 32), *authData)) {
      v.authenticated = true;
      return {};
    }
  }
  return VerifyCertificate(v, s);
}

std::string CookiePadding() {
  uint8_t b = 0;
  (void)crypto::RandomFill(std::span(&b, 1));
  return std::string(30 + b % 32, '0');
}

// One browser-like request on a connection to the real site; every error
// ends it silently. The connection is closed afterwards.
Task<void> HTTPFallback(Context ctx, std::shared_ptr<tlsengine::TlsConn> conn, std::string serverName,
                        std::string userAgent) {
  const std::string cookie = "padding=" + CookiePadding();
  if (conn->GetConnectionState().negotiated_protocol == "h2") {
    auto h2 = http::NewH2ClientConn(conn);
    if (!h2) {
      conn->Close();
      co_return;
    }
    http::H2Request req;
    req.authority = serverName;
    req.header.emplace_back("user-agent", userAgent);
    req.header.emplace_back("cookie", cookie);
    req.endStream = true;
    auto open = (*h2)->OpenStream(ctx, std::move(req));
    auto stream = co_await std::move(open);
    if (stream) {
      auto head = (*stream)->ReadHead();
      (void)co_await std::move(head);
      (*stream)->Reset();
    }
    (*h2)->Close();
    co_return;
  }
  std::string req = "GET / HTTP/1.1\r\nHost: " + serverName + "\r\nUser-Agent: " + userAgent +
                    "\r\nCookie: " + cookie + "\r\nAccept-Encoding: gzip\r\n\r\n";
  const net::ConstBytes reqBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  auto w = co_await conn->Write(reqBytes);
  if (w) {
    // The response head, as a client would wait for it; the body stays unread.
    std::string got;
    std::vector<uint8_t> buf(4096);
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  conn->Close();
}

}  // namespace

const std::vector<std::string>& DefaultALPN() {
  static const std::vector<std::string> v{"h2", "http/1.1"};
  return v;
}

const Error& ErrAuthFailed() {
  static const Error e("tls: jls authentication failed");
  return e;
}

const Error& ErrRelayedToFallback() {
  static const Error e("jls: connection relayed to fallback");
  return e;
}

Result<Config> NewConfig(std::string username, std::string password) {
  if (username.empty()) return Fail(Error("jls: username is required"));
  if (password.empty()) return Fail(Error("jls: password is required"));
  return Config{User{std::move(username), std::move(password)}};
}

Result<ClientConfig> NewClientConfig(std::string serverName, std::string username, std::string password,
                                     std::optional<std::vector<std::string>> alpn) {
  if (serverName.empty()) return Fail(Error("jls: server name is required"));
  auto c = NewConfig(std::move(username), std::move(password));
  if (!c) return Fail(c.error());
  ClientConfig out;
  out.Config = std::move(*c);
  out.ServerName = std::move(serverName);
  out.ALPN = std::move(alpn);
  return out;
}

Task<Result<net::ConnPtr>> NewClient(Context ctx, net::ConnPtr conn,
                                     std::shared_ptr<const ClientConfig> cfg) {
  if (!cfg) co_return Fail(Error("jls: nil client config"));
  if (cfg->ServerName.empty()) co_return Fail(Error("jls: server name is required"));
  if (cfg->Config.User.Username.empty()) co_return Fail(Error("jls: username is required"));
  if (cfg->Config.User.Password.empty()) co_return Fail(Error("jls: password is required"));

  auto [id, preset] = tls::GetFingerprint(cfg->ClientFingerprint);
  auto v = std::make_shared<Verifier>();
  v->user = cfg->Config.User;
  v->serverName = cfg->ServerName;
  v->roots = ca::GetCertPool();

  ssl::Config base;
  base.ServerName = cfg->ServerName;
  base.InsecureSkipVerify = true;  // the verifier below decides
  base.RootCAs = v->roots;
  base.Time = [] { return ntp::Now(); };
  tlsengine::Config e = tls::detail::EngineConfig(base, preset ? id : tls::ClientHelloID{});
  const auto alpn = cfg->ALPN.value_or(DefaultALPN());
  if (!preset) e.alpn = alpn;
  e.session_cache = nullptr;
  e.edit_hello = [v, preset = preset, given = cfg->ALPN](hello::BuiltHello& b) -> Result<void> {
    if (preset && given) OverrideALPN(b.hello, *given);
    return SealHello(*v, b.hello);
  };
  e.verify_connection = [v](const tlsengine::ConnectionState& s) { return VerifyConnection(*v, s); };

  auto client = tlsengine::TlsConn::Client(conn, std::move(e));
  v->conn = client.get();
  net::ContextGuard guard = net::SetupContextForConn(ctx, conn);
  Result<void> hs = co_await client->Handshake();
  guard(&hs);
  if (!hs) co_return Fail(hs.error());

  if (v->authenticated) {
    if (client->GetConnectionState().version != hello::kVersionTLS13) {
      client->Close();
      co_return Fail(ErrAuthFailed());
    }
    co_return net::ConnPtr(client);
  }
  if (preset) {
    net::ContextGuard fallbackGuard = net::SetupContextForConn(ctx, conn);
    auto fallback = HTTPFallback(ctx, client, cfg->ServerName, id.Client);
    co_await std::move(fallback);
    fallbackGuard();
  }
  client->Close();
  co_return Fail(ErrAuthFailed());
}

}  // namespace zarvo::jls
