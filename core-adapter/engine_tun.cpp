// The desktop TUN switch and the routes of the system TUN (core.tun,
// core.tunRoutes).
#include "core-adapter/engine.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/tun_preflight.h"
#include "engine/config/config.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

Result<void> Engine::setTunLocked(bool enabled) {
  if (!enabled) {
    // The adapter stays in the slot when it cannot be removed, so that the
    // desktop can try again.
    return tun_.SwitchOff();
  }
  if (state_ != runtime::CoreState::Running)
    return Fail(protocol::NewAPIError("NOT_RUNNING", "请先连接后开启 TUN", false));
  if (auto r = runtime::preflightTun(); !r) return r;
  lconfig::Tun record = runtime::desktopTunRecord(settings::desktopTunOptions(applied_settings_.Tun));
  if (current_ && current_->General)
    record.RouteExcludeAddress = current_->General->Inbound.Tun.RouteExcludeAddress;
  return tun_.Start(record, tunnel::Default());
}

Result<protocol::RawJSON> Engine::tunRoutesLocked(std::string_view payload) {
  bool included = false;
  const protocol::JSONField fields[] = {{"included", &included}};
  if (auto r = protocol::decodePayload(payload, "tunRoutesRequest", fields); !r) return Fail(r.error());
  if (!current_ || !current_->General)
    return Fail(protocol::NewAPIError("NOT_RUNNING", "内核尚未启动，无法取得系统 TUN 路由", false));
  const std::vector<netip::Prefix>& excluded = current_->General->Inbound.Tun.RouteExcludeAddress;
  return runtime::tunRoutesJSON(included ? settings::tunRouteComplement(excluded) : excluded);
}

}  // namespace zarvo::coreadapter
