// Refuses DIRECT flows that lead back into the engine: the endpoints of the
// engine's own open DIRECT sockets are remembered, and a new DIRECT flow that
// arrived over one of them is a loop.
//
// A TCP socket is remembered by both its ends, not by its local end alone:
// Linux gives one local port to connections bound for different peers, so a
// client of the engine may share a local endpoint with one of the engine's
// own live connections. A flow is one of ours coming back when its source is
// a recorded local end and the recorded remote end is where the flow came in:
// the inbound socket's own address, or, for the transparent inbounds (redir,
// tproxy, TUN) and inbounds that do not know their address, the flow's
// destination.
#pragma once

#include <memory>
#include <optional>

#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/xsync/map.h"
#include "engine/constant/metadata.h"

namespace zarvo::loopback {

// Both ends of a recorded TCP socket, IPv4-mapped addresses unmapped.
struct SocketEnds {
  netip::AddrPort local;
  netip::AddrPort remote;
  friend bool operator==(const SocketEnds&, const SocketEnds&) = default;
};

}  // namespace zarvo::loopback

template <>
struct std::hash<zarvo::loopback::SocketEnds> {
  size_t operator()(const zarvo::loopback::SocketEnds& e) const noexcept {
    std::hash<zarvo::netip::AddrPort> h;
    return h(e.local) * 1000003 ^ h(e.remote);
  }
};

namespace zarvo::loopback {

// "reject loopback connection"
const Error& ErrReject();

class Detector {
 public:
  // Records c's two ends until c is first closed.
  net::ConnPtr NewConn(net::ConnPtr c);
  // Records the local port of a UDP socket until it is first closed.
  net::PacketConnPtr NewPacketConn(net::PacketConnPtr c);
  // The loop error when the flow arrived over a recorded TCP socket.
  std::optional<Error> CheckConn(const constant::Metadata& m);
  // The loop error when the flow comes from one of this machine's own (or a
  // loopback) addresses and a recorded UDP port; an error of the interface
  // lookup is returned as is.
  std::optional<Error> CheckPacketConn(const constant::Metadata& m);

 private:
  // Shared with the close hooks, which may run after the detector is gone
  // (a reload replaced the outbound while its connections live on).
  struct State {
    xsync::Map<SocketEnds, bool> connMap;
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
