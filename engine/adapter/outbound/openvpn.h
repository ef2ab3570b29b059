// The OpenVPN outbound ("openvpn" proxies): an OpenVPN client in user space.
// One client session (engine/transport/openvpn) over a UDP or TCP link
// through the outbound's dialer (so `dialer-proxy` works) carries the IP
// packets of a user-space IP stack (ipstack.h) that holds the addresses the
// server pushes. The connection is made by the first flow, shared by every
// flow, dropped when any of its packet loops ends and made again by the
// next flow. With `remote-dns-resolve` names are resolved through the
// tunnel by an own resolver, built at the first connection and kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/ipstack.h"
#include "engine/common/async/mutex.h"
#include "engine/dns/config.h"

namespace zarvo::openvpn {
struct ClientConfig;
class Client;
class PacketIO;
}  // namespace zarvo::openvpn

namespace zarvo::outbound {

struct OpenVPNOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::vector<std::string> DataCiphers;
  std::string DataCipherFallback;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSAuth;
  std::string KeyDirection;
  std::string TLSCrypt;
  std::string TLSCryptV2;
  std::string Username;
  std::string Password;
  std::map<std::string, std::string> PeerInfo;
  int64_t Ping = 0;
  int64_t PingRestart = 0;
  std::optional<int64_t> TranWindow;
  int64_t HandshakeTimeout = 0;
  int MTU = 0;
  bool UDP = false;
  IPStackOption IPStack;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  static const structure::RecordInfo& Fields();
};

// The most seconds whose nanosecond count fits a signed 64-bit number.
inline constexpr int64_t kOpenVPNMaxSeconds = 9'223'372'036;

// One connection: its session, its stack and the tasks that move packets.
struct openvpnConnection;

class OpenVPN final : public Base {
 public:
  OpenVPN(const BaseOption& base, OpenVPNOption option);
  ~OpenVPN() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Result<void> Close() override;

  // For tests.
  const OpenVPNOption& option() const { return option_; }
  const openvpn::ClientConfig& config() const { return *config_; }
  const std::vector<dns::NameServer>& dns() const { return dns_; }
  // The stack MTU a connection gets.
  uint32_t stackMTU() const { return option_.MTU == 0 ? 1500 : static_cast<uint32_t>(option_.MTU); }
  bool Running() const { return runningFlag_.load(); }
  // No start holds the lock now.
  bool Idle() {
    if (!runLock_.TryLock()) return false;
    runLock_.Unlock();
    return true;
  }
  resolver::ResolverPtr OwnResolver() const;
  bool OwnResolverIPv6() const { return resolverIPv6_.load(); }

  struct runResult {
    ipStackPtr tunDevice;
    resolver::ResolverPtr resolver;
  };

 private:
  friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);
  using ConnectionPtr = std::shared_ptr<openvpnConnection>;

  Task<Result<runResult>> run(Context ctx);
  Task<Result<runResult>> startLocked(Context ctx);
  struct link {
    std::shared_ptr<openvpn::PacketIO> io;
    async::Executor ex;  // the connection's
  };
  Task<Result<link>> openPacketIO(Context ctx);
  void buildResolverLocked(const std::vector<netip::Prefix>& prefixes);
  void startPacketLoops(const ConnectionPtr& c);
  // Clears the connection's fields and hands back what is to close.
  std::pair<std::shared_ptr<openvpn::Client>, ipStackPtr> takeLocked();
  static Task<void> stop(std::shared_ptr<OpenVPN> self, ConnectionPtr c);
  static Task<void> linkToStack(std::shared_ptr<OpenVPN> self, ConnectionPtr c);
  static void stackToLink(std::shared_ptr<OpenVPN> self, ConnectionPtr c);
  static Task<void> idleWatch(std::shared_ptr<OpenVPN> self, ConnectionPtr c, bool ping);

  OpenVPNOption option_;
  std::shared_ptr<const openvpn::ClientConfig> config_;
  // Under runLock_.
  ipStackPtr tunDevice_;
  std::shared_ptr<openvpn::Client> client_;
  ConnectionPtr connection_;
  bool running_ = false;
  // Built once, under runLock_; read by the tests' accessors.
  mutable std::mutex resolverMu_;
  resolver::ResolverPtr resolver_;
  std::atomic<bool> resolverIPv6_{false};
  std::vector<dns::NameServer> dns_;
  async::Context runCtx_ = async::Context::Background();
  async::CancelFunc runCancel_;
  async::Mutex runLock_;
  std::atomic<bool> runningFlag_{false};
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);

}  // namespace zarvo::outbound
