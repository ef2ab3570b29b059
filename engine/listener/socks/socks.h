// The SOCKS inbound: SOCKS4, SOCKS4a and SOCKS5 handshakes on the engine's
// codecs, CONNECT streams handed to the tunnel, and the SOCKS5 UDP relay.
//
// The relay serves only clients with a live UDP ASSOCIATE: a datagram is
// relayed when its sender's IP is the peer IP of an open ASSOCIATE control
// connection on the TCP listener of the same port; the association ends
// with its control connection. Everything else is dropped silently.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/packet/packet.h"
#include "engine/listener/shell/shell.h"

namespace zarvo::socks {

using async::Task;

inline constexpr const char* kDefaultName = "DEFAULT-SOCKS";

// The SOCKS listener (the shell with handleSocks).
Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions);
Result<shell::ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                         inbound::Additions additions, lconfig::AuthServer cfg);

// The handlers, also run by the mixed listener. They own conn.
Task<void> HandleSocks(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                       inbound::Additions additions);
Task<void> HandleSocks4(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                        inbound::Additions additions);
Task<void> HandleSocks5(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                        inbound::Additions additions);

// ---- UDP ASSOCIATE bookkeeping ----

// Live associations by listener port: the peer IPs of open control
// connections.
void AddAssociation(uint16_t port, const netip::Addr& peer);
void RemoveAssociation(uint16_t port, const netip::Addr& peer);
bool HasAssociation(uint16_t port, const netip::Addr& peer);

// ---- the UDP relay ----

class UDPListener {
 public:
  ~UDPListener();
  std::string Address() const;
  netip::AddrPort Addr() const;
  const std::string& RawAddress() const { return addr_; }
  Result<void> Close();

  struct State;

 private:
  friend Result<std::shared_ptr<UDPListener>> NewUDPWithConfig(std::shared_ptr<constant::InboundListenConfig>,
                                                               constant::TunnelPtr, inbound::Additions,
                                                               lconfig::AuthServer);
  UDPListener() = default;
  std::shared_ptr<State> st_;
  std::string addr_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<UDPListenerPtr> NewUDP(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions);
Result<UDPListenerPtr> NewUDPWithConfig(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                        inbound::Additions additions, lconfig::AuthServer cfg);

// One relayed datagram (exposed for tests and the fuzzer): decodes it and
// hands it to the tunnel; bad ones are dropped (their block released).
void HandleSocksUDP(net::PacketConnPtr pc, constant::TunnelPtr tunnel, net::packet::PooledDatagram dgram,
                    const inbound::Additions& additions);

}  // namespace zarvo::socks
