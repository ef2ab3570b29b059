// Port forwards: a listener whose every TCP connection or UDP datagram is a
// flow of type TUNNEL to one fixed target, optionally through one proxy.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/shell/listener.h"

namespace zarvo::ltunnel {

// Listens (network "tcp") on addr through lc and forwards to target: a
// listener-shell record.
Result<shell::ListenerPtr> New(std::string addr, std::string target, std::string proxy,
                               std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                               inbound::Additions additions);

class PacketConn {
 public:
  static Result<std::shared_ptr<PacketConn>> New(std::string addr, std::string target, std::string proxy,
                                                 std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel, inbound::Additions additions);
  ~PacketConn();
  std::string Address() const;
  netip::AddrPort Addr() const;
  Result<void> Close();
  struct State;

 private:
  PacketConn() = default;
  std::shared_ptr<State> st_;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

inline Result<std::shared_ptr<PacketConn>> NewUDP(std::string addr, std::string target, std::string proxy,
                                                  std::shared_ptr<constant::InboundListenConfig> lc,
                                                  constant::TunnelPtr tunnel, inbound::Additions additions) {
  return PacketConn::New(std::move(addr), std::move(target), std::move(proxy), std::move(lc), std::move(tunnel),
                         std::move(additions));
}

}  // namespace zarvo::ltunnel
