// What both server forms share: the listener the manager holds, the checks
// of the optional layers, and the opening of one address.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/listener/shell/listener.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::sing_shadowsocks::detail {

// One UDP socket and the flag that ends its reader.
struct UDPSocket {
  net::PacketConnPtr pc;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

class ServerListener final : public constant::MultiAddrListener {
 public:
  explicit ServerListener(std::string config) : config_(std::move(config)) {}
  // The TCP listeners' addresses, then the UDP sockets'.
  std::vector<netip::AddrPort> AddrList() const override;
  // Closes the TCP listeners, then the UDP sockets; the last error met.
  Result<void> Close() override;
  std::string Config() const override { return config_; }

  void AddTCP(shell::ListenerPtr l) { tcp_.push_back(std::move(l)); }
  void AddUDP(UDPSocket s) { udp_.push_back(std::move(s)); }

 private:
  std::atomic<bool> closed_{false};
  std::string config_;
  std::vector<shell::ListenerPtr> tcp_;
  std::vector<UDPSocket> udp_;
};

// The layer put on every accepted connection before the Shadowsocks
// decoding (simple obfuscation); empty for none.
using ConnWrap = std::function<net::ConnPtr(net::ConnPtr)>;

// The layer put on every listening socket (a camouflage handshake before
// the connection is handed out); empty for none.
using ListenerWrap = std::function<std::shared_ptr<net::Listener>(std::shared_ptr<net::Listener>)>;

struct Layers {
  ConnWrap obfs;
  ListenerWrap camouflage;
};

// The camouflage layers (at most one; ShadowTLS is built, reaching its
// cover sites through tunnel) and simple obfuscation ("http" or "tls"):
// the start's refusal, or the wrappers.
Result<Layers> CheckLayers(const sing::ShadowsocksServer& cfg, constant::TunnelPtr tunnel);

// Serves every address of cfg.Listen: startUDP (when udp is on) is given
// each opened UDP socket to start its reader; every TCP listener accepts
// into handle. A failure closes whatever was opened before it.
Result<sing::MultiAddrListenerPtr> ListenAll(const sing::ShadowsocksServer& cfg, bool udp,
                                             std::shared_ptr<constant::InboundListenConfig> lc,
                                             const std::function<void(const UDPSocket&)>& startUDP,
                                             shell::ConnHandler handle, ListenerWrap camouflage = {});

// kcp-tun: every address of cfg.Listen gets a UDP socket only, served by
// one kcptun server whose streams go to handle as accepted connections.
Result<sing::MultiAddrListenerPtr> ListenKcp(const sing::ShadowsocksServer& cfg,
                                             std::shared_ptr<constant::InboundListenConfig> lc,
                                             shell::ConnHandler handle);

}  // namespace zarvo::sing_shadowsocks::detail
