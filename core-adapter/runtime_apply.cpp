// How a parsed configuration reaches the engine: the parse with the core's
// additions, and the executor's apply with the core's hooks around it.
#include "core-adapter/runtime_apply.h"

#include "core-adapter/api_error.h"
#include "core-adapter/engine.h"
#include "core-adapter/providers_ready.h"
#include "core-adapter/routing_rules.h"
#include "core-adapter/settings_error.h"
#include "engine/common/netip/netip.h"
#include "engine/common/value/yaml.h"
#include "engine/config/config.h"
#include "engine/hub/executor/executor.h"
#include "engine/ntp/service.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

namespace {

// A rule provider the desktop host manages reads the core's own cache of
// remote rule sets; that cache is not part of this build yet.
Result<void> installManagedRemoteRuleVehicles(std::string_view rendered) {
  // The document was parsed once already: read it again only when the
  // marker can be in it.
  if (rendered.find("x-zarvo-managed") == std::string_view::npos) return {};
  auto doc = value::ParseYAML(rendered);
  if (!doc || !doc->IsMapping()) return {};  // the parser accepted it: nothing managed to find
  const value::Value* providers = doc->AsMapping().Find(std::string_view("rule-providers"));
  if (!providers || !providers->IsMapping()) return {};
  for (const auto& entry : providers->AsMapping()) {
    if (!entry.value.IsMapping()) continue;
    const value::Value* managed = entry.value.AsMapping().Find(std::string_view("x-zarvo-managed"));
    if (!managed || managed->IsNull() || (managed->IsBool() && !managed->AsBool())) continue;
    return Fail(NotImplemented("x-zarvo-managed"));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<config::Config>> parseCoreConfig(std::string_view rendered) {
  auto cfg = config::Parse(rendered);
  if (!cfg) return Fail(std::move(cfg.error()));
  if (auto r = installManagedRemoteRuleVehicles(rendered); !r) {
    closeConfigProviders(**cfg);
    return Fail(std::move(r.error()));
  }
  return std::move(*cfg);
}

Result<std::shared_ptr<config::Config>> prepareProfileRuntimeConfig(std::string_view rendered,
                                                                    const std::vector<int64_t>& disabled) {
  auto cfg = parseCoreConfig(rendered);
  if (!cfg) {
    if (OwnAPIError(cfg.error())) return Fail(std::move(cfg.error()));
    return Fail(NewAPIError("INVALID_CONFIG", "Harlun 拒绝配置：" + cfg.error().Text(), false));
  }
  if (auto r = applyDisabledRoutingIndices((*cfg)->Rules, disabled); !r) {
    closeConfigProviders(**cfg);
    return Fail(std::move(r.error()));
  }
  // Node-entry retries come with the core's node-entry resolution.
  return std::move(*cfg);
}

Result<void> Engine::applyRuntimeCoreLocked(const std::shared_ptr<config::Config>& cfg, bool wrap,
                                            const std::function<Result<void>()>& beforeRunning) {
  // The engine neither starts NTP nor opens a DNS listener of its own: the
  // record loses both for the apply and gets them back on every way out.
  auto ntp_settings = cfg->NTP;
  std::string dns_listen = cfg->DNS ? cfg->DNS->Listen : std::string();
  cfg->NTP = std::make_shared<config::NTP>();
  if (cfg->DNS) cfg->DNS->Listen.clear();
  struct Restore {
    const std::shared_ptr<config::Config>& cfg;
    std::shared_ptr<config::NTP> ntp;
    std::string listen;
    ~Restore() {
      cfg->NTP = ntp;
      if (cfg->DNS) cfg->DNS->Listen = listen;
    }
  } restore{cfg, ntp_settings, dns_listen};

  // Runs once, before whichever provider loads first or else in the hook.
  auto post = std::make_shared<BeforeInit>([ntp_settings] {
    if (!ntp_settings || !ntp_settings->Enable) return;
    ntp::ReCreateNTPService(netip::JoinHostPort(ntp_settings->Server, std::to_string(ntp_settings->Port)),
                            ntp_settings->Interval, ntp_settings->DialerProxy, tunnel::Default(),
                            ntp_settings->WriteToSystem);
  });
  if (wrap) wrapConfigProviders(*cfg, [post] { post->Run(); });
  return executor::ZarvoApplyConfig(cfg, /*force=*/false, [&]() -> Result<void> {
    post->Run();
    if (auto r = waitForProviders(*cfg); !r) return r;
    if (beforeRunning) return beforeRunning();
    return {};
  });
}

// In-place swaps of a running profile are not built yet: every switch of
// a running engine takes the reconnect road.
bool Engine::canReloadProfileLocked(int64_t, std::string_view, std::optional<bool>, const CoreSettings&) const {
  return false;
}

// Refreshing only the routing of a running engine is not built yet: the
// refresh is never applied, and the start goes on to the reconnect.
Result<bool> Engine::refreshRoutingLocked(std::string_view, const std::vector<int64_t>&) { return false; }

std::vector<int64_t> Engine::disabledRoutingIndicesLocked() const {
  if (!current_) return {};
  auto rules = tunnel::Default()->Rules();
  if (!rules) return {};
  return disabledRoutingIndices(*rules);
}

void Engine::startTrafficLocked(const std::string& profile_id) {
  if (profile_id.empty() || profile_id.size() > 128 || profile_id == traffic_profile_) return;
  stopTrafficLocked();
  traffic_profile_ = profile_id;
}

void Engine::stopTrafficLocked() { traffic_profile_.clear(); }

}  // namespace zarvo::coreadapter
