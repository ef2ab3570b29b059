// The TUN inbound: a virtual adapter of the platform's TUN device service, a
// TCP/IP stack (lib/netstack) on its packets, and the flow handler that
// answers DNS to the hijacked addresses, decides what becomes of pings and
// hands every other flow to the tunnel through the shared protocol-server
// handler. `New` builds and starts one running TUN; `Close` stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/component/dialer/dialer.h"
#include "engine/constant/adapters.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing_tun/resolved.h"
#include "lib/netstack/stack.h"
#include "platform/tundevice.h"

namespace zarvo::sing_tun {

// The adapter name when a record gives none.
inline constexpr std::string_view kInterfaceNameBase = "Orvo";

// ---- parsers (New's steps 6, 7 and 9) ----

struct Range {
  uint32_t start = 0, end = 0;
  bool operator==(const Range&) const = default;
};
// "start:end", each a 32-bit number in decimal or with a base prefix;
// every value of `singles` first as v..v.
Result<std::vector<Range>> ParseRanges(const std::vector<uint32_t>& singles,
                                       const std::vector<std::string>& ranges);
// A hardware address in the usual notations (colons, hyphens, dotted
// groups of four).
Result<std::vector<uint8_t>> ParseMAC(std::string_view s);
// A dns-hijack entry: the scheme dropped, "any" read as 0.0.0.0.
Result<netip::AddrPort> ParseDnsHijack(std::string_view entry);

// ---- the flow handler ----

class ListenerHandler final : public netstack::Handler, public std::enable_shared_from_this<ListenerHandler> {
 public:
  ListenerHandler(sing::ListenerHandlerPtr shared, std::vector<netip::AddrPort> dnsAddrPorts,
                  std::vector<netip::Prefix> inet4, std::vector<netip::Prefix> inet6,
                  bool disableICMPForwarding, std::function<async::Executor()> executors);

  bool ShouldHijackDns(const netip::AddrPort& destination) const;

  async::Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr conn, netip::AddrPort source,
                                          netip::AddrPort destination) override;
  void NewPacket(netip::AddrPort source, netip::AddrPort destination, buf::Buffer payload,
                 netstack::PacketWriterPtr writer) override;
  Result<netstack::PingDestinationPtr> PrepareConnection(std::string_view network, netip::AddrPort source,
                                                         netip::AddrPort destination,
                                                         std::chrono::nanoseconds timeout) override;
  void NewError(const Error& err) override;

  const std::vector<netip::AddrPort>& DnsAddrPorts() const { return dns_; }

 private:
  bool FakePing(const netip::Addr& destination) const;

  sing::ListenerHandlerPtr shared_;
  std::vector<netip::AddrPort> dns_;
  std::vector<netip::Prefix> inet4_, inet6_;
  bool disable_icmp_forwarding_;
  std::function<async::Executor()> executors_;
};

// A direct ping socket to one destination, bound the way the dialer binds
// its ICMP sockets; nothing is ever sent through a proxy.
Result<netstack::PingDestinationPtr> OpenDirectPing(const netip::Addr& destination,
                                                    std::chrono::nanoseconds timeout, async::Executor ex);

// ---- interface finders ----

// The dialer's finder of a TUN with auto-detect-interface: the physical
// interface for a destination, never the adapter itself.
class DialerInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  DialerInterfaceFinder(std::string tunName, std::shared_ptr<platform::DefaultInterfaceMonitor> monitor)
      : tun_name_(std::move(tunName)), monitor_(std::move(monitor)) {}
  std::string FindInterfaceName(const netip::Addr& addr) override;
  std::string DefaultInterfaceName(const netip::Addr& addr);

 private:
  std::string tun_name_;
  // Shared: a dialer may still hold the finder after the TUN closed.
  std::shared_ptr<platform::DefaultInterfaceMonitor> monitor_;
};

// ---- the running TUN ----

struct Seams;

class Listener {
 public:
  ~Listener();
  // The record as New adjusted it.
  const lconfig::Tun& Config() const { return options_; }
  const std::string& Address() const { return addr_str_; }
  const std::string& Name() const { return tun_name_; }
  // Closes the stack, the adapter and the monitors (each even when an
  // earlier one failed); the error of the last that failed. Parts that
  // failed are tried again by the next Close.
  std::optional<Error> Close();
  // Puts this TUN's dialer finder back into the empty slot.
  void OnReload();

 private:
  friend Result<std::shared_ptr<Listener>> New(constant::TunnelPtr, inbound::Additions, lconfig::Tun,
                                               const Seams&);
  Listener() = default;

  lconfig::Tun options_;
  std::shared_ptr<ListenerHandler> handler_;
  std::string tun_name_;
  std::string addr_str_;
  std::shared_ptr<platform::TunDevice> device_;
  std::unique_ptr<netstack::Stack> stack_;
  std::shared_ptr<platform::DefaultInterfaceMonitor> monitor_;
  std::shared_ptr<DialerInterfaceFinder> finder_;
  std::vector<std::string> dns_server_ip_;
  // The link as systemd-resolved was told about it (none: not told).
  std::unique_ptr<ResolvedLink> resolved_;
  // The routing mark this TUN put into the dialer's slot (0: none).
  int32_t mark_ = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// How New opens the adapter (the platform's OpenTun) and reads the clock
// of its retry rule; tests give their own.
using OpenDeviceFn = std::function<Result<std::unique_ptr<platform::TunDevice>>(const platform::TunOptions&)>;
struct Seams {
  OpenDeviceFn open;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Where systemd-resolved's runtime folder and resolvectl are looked for.
  ResolvedOptions resolved;
};

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, lconfig::Tun options);
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, lconfig::Tun options,
                        const Seams& seams);

// The mark the engine's own sockets carry so that auto-route leaves them
// out, when no routing mark is configured and auto-detect-interface is off.
inline constexpr int32_t kBypassMark = 8228;

}  // namespace zarvo::sing_tun
