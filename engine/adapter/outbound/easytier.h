// The EasyTier outbound ("easytier" proxies): a mesh node inside the core
// (platform/easytier.h) whose flows go to overlay nodes by address or by
// name under the DNS zone, and to the networks those nodes offer. Names
// are answered from the node's own view of the mesh, and that view is
// offered to the engine's DNS as "easytier://<name>". A supervising task
// restarts the node with a back-off after failures. This build has no node
// library: every flow and overlay query fails at once with its text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/common/async/notifier.h"
#include "engine/component/easytier/easytier.h"
#include "engine/dns/client.h"
#include "platform/easytier.h"

namespace zarvo::outbound {

struct EasyTierOption {
  BasicOption Basic;
  std::string Name;
  std::string NetworkName;
  std::string NetworkSecret;
  std::string Hostname;
  std::string IPv4;
  bool DHCP = false;
  std::vector<std::string> Peers;
  std::vector<std::string> Listeners;
  std::optional<bool> NoListener;
  std::vector<std::string> MappedListeners;
  std::vector<std::string> ExitNodes;
  std::vector<std::string> ProxyNetworks;
  std::string InstanceName;
  std::string StateDir;
  bool UDP = false;
  std::optional<bool> AcceptDNS;
  std::optional<bool> EnableExitNode;
  std::optional<bool> EnableEncryption;
  std::string EncryptionAlgorithm;
  std::optional<bool> PrivateMode;
  std::optional<bool> LatencyFirst;
  std::optional<bool> DisableP2P;
  std::optional<bool> EnableKCPProxy;
  std::optional<bool> DisableKCPInput;
  std::optional<bool> EnableQUICProxy;
  std::optional<bool> DisableQUICInput;
  int MTU = 0;
  std::string TLDDNSZone;
  std::optional<bool> SecureMode;
  std::string LocalPrivateKey;
  std::string LocalPublicKey;
  static const structure::RecordInfo& Fields();

  // The overlay record, the instance name defaulted to the proxy's name.
  easytier::Config structuredConfig() const;
};

// The waits of the supervising task (a manual one in tests).
class EasyTierSleeper {
 public:
  virtual ~EasyTierSleeper() = default;
  // False when stop was requested first.
  virtual bool Sleep(std::chrono::seconds d, std::stop_token stop) = 0;
};

// What the outbound is built on; empty members take the product's.
struct EasyTierEnv {
  std::shared_ptr<platform::easytier::Library> library;
  std::shared_ptr<EasyTierSleeper> sleeper;
};

class EasyTier final : public Base {
 public:
  EasyTier(const BaseOption& base, EasyTierOption option, EasyTierEnv env);
  ~EasyTier() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Result<void> Close() override;

  // The node list: the own node, then one per route with an IPv4 address.
  Result<std::vector<easytier::Node>> overlayNodes() const;
  Task<Result<netip::Addr>> resolveIPv4(Context ctx, std::string host);
  Task<Result<void>> ensureStarted(Context ctx);
  // The overlay's DNS answer to query.
  Task<Result<dnsmsg::Msg>> exchange(Context ctx, dnsmsg::Msg query);

  // For tests.
  const std::string& configTOML() const { return configTOML_; }
  const std::string& stateDir() const { return stateDir_; }
  const std::string& zone() const { return zone_; }

 private:
  friend Result<std::shared_ptr<EasyTier>> NewEasyTier(const EasyTierOption& option, EasyTierEnv env);
  void loop(std::stop_token stop);
  Result<void> init(std::stop_token stop);
  std::string serve(std::stop_token stop);
  Result<void> shutdown();
  void signalReady();
  std::shared_ptr<platform::easytier::Instance> currentInstance() const;
  std::string instanceName() const;

  EasyTierOption option_;
  EasyTierEnv env_;
  std::string configTOML_;
  std::string stateDir_;
  std::string zone_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  dns::ClientPtr dnsTransport_;
  std::function<void()> unregisterDNS_;

  std::once_flag loopOnce_;
  std::jthread loop_;
  std::stop_source stop_;

  mutable std::mutex startMu_;  // closed_ and the ready signal
  bool closed_ = false;
  async::Notifier ready_;

  mutable std::mutex mu_;  // host_, instance_, drain_
  std::shared_ptr<platform::easytier::Host> host_;
  std::shared_ptr<platform::easytier::Instance> instance_;
  std::jthread drain_;
};

Result<std::shared_ptr<EasyTier>> NewEasyTier(const EasyTierOption& option, EasyTierEnv env = {});

// The identifier in dir/instance_id, empty when there is none.
std::string loadInstanceID(const std::string& dir);
// Writes it with a line end, owner-only; nothing for an empty one.
Result<void> writeInstanceID(const std::string& dir, const std::string& id);

}  // namespace zarvo::outbound
