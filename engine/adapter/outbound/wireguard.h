// The WireGuard outbound ("wireguard" proxies): a WireGuard client in user
// space. Our own device (lib/wireguard, optionally AmneziaWG's first
// generation) encrypts the packets of the user-space IP stack (ipstack.h)
// and sends them over UDP through the outbound's dialer (so `dialer-proxy`
// works). The tunnel starts with the first flow; endpoint names are
// resolved again after `refresh-server-ip-interval`; with
// `remote-dns-resolve` names are resolved through the tunnel.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/ipstack.h"
#include "engine/common/async/mutex.h"

namespace zarvo::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
  static const structure::RecordInfo& Fields();
};

struct AmneziaWGOption {
  int Version = 0;
  int JC = 0, JMin = 0, JMax = 0;
  int S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4;
  std::string I1, I2, I3, I4, I5;
  std::string J1, J2, J3;
  int64_t Itime = 0;
  std::string HeaderProtectionKey;
  std::string ContentPaddingAddition;
  std::string RekeyAfterTime, RekeyTimeout, RejectAfterTime, KeepaliveTimeout, MaxHandshakeAttempts;
  bool RandomTrailers = false;
  bool DisableCookies = false;
  static const structure::RecordInfo& Fields();
};

struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;  // the implicit peer
  std::string Name;
  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  IPStackOption IPStack;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;
  static const structure::RecordInfo& Fields();

  // The local prefixes, the IPv4 one first.
  Result<std::vector<netip::Prefix>> Prefixes() const;
};

// The protocol device as the outbound uses it.
class wireguardGoDevice {
 public:
  virtual ~wireguardGoDevice() = default;
  virtual void Close() = 0;
  virtual Result<void> IpcSet(const std::string& text) = 0;
};

class wgBind;
class wgResolver;

class WireGuard final : public Base {
 public:
  WireGuard(const BaseOption& base, WireGuardOption option);
  ~WireGuard() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Result<void> Close() override;

  // The configuration text; update-only gives the endpoints of changed
  // peers only.
  Task<Result<std::string>> genIpcConf(Context ctx, bool updateOnly);

  // For tests.
  const WireGuardOption& option() const { return option_; }
  const std::vector<netip::Prefix>& localPrefixes() const { return localPrefixes_; }
  const std::string& connectAddr() const { return connectAddr_; }
  bool connectMode() const;
  // The reserved bytes the bind writes towards endpoint.
  std::array<uint8_t, 3> ReservedFor(const netip::AddrPort& endpoint) const;
  resolver::ResolverPtr OwnResolver() const { return resolver_; }
  bool OwnResolverIPv6() const { return resolverIPv6_; }
  // The current endpoint of a configured one (nothing before the first
  // resolution).
  std::optional<netip::AddrPort> ResolvedEndpoint(const std::string& configured) const;
  bool Started() const { return initOk_.load(); }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);
  Task<Result<void>> init(Context ctx);
  Task<Result<void>> init0(Context ctx);
  Task<void> updateServerAddr(Context ctx);
  Task<Result<netip::AddrPort>> resolve(Context ctx, std::string endpoint);
  wireguardDevicePtr TunDevice() const;
  // Builds the own resolver (DNS through the tunnel).
  Result<void> buildResolver();

  WireGuardOption option_;
  std::shared_ptr<wgBind> bind_;
  std::shared_ptr<wireguardGoDevice> device_;
  wireguardDevicePtr tunDevice_;
  resolver::ResolverPtr resolver_;
  bool resolverIPv6_ = false;
  async::Context runCtx_ = async::Context::Background();
  async::CancelFunc runCancel_;
  mutable std::mutex deviceMutex_;
  std::atomic<bool> initOk_{false};
  async::Mutex initMutex_;
  std::optional<Error> initErr_;
  std::string connectAddr_;
  std::vector<netip::Prefix> localPrefixes_;
  mutable std::mutex serverAddrMapMu_;
  std::map<std::string, netip::AddrPort> serverAddrMap_;
  std::atomic<std::chrono::steady_clock::time_point> serverAddrTime_{};
  std::atomic<bool> serverAddrBusy_{false};  // the try-lock of the refresh
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

// The device's worker count for `workers`: 0 or below is one per core,
// more than four per core is four per core.
int DeviceWorkers(int requested, unsigned cores);

}  // namespace zarvo::outbound
