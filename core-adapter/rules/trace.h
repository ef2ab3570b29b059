// The routing trace: where the running engine would send a connection to a
// target, found without opening one. The flow record is built as an
// inbound would build it and the rule list is walked as the engine's own
// matching walks it, on the inner rules of the wrappers (no count changes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/protocol/line_protocol_json.h"
#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/config/config.h"
#include "engine/constant/metadata.h"

namespace zarvo::coreadapter::rulemgmt {

// The payload of core.rules.trace.
struct RoutingTraceOptions {
  std::string revision;
  std::string profileId;
  std::string expectedInstanceId;
  std::string host;
  int64_t port = 0;
  std::string network;
  std::string inbound;
  std::string process;
  std::string processPath;
  std::string sourceIp;
  int64_t sourcePort = 0;
  int64_t inboundPort = 0;
  std::string inboundName;
  std::string destinationIp;
};
Result<RoutingTraceOptions> decodeRoutingTraceOptions(std::string_view payload);

// An IP literal for the trace: brackets dropped, no zone, an IPv4-mapped
// address as IPv4. INVALID_REQUEST "请输入有效的 IPv4 或 IPv6 地址".
Result<netip::Addr> traceAddress(std::string_view text);

// A host name as lookups convert it (UTS #46, non-transitional, STD3, bidi
// and joiner checks, no DNS length check), lower case; none when it is no
// usable domain.
std::optional<std::string> traceDomain(std::string_view text);

// Validates and normalises the options (host in place) and builds the flow
// record; every failure is INVALID_REQUEST.
Result<constant::Metadata> buildTraceMetadata(RoutingTraceOptions& o);

struct TraceRule {
  int64_t index = 0;
  std::string type, payload, adapter, subRule;
};
struct TraceStep {
  TraceRule rule;
  std::string status;
};

constexpr size_t kMaxTraceSteps = 100;

struct TraceResult {
  std::string mode, revision, profileId, instanceId, host;
  int64_t port = 0;
  std::string network;
  std::string resolvedIp;
  bool dnsAttempted = false;
  std::string dnsError;
  std::string outbound;
  std::vector<std::string> chain;
  std::optional<TraceRule> matchedRule;
  std::vector<TraceStep> steps;
  int64_t omittedSteps = 0;

  void record(TraceStep step);
  std::string JSON() const;
};

// What one matching pass reads of the running engine (under its lock).
struct TraceView {
  std::string_view mode;  // "rule", "global" or "direct"
  std::string_view revision, profileId, instanceId;
  const config::RuleList* rules = nullptr;
  const config::SubRuleMap* subRules = nullptr;
  const config::ProxyMap* proxies = nullptr;
  // The running configuration's text (REMATCH targets are read from it).
  std::string_view configText;
};

struct TracePass {
  TraceResult result;
  // Set when a rule needs the address of this host name first.
  std::optional<std::string> resolve;
};

// One matching pass over a copy of the flow record. resolve: rules that
// need an address may ask for it (the pass then stops and names the host).
// destinationGiven: the caller named the address (no address mappings).
Result<TracePass> matchTrace(const TraceView& view, const RoutingTraceOptions& o, constant::Metadata m,
                             bool resolve);

// The path of a proxy through its groups' current choices, untouched (no
// health check starts), at most 128 entries.
std::vector<constant::ProxyPtr> traceProxyPath(const constant::ProxyPtr& proxy, const constant::Metadata& m);

// REMATCH targets from the running configuration's text.
Result<void> applyTraceRematch(std::string_view configText, const constant::ProxyPtr& adapter,
                               constant::Metadata& m);

inline constexpr std::string_view kTraceDNSError = "目标域名解析失败，已按未取得目标 IP 的情况匹配";

}  // namespace zarvo::coreadapter::rulemgmt
