// The part every outbound shares: its base record (name, server, type, dial
// settings, id), the block of dial options that begins every outbound
// option record, the wrappers every returned connection goes through (they
// record the chain of proxies and providers a flow passed), and the
// automatic close of an outbound nobody refers to any more.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/net/packet/packet.h"
#include "engine/common/structure/structure.h"
#include "engine/common/utils/utils.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"

namespace zarvo::structure {
template <>
struct TextCodec<constant::DNSPrefer> {
  static constexpr std::string_view kName = "constant.DNSPrefer";
  static std::optional<Error> Unmarshal(constant::DNSPrefer& out, std::string_view s) {
    constant::UnmarshalText(out, s);
    return std::nullopt;
  }
};
}  // namespace zarvo::structure

namespace zarvo::outbound {

using constant::Context;
using constant::Metadata;
using constant::MetadataPtr;
using constant::Task;

// "no support": the operation is not offered by this outbound.
const Error& ErrNoSupport();

// The dial settings at the start of every outbound option record. The last
// three have no key: only the parser's options fill them.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer IPVersion = constant::DNSPrefer::DualStack;
  std::string DialerProxy;
  constant::DialerPtr DialerForAPI;
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;

  // The caller's dialer; else the by-name dialer for dialer-proxy; else a
  // plain engine dialer with opts.
  constant::DialerPtr NewDialer(std::vector<dialer::Option> opts) const;
  constant::TunnelPtr NewTunnel() const { return TunnelForAPI; }

  static const structure::RecordInfo& Fields();
};

// What every outbound of this package offers besides the engine's adapter
// interface.
class ProxyAdapter : public constant::ProxyAdapter, public std::enable_shared_from_this<ProxyAdapter> {
 public:
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  // Fills the flow's destination IP the way this outbound resolves names.
  virtual Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) = 0;
  // The text form of the outbound's id.
  virtual std::string Id() const { return ""; }
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

struct BaseOption {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type = constant::AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
  // The proxy this one dials through (`dialer-proxy`); reported in
  // ProxyInfo so the configuration can check the chains.
  std::string DialerProxy;
};

// The base record of an outbound named name at addr: its dial settings
// from basic, the UDP and XUDP flags as given.
BaseOption NewBaseOption(std::string name, std::string addr, constant::AdapterType type, bool udp,
                         const BasicOption& basic, bool xudp = false);

// The record embedded in every outbound; never changes after construction.
class Base : public ProxyAdapter {
 public:
  // Draws a random id.
  explicit Base(const BaseOption& opt);
  // The all-zero id (PASS, PASS-RULE).
  Base(const BaseOption& opt, utils::UUID id);

  std::string Name() const override { return name_; }
  constant::AdapterType Type() const override { return tp_; }
  std::string Addr() const override { return addr_; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  constant::ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  std::string Id() const override { return id_.String(); }
  // {"id":…,"type":…}
  Result<std::string> MarshalJSON() const override;
  std::vector<dialer::Option> DialOptions() const override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;

  constant::DNSPrefer Prefer() const { return prefer_; }
  const std::string& ProviderName() const { return pdName_; }

 protected:
  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  std::string pdName_;
  bool udp_, xudp_, tfo_, mpTcp_;
  std::string iface_;
  int rmark_;
  constant::DNSPrefer prefer_;
  std::string dialerProxy_;
  constant::DialerPtr dialer_;  // set by a protocol client's constructor
  utils::UUID id_;
};

// ---- connection wrappers ----

// Connections that can hold an owner alive for as long as they exist.
class RefHolder {
 public:
  virtual ~RefHolder() = default;
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

// Wraps a stream an outbound made: deadline emulation unless it is a
// kernel socket, the chain starting with the adapter's name. The wrapper is
// transparent to the relay (it passes bytes through unchanged).
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a);
// The same for a packet connection. resolveUDP is the outbound's own
// resolution; its local address text is a fresh UUID.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr c, const ProxyAdapter& a,
                                      std::shared_ptr<ProxyAdapter> owner = nullptr);

// The address a packet connection of an outbound reports: the adapter's
// name, a unique text and the socket's own address.
net::CustomAddr PacketLocalAddr(const constant::PacketConn& c);

// ---- helpers for the protocol clients ----

// The SOCKS address form of the flow's destination; a host name over 255
// bytes is refused.
Result<std::vector<uint8_t>> serializesSocksAddr(const Metadata& metadata);
Task<Result<netip::Addr>> resolveIPWithResolver(Context ctx, std::string host, constant::DNSPrefer prefer,
                                                resolver::ResolverPtr r);
Task<Result<netip::AddrPort>> resolveUDPAddr(Context ctx, std::string network, std::string address,
                                             constant::DNSPrefer prefer);

// ---- automatic close ----

// Closes the wrapped outbound once: at an explicit Close, or when the last
// reference to the wrapper goes (the wrapper is also a reference of every
// connection it hands out). That last close is posted to an executor, never
// run inside the destructor that dropped the reference.
std::shared_ptr<ProxyAdapter> NewAutoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> inner);
// The outbound such a wrapper closes; any other adapter as it is.
constant::ProxyAdapterPtr AutoClosed(const constant::ProxyAdapterPtr& adapter);

}  // namespace zarvo::outbound
