// The Tailscale outbound ("tailscale" proxies): a tailnet node inside the
// core (platform/tailnet.h) whose flows go into the tailnet from the node's
// address of the destination's family, names resolved by the tailnet's DNS,
// which is also offered to the engine as "tailscale://<name>". The node
// starts once, with the first flow or query; an exit node is chosen by
// name, address or automatic expression. This build has no node library:
// the start fails and that failure is returned to every flow.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/adapter/outbound/base.h"
#include "engine/common/async/notifier.h"
#include "engine/dns/client.h"
#include "platform/tailnet.h"

namespace zarvo::outbound {

struct TailscaleOption {
  BasicOption Basic;
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;
  static const structure::RecordInfo& Fields();
};

// The preference edit sent at start (empty: nothing is sent).
Result<platform::tailnet::MaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& o);
// The exit node is a name, an address or "auto:" alone: it is set from the
// node's status once the backend runs.
bool tailscaleExitNodeNeedsStatus(const TailscaleOption& o);
// "<library version>-harlun-1.10.0".
std::string tailscaleIPNVersion(const platform::tailnet::Library& lib);

struct TailscaleEnv {
  std::shared_ptr<platform::tailnet::Library> library;  // empty: the product's
};

class Tailscale final : public Base {
 public:
  Tailscale(const BaseOption& base, TailscaleOption option, TailscaleEnv env);
  ~Tailscale() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Result<void> Close() override;

  Task<Result<void>> ensureStarted(Context ctx);
  // The tailnet's answer to query.
  Task<Result<dnsmsg::Msg>> exchange(Context ctx, dnsmsg::Msg query);

  // For tests.
  const std::string& stateDir() const { return stateDir_; }
  resolver::ResolverPtr dnsResolver() const { return dnsResolver_; }

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option, TailscaleEnv env);
  Result<void> start();
  void watchBackendState(std::stop_token stop);
  void setBackendInitialized(std::optional<Error> err);
  Task<Result<void>> waitBackendInitialized(Context ctx);
  Result<void> applyExitNodePrefs();

  TailscaleOption option_;
  TailscaleEnv env_;
  platform::tailnet::MaskedPrefs prefs_;
  std::string stateDir_;
  std::shared_ptr<platform::tailnet::Node> server_;
  resolver::ResolverPtr dnsResolver_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  std::function<void()> unregisterDNSResolver_;

  std::mutex startMu_;  // startDone_, startErr_, serverStarted_, closed_
  bool startDone_ = false;
  std::atomic<bool> startFinished_{false};  // start() has returned
  std::optional<Error> startErr_;
  bool serverStarted_ = false;
  bool closed_ = false;
  std::jthread watcher_;

  mutable std::mutex initMu_;  // backendInit_, backendInitErr_
  bool backendInit_ = false;
  std::optional<Error> backendInitErr_;
  async::Notifier backendInitCh_;
};

Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option, TailscaleEnv env = {});

}  // namespace zarvo::outbound
