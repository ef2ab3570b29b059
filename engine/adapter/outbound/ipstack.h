// The user-space IP stack of the packet-tunnel outbounds (WireGuard now;
// the other packet tunnels later): the `ip-stack` option, the stack
// interface they program against (over lib/netstack's tunnel side), the
// net dialer that lets the engine dialer dial through a stack, and the
// adapter that turns a stack into a WireGuard packet device.
//
// "auto" and "mips" give the stack as a plain ipStack (newWireguardDevice
// wraps and starts it); "gvisor" gives the same stack as an object that
// already is a device (newWireguardDevice returns it as it is, not started).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/adapter/outbound/forward.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/netip/netip.h"
#include "engine/common/structure/structure.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"
#include "engine/dns/config.h"

namespace zarvo::outbound {

using constant::Task;

struct IPStackOption {
  std::string Mode;
  std::string CongestionController;
  static const structure::RecordInfo& Fields();

  // Lower-cases both; an empty mode becomes "auto".
  void normalize();
  // The mode first, then the controller.
  std::optional<Error> validate() const;
};

// The tunnel's own prefixes from `ip` and `ipv6` ("/32" or "/128" added
// when no length is given), the IPv4 one first; "missing local address"
// when both are empty.
Result<std::vector<netip::Prefix>> TunnelPrefixes(const std::string& ip, const std::string& ipv6);

// The own resolver of a packet-tunnel outbound (`remote-dns-resolve` with
// `dns`): the nameservers of dns (the configuration's parser), each sending
// its queries through the outbound, which they hold weakly (the resolver
// inside the outbound does not keep it alive; a closed one fails the
// queries); IPv6 answers when ipv6.
Result<resolver::ResolverPtr> NewTunnelResolver(const std::vector<std::string>& dns,
                                                std::weak_ptr<constant::ProxyAdapter> outbound,
                                                constant::AdapterType type, std::string name, std::string addr,
                                                bool ipv6);
// The same over nameservers parsed already.
resolver::ResolverPtr NewTunnelResolver(std::vector<dns::NameServer> servers,
                                        std::weak_ptr<constant::ProxyAdapter> outbound, constant::AdapterType type,
                                        std::string name, std::string addr, bool ipv6);

// A TCP flow through a packet-tunnel outbound. With a name to resolve or an
// own resolver, the engine dialer of opts (the own resolver, else the
// engine's) resolves the flow's remote address and hands "IP:port" to nd;
// otherwise nd dials the destination IP (unmapped) and port directly. A
// dial that gives nothing is "conn is nil".
Task<Result<net::ConnPtr>> DialTunnelTCP(constant::Context ctx, std::vector<dialer::Option> opts,
                                         resolver::ResolverPtr own, std::shared_ptr<dialer::NetDialer> nd,
                                         constant::MetadataPtr metadata);
// The destination IP of a UDP flow: with no IP, or an own resolver, the
// host name is resolved there (else by the engine's resolver) with the
// outbound's preference; failure "can't resolve ip: %w".
Task<Result<void>> ResolveTunnelUDP(constant::Context ctx, constant::MetadataPtr metadata,
                                    resolver::ResolverPtr own, constant::DNSPrefer prefer);

// "not supported by this stack": raw IP sockets.
const Error& ErrIPNotSupported();

class ipStack {
 public:
  virtual ~ipStack() = default;
  virtual size_t BatchSize() const = 0;
  virtual Result<void> Close() = 0;
  virtual Task<Result<net::ConnPtr>> DialIP(constant::Context ctx, std::string network, netip::Addr local,
                                            netip::Addr remote);
  virtual Task<Result<net::ConnPtr>> DialTCP(constant::Context ctx, std::string network,
                                             netip::AddrPort local, netip::AddrPort remote) = 0;
  virtual Result<net::PacketConnPtr> DialUDP(constant::Context ctx, std::string network,
                                             netip::AddrPort local, netip::AddrPort remote) = 0;
  virtual Result<net::PacketConnPtr> ListenIP(constant::Context ctx, std::string network, netip::Addr local);
  virtual Result<std::shared_ptr<net::Listener>> ListenTCP(constant::Context ctx, std::string network,
                                                           netip::AddrPort local) = 0;
  virtual Result<net::PacketConnPtr> ListenUDP(constant::Context ctx, std::string network,
                                               netip::AddrPort local) = 0;
  virtual Result<uint32_t> MTU() const = 0;
  virtual Result<std::string> Name() const = 0;
  // Blocks until the stack has at least one packet for the tunnel.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;
  virtual Result<void> Start() = 0;
  virtual Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;
};
using ipStackPtr = std::shared_ptr<ipStack>;

// Device events: "up" is 1.
enum class DeviceEvent : int { Up = 1 };

// A channel of device events with room for a fixed number of them.
class EventChannel {
 public:
  explicit EventChannel(size_t capacity) : capacity_(capacity) {}
  // False when full or closed (nothing waits).
  bool TryPut(DeviceEvent e);
  // Waits for the next event; nothing once closed and drained.
  std::optional<DeviceEvent> Receive();
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DeviceEvent> q_;
  size_t capacity_;
  bool closed_ = false;
};

// A stack that is also a WireGuard packet device.
class wireguardDevice : public ipStack {
 public:
  virtual EventChannel& Events() = 0;
};
using wireguardDevicePtr = std::shared_ptr<wireguardDevice>;

// The mode and controller normalized, the tunnel's own prefixes (at least
// one), the MTU (0: the stack's 1500). Not started.
Result<ipStackPtr> newIPStack(const std::string& mode, const std::string& congestionController,
                              const std::vector<netip::Prefix>& prefixes, uint32_t mtu);

// The full stack as it is; the compact one started and wrapped.
Result<wireguardDevicePtr> newWireguardDevice(ipStackPtr stack);

// The adapter from a plain stack to a device: Start puts one "up" event,
// Close closes the channel once and the stack every time.
class ipStackWireguardDevice final : public wireguardDevice {
 public:
  explicit ipStackWireguardDevice(ipStackPtr stack) : stack_(std::move(stack)) {}
  size_t BatchSize() const override { return stack_->BatchSize(); }
  Result<void> Close() override;
  Task<Result<net::ConnPtr>> DialIP(constant::Context ctx, std::string network, netip::Addr local,
                                    netip::Addr remote) override {
    return stack_->DialIP(std::move(ctx), std::move(network), local, remote);
  }
  Task<Result<net::ConnPtr>> DialTCP(constant::Context ctx, std::string network, netip::AddrPort local,
                                     netip::AddrPort remote) override {
    return stack_->DialTCP(std::move(ctx), std::move(network), local, remote);
  }
  Result<net::PacketConnPtr> DialUDP(constant::Context ctx, std::string network, netip::AddrPort local,
                                     netip::AddrPort remote) override {
    return stack_->DialUDP(std::move(ctx), std::move(network), local, remote);
  }
  Result<net::PacketConnPtr> ListenIP(constant::Context ctx, std::string network,
                                      netip::Addr local) override {
    return stack_->ListenIP(std::move(ctx), std::move(network), local);
  }
  Result<std::shared_ptr<net::Listener>> ListenTCP(constant::Context ctx, std::string network,
                                                   netip::AddrPort local) override {
    return stack_->ListenTCP(std::move(ctx), std::move(network), local);
  }
  Result<net::PacketConnPtr> ListenUDP(constant::Context ctx, std::string network,
                                       netip::AddrPort local) override {
    return stack_->ListenUDP(std::move(ctx), std::move(network), local);
  }
  Result<uint32_t> MTU() const override { return stack_->MTU(); }
  Result<std::string> Name() const override { return stack_->Name(); }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    return stack_->Read(bufs, sizes, offset);
  }
  Result<void> Start() override;
  Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    return stack_->Write(bufs, offset);
  }
  EventChannel& Events() override { return events_; }

 private:
  ipStackPtr stack_;
  EventChannel events_{1};
  std::once_flag closeOnce_;
};

// The engine dialer's low-level dialer over a stack: literal addresses
// only, "tcp*" to DialTCP and "udp*" to DialUDP.
class ipStackNetDialer final : public dialer::NetDialer {
 public:
  explicit ipStackNetDialer(ipStackPtr stack) : stack(std::move(stack)) {}
  Task<Result<net::ConnPtr>> DialContext(constant::Context ctx, std::string network,
                                         std::string address) override;

  ipStackPtr stack;
};


// The stream connection of the stack. Its deadlines are the stack's own,
// so the outbound wrappers add no emulation.
class ipstackConn final : public net::TransparentWrapper {
 public:
  using TransparentWrapper::TransparentWrapper;
};

// The same for its datagram sockets.
class ipstackPacketConn final : public detail::ForwardPacketConn {
 public:
  using ForwardPacketConn::ForwardPacketConn;
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override { return pc_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    return pc_->WriteTo(buf, std::move(to));
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

}  // namespace zarvo::outbound
