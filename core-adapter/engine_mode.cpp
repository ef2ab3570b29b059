// The route mode (core.mode) and a manual choice in a group (core.select).
#include <memory>

#include "core-adapter/engine.h"
#include "core-adapter/runtime/builtin_proxies.h"
#include "core-adapter/runtime/group_select.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/route_switch.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "core-adapter/settings/render.h"
#include "engine/config/config.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

namespace {

// Requests are decoded, checked against the run the caller expects, applied to the mode or to a
// group's choice, and answered with JSON. modeLocked leaves the change to setRouteModeLocked,
// where checks, rendering and the file write all come before the running tunnel is touched.
// selectLocked works on the live proxy table and needs a running core. SetRouteSwitchObserver
// takes mu_ itself, while the other methods take no lock.
constexpr std::string_view kRouteModeFile = "route-mode.json";
constexpr std::string_view kRouteModeLabel = "出站模式";

}  // namespace

// A mode switch copies the observer when it begins, so a replacement set here counts from the next
// switch on.
void Engine::SetRouteSwitchObserver(FlowObserver observer) {
  std::lock_guard lock(mu_);
  route_switch_observer_ = std::move(observer);
}

Result<void> Engine::setRouteModeLocked(std::string_view mode, std::string_view group) {
  auto value = runtime::routeModeValue(mode);
  if (!value) return Fail(protocol::NewAPIError("INVALID_MODE", "模式仅支持 rule、global、direct", false));
  const bool applied = current_ != nullptr;
  settings::RenderedConfig rendered;
  // With no current configuration nothing is rendered or switched: the mode is only saved and kept
  // in mode_, which startLocked uses when a start names none.
  if (applied) {
    auto r = settings::normalizeSettings(source_config_, mode, allow_lan_, port_, applied_settings_);
    if (!r) return Fail(std::move(r.error()));
    rendered = std::move(*r);
  }
  // An empty group always passes. A named one needs both "global" and a running core, so "rule"
  // with a group is refused, and so is "global" while stopped.
  if (!group.empty() && !(mode == "global" && state_ == runtime::CoreState::Running))
    return Fail(protocol::NewAPIError("INVALID_GLOBAL_GROUP", "仅已连接的全局模式可以指定出口分组", false));
  runtime::GlobalChoice global;
  // The member is resolved before the file is written, so a refused group changes neither the file
  // nor the engine. A missing proxy table counts as an empty one.
  if (applied && *value == tunnel::TunnelMode::Global) {
    auto all = runtime::allProxies();
    const runtime::ProxyTable none;
    auto chosen = runtime::chooseGlobalMember(all ? *all : none, std::string(group));
    if (!chosen) return Fail(std::move(chosen.error()));
    global = std::move(*chosen);
  }
  // The file first: a failed write leaves the engine as it was.
  const std::string saved = "{\"mode\":\"" + std::string(mode) + "\"}";
  if (auto r = settings::writeCoreState(data_dir_, kRouteModeFile, kRouteModeLabel, saved); !r)
    return Fail(std::move(r.error()));
  if (applied) {
    runtime::storeGlobalMember(global);
    if (current_->General) current_->General->Mode = *value;
    const tunnel::TunnelPtr& tunnel = tunnel::Default();
    // Every flow the switch closes is listed among the recent requests.
    auto observer = [history = request_history_->observer(),
                     extra = route_switch_observer_](const statistic::TrackerInfoPtr& info) {
      // The lambda owns copies of both observers and does not capture the engine, so it reads no
      // engine field while flows close.
      if (!info) return;
      history(info);
      if (extra) extra(info);
    };
    runtime::WaitOnRuntime(tunnel->ZarvoSwitchMode(*value, std::move(observer)), tunnel);
    // Text and hash move together: startRunningLocked compares the hash to detect a change, and
    // refreshRoutingLocked drops its cached document when the hash differs. revision_ stays, so a
    // caller's expectedRevision still matches after a mode change.
    active_config_ = std::move(rendered.text);
    config_hash_ = std::move(rendered.hash);
  }
  mode_ = std::string(mode);
  return {};
}

Result<protocol::RawJSON> Engine::modeLocked(std::string_view payload) {
  std::string mode, group, expected_revision, expected_instance, expected_profile;
  bool expect_stopped = false;
  const protocol::JSONField fields[] = {
      {"mode", &mode},
      {"group", &group},
      {"expectedRevision", &expected_revision},
      {"expectedInstanceId", &expected_instance},
      {"expectedProfileId", &expected_profile},
      {"expectStopped", &expect_stopped},
  };
  if (auto r = protocol::decodePayload(payload, "modeRequest", fields); !r) return Fail(r.error());
  const bool running = state_ == runtime::CoreState::Running;
  // A field left out checks nothing. Error counts as stopped, and an expected instance is stale
  // whenever the core is not running. Expected profile "a" is refused while "b" runs, but passes
  // while traffic_profile_ is empty.
  const bool stale =
      (expect_stopped && state_ != runtime::CoreState::Stopped && state_ != runtime::CoreState::Error) ||
      (!expected_revision.empty() && expected_revision != revision_) ||
      (!expected_instance.empty() && (!running || expected_instance != instance_id_)) ||
      (!expected_profile.empty() && !traffic_profile_.empty() && expected_profile != traffic_profile_);
  if (stale) return Fail(protocol::NewAPIError("PROFILE_CHANGED", "运行配置已改变，未修改出站模式", true));
  if (auto r = setRouteModeLocked(mode, group); !r) return Fail(std::move(r.error()));
  return snapshotJSONLocked();
}

Result<protocol::RawJSON> Engine::selectLocked(std::string_view payload) {
  std::string group, name, expected_revision;
  bool selection_only = false;
  const protocol::JSONField fields[] = {
      {"group", &group},
      {"name", &name},
      {"expectedRevision", &expected_revision},
      {"selectionOnly", &selection_only},
  };
  if (auto r = protocol::decodePayload(payload, "selectRequest", fields); !r) return Fail(r.error());
  if (state_ != runtime::CoreState::Running)
    return Fail(protocol::NewAPIError("NOT_RUNNING", "请先连接", false));
  if (!expected_revision.empty() && expected_revision != revision_)
    return Fail(protocol::NewAPIError("PROFILE_CHANGED", "运行配置已改变，未修改策略组选择", true));
  auto all = runtime::allProxies();
  const runtime::ProxyTable none;
  auto proxy = runtime::selectGroupMember(all ? *all : none, group, name);
  if (!proxy) return Fail(std::move(proxy.error()));
  // Only the profile and group are remembered, not the member, and a choice in the built-in global
  // group leaves the earlier record in place.
  if (!runtime::builtInGlobal(*proxy)) update_selection_ = UpdateSelection{traffic_profile_, group};
  if (selection_only) return selectionResultLocked(group, name, *proxy);
  return snapshotJSONLocked();
}

// The revision, instance and generation tell the caller which run the choice belongs to;
// startFreshLocked raises the generation by one.
protocol::RawJSON Engine::selectionResultLocked(const std::string& group, const std::string& name,
                                                const std::shared_ptr<constant::Proxy>& proxy) const {
  runtime::SelectionResult r = runtime::selectionResult(group, name, proxy);
  r.revision = revision_;
  r.instanceId = instance_id_;
  r.generation = generation_;
  return protocol::RawJSON{runtime::selectionResultJSON(r)};
}

}  // namespace zarvo::coreadapter
