// The HTTP proxy inbound: Basic proxy authentication, CONNECT tunnels,
// absolute-form requests forwarded through a per-connection client whose
// upstream connections are flows of the tunnel, upgrades passed through,
// keep-alive between requests. Bodies stream both ways; a request head
// larger than kMaxHeadSize closes the connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/listener/shell/shell.h"

namespace zarvo::lhttp {

using async::Task;

inline constexpr const char* kDefaultName = "DEFAULT-HTTP";
inline constexpr size_t kMaxHeadSize = 64 * 1024;
// The limit on the TLS handshake this inbound makes with an origin for an
// `https` URL.
inline constexpr std::chrono::seconds kUpstreamTLSHandshakeTimeout{10};

// Replaces the upstream TLS handshake limit (tests); returns the old one.
std::chrono::nanoseconds SetUpstreamTLSHandshakeTimeoutForTest(std::chrono::nanoseconds d);
// How long a pooled upstream connection may stay idle before it is closed.
inline constexpr std::chrono::seconds kUpstreamIdleTimeout{90};
// Replaces the idle limit of pooled upstream connections (tests); returns
// the old one.
std::chrono::nanoseconds SetUpstreamIdleTimeoutForTest(std::chrono::nanoseconds d);

// How long a request head that expects 100 Continue waits for the origin's
// go-ahead before its body is sent anyway.
inline constexpr std::chrono::seconds kExpectContinueTimeout{1};
// Replaces that wait (tests); returns the old one.
std::chrono::nanoseconds SetExpectContinueTimeoutForTest(std::chrono::nanoseconds d);

Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions);
Result<shell::ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                         inbound::Additions additions, lconfig::AuthServer cfg);

// Serves one client connection until it ends; owns conn (after a CONNECT
// the tunnel does).
Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                      inbound::Additions additions);

// ---- pieces, exposed for tests ----

using Fields = std::vector<std::pair<std::string, std::string>>;

// The text after "Basic " of the first Proxy-Authorization value; empty
// when there is none of that scheme.
std::string ParseBasicProxyAuthorization(const Fields& h);
// "invalid login" without a colon; the decoder's error for bad Base64.
Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credentials);
// Hop-by-hop fields and every field the Connection field names.
void RemoveHopByHopHeaders(Fields& h);
void RemoveProxyHeaders(Fields& h);
bool IsUpgradeRequest(const Fields& h);
// A host without its port when the port is 80 ("[v6]" kept in brackets).
std::string RemoveExtraHTTPHostPort(std::string_view host);

// An absolute URL's parts; scheme and host empty for other forms.
struct Target {
  std::string scheme;
  std::string host;  // "host[:port]" as written, without user info
  std::string path;  // origin form: path and query, "/" when empty
};
Target ParseTarget(std::string_view target);

}  // namespace zarvo::lhttp
