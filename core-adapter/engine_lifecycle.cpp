// Reconnect with roll-back, the LAN restart and the ordered stop of an
// engine run.
#include "core-adapter/engine.h"
#include "core-adapter/engine_hooks.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/dns_listener.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/selections.h"
#include "core-adapter/settings/render.h"
#include "engine/config/config.h"
#include "engine/hub/executor/executor.h"
#include "engine/ntp/service.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

namespace {

std::string overlayTextOf(const settings::CoreSettings& s) {
  return s.profile ? s.profile->text : std::string();
}

}  // namespace

runtime::StartOptions Engine::runningOptionsLocked() const {
  runtime::StartOptions o;
  o.Config = source_config_;
  o.CustomOverride = overlayTextOf(applied_settings_);
  o.Revision = revision_;
  o.ProfileID = traffic_profile_;
  o.Mode = mode_;
  o.Port = port_;
  o.DisabledRuleIndices = disabledRoutingIndicesLocked();
  o.settingsOverride = applied_settings_;
  return o;
}

Result<protocol::RawJSON> Engine::reconnectLocked(bool allow_lan, runtime::StartOptions o) {
  if (validator_) {
    int64_t port = o.Port ? *o.Port : port_;
    auto eff = effectiveSettingsLocked(o);
    if (!eff) return Fail(std::move(eff.error()));
    auto rendered =
        settings::normalizeSettings(o.Config, o.Mode.empty() ? mode_ : o.Mode, allow_lan, port, *eff);
    if (!rendered) return Fail(std::move(rendered.error()));
    if (auto r = validator_(rendered->text); !r) return Fail(std::move(r.error()));
  }
  // What brings the present run back when the new one fails.
  const int64_t was_port = port_;
  const bool was_tun = tun_.Active();
  const bool was_system_proxy = system_proxy_;
  const bool was_lan = allow_lan_;
  std::map<std::string, std::string> selections;
  if (auto all = runtime::allProxies()) selections = runtime::restorableSelections(*all);
  runtime::StartOptions back = runningOptionsLocked();
  back.Tun = was_tun;
  back.Port = was_port;
  back.Selections = selections;

  if (o.ProfileID.empty() && !o.SwitchProfile) o.ProfileID = traffic_profile_;
  if (!o.Tun) o.Tun = was_tun;
  if (!o.SwitchProfile) o.runtimeSelections = selections;
  if (auto r = stopForRestartLocked(o.keepPlatformTun); !r) return Fail(std::move(r.error()));
  o.ConfirmReconnect = false;
  o.RefreshRevision.clear();
  allow_lan_ = allow_lan;
  const bool keep_tun = o.keepPlatformTun;
  auto started = startLocked(std::move(o));
  if (started && was_system_proxy) {
    auto r = configureSystemProxyLocked(true);
    system_proxy_ = static_cast<bool>(r);
    if (!r) started = Fail(std::move(r.error()));
  }
  if (started) return snapshotJSONLocked();

  if (state_ == runtime::CoreState::Running) {
    if (auto r = stopForRestartLocked(keep_tun); !r) return Fail(std::move(r.error()));
  }
  allow_lan_ = was_lan;
  auto restored = startLocked(std::move(back));
  if (!restored) {
    state_ = runtime::CoreState::Error;
    last_error_ = "新配置启动失败，旧配置恢复也失败，请重新连接";
    return Fail(protocol::NewAPIError("RESTORE_FAILED", last_error_, true));
  }
  if (was_system_proxy) {
    if (auto r = configureSystemProxyLocked(true); !r)
      return Fail(protocol::NewAPIError("RESTORE_FAILED",
                                        "已恢复原内核配置，但系统代理未恢复：" + r.error().Text(), true));
    system_proxy_ = true;
  }
  return Fail(protocol::NewAPIError("RELOAD_FAILED",
                                    "新配置启动失败，已恢复上次成功配置：" + started.error().Text(), true));
}

Result<protocol::RawJSON> Engine::restartCurrentLocked(bool allow_lan) {
  runtime::StartOptions o = runningOptionsLocked();
  o.keepPlatformTun = true;
  auto r = reconnectLocked(allow_lan, std::move(o));
  // A restart that leaves nothing running removes the virtual adapter.
  if (state_ != runtime::CoreState::Running) (void)tun_.Stop();
  return r;
}

Result<void> Engine::stopForRestartLocked(bool keep_tun) {
  cancelPreviewsLocked();
  if (resource_updates_ > 0)
    return Fail(protocol::NewAPIError("RESOURCE_BUSY", "资源正在更新，请稍后断开", true));
  if (auto r = restoreProxyForStopLocked(); !r) return r;
  system_proxy_ = false;
  return stopRuntimeLocked(keep_tun);
}

Result<void> Engine::stopRuntimeLocked(bool keep_tun) {
  if (state_ == runtime::CoreState::Stopped) return {};
  state_ = runtime::CoreState::Stopping;
  // Nothing made under the old configuration is logged from here on.
  clearDNSScope();
  stopGeoSchedulerLocked();
  const tunnel::TunnelPtr& tunnel = tunnel::Default();
  if (keep_tun) {
    tunnel->SetStatus(tunnel::TunnelStatus::Suspend);
    tunnel->UpdateRulesBlocking({}, {}, {});
  }
  runtime::stopDNSListener(dns_listener_);
  local_listeners_.Close();
  runtime::publishProxyIndex(nullptr);
  statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
    t->Close();
    return true;
  });
  stopTrafficLocked();
  if (!keep_tun) (void)tun_.Stop();
  ntp::ReCreateNTPService("", 0, "", tunnel, false);
  executor::Shutdown();
  if (current_) {
    runtime::closeConfigProviders(*current_);
    current_.reset();
  }
  state_ = runtime::CoreState::Stopped;
  if (int level = settings::logLevelNumber(settings_.LogLevel); level >= 0) log_minimum_->store(level);
  appendCoreLog(*this, "info", "用户已断开连接");
  return {};
}

}  // namespace zarvo::coreadapter
