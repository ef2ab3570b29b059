// The ZeroTier outbound ("zerotier" proxies): the engine as a member of one
// ZeroTier virtual network. A client node (platform/zerotier.h) speaks the
// protocol over its own transport, an IP link turns the network's frames
// into IP packets, and a user-space IP stack (ipstack.h) holds the
// addresses the controller assigns. Construction only checks the options
// (and reads the planet file); the node starts with the first flow.
//
// This build ships no node: the first flow's start fails when the product
// platform refuses the transport ("ZeroTier client node is not available in
// this build"), so every flow fails at once and no socket is opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/ipstack.h"
#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/config.h"
#include "platform/zerotier.h"

namespace zarvo::outbound {

struct ZeroTierOrbitOption {
  std::string World;
  std::string Seed;
  static const structure::RecordInfo& Fields();
};

struct ZeroTierOption {
  BasicOption Basic;
  std::string Name;
  std::string Network;
  std::string StateDir;
  std::string IdentitySecret;
  std::string Planet;
  int MTU = 0;
  IPStackOption IPStack;
  int PhysicalMTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  bool LowBandwidth = false;
  bool EncryptedHello = false;
  int PrimaryPort = 0;
  int SecondaryPort = 0;
  std::string TCPFallbackMode;
  std::string TCPFallbackRelay;
  std::vector<ZeroTierOrbitOption> Orbit;
  std::string RemoteTraceTarget;
  uint32_t RemoteTraceLevel = 0;
  static const structure::RecordInfo& Fields();
};

struct zeroTierOrbit {
  uint64_t world = 0;
  uint64_t seed = 0;
};

// The relay an empty `tcp-fallback-relay` stands for.
inline constexpr const char* kZeroTierDefaultTCPRelay = "204.80.128.1:443";

// The default state folder below the home folder: "zerotier/<network>-"
// and the first 6 bytes of SHA-256(name) in hexadecimal.
std::string ZeroTierDefaultStateDir(const std::string& network, const std::string& name);

// The node's state objects as files under one folder: parents 0700, files
// written whole (never torn) with the store's permission.
class zeroTierStateFS final : public platform::zerotier::StateFS {
 public:
  zeroTierStateFS(std::string directory, std::string outbound)
      : directory_(std::move(directory)), outbound_(std::move(outbound)) {}
  Result<std::string> Open(const std::string& name) override;
  Result<void> WriteFile(const std::string& name, std::string_view data, unsigned permission) override;
  Result<void> Remove(const std::string& name) override;
  const std::string& directory() const { return directory_; }

 private:
  std::string path(const std::string& name) const;
  std::string directory_;
  std::string outbound_;
};

// The engine's dialer handed to the node's transport.
class zeroTierTransportDialer final : public platform::zerotier::TransportDialer {
 public:
  explicit zeroTierTransportDialer(constant::DialerPtr d) : dialer(std::move(d)) {}
  constant::DialerPtr dialer;
};

struct zeroTierRuntime;

// The count of inbound frames dropped at a full queue, reported at the
// first drop and then at most once per 10 s with every drop since.
class zeroTierFrameDrops {
 public:
  // The number to report now, if any.
  std::optional<uint64_t> Drop(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_{};
  bool reported_ = false;
};

struct zeroTierInboundFrame {
  std::shared_ptr<zeroTierRuntime> runtime;
  platform::zerotier::Frame frame;
};

using ZeroTierClock = std::function<std::chrono::steady_clock::time_point()>;

class ZeroTier final : public Base {
 public:
  ZeroTier(const BaseOption& base, platform::zerotier::PlatformPtr platform, ZeroTierClock clock);
  ~ZeroTier() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Result<void> Close() override;

  // The transport's settings (also what the start hands the transport).
  Result<platform::zerotier::TransportConfig> wireTransportConfig() const;

  // The destination check of every dial and send: the current IP link and
  // stack when the link takes ip.
  Result<std::pair<platform::zerotier::IPLinkPtr, ipStackPtr>> networkStackFor(const netip::Addr& ip);

  // For tests.
  const ZeroTierOption& option() const { return option_; }
  uint64_t networkID() const { return networkID_; }
  const platform::zerotier::Identity& configuredIdentity() const { return configuredIdentity_; }
  const platform::zerotier::PlanetPtr& planet() const { return planet_; }
  const std::vector<zeroTierOrbit>& orbits() const { return orbits_; }
  uint64_t remoteTraceTarget() const { return remoteTraceTarget_; }
  const std::vector<dns::NameServer>& dns() const { return dns_; }
  const platform::zerotier::StateStorePtr& stateStore() const { return stateStore_; }
  ipStackPtr currentStack() const;
  resolver::ResolverPtr currentResolver() const;
  std::optional<Error> networkError() const;
  std::string authURL() const;
  uint64_t configGeneration() const;
  // The stack MTU of a network MTU under this outbound's `mtu`.
  uint32_t stackMTU(uint32_t networkMTU) const;

