// The local HTTP, SOCKS and mixed proxies on the listener shell: the
// socket for one address, optionally TLS in front, and a handler that
// applies the LAN filter and the skip-auth prefixes before it runs the
// protocol's own handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"
#include "engine/constant/listener.h"
#include "engine/listener/config/config.h"
#include "engine/listener/shell/listener.h"

namespace zarvo::shell {

using async::Task;

// A proxy protocol's per-connection handler; it owns the connection.
using ProxyHandler = std::function<Task<void>(net::ConnPtr conn, constant::TunnelPtr tunnel,
                                              lconfig::AuthStorePtr store, inbound::Additions additions)>;

// Time from accept until a connection is handed to the tunnel or has sent
// its first request head. Generous: browsers open connections ahead of use.
inline constexpr std::chrono::seconds kHandshakeLimit{60};
// Tests shorten it.
void SetHandshakeLimitForTesting(std::chrono::milliseconds limit);
// Arms the limit on a connection / lifts it at hand-over.
void ArmHandshakeLimit(net::Conn& c);
void LiftHandshakeLimit(net::Conn& c);

// The settings of a listener started by address only: the engine-wide
// user store, nothing else.
lconfig::AuthServer DefaultServer(std::string addr);

// Opens the socket (network "tcp", cfg.Listen) through lc and starts
// accepting. Empty additions make a default listener: [in-name
// defaultName, special rules ""], LAN filter and skip-auth always on.
// The settings are checked first: a server that cannot start opens nothing.
Result<ListenerPtr> NewProxy(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                             inbound::Additions additions, lconfig::AuthServer cfg, std::string defaultName,
                             ProxyHandler handler);

// The TLS settings of a server record: nothing when it has no certificate
// pair and no REALITY key; errors for bad key pairs, authorities, REALITY
// settings (with a certificate or client certificates too: "... is
// unavailable in reality") and ECH keys that do not load (read only with a
// certificate pair).
// REALITY strangers are relayed through tunnel. Exposed for tests.
struct TlsSetup;
Result<std::shared_ptr<TlsSetup>> PrepareTls(const lconfig::AuthServer& cfg,
                                             constant::TunnelPtr tunnel = nullptr);

}  // namespace zarvo::shell
