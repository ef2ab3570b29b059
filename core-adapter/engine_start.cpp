// core.start: the one road of a configuration into the engine. A stopped
// engine is started; a running one keeps running with only its switched-off
// rules and selections renewed, or is reconnected, or the start is refused.
#include <future>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core-adapter/engine.h"
#include "core-adapter/engine_hooks.h"
#include "core-adapter/profile_prepare.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/dns_listener.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/routing_rules.h"
#include "core-adapter/runtime/runtime_apply.h"
#include "core-adapter/runtime/selections.h"
#include "core-adapter/runtime/tun_preflight.h"
#include "core-adapter/settings/overlay.h"
#include "core-adapter/settings/render.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/common/value/value.h"
#include "engine/component/resolver/resolver.h"
#include "engine/config/config.h"
#include "engine/hub/executor/executor.h"
#include "engine/listener/listener.h"
#include "engine/ntp/service.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::coreadapter {

namespace {

settings::PortSettings portsOf(const config::Config& cfg) {
  if (!cfg.General) return settings::PortSettings{0, 0, 0, 0, 0};
  const config::Inbound& in = cfg.General->Inbound;
  return settings::PortSettings{in.MixedPort, in.Port, in.SocksPort, in.RedirPort, in.TProxyPort};
}

bool overlayHasMixedPort(const settings::CoreSettings& s) {
  if (!s.profile) return false;
  for (const auto& layer : s.profile->layers)
    if (layer.Contains("mixed-port")) return true;
  return false;
}

std::string modeName(tunnel::TunnelMode m) {
  switch (m) {
    case tunnel::TunnelMode::Global: return "global";
    case tunnel::TunnelMode::Rule: return "rule";
    case tunnel::TunnelMode::Direct: return "direct";
  }
  return "Unknown";
}

}  // namespace

settings::PortSettings Engine::runningPortsLocked() const {
  if (!current_) return settings::PortSettings{0, 0, 0, 0, 0};
  return portsOf(*current_);
}

Result<settings::CoreSettings> Engine::effectiveSettingsLocked(const runtime::StartOptions& o) {
  return settings::settingsWithProfile(o.CustomOverride,
                                       o.settingsOverride ? *o.settingsOverride : settings_);
}

int64_t Engine::localPortLocked(const settings::CoreSettings& eff) const {
  if (eff.PortsConfigured) return eff.Ports.Mixed;
  // An overlay that set the mixed port is gone: its port stays until the
  // settings name another.
  if (overlayHasMixedPort(applied_settings_)) return eff.Ports.Mixed;
  return port_;
}