 private:
  friend Result<std::shared_ptr<ZeroTier>> NewZeroTier(const ZeroTierOption& option,
                                                       platform::zerotier::PlatformPtr platform,
                                                       ZeroTierClock clock);
  using RuntimePtr = std::shared_ptr<zeroTierRuntime>;
  using NetworkConfig = platform::zerotier::NetworkConfig;

  // Lifecycle.
  Result<void> start();
  Result<void> startLocked();
  void handleNodeEvent(const RuntimePtr& rt, const platform::zerotier::Event& ev);
  bool acceptNodeEvent(const RuntimePtr& rt, const platform::zerotier::Event& ev);
  bool clearLoggedNetworkFailure(const RuntimePtr& rt);
  void recoverIdentityCollision(RuntimePtr rt, uint64_t address);
  void spawn(std::function<void()> task);

  // Network configuration.
  void enqueueNetworkConfig(const RuntimePtr& rt, const NetworkConfig& config);
  void runNetworkConfig();
  Result<void> applyNetworkConfig(uint64_t generation, const NetworkConfig& config);
  bool networkConfigCurrentLocked(const RuntimePtr& rt, uint64_t generation, const NetworkConfig& config) const;
  Result<resolver::ResolverPtr> resolverForNetworkConfig(const NetworkConfig& config);
  bool recordConfigFailure(const RuntimePtr& rt, uint64_t generation, const Error& err, const NetworkConfig& config);
  bool invalidateNetwork(const RuntimePtr& rt, std::optional<Error> err, const std::string& loginURL);
  bool invalidateDevice(const ipStackPtr& stack, const Error& err);
  void retryNetwork();
  Task<Result<void>> ensureStarted(Context ctx);
  void notifyStateLocked();

  // Packet path.
  void enqueueFrame(const RuntimePtr& rt, platform::zerotier::Frame&& frame);
  void runInboundFrames();
  void runStackPackets(RuntimePtr rt, ipStackPtr stack);

  platform::zerotier::PlatformPtr platform_;
  ZeroTierClock clock_;
  ZeroTierOption option_;
  uint64_t networkID_ = 0;
  platform::zerotier::Identity configuredIdentity_;
  platform::zerotier::PlanetPtr planet_;
  std::vector<zeroTierOrbit> orbits_;
  uint64_t remoteTraceTarget_ = 0;
  platform::zerotier::StateStorePtr stateStore_;
  std::vector<dns::NameServer> dns_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  // Start, apply, identity recovery and close (write); flows and packet
  // batches read. Always taken before stateMu_.
  std::shared_mutex operationMu_;
  std::atomic<bool> closed_{false};
  bool backgroundStarted_ = false;  // under operationMu_
  std::chrono::steady_clock::time_point identityCollisionRetryAt_{};  // under operationMu_

  // The inbound frame queue and the configuration signal.
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<zeroTierInboundFrame> frameCh_;
  bool configCh_ = false;
  bool stopping_ = false;

  // The outbound's own threads (configuration, frames, stack packets,
  // recovery), joined by Close.
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;

  mutable std::shared_mutex stateMu_;
  RuntimePtr runtime_;
  NetworkConfig config_;
  ipStackPtr tunDevice_;
  resolver::ResolverPtr resolver_;
  std::optional<Error> networkErr_;
  async::Notifier stateCh_;
  NetworkConfig latestConfig_;
  bool haveLatestConfig_ = false;
  bool retryLatestConfig_ = false;
  bool networkRetrying_ = false;
  std::string authURL_;
  std::string loggedNetworkFailure_;
  uint64_t configGeneration_ = 0;
};

// Checks every option (steps in order, first failure returned) and builds
// the idle outbound over the given node platform.
Result<std::shared_ptr<ZeroTier>> NewZeroTier(const ZeroTierOption& option,
                                              platform::zerotier::PlatformPtr platform,
                                              ZeroTierClock clock = std::chrono::steady_clock::now);
// The same over this build's platform.
Result<std::shared_ptr<ZeroTier>> NewZeroTier(const ZeroTierOption& option);

}  // namespace zarvo::outbound
