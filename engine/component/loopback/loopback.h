// Refuses DIRECT flows that lead back into the engine: the local endpoints
// of the engine's own open DIRECT sockets are remembered, and a new DIRECT
// flow whose source is one of them is a loop.
#pragma once

#include <memory>
#include <optional>

#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/xsync/map.h"
#include "engine/constant/metadata.h"

namespace zarvo::loopback {

// "reject loopback connection"
const Error& ErrReject();

class Detector {
 public:
  // Records c's local endpoint until c is first closed.
  net::ConnPtr NewConn(net::ConnPtr c);
  // Records the local port of a UDP socket until it is first closed.
  net::PacketConnPtr NewPacketConn(net::PacketConnPtr c);
  // The loop error when the flow comes from a recorded TCP endpoint.
  std::optional<Error> CheckConn(const constant::Metadata& m);
  // The loop error when the flow comes from one of this machine's own (or a
  // loopback) addresses and a recorded UDP port; an error of the interface
  // lookup is returned as is.
  std::optional<Error> CheckPacketConn(const constant::Metadata& m);

 private:
  // Shared with the close hooks, which may run after the detector is gone
  // (a reload replaced the outbound while its connections live on).
  struct State {
    xsync::Map<netip::AddrPort, bool> connMap;
    xsync::Map<uint16_t, bool> packetConnMap;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A new detector, or none while DISABLE_LOOPBACK_DETECTOR (read once) holds
// a true value. Every operation below accepts the absent detector: then
// connections pass unchanged and every check succeeds.
std::shared_ptr<Detector> NewDetector();
net::ConnPtr NewConn(const std::shared_ptr<Detector>& d, net::ConnPtr c);
net::PacketConnPtr NewPacketConn(const std::shared_ptr<Detector>& d, net::PacketConnPtr c);
std::optional<Error> CheckConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m);
std::optional<Error> CheckPacketConn(const std::shared_ptr<Detector>& d, const constant::Metadata& m);

// Go's strconv.ParseBool, false for anything it refuses.
bool ParseBoolEnv(std::string_view v);

}  // namespace zarvo::loopback