Result<protocol::RawJSON> Engine::startLocked(runtime::StartOptions o) {
  if (desktop_exited_) return Fail(protocol::NewAPIError("DESKTOP_EXITING", "桌面内核已经退出", false));
  const bool running = state_ == runtime::CoreState::Running;
  if (!o.RefreshRevision.empty() && (!running || o.RefreshRevision != revision_))
    return Fail(protocol::NewAPIError("PROFILE_CHANGED", "运行配置已改变，未应用过期的订阅刷新", true));
  if (o.HotReloadOnly && !(o.SwitchProfile && running && current_))
    return Fail(
        protocol::NewAPIError("HOT_RELOAD_UNAVAILABLE", "当前运行配置无法原地切换，需要重新建立连接", false));
  cancelPreviewsLocked();
  if (!running && resource_updates_ > 0)
    return Fail(protocol::NewAPIError("RESOURCE_BUSY", "资源正在更新，请稍后连接", true));
  if (auto r = rerunProxyRecoveryLocked(); !r) return Fail(std::move(r.error()));

  auto eff = effectiveSettingsLocked(o);
  if (!eff) return Fail(std::move(eff.error()));
  int64_t port = localPortLocked(*eff);
  if (o.Port) {
    if (*o.Port < 0 || *o.Port > 65535)
      return Fail(protocol::NewAPIError("INVALID_PORT", "监听端口必须在 0～65535 之间，0 表示禁用", false));
    port = *o.Port;
  }
  const std::string host = runtime::localListenHost(allow_lan_);
  std::optional<runtime::PortFallback> fallback;
  if (!running && port >= 1) {
    const bool may_move = !o.Port && !eff->PortsConfigured && !allow_lan_;
    auto chosen = runtime::chooseListenPort(host, port, may_move);
    if (!chosen) {
      std::string label = may_move ? std::string("本地代理端口") : fmt::format("本地端口 {}", port);
      return Fail(runtime::listenerFailure(*log_, "PORT_IN_USE", label, chosen.error()));
    }
    if (*chosen != port) {
      fallback = runtime::PortFallback{port, *chosen};
      port = *chosen;
    }
  }
  const std::string mode = o.Mode.empty() ? mode_ : o.Mode;
  auto rendered = settings::normalizeSettings(o.Config, mode, allow_lan_, port, *eff);
  if (!rendered) return Fail(std::move(rendered.error()));

  if (!running || o.ConfirmReconnect) {
    if (system_proxy_ && port < 1 && eff->Ports.HTTP == 0)
      return Fail(protocol::NewAPIError("SYSTEM_PROXY_PORT_DISABLED",
                                        "请先关闭系统代理，再同时禁用 Mixed 与 HTTP 端口；当前服务保持运行",
                                        false));
    settings::PortSettings wanted{port, eff->Ports.HTTP, eff->Ports.Socks, eff->Ports.Redir,
                                  eff->Ports.TProxy};
    runtime::HeldPorts held = running ? runtime::heldPorts(runningPortsLocked()) : runtime::HeldPorts{};
    if (auto r = runtime::preflightPorts(*log_, wanted, host, held); !r) return Fail(std::move(r.error()));
    if (auto r = runtime::preflightDNSListener(*log_, runtime::dnsListenAddress(*eff, allow_lan_), wanted,
                                               dns_listener_.get());
        !r)
      return Fail(std::move(r.error()));
  }
  if (running) return startRunningLocked(o, *eff, port, mode, *rendered);
  return startFreshLocked(o, *eff, port, fallback, *rendered);
}

Result<protocol::RawJSON> Engine::startRunningLocked(runtime::StartOptions& o,
                                                     const settings::CoreSettings& eff, int64_t port,
                                                     std::string_view mode,
                                                     const settings::RenderedConfig& rendered) {
  const bool sw = o.SwitchProfile && (o.ConfirmReconnect || o.HotReloadOnly);
  const bool in_place = sw && canReloadProfileLocked(port, mode, o.Tun, eff);
  const bool changed = rendered.hash != config_hash_;
  if ((changed || (sw && !in_place)) && resource_updates_ > 0)
    return Fail(
        protocol::NewAPIError("RESOURCE_BUSY", "资源正在更新，新配置暂未应用，当前连接保持运行", true));
  if (sw && !in_place) {
    if (changed && (o.HotReloadOnly || !validator_)) {
      // Configuration errors are reported now, before anything stops.
      auto cfg = prepareProfileConfig(rendered.text, o.DisabledRuleIndices, managedRuleInstaller());
      if (!cfg) return Fail(std::move(cfg.error()));
      runtime::closeConfigProviders(**cfg);
    }
    if (o.HotReloadOnly)
      return Fail(protocol::NewAPIError("HOT_RELOAD_UNAVAILABLE",
                                        "当前运行配置无法原地切换，需要重新建立连接", false));
  }
  if (changed && in_place) return reloadProfileLocked(rendered.text, rendered.hash, o, eff);
  if (changed || sw) {
    if (!o.RefreshRevision.empty() && !o.SwitchProfile) {
      auto refreshed = refreshRoutingLocked(rendered.text, rendered.hash, o.DisabledRuleIndices);
      if (!refreshed) return Fail(std::move(refreshed.error()));
      if (*refreshed) {
        if (auto all = runtime::allProxies()) runtime::applySelections(*all, o.Selections);
        active_config_ = rendered.text;
        config_hash_ = rendered.hash;
        source_config_ = o.Config;
        revision_ = o.Revision;
        applied_settings_ = eff;
        appendCoreLog(*this, "info", "已热更新订阅，已有连接继续运行");
        return snapshotJSONLocked();
      }
    }
    if (o.ConfirmReconnect) {
      o.Mode = std::string(mode);
      return reconnectLocked(allow_lan_, std::move(o));
    }
    return Fail(protocol::NewAPIError("RECONNECT_REQUIRED", "新配置尚未应用，当前连接保持运行", false));
  }
  // The same rendered text: only the switched-off rules and selections.
  if (auto rules = tunnel::Default()->Rules()) {
    if (auto r = runtime::applyDisabledRoutingIndices(*rules, o.DisabledRuleIndices); !r)
      return Fail(std::move(r.error()));
  }
  if (sw) {
    // A switch to a profile that renders the same text: the new profile's
    // own traffic count and selections.
    startTrafficLocked(o.ProfileID);
    update_selection_.reset();
    if (auto all = runtime::allProxies())
      runtime::resetAndRestoreSelections(*all, o.Selections, /*resetAll=*/true, mode_ == "global",
                                         o.SyntheticGlobal);
  } else if (auto all = runtime::allProxies()) {
    runtime::applySelections(*all, o.Selections);
  }
  source_config_ = o.Config;
  applied_settings_ = eff;
  if (!o.Revision.empty()) revision_ = o.Revision;
  return snapshotJSONLocked();
}

