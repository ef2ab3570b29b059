// The redirect inbound: connections that the packet filter redirected to
// this port (netfilter REDIRECT) become flows of type Redir to the
// destination they were meant for. Where the system cannot tell that
// destination (Windows), every accepted connection is closed at once.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/listener/shell/listener.h"

namespace zarvo::redir {

inline constexpr const char* kDefaultName = "DEFAULT-REDIR";

// Listens on addr (a listener-shell record); its Close returns once the
// address is free.
Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace zarvo::redir
