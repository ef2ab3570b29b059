// The QUIC dial every QUIC-based outbound shares: the UDP socket from the
// outbound's own dialer (which may be a chained proxy), the server's name
// resolved by the engine dialer with the outbound's dial options, and one
// QUIC connection that owns that socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/component/dialer/dialer.h"
#include "engine/constant/adapters.h"
#include "lib/quic/connection.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::quicio {
class Connection;
}
namespace zarvo::tlsengine {
class SessionCache;
}

namespace zarvo::tuic::common {

using QuicConnPtr = std::shared_ptr<quicio::Connection>;

// A QUIC connection to address ("host:port"). The host is resolved through
// an engine dialer made of dialOptions; each address it tries gets a socket
// from packetDialer's ListenPacket ("udp", no local address, the remote
// address) and a QUIC handshake with tls (the standard client settings,
// ALPN and server name included) and quic. early allows 0-RTT when tls
// carries a ticket that permits it (the connection may then come back
// before its handshake completed). connectionIDLength 0 keeps the default.
//
// The connection owns the socket: closing it (or its end) closes the
// socket. A failed handshake closes the socket before the error returns.
// The errors are the resolver's, the address parser's, the socket's or the
// handshake's, unchanged. sessions, when given, keeps the server's tickets
// from one connection to the next (what 0-RTT resumes from).
async::Task<Result<QuicConnPtr>> DialQuic(async::Context ctx, std::string address,
                                          std::vector<dialer::Option> dialOptions,
                                          constant::DialerPtr packetDialer, ssl::ConfigPtr tls,
                                          quic::ConnectionConfig quicConfig, bool early,
                                          size_t connectionIDLength,
                                          std::shared_ptr<tlsengine::SessionCache> sessions = nullptr);

// The same with the own TLS engine's client settings as they are (the
// protocols that edit the hello, ShadowQUIC's JLS).
async::Task<Result<QuicConnPtr>> DialQuicEngine(async::Context ctx, std::string address,
                                                std::vector<dialer::Option> dialOptions,
                                                constant::DialerPtr packetDialer, tlsengine::Config tls,
                                                quic::ConnectionConfig quicConfig, bool early,
                                                size_t connectionIDLength);

}  // namespace zarvo::tuic::common
