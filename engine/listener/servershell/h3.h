// HTTP/3 beside an XHTTP listener secured with a certificate: the QUIC
// server's TLS settings made from the record's (the same key pair, asked
// at every handshake; the same client-certificate policy), ALPN "h3".
#pragma once

#include "engine/listener/servershell/servershell.h"
#include "lib/quic/endpoint.h"

namespace zarvo::servershell {

// The QUIC endpoint settings of a record's TLS server settings (from
// BuildTLSConfig, a key pair set).
quic::EndpointConfig H3EndpointConfig(ssl::ConfigPtr tls);

// The TLS settings of a QUIC server from a record's key set: the shared
// key-pair loader (a random self-signed pair when certificate and key are
// both empty), the client-certificate policy and the ECH keys; ALPN alpn,
// or "h3" when it is empty.
Result<tlsengine::ServerConfig> QuicServerTLS(Record r, std::vector<std::string> alpn);

}  // namespace zarvo::servershell
