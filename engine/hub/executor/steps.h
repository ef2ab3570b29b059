// The steps of a configuration apply, each writing the engine-wide slots of
// one section. Internal to the executor; declared here for its tests.
// Every step runs on the applying (plain) thread under the apply lock.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "engine/config/config.h"
#include "engine/listener/listener.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::executor {

// The QUIC switches (environment, set once and never cleared) and IP4P.
void updateExperimental(const config::Experimental& c);
// No users: no authenticator and no log line.
void updateUsers(const std::vector<auth::AuthUser>& users);
void updateSniffer(const std::shared_ptr<sniff::Config>& snifferConfig, const tunnel::TunnelPtr& tunnel);
// Disabled (or absent): empties the resolver slots and stops the DNS server.
void updateDNS(const std::shared_ptr<config::DNS>& c, bool generalIPv6);
void updateNTP(const std::shared_ptr<config::NTP>& c, const tunnel::TunnelPtr& tunnel);
// Named inbounds always; the global ports and the LAN settings only with force.
void updateListeners(const config::General& general, const config::ListenerMap& listeners, bool force,
                     const tunnel::TunnelPtr& tunnel);
void updateTun(const config::General& general, const tunnel::TunnelPtr& tunnel);
void updateTunnels(const std::vector<lconfig::Tunnel>& tunnels, const tunnel::TunnelPtr& tunnel);
// The engine's own HTTP requests travel through tunnel as inner flows.
void initInnerTcp(const tunnel::TunnelPtr& tunnel);
// One task per provider, all at once; returns when every one has finished.
// Failures are only logged.
void loadProvider(const config::ProviderMap& providers);
void loadProvider(const config::RuleProviderMap& providers);
void updateProfile(const config::Config& cfg);
void patchSelectGroup(const config::ProxyMap& proxies);
// Runs the web-UI download to its end on the calling thread.
void updateUpdater(const config::Config& cfg);

// Whether a forced apply opens the proxy to addresses beyond the private
// ranges without authentication (LAN access on, no users, and a
// lan-allowed-ips entry reaching past loopback, private and link-local
// addresses).
bool OpensProxyToPublic(const config::General& general, bool hasUsers);

}  // namespace zarvo::executor
