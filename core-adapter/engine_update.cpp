// updates.*: served before the main lock by the updater; the route of a
// package download is decided here, under the main lock, from the running
// engine, the user's last group choice and the traffic profile.
#include "core-adapter/engine.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/system/updater/updater.h"

namespace zarvo::coreadapter {

protocol::ReplyEnvelope Engine::updatesEnvelope(std::string_view method, std::string_view payload) {
  if (method == "updates.progress") return protocol::envelopeOf(updater_->Progress(payload));
  std::string dir = DataDir();
  if (dir.empty())
    return protocol::envelopeOf(Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化", false)));
  return protocol::envelopeOf(updater_->Handle(method, payload, dir, [this](const std::string& packageURL) {
    return updateDownloadRoute(packageURL);
  }));
}

updater::DownloadRoute Engine::updateDownloadRoute(const std::string& packageURL) {
  std::lock_guard lock(mu_);
  updater::DownloadRoute route;
  if (tun_.Active()) {
    route.System = true;
    return route;
  }
  if (state_ != runtime::CoreState::Running) return route;
  auto metadata = updater::metadataForURL(packageURL);
  if (!metadata) return route;
  std::string group;
  if (update_selection_ && update_selection_->profile_id == traffic_profile_)
    group = update_selection_->group;
  auto all = runtime::allProxies();
  if (!all) return route;
  auto proxy = updater::selectedUpdateProxy(*all, mode_, group, applied_settings_.TestURL, **metadata);
  if (proxy) route.ProxyDial = updater::proxyDial(std::move(proxy));
  return route;
}

}  // namespace zarvo::coreadapter
