// Restls: a proxy stream behind a real TLS handshake with a real site. The
// client authenticates in its ClientHello's session id, the real site
// answers the handshake through the server, the server proves itself with a
// mask in the site's first encrypted record, and afterwards both sides carry
// the stream in Restls records whose lengths follow a script. Both halves
// run on the engine's own TLS stack (client) and record parsing (server).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "lib/tls/hello/presets.h"
#include "lib/tls/restls/wire.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::tlsengine::restls {

using async::Context;
using async::Task;

// Peer chain (leaf first) and the handshake's server name in, error out.
using PeerCheck =
    std::function<Result<void>(const std::vector<ssl::X509CertPtr>&, std::string_view serverName)>;

// The client settings. Copies share the parsed script (read-only); a
// connection works on its own copy (Clone), so one record serves many.
struct Config {
  std::string ServerName;
  std::string Password;
  std::string VersionHint;
  std::string Script;
  std::string ClientFingerprint;  // the preset's name as given
  // The browser preset; nothing: the caller's default.
  std::optional<hello::HelloID> ClientID;
  std::vector<std::string> NextProtos;
  // Off: the chain is verified for ServerName against RootCAs (the system's
  // when absent) at Time.
  bool InsecureSkipVerify = false;
  ssl::CertPoolPtr RootCAs;
  ssl::TimeFunc Time;
  // Runs after the library's own verification (or instead of it when that
  // is skipped).
  PeerCheck VerifyPeer;
  // The session id takes the TLS 1.2 layout whatever the hint says, and a
  // TLS 1.3 answer is refused.
  bool ForceTLS12 = false;

  // What NewConfig read from the texts.
  bool Parsed = false;
  Key TrafficKey{};
  bool HintTLS12 = false;
  std::shared_ptr<const restls::Script> ParsedScript;

  Config Clone() const { return *this; }
};

// The settings from the five texts. Errors: "restls: password is required",
// "restls: unknown version hint %q" (accepted: "tls13", "tls12", in any
// letter case), the script's errors.
Result<Config> NewConfig(std::string serverName, std::string password, std::string versionHint,
                         std::string script, std::optional<hello::HelloID> preset);

// The client handshake over conn with the settings' preset (Chrome 106 when
// it names none); ctx bounds the handshake. The returned connection carries
// Restls records on conn. Errors of the TLS stack pass unchanged;
// "restls: server authentication failed ..." when the peer is not a Restls
// server.
Task<Result<net::ConnPtr>> Client(Context ctx, net::ConnPtr conn, Config cfg);

// The server side.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(std::string address)>;
struct ServerConfig {
  std::string Dest;  // the real site, host:port
  Key TrafficKey{};
  std::shared_ptr<const restls::Script> ParsedScript;
  int MinRecordLen = 15;
  uint64_t RateLimit = 0;  // bits per second of the stream to the real site; 0: none
  DialFunc Dial;
  RandomSource Rand;  // padding and script draws; absent: the system's
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;
// An empty script text gives the reference default script; a min-record-len
// of 0 or less gives 15. A script that does not parse is an error.
Result<ServerConfigPtr> NewServerConfig(std::string dest, std::string password, std::string script,
                                        int minRecordLen, uint64_t rateLimit, DialFunc dial);
inline constexpr std::string_view kDefaultScript =
    "200?100,200?100,1200?200<1,1100~300,1000~100<1,2500~500,1300~50,1300~50,100~1200";

// Serves one accepted connection: relays it to the real site while watching
// the handshake, and returns the inner connection once the client proved
// itself. A stranger stays relayed to the real site until either side ends;
// that ends with ErrRelayedToFallback.
Task<Result<net::ConnPtr>> Server(Context ctx, net::ConnPtr conn, ServerConfigPtr cfg);
const Error& ErrRelayedToFallback();

}  // namespace zarvo::tlsengine::restls
