// Remote rule sets the desktop host manages: the request record of
// resources.prepareRule / ruleStatus / ruleContents, its checks, the cache
// file a request names (the very file the engine's provider for the same
// record reads), and the status row of one request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/protocol/line_protocol_json.h"
#include "core-adapter/resources/resource.h"
#include "core-adapter/resources/ruledownload.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::resources {

struct remoteRuleRequest {
  std::string url;
  std::string userAgent;
  std::string route;               // accepted, unused
  std::optional<int64_t> timeout;  // accepted, unused
  uint64_t physicalNetwork = 0;    // accepted, unused
  protocol::RawJSON physicalDNS;   // accepted, unused
  std::string systemProxy;         // accepted, unused
  std::string profileId;
  std::string name;
  std::string behavior;
  std::string format;
  int64_t interval = 0;
  protocol::RawJSON headers;  // object: name to a string or a list of strings
  bool builtIn = false;
  std::vector<std::string> fallback;

  // The record under rule-providers through the profile's path rule, as a
  // path relative to the data folder; presets in "built-in/" beside.
  Result<std::string> cachePath(const RuleHeaderMap& headers) const;
};

// The payload's fields (the decoder's REQUEST_TOO_LARGE / INVALID_REQUEST).
Result<remoteRuleRequest> decodeRemoteRuleRequest(std::string_view payload);
// The fields of one request for a record of one's own (ruleStatus's list,
// ruleContents' payload).
std::vector<protocol::JSONField> remoteRuleRequestFields(remoteRuleRequest& r);

// The headers member as a JSON mapping (absent and null: none).
Result<value::Mapping> remoteRuleHeaderObject(const remoteRuleRequest& r);

// A rule-set scope: at most 128 bytes of letters, digits, ".", "_", "-".
bool validRemoteRuleProfileId(std::string_view id);

// The preset form: "zarvo-preset-" and 1 to 50 of a-z, 0-9, "-"; interval
// 0; format "text"; behavior "domain" or "classical"; no headers.
bool validBuiltInRuleRequest(const remoteRuleRequest& r);

// prepareRule's checks before the download, in their order; the name is
// trimmed first. INVALID_REMOTE_RULE with the first failure's text; the
// address and the header map as the download takes them.
struct checkedRemoteRule {
  url::URL target;
  RuleHeaderMap headers;
};
Result<checkedRemoteRule> checkRemoteRuleRequest(remoteRuleRequest& r);

// The reply of resources.prepareRule.
protocol::RawJSON preparedRuleJSON(const std::string& behavior, const std::string& format, size_t size,
                                   int64_t count);

// ruleStatus's payload: the scope and at most 160 requests.
struct remoteRuleStatusQuery {
  std::string profileId;
  std::vector<remoteRuleRequest> providers;
};
Result<remoteRuleStatusQuery> decodeRemoteRuleStatusQuery(std::string_view payload);

// The row before the cache file is read.
Resource remoteRuleRow(const remoteRuleRequest& r);

}  // namespace zarvo::coreadapter::resources

namespace zarvo::config {
struct Config;
}

namespace zarvo::coreadapter::resources {

// The networks a managed provider's downloads take, asked at each read.
using RuleNetworkSource = std::function<RuleNetwork()>;

// Gives each rule provider of the profile marked x-zarvo-managed (type
// http) a vehicle that downloads over the three routes (the current
// connection allowed), normalises the content and writes the engine's
// cache file; a scoped one first gets the unscoped cache when it has none.
// Its header map passes the download's header rule, else the parse fails
// with that rule's text. Inline providers with x-zarvo-builtin-source
// become presets (presetrules.h) reading their cache under homeDir.
Result<void> installManagedRemoteRuleVehicles(const value::Value& doc, config::Config& cfg,
                                              const std::string& homeDir, RuleNetworkSource network);

}  // namespace zarvo::coreadapter::resources
