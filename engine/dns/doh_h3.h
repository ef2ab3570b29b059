// DNS over HTTPS over HTTP/3: the QUIC dial through the DNS dialer, the
// transport that wraps the HTTP/3 round-tripper for the DoH client, and the
// probe that races a QUIC handshake against a TLS handshake to decide
// whether a server is asked over HTTP/3.
#pragma once

#include <memory>
#include <string>

#include "engine/dns/doh_http.h"
#include "lib/h3/roundtrip.h"
#include "lib/quic/early_data.h"
#include "lib/tls/tlsengine/config.h"

namespace zarvo::dns {

// The QUIC settings of HTTP/3: keep-alive every 20 s, 0-RTT allowed, and an
// address-validation token store for 1 server with at most 10 tokens.
struct QuicSettings {
  quic::ConnectionConfig conn;
  std::shared_ptr<quic::TokenStore> tokens;
};
QuicSettings NewQuicSettings();

// One QUIC connection to addr ("IP:port") over a socket from listen that the
// connection owns; serverName is the URL's host without port. The dial
// allows 0-RTT: with a ticket that permits it the connection comes back
// early.
Task<Result<std::shared_ptr<quicio::Connection>>> DialQuicDNS(Context ctx, PacketListener listen,
                                                              std::string addr, std::string serverName,
                                                              tlsengine::Config tls, QuicSettings settings);

// The HTTP/3 transport of the DoH client over a round-tripper: GETs go as
// 0-RTT early data where the connection allows, on a cached connection
// first and on a new one when none was open. After Close (CloseAll) every
// request fails with "use of closed network connection".
HttpTransportPtr NewHttp3Transport(std::shared_ptr<h3::RoundTripper> rt, size_t maxBody = 64 * 1024);

// What the probe needs of the DoH client.
struct H3ProbeEnv {
  StreamDialer dial;       // "udp" to find the address, "tcp" for the TLS probe
  PacketListener listen;   // the QUIC probe's socket
  std::string hostPort;    // the URL's host and port
  std::string serverName;  // the URL's host without port
  std::string addr;        // the server URL as text (for messages)
  bool h3Only = false;
  ssl::ConfigPtr tls;         // the client's TLS settings (ALPN for TLS)
  tlsengine::Config quicTls;  // the same for QUIC (ALPN "h3")
  QuicSettings quic;
  std::chrono::steady_clock::duration tlsHandshakeTimeout = std::chrono::seconds(10);
};

// The server address "IP:port" to use over HTTP/3, or why not: the dial
// failed, QUIC failed, or "TLS was faster than QUIC, prefer it".
Task<Result<std::string>> ProbeH3(Context ctx, H3ProbeEnv env);

}  // namespace zarvo::dns