Result<protocol::RawJSON> Engine::startFreshLocked(runtime::StartOptions& o,
                                                   const settings::CoreSettings& eff, int64_t port,
                                                   const std::optional<runtime::PortFallback>& fallback,
                                                   const settings::RenderedConfig& rendered) {
  // A new run: the group chosen last (the update route's guide) is forgotten.
  update_selection_.reset();
  if (o.Tun && *o.Tun) {
    if (auto r = runtime::preflightTun(); !r) return Fail(std::move(r.error()));
  }
  std::optional<Result<value::Value>> read;
  if (validator_ && !o.validatedHandoff) {
    // While the validation child parses the profile the core would only
    // wait. Meanwhile it reads the rendered text as YAML (only a document:
    // the engine's parse of it waits for the child's verdict, and the
    // child's refusal is the one reported), and the system's root
    // certificates that the first start parses for the engine's
    // certificate pool (a user of the pool before that waits for it).
    std::future<Result<value::Value>> doc;
    std::future<void> roots;
    try {
      std::string_view text = rendered.text;
      doc = std::async(std::launch::async, [text] { return config::ReadConfigDocument(text); });
      roots = std::async(std::launch::async, [] { (void)ssl::SystemCertPool(); });
    } catch (const std::system_error&) {
      // No thread to spare: each is done when it is needed.
    }
    if (auto r = validator_(rendered.text); !r) return Fail(std::move(r.error()));
    if (doc.valid()) read = doc.get();
  }
  auto prepared = read ? prepareProfileDocument(std::move(*read), o.DisabledRuleIndices, managedRuleInstaller())
                       : prepareProfileConfig(rendered.text, o.DisabledRuleIndices, managedRuleInstaller());
  if (!prepared) return Fail(std::move(prepared.error()));
  std::shared_ptr<config::Config> cfg = std::move(*prepared);

  // A country or ASN database replaced while the last run ran is read
  // from this start on.
  resetPendingGeoReadersLocked();
  state_ = runtime::CoreState::Starting;
  // From here every way out while the state is still "starting" tears the
  // half-started run down, a thrown fault included.
  Result<void> started;
  try {
    started = [&]() -> Result<void> {
      const bool global = cfg->General && cfg->General->Mode == tunnel::TunnelMode::Global;
      auto r = applyRuntimeCoreLocked(cfg, /*wrap=*/true, [&]() -> Result<void> {
        runtime::resetAndRestoreSelections(cfg->Proxies, o.runtimeSelections, /*resetAll=*/false, global,
                                           o.SyntheticGlobal);
        runtime::applySelections(cfg->Proxies, o.Selections);
        return {};
      });
      if (!r) return r;
      // The apply leaves the LAN switches to the core (it never opens the
      // engine's own ports): the flag, the bind address, who may connect
      // and who may skip authentication.
      if (cfg->General) {
        const config::Inbound& in = cfg->General->Inbound;
        listener::SetAllowLan(in.AllowLan);
        listener::SetBindAddress(in.BindAddress);
        inbound::SetAllowedIPs(in.LanAllowedIPs);
        inbound::SetDisAllowedIPs(in.LanDisAllowedIPs);
        inbound::SetSkipAuthPrefixes(in.SkipAuthPrefixes);
      }
      auto listeners = runtime::startLocalListeners(*log_, portsOf(*cfg), allow_lan_, tunnel::Default());
      if (!listeners) return Fail(std::move(listeners.error()));
      local_listeners_ = std::move(*listeners);
      auto dns = runtime::startDNSListener(*log_, runtime::dnsListenAddress(eff, allow_lan_),
                                           resolver::EngineDnsService().Load());
      if (!dns) return Fail(std::move(dns.error()));
      dns_listener_ = std::move(*dns);
      return {};
    }();
  } catch (...) {
    teardownFailedStartLocked(nullptr, cfg);
    throw;
  }
  if (!started) {
    teardownFailedStartLocked(&started.error(), cfg);
    return Fail(std::move(started.error()));
  }

  // Commit.
  current_ = cfg;
  runtime::publishProxyIndex(std::make_shared<runtime::ProxyIndex>(cfg->Proxies, cfg->Providers));
  port_ = port;
  port_fallback_ = fallback;
  mode_ = cfg->General ? modeName(cfg->General->Mode) : "rule";
  config_hash_ = rendered.hash;
  active_config_ = rendered.text;
  source_config_ = o.Config;
  applied_settings_ = eff;
  if (int level = settings::logLevelNumber(eff.LogLevel); level >= 0) log_minimum_->store(level);
  revision_ = o.Revision.empty() ? rendered.hash : o.Revision;
  ++generation_;
  started_at_ = text::Time::Now();
  std::tie(up_base_, down_base_) = statistic::DefaultManager().Total();
  up_peak_ = down_peak_ = 0;
  state_ = runtime::CoreState::Running;
  last_error_.clear();

  startTrafficLocked(o.ProfileID);
  if (cfg->General && cfg->General->GeoAutoUpdate) startGeoSchedulerLocked(cfg->General->GeoUpdateInterval);
  appendCoreLog(*this, "info", "内核已启动，配置版本 " + revision_);
  if (o.Tun && *o.Tun) {
    // The proxy runs on when the adapter cannot open; the start says why.
    if (auto r = setTunLocked(true); !r) {
      appendCoreLog(*this, "warning", r.error().Text());
      return Fail(std::move(r.error()));
    }
  }
  return snapshotJSONLocked();
}

void Engine::teardownFailedStartLocked(const Error* err, const std::shared_ptr<config::Config>& cfg) {
  state_ = runtime::CoreState::Error;
  last_error_ = "内核启动异常，请重试";
  if (err) {
    last_error_ = err->Text();
    if (const protocol::APIError* api = protocol::OwnAPIError(*err); api && api->code == "PORT_IN_USE")
      state_ = runtime::CoreState::Stopped;
  }
  clearDNSScope();
  runtime::stopDNSListener(dns_listener_);
  local_listeners_.Close();
  if (cfg) runtime::closeConfigProviders(*cfg);
  ntp::ReCreateNTPService("", 0, "", tunnel::Default(), false);
  executor::Shutdown();
}

}  // namespace zarvo::coreadapter
