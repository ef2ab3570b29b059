// The mixed inbound: HTTP proxy, SOCKS4/4a and SOCKS5 on one port, told
// apart by the client's first byte (which stays buffered for the chosen
// handler). Its SOCKS5 UDP companion is a SOCKS UDP relay on the same
// address, paired by its owner.
#pragma once

#include "engine/listener/shell/shell.h"

namespace zarvo::mixed {

inline constexpr const char* kDefaultName = "DEFAULT-MIXED";

Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions);
Result<shell::ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                         inbound::Additions additions, lconfig::AuthServer cfg);

async::Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                             inbound::Additions additions);

}  // namespace zarvo::mixed
