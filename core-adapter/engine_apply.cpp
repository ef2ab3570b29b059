// How a parsed configuration reaches the engine: the executor's apply with
// the core's hooks around it, and the routing of a running engine.
#include "core-adapter/engine.h"

#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/routing_rules.h"
#include "engine/common/netip/netip.h"
#include "engine/config/config.h"
#include "engine/hub/executor/executor.h"
#include "engine/ntp/service.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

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
  // The providers keep the hook, and the record keeps the providers: the
  // record is held weakly so that it is not kept alive by itself.
  std::weak_ptr<const config::Config> weak_cfg = cfg;
  auto post = std::make_shared<runtime::BeforeInit>([this, weak_cfg, ntp_settings] {
    if (auto applied_cfg = weak_cfg.lock()) observeDNS(applied_cfg);
    if (!ntp_settings || !ntp_settings->Enable) return;
    ntp::ReCreateNTPService(netip::JoinHostPort(ntp_settings->Server, std::to_string(ntp_settings->Port)),
                            ntp_settings->Interval, ntp_settings->DialerProxy, tunnel::Default(),
                            ntp_settings->WriteToSystem);
  });
  if (wrap) runtime::wrapConfigProviders(*cfg, [post] { post->Run(); });
  auto applied = executor::ZarvoApplyConfig(cfg, /*force=*/false, [&]() -> Result<void> {
    post->Run();
    if (auto r = runtime::waitForProviders(*cfg); !r) return r;
    if (beforeRunning) return beforeRunning();
    return {};
  });
  // The core opens its proxy ports itself, so the apply above did not warn.
  if (applied && cfg->General) executor::WarnIfOpenProxy(*cfg->General);
  return applied;
}

std::vector<int64_t> Engine::disabledRoutingIndicesLocked() const {
  if (!current_) return {};
  auto rules = tunnel::Default()->Rules();
  if (!rules) return {};
  return runtime::disabledRoutingIndices(*rules);
}

}  // namespace zarvo::coreadapter
