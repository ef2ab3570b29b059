// The own TLS engine's server under the standard settings. OpenSSL 3.0
// cannot open an Encrypted ClientHello, so a server connection whose
// settings hold ECH keys hands a hello carrying an offer to the engine,
// with the same certificates, protocols and client-certificate policy; the
// QUIC servers use the same settings for their handshakes.
#pragma once

#include "lib/tls/hello/hello.h"
#include "lib/tls/ssl/config.h"
#include "lib/tls/tlsengine/config.h"
#include "lib/tls/tlsengine/server.h"

namespace zarvo::ssl {

// The standard state record of an engine connection (the exporter is the
// caller's to fill: it needs the connection).
ConnectionState StandardState(const tlsengine::ConnectionState& s);

// Engine server settings from standard ones: the clock, ALPN, the groups
// (CurvePreferences), the key pair (GetCertificate asked at every
// handshake with what the hello says, else the first of Certificates valid
// for the name; a pair is converted once, again only when another one is
// handed out), the client-certificate policy with its authorities, and the
// ECH keys (GetEncryptedClientHelloKeys asked without a hello, else
// EncryptedClientHelloKeys).
tlsengine::ServerConfig EngineServerConfig(ConfigPtr cfg);
// What a server's callbacks see of a ClientHello the engine parsed.
ClientHelloInfo StandardHelloInfo(const tlsengine::hello::ClientHello& ch);
// ECH server keys in the engine's form.
std::vector<tlsengine::EchServerKey> EngineEchKeys(const std::vector<EncryptedClientHelloKey>& keys);

}  // namespace zarvo::ssl
