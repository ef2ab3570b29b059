// The dialer's own pieces (package-internal): interface binding, routing
// mark and Fast Open steps that DialContext, ListenPacket and Listen apply,
// and the knobs its tests turn. Other packages use dialer.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/component/dialer/dialer.h"

namespace zarvo::dialer {

// Binding by interface index (SO_BINDTODEVICE here): chains the control
// step into the dialer / listen configuration.
Result<void> bindIfaceToDialer(const std::string& ifaceName, sockopt::SocketDialer& d, std::string_view network,
                               const netip::Addr& destination);
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, sockopt::ListenConfig& lc,
                                            std::string_view network, std::string address,
                                            netip::AddrPort rAddrPort);
// Binding by a local address of the interface.
Result<void> fallbackBindIfaceToDialer(const std::string& ifaceName, sockopt::SocketDialer& d,
                                       std::string_view network, const netip::Addr& destination);
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, sockopt::ListenConfig& lc,
                                                    std::string_view network, std::string address,
                                                    netip::AddrPort rAddrPort);
Result<netip::AddrPort> LookupLocalAddrFromIfaceName(const std::string& ifaceName, std::string_view network,
                                                     netip::Addr destination, uint16_t port);

// The control step of interface binding; bind4/bind6 are the two per-family
// options ("bind4: ...", "bind6: ..." on failure).
struct BoundInterface {
  uint32_t index = 0;
  std::string name;
};
sockopt::ControlFn bindControl(BoundInterface ifc, netip::AddrPort rAddrPort);
Result<void> bind4(platform::SocketHandle s, const BoundInterface& ifc);
Result<void> bind6(platform::SocketHandle s, const BoundInterface& ifc);

// Routing mark: SO_MARK where the system has it, else a one-time warning.
void bindMarkToDialer(int mark, sockopt::SocketDialer& d);
void bindMarkToListenConfig(int mark, sockopt::ListenConfig& lc);
void printMarkWarn();

// TCP Fast Open: a connection whose first Write makes the connection and
// carries the bytes in the handshake, within a time limit of its own that
// starts with that write. Reads before it wait for the dial, at most the
// same limit counted from dialTFO.
bool tfoAvailable();
net::ConnPtr dialTFO(const net::Executor& ex, std::string network, netip::AddrPort address,
                     sockopt::SocketDialer d, ConnectObservers observers = nullptr);

// Tests only: the dual-stack fallback tick (300 ms; zero restores it) and
// the Fast Open time limit (5 s; zero restores it).
void SetFallbackTickForTesting(std::chrono::milliseconds tick);
void SetFastOpenTimeoutForTesting(std::chrono::milliseconds limit);

}  // namespace zarvo::dialer
