// The transparent-proxy inbound (netfilter TPROXY): TCP connections and UDP
// datagrams addressed to other hosts are delivered to these sockets
// (IP_TRANSPARENT) and become flows of type TProxy to where they were
// going. Answers to UDP clients leave from a transparent socket bound to
// the answer's source, kept for reuse until it idles. Starting one needs
// CAP_NET_ADMIN; elsewhere than Linux it fails with "not supported on
// current platform".
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/listener/shell/listener.h"

namespace zarvo::tproxy {

inline constexpr const char* kDefaultName = "DEFAULT-TPROXY";

// The TCP side: a listener-shell record whose Close returns once the
// address is free.
Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions);

class UDPListener {
 public:
  static Result<std::shared_ptr<UDPListener>> New(std::string addr, constant::TunnelPtr tunnel,
                                                  inbound::Additions additions);
  ~UDPListener();
  std::string Address() const;
  netip::AddrPort Addr() const;
  const std::string& RawAddress() const { return addr_; }
  Result<void> Close();
  struct State;

 private:
  UDPListener() = default;
  std::shared_ptr<State> st_;
  std::string addr_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

inline Result<UDPListenerPtr> NewUDP(std::string addr, constant::TunnelPtr t, inbound::Additions a) {
  return UDPListener::New(std::move(addr), std::move(t), std::move(a));
}

// How long an answer socket may idle before it is closed.
inline constexpr std::chrono::seconds kReplySocketIdle{60};

}  // namespace zarvo::tproxy
