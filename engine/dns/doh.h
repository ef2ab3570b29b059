// The DNS-over-HTTPS nameserver client (RFC 8484) for the entries of
// scheme "https" and "http": every query is one GET whose "dns" parameter
// carries the packed message (id 0, unpadded URL-safe Base64). One HTTP
// client per server is kept and shared by all queries (HTTP/2 multiplexing
// or pooled HTTP/1.1 connections); it is made afresh after failures.
// HTTP/3 is used when the entry asks for it only ("#h3=true") or when it
// allows it (prefer-h3) and a QUIC handshake beats a TLS handshake.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"
#include "engine/dns/client.h"
#include "engine/dns/doh_decode.h"
#include "engine/dns/doh_http.h"

namespace zarvo::dns {

using Params = std::map<std::string, std::string>;

// url: the server URL with its port ("https://dns.example:443/dns-query").
// r resolves the server's name; proxyAdapter/proxyName choose the way out
// (the DNS dialer). Parameters: "h3" ("true": HTTP/3 only),
// "skip-cert-verify" ("true"), "name-cert-verify" (a name to verify the
// certificate for instead of the server name). Fails only on a URL that
// does not parse.
Result<ClientPtr> NewDoHClient(std::string url, resolver::ResolverPtr r, bool preferH3, Params params,
                               constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

// The same over a dial function of one's own (tests, other transports).
struct DoHOptions {
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(15);
  // UDP sockets for HTTP/3 (the DNS dialer's ListenPacket); without one,
  // HTTP/3 fails with "no packet dialer".
  PacketListener listenPacket;
};
Result<ClientPtr> NewDoHClientWithDialer(std::string url, bool preferH3, Params params, StreamDialer dial,
                                         DoHOptions opts = {});

// Whether a QUIC error is worth a new connection: the peer closed without
// an error (application or transport code 0), an idle timeout, a stateless
// reset, or "0-RTT rejected" (defined with the DNS-over-QUIC client).
bool IsQUICRetryError(const Error& err);

}  // namespace zarvo::dns
