// The DNS-over-QUIC nameserver client (RFC 9250) for the entries of scheme
// "quic": ALPN "doq", one bidirectional stream per query carrying the
// length-prefixed message (id 0), one QUIC connection per server shared by
// every query and replaced when it fails.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "engine/common/net/conn.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"
#include "engine/dns/client.h"
#include "engine/dns/exchange.h"

namespace zarvo::dns {

// addr: "host:port". r resolves the server's name; proxyAdapter/proxyName
// choose the way out (the DNS dialer). Parameters: "skip-cert-verify"
// ("true") and "name-cert-verify".
ClientPtr NewDoQClient(std::string addr, resolver::ResolverPtr r, const Params& params,
                       constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

// Reads one answer from a query's stream into buf (at least 65535 bytes):
// the 2-byte length, then the message, ending early with ctx. Errors:
// "reading response length from <addr>: ...", "received empty response
// from <addr>", "reading response from <addr>: ...", "unpacking response
// from <addr>: ...".
Task<Result<dnsmsg::Msg>> ReadDoQAnswer(async::Context ctx, std::shared_ptr<net::Conn> s,
                                        std::span<uint8_t> buf, std::string addr);

// Application codes of RFC 9250.
inline constexpr uint64_t kDoQNoError = 0;
inline constexpr uint64_t kDoQInternalError = 1;
inline constexpr uint64_t kDoQRequestCancelled = 3;

}  // namespace zarvo::dns
