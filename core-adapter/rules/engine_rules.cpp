// The core object's rule-management members: the live rule list.
#include "core-adapter/engine.h"
#include "core-adapter/rules/live_rules.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter {

Result<protocol::RawJSON> Engine::routingRulesLocked(std::string_view method, std::string_view payload) {
  rules::RunningRules run;
  run.running = state_ == runtime::CoreState::Running;
  run.revision = revision_;
  run.profileId = traffic_profile_;
  if (current_) run.rules = &current_->Rules;
  return rules::routingRules(method, payload, run, [this] { clearEgressCacheLocked(); });
}

}  // namespace zarvo::coreadapter
