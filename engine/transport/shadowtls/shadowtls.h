// ShadowTLS: a proxy stream behind a real TLS handshake with a cover site.
// The client runs a genuine handshake with the cover server through the
// ShadowTLS server, proves itself with a shared password and carries the
// inner protocol on the same TCP connection; the server relays the
// handshake to the cover server and relays clients that do not prove
// themselves there for good, so a probe sees only the cover site.
// Versions 1 (raw after the handshake), 2 (hashcode, plain records) and 3
// (HMAC in the session ID, tagged records); the layers are in records.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::shadowtls {

using async::Context;
using async::Task;

// ---------------------------------------------------------------------------
// Client

struct Config {
  std::string Password;
  int Version = 2;
};

// "shadow-tls: unknown protocol version: %d" unless 1, 2 or 3.
Result<void> CheckVersion(int version);
// Version 0 becomes 2.
Result<Config> NewConfig(std::string password, int version);

// Everything one client handshake needs.
struct ShadowTLSOption {
  std::string Password;
  std::string Host;         // cover server name (SNI)
  std::string Fingerprint;  // SHA-256 pin of the cover certificate
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser preset; empty or "none": none
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  int Version = 0;
  std::vector<std::string> ALPN;
};

// Fills the 32-byte session ID from the fully built ClientHello message.
using TLSSessionIDGeneratorFunc =
    std::function<Result<void>(std::span<const uint8_t> clientHello, std::span<uint8_t> sessionID)>;
// Runs one TLS client handshake over the connection; the TLS client is
// thrown away afterwards (only its bytes on the wire matter).
using TLSHandshakeFunc = std::function<Task<Result<void>>(Context, net::ConnPtr, TLSSessionIDGeneratorFunc)>;

class Client {
 public:
  // No default version here.
  static Result<Client> New(int version, std::string password, bool strictMode, TLSHandshakeFunc handshake);
  // The connection for the inner protocol over conn (which the caller
  // closes on failure). Version 1 returns conn itself.
  Task<Result<net::ConnPtr>> DialContextConn(Context ctx, net::ConnPtr conn) const;

 private:
  int version_ = 0;
  std::string password_;
  bool strictMode_ = false;
  TLSHandshakeFunc tlsHandshake_;
};

Task<Result<net::ConnPtr>> NewShadowTLS(Context ctx, net::ConnPtr conn,
                                        std::optional<ShadowTLSOption> option);

// The handshake on the engine's own TLS client: a browser preset when the
// name is known (never for version 1, which stays at TLS 1.2), the
// generator as the session-ID hook.
TLSHandshakeFunc UTLSHandshakeFunc(ssl::ConfigPtr config, int version, std::string clientFingerprint);
// Version 3: 28 random bytes and a 4-byte HMAC-SHA1 tag over the hello.
TLSSessionIDGeneratorFunc GenerateSessionID(std::string password);

// ---------------------------------------------------------------------------
// Server

using DialFunc = std::function<Task<Result<net::ConnPtr>>(Context, std::string network, std::string address)>;

struct HandshakeConfig {
  std::string Server;  // host:port
  DialFunc DialContext;
  bool Valid() const { return !Server.empty() && static_cast<bool>(DialContext); }
};

struct User {
  std::string Name;
  std::string Password;
};

enum class WildcardSNI { Off = 0, Authed = 1, All = 2 };
// "authed" and "all" exactly; anything else is off.
WildcardSNI ParseWildcardSNI(std::string_view text);

struct ServerConfig {
  int version = 0;
  std::string password;
  std::vector<User> users;
  HandshakeConfig handshake;
  std::map<std::string, HandshakeConfig> handshakeForServerName;
  bool strictMode = false;
  WildcardSNI wildcardSNI = WildcardSNI::Off;
};

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(int version, std::string password,
                                                            std::vector<User> users,
                                                            HandshakeConfig handshake,
                                                            std::map<std::string, HandshakeConfig> perName,
                                                            bool strictMode, int wildcardSNI);

// Runs the server side on an accepted connection: the connection for the
// inner protocol (tagged with the user for version 3), or an error and no
// connection ("shadow-tls: connection relayed to fallback" for a client
// that was relayed to the cover site).
Task<Result<net::ConnPtr>> Server(Context ctx, net::ConnPtr conn, std::shared_ptr<const ServerConfig> config);

// The user a ShadowTLS layer of conn authenticated.
std::pair<std::string, bool> UserFromConn(net::Conn* conn);

// "shadow-tls: connection relayed to fallback"
const Error& ErrRelayedToFallback();

// The server's parsers, exposed for their tests and fuzz targets.
Result<std::string> ExtractServerName(std::span<const uint8_t> record);
// The index of the first user whose password made the session ID's tag.
Result<size_t> VerifyClientHello(std::span<const uint8_t> record, const std::vector<User>& users);
// What the wildcard mode may dial for a requested name: syntactic DNS names
// with a dot, not IP literals.
bool IsDialableWildcardName(std::string_view name);

}  // namespace zarvo::shadowtls
