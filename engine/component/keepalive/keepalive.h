// The engine's process-wide TCP keep-alive settings, applied to every
// outgoing socket of the dialer and every listening socket of the inbounds.
#pragma once

#include <chrono>

#include "engine/common/sockopt/sockopt.h"

namespace zarvo::keepalive {

using Duration = std::chrono::nanoseconds;

void SetKeepAliveIdle(Duration d);
Duration KeepAliveIdle();
void SetKeepAliveInterval(Duration d);
Duration KeepAliveInterval();
void SetDisableKeepAlive(bool disable);
bool DisableKeepAlive();

// Whether the system lets a socket's probe count be set (worked out once).
bool SupportTCPKeepAliveCount();

// Enable, the idle time, the interval, and a count of 0 (the default of 9)
// where the count can be set, else -1 (the system's count stays).
sockopt::KeepAliveConfig keepAliveConfig();

// Gives a dialer / listen configuration the current settings, or switches
// keep-alive off for its sockets while keep-alive is disabled.
void SetNetDialer(sockopt::SocketDialer& d);
void SetNetListenConfig(sockopt::ListenConfig& lc);

}  // namespace zarvo::keepalive
