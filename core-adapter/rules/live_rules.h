// The running engine's rule list as the desktop's rule page reads and
// switches it: one row per rule with its switch and hit count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core-adapter/protocol/line_protocol_json.h"
#include "engine/common/errors/errors.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter::rulemgmt {

// The payload of core.rules.get and core.rules.set.
struct RoutingRuleRequest {
  std::string revision;
  std::string profileId;
  std::optional<int64_t> index;
  std::optional<bool> disabled;
};
Result<RoutingRuleRequest> decodeRoutingRuleRequest(std::string_view payload);

// What the two methods need of the running engine, read under the main lock.
struct RunningRules {
  bool running = false;
  std::string_view revision;
  std::string_view profileId;
  const config::RuleList* rules = nullptr;  // null: no configuration
};

// One routingRuleHit row: {"index":i,"disabled":b,"hits":"n"}; the count is
// the wrapper's unsigned 64-bit count in decimal, exactly.
void appendRuleHit(std::string& out, int64_t index, const constant::RuleWrapper& rule);

// core.rules.set when method is "core.rules.set", else core.rules.get.
// switched runs after a switch was set (the caller empties what depends on
// the routing, also when the value did not change).
Result<protocol::RawJSON> routingRules(std::string_view method, std::string_view payload,
                                       const RunningRules& run, const std::function<void()>& switched);

}  // namespace zarvo::coreadapter::rulemgmt
