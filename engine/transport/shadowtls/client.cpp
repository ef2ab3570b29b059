#include <fmt/format.h>

#include <algorithm>

#include "engine/common/net/context_guard.h"
#include "engine/component/ca/ca.h"
#include "engine/component/tls/tls.h"
#include "engine/component/tls/uclient.h"
#include "engine/log/log.h"
#include "engine/transport/shadowtls/records.h"
#include "engine/transport/shadowtls/shadowtls.h"
#include "lib/crypto/random.h"

namespace zarvo::shadowtls {

namespace {

constexpr size_t kSessionIDLen = 32;
// The ClientHello message: type, 3-byte length, legacy version, random,
// then the session ID's length byte at 38 and the ID at 39..71.
constexpr size_t kHelloSessionIDOffset = 39;
constexpr size_t kHelloMinLen = kHelloSessionIDOffset + kSessionIDLen;

Task<Result<void>> RunHandshake(Context ctx, net::ConnPtr conn, ssl::ConfigPtr cfg, int version,
                                std::string fp, TLSSessionIDGeneratorFunc gen) {
  tls::UConfigPtr u = tls::UConfig(*cfg);
  tls::ClientHelloID id;
  bool preset = false;
  if (version != 1) std::tie(id, preset) = tls::GetFingerprint(fp);
  tlsengine::Config e = tls::detail::EngineConfig(*u, preset ? id : tls::ClientHelloID{});
  // The engine's own hello asks for the configured protocols; a preset
  // keeps its browser's list.
  if (!preset && !u->NextProtos.empty()) e.alpn = u->NextProtos;
  if (version == 1) e.max_version = ssl::VersionTLS12;
  // The session-ID hook sees the hello as it leaves: every other edit is
  // made by then, and none comes after it.
  e.edit_hello = [version, gen](tlsengine::hello::BuiltHello& b) -> Result<void> {
    auto& h = b.hello;
    if (version == 1) {
      if (auto v = h.SupportedVersions()) {
        std::vector<uint16_t> kept;
        for (uint16_t x : *v)
          if (x != tlsengine::hello::kVersionTLS13) kept.push_back(x);
        h.Set(tlsengine::hello::kExtSupportedVersions, tlsengine::hello::EncodeU16List(1, kept));
      }
    }
    if (!gen) return {};
    h.session_id.assign(kSessionIDLen, 0);
    auto m = h.Marshal();
    std::vector<uint8_t> sid(kSessionIDLen);
    if (auto r = gen(m, sid); !r) return r;
    h.session_id = std::move(sid);
    return {};
  };
  std::shared_ptr<tlsengine::TlsConn> client;
  if (preset) {
    client = tlsengine::TlsConn::Client(conn, std::move(e));
    auto alpn = u->NextProtos;
    if (alpn.size() == 1 && alpn[0] == "http/1.1") {
      if (auto r = tls::BuildWebsocketHandshakeState(*client); !r) co_return r;
    }
    if (version == 2) {
      if (auto r = tls::BuildRemovedX25519MLKEM768HandshakeState(*client); !r) co_return r;
    }
  } else {
    client = tlsengine::TlsConn::Client(conn, std::move(e));
  }
  net::ContextGuard guard = net::SetupContextForConn(ctx, conn);
  Result<void> r = co_await client->Handshake();
  guard(&r);
  co_return r;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

Result<void> CheckVersion(int version) {
  if (version >= 1 && version <= 3) return {};
  return Fail(Errorf("shadow-tls: unknown protocol version: {}", version));
}

Result<Config> NewConfig(std::string password, int version) {
  if (version == 0) version = 2;
  if (auto r = CheckVersion(version); !r) return Fail(r.error());
  return Config{std::move(password), version};
}

Result<Client> Client::New(int version, std::string password, bool strictMode, TLSHandshakeFunc handshake) {
  if (auto r = CheckVersion(version); !r) return Fail(r.error());
  Client c;
  c.version_ = version;
  c.password_ = std::move(password);
  c.strictMode_ = strictMode;
  c.tlsHandshake_ = std::move(handshake);
  return c;
}

TLSSessionIDGeneratorFunc GenerateSessionID(std::string password) {
  return [password = std::move(password)](std::span<const uint8_t> m, std::span<uint8_t> s) -> Result<void> {
    if (m.size() < kHelloMinLen || s.size() < kSessionIDLen)
      return Fail(Error("shadow-tls: unexpected ClientHello length"));
    if (auto r = crypto::RandomFill(s.first(kSessionIDLen - kTagLen)); !r) return r;
    std::fill(s.begin() + kSessionIDLen - kTagLen, s.begin() + kSessionIDLen, 0);
    Hmac h(password);
    h.Write(m.first(kHelloSessionIDOffset));
    h.Write(s.first(kSessionIDLen));
    h.Write(m.subspan(kHelloMinLen));
    auto sum = h.Value();
    std::copy_n(sum.begin(), kTagLen, s.begin() + kSessionIDLen - kTagLen);
    return {};
  };
}

TLSHandshakeFunc UTLSHandshakeFunc(ssl::ConfigPtr config, int version, std::string clientFingerprint) {
  return [config, version, clientFingerprint](Context ctx, net::ConnPtr conn, TLSSessionIDGeneratorFunc gen) {
    return RunHandshake(std::move(ctx), std::move(conn), config, version, clientFingerprint, std::move(gen));
  };
}

Task<Result<net::ConnPtr>> Client::DialContextConn(Context ctx, net::ConnPtr conn) const {
  if (!conn || !tlsHandshake_) co_return Fail(Error("shadow-tls: connection and TLS handshake are required"));
  switch (version_) {
    case 1: {
      auto r = co_await tlsHandshake_(ctx, conn, nullptr);
      if (!r) co_return Fail(r.error());
      log::Debugln("[ShadowTLS] client handshake finished");
      co_return conn;
    }
    case 2: {
      auto hash = std::make_shared<HashReadConn>(conn, password_);
      auto r = co_await tlsHandshake_(ctx, hash, nullptr);
      if (!r) co_return Fail(r.error());
      log::Debugln("[ShadowTLS] client handshake finished");
      co_return net::ConnPtr(std::make_shared<ClientConn>(conn, std::move(hash)));
    }
    default: {
      auto wrapper = std::make_shared<StreamWrapper>(conn, password_);
      TLSSessionIDGeneratorFunc gen = GenerateSessionID(password_);
      auto r = co_await tlsHandshake_(ctx, wrapper, std::move(gen));
      if (!r) co_return Fail(r.error());
      log::Debugln("[ShadowTLS] handshake success");
      if (strictMode_ && !wrapper->IsTLS13()) co_return Fail(Error("shadow-tls: TLS 1.3 is not supported"));
      if (!wrapper->Authorized()) co_return Fail(Error("shadow-tls: traffic hijacked"));
      const auto& random = wrapper->ServerRandom();
      if (log::Level() <= log::LogLevel::Debug)
        log::Debugln("[ShadowTLS] authorized, server random extracted: %s", Hex(random));
      Hmac write(password_), read(password_);
      HmacReset(write, random, 'C');
      HmacReset(read, random, 'S');
      co_return net::ConnPtr(
          std::make_shared<VerifiedConn>(conn, std::move(write), std::move(read), wrapper->ReadHMAC()));
    }
  }
}

Task<Result<net::ConnPtr>> NewShadowTLS(Context ctx, net::ConnPtr conn,
                                        std::optional<ShadowTLSOption> option) {
  if (!option) co_return Fail(Error("shadow-tls: nil client option"));
  if (auto r = CheckVersion(option->Version); !r) co_return Fail(r.error());
  auto cfg = std::make_shared<ssl::Config>();
  cfg->NextProtos = option->ALPN;
  cfg->MinVersion = ssl::VersionTLS12;
  cfg->InsecureSkipVerify = option->SkipCertVerify;
  cfg->ServerName = option->Host;
  ca::Option o;
  o.TLSConfig = cfg;
  o.Fingerprint = option->Fingerprint;
  o.NameCertVerify = option->NameCertVerify;
  o.ZeroTrust = false;
  o.Certificate = option->Certificate;
  o.PrivateKey = option->PrivateKey;
  auto done = ca::GetTLSConfig(std::move(o));
  if (!done) co_return Fail(done.error());
  if (option->Version == 1) (*done)->MaxVersion = ssl::VersionTLS12;
  auto client = Client::New(option->Version, option->Password, false,
                            UTLSHandshakeFunc(*done, option->Version, option->ClientFingerprint));
  if (!client) co_return Fail(client.error());
  co_return co_await client->DialContextConn(std::move(ctx), std::move(conn));
}

}  // namespace zarvo::shadowtls
