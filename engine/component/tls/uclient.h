// The fingerprinting client on the engine's own TLS stack: a connection
// wrapped with a ClientHello preset, settings carried over from the standard
// record, and the two hello edits the transports need.
#pragma once

#include <memory>

#include "engine/common/net/conn.h"
#include "lib/tls/tlsengine/conn.h"
#include "engine/component/tls/config.h"

namespace zarvo::tls {

using UConn = tlsengine::TlsConn;
using UConnPtr = std::shared_ptr<tlsengine::TlsConn>;

// A fingerprinting client over conn presenting id's hello. Nothing is sent
// before the handshake.
UConnPtr UClient(net::ConnPtr conn, const UConfigRecord& config, const ClientHelloID& id);
// A client of the same engine without a preset: the engine's own default
// ClientHello (offering the settings' NextProtos) and its ordinary client
// handshake. Nothing is sent before the handshake.
UConnPtr Client(net::ConnPtr conn, const UConfigRecord& config);

// Forces the ALPN list to ("http/1.1"), appending the extension when the
// preset has none.
Result<void> BuildWebsocketHandshakeState(UConn& conn);
// Drops group 4588 (X25519MLKEM768) from supported_groups and key_share.
Result<void> BuildRemovedX25519MLKEM768HandshakeState(UConn& conn);

namespace detail {
// The own engine's settings for a standard record and a hello ID (what
// UClient uses; callers that need engine-only switches start from it).
tlsengine::Config EngineConfig(const UConfigRecord& config, const ClientHelloID& id);
// The engine's connection state in the standard record (what the
// verification callbacks and GetTLSConnectionState see), verified chains
// and the TLS-unique value included. The key-exchange group and the retry
// flag have no place there; nor has the exporter, which lives on the
// connection.
ConnectionState StandardState(const tlsengine::ConnectionState& s);
}  // namespace detail

}  // namespace zarvo::tls
