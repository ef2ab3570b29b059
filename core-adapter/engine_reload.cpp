// Hot reload: a running engine swaps its configuration in place. The local
// ports, the core's DNS listener (its sockets; only its service is
// re-pointed) and the tracked flows stay; a failed swap applies the running
// configuration again.
#include "core-adapter/engine.h"
#include "core-adapter/engine_hooks.h"
#include "core-adapter/profile_prepare.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/dns_listener.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/runtime_apply.h"
#include "core-adapter/runtime/selections.h"
#include "core-adapter/settings/dns_settings.h"
#include "core-adapter/settings/tun_settings.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/component/resolver/resolver.h"
#include "engine/config/config.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

bool Engine::canReloadProfileLocked(int64_t port, std::string_view mode, std::optional<bool> tun,
                                    const settings::CoreSettings& s) const {
  if (!current_) return false;
  const settings::PortSettings running = runningPortsLocked();
  if (running.Mixed != port || running.HTTP != s.Ports.HTTP || running.Socks != s.Ports.Socks ||
      running.Redir != s.Ports.Redir || running.TProxy != s.Ports.TProxy)
    return false;
  if (mode != mode_) return false;
  // A replaced country or ASN database is read from the next start on.
  if (pendingGeoReadersLocked()) return false;
  // The adapter stays as it is through a swap: asked to be on or off, it
  // must be so already, and while it runs its settings must not change
  // (its options are taken only when it opens).
  const bool tun_up = tunActiveLocked();
  if (tun && *tun != tun_up) return false;
  if (tun_up && settings::tunSettingsYAML(s.Tun) != settings::tunSettingsYAML(applied_settings_.Tun))
    return false;
  const std::string listen = runtime::dnsListenAddress(s, allow_lan_);
  if (settings::dnsListenDisabled(listen)) return dns_listener_ == nullptr;
  return dns_listener_ != nullptr && dns_listener_->Address() == listen;
}

Result<void> Engine::replaceOwnedDNSServiceLocked() {
  if (!dns_listener_) return {};
  auto service = resolver::EngineDnsService().Load();
  if (!service) return Fail(protocol::NewAPIError("DNS_LISTEN_FAILED", "Harlun DNS 服务未就绪", true));
  dns_listener_->SwapService(std::move(service));
  return {};
}

Result<protocol::RawJSON> Engine::reloadProfileLocked(std::string_view rendered, std::string_view hash,
                                                      runtime::StartOptions& o,
                                                      const settings::CoreSettings& eff) {
  auto prepared = prepareProfileConfig(rendered, o.DisabledRuleIndices, managedRuleInstaller());
  if (!prepared) return Fail(std::move(prepared.error()));
  std::shared_ptr<config::Config> next = std::move(*prepared);
  // The running adapter's routes keep the previous networks out of it: a
  // changed route-exclusion list needs a reconnect, which opens it anew.
  if (tunActiveLocked() && !sameTunRouteExclusionsLocked(*next)) {
    runtime::closeConfigProviders(*next);
    if (o.HotReloadOnly)
      return Fail(protocol::NewAPIError("HOT_RELOAD_UNAVAILABLE",
                                        "当前运行配置无法原地切换，需要重新建立连接", false));
    o.Mode = mode_;
    return reconnectLocked(allow_lan_, std::move(o));
  }

  const bool global = mode_ == "global";
  auto applied = applyRuntimeCoreLocked(next, /*wrap=*/true, [&]() -> Result<void> {
    if (auto r = replaceOwnedDNSServiceLocked(); !r) return r;
    if (next->General) {
      const config::Inbound& in = next->General->Inbound;
      inbound::SetAllowedIPs(in.LanAllowedIPs);
      inbound::SetDisAllowedIPs(in.LanDisAllowedIPs);
      // Who may skip authentication belongs to the same configuration as
      // who may connect: keeping the previous profile's list would let its
      // addresses in without a password.
      inbound::SetSkipAuthPrefixes(in.SkipAuthPrefixes);
    }
    runtime::resetAndRestoreSelections(next->Proxies, o.Selections, /*resetAll=*/true, global,
                                       o.SyntheticGlobal);
    return {};
  });
  if (!applied) {
    std::shared_ptr<config::Config> previous = current_;
    auto restored =
        applyRuntimeCoreLocked(previous, /*wrap=*/false, [this] { return replaceOwnedDNSServiceLocked(); });
    runtime::closeConfigProviders(*next);
    if (!restored) {
      state_ = runtime::CoreState::Error;
      last_error_ = "订阅切换失败，原配置恢复失败";
      return Fail(protocol::NewAPIError("RESTORE_FAILED", last_error_, true));
    }
    return Fail(protocol::NewAPIError("RELOAD_FAILED",
                                      "订阅切换失败，已恢复原配置：" + applied.error().Text(), true));
  }

  // The geo schedule follows a changed switch or interval.
  if (current_ && current_->General && next->General &&
      (current_->General->GeoAutoUpdate != next->General->GeoAutoUpdate ||
       current_->General->GeoUpdateInterval != next->General->GeoUpdateInterval)) {
    stopGeoSchedulerLocked();
    if (next->General->GeoAutoUpdate) startGeoSchedulerLocked(next->General->GeoUpdateInterval);
  }
  std::shared_ptr<config::Config> previous = std::move(current_);
  current_ = next;
  runtime::publishProxyIndex(std::make_shared<runtime::ProxyIndex>(next->Proxies, next->Providers));
  active_config_ = std::string(rendered);
  config_hash_ = std::string(hash);
  source_config_ = o.Config;
  applied_settings_ = eff;
  revision_ = o.Revision.empty() ? std::string(hash) : o.Revision;
  if (int level = settings::logLevelNumber(eff.LogLevel); level >= 0) log_minimum_->store(level);
  update_selection_.reset();
  startTrafficLocked(o.ProfileID);
  if (previous) runtime::closeConfigProviders(*previous);
  appendCoreLog(*this, "info", "已热切换订阅，配置版本 " + revision_);
  return snapshotJSONLocked();
}

bool Engine::tunActiveLocked() const { return tun_.Active(); }

bool Engine::sameTunRouteExclusionsLocked(const config::Config& next) const {
  static const std::vector<netip::Prefix> kNone;
  const auto& running =
      current_ && current_->General ? current_->General->Inbound.Tun.RouteExcludeAddress : kNone;
  const auto& wanted = next.General ? next.General->Inbound.Tun.RouteExcludeAddress : kNone;
  return running == wanted;
}

}  // namespace zarvo::coreadapter
