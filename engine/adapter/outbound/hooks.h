// Wrappers of outbound connections that keep the connection's chain (they
// forward Chains, ProviderChains and AppendToChains to what they wrap): a
// close hook for streams and packet connections, and a report of the first
// write for streams whose handshake rides on it.
#pragma once

#include <functional>
#include <optional>

#include "engine/constant/adapters.h"

namespace zarvo::outbound {

// hook runs once, at the first Close. Bytes pass through unchanged.
constant::ConnPtr NewCloseHookConn(constant::ConnPtr c, std::function<void()> hook);
constant::PacketConnPtr NewCloseHookPacketConn(constant::PacketConnPtr c, std::function<void()> hook);

// report runs once, after the first Write or WriteBuffer, with that write's
// error (none on success).
constant::ConnPtr NewFirstWriteConn(constant::ConnPtr c, std::function<void(std::optional<Error>)> report);

}  // namespace zarvo::outbound
