// The network steps of an exit query: the probe dial through the running
// engine, the echo query, the IP-quality lookup over staggered source
// groups and the metadata step that runs it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/services/egress.h"
#include "core-adapter/services/probe/endpoints.h"
#include "engine/common/async/context.h"
#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"
#include "engine/tunnel/tunnel.h"
#include "platform/uplink.h"

namespace zarvo::coreadapter::services {

using async::Task;

// What a probe dial needs of the running engine.
struct ProbeRoutes {
  // The tunnel's current route mode (read without a lock).
  std::function<tunnel::TunnelMode()> mode;
  // Every proxy by name; may be null.
  runtime::ProxyMembersPtr proxies;
  // A "tcp" dial to "host:port" through the rules as an inner flow (the
  // engine's DNS dialer with the proxy name "RULES").
  std::function<Task<Result<net::ConnPtr>>(async::Context, std::string address)> rules;
};
// The engine's own routes: its tunnel, its proxy index, its DNS dialer.
ProbeRoutes engineProbeRoutes();

// Through proxy; else GLOBAL (global mode) or DIRECT (direct mode); else
// the rules. The connection reports its chain.
Task<Result<constant::ConnPtr>> dialProbe(async::Context ctx, ProbeRoutes routes, constant::ProxyPtr proxy,
                                          constant::MetadataPtr metadata);

// Clock of the result times.
using NowFunc = std::function<text::Time()>;

// One echo query from base; failures become status "error". fixed: an
// address dialled in place of the URL's host. userAgentURLs: the URLs sent
// with "Zarvo/egress-check".
Task<EgressResult> lookupEgressIP(async::Context ctx, ProbeRoutes routes, constant::ProxyPtr proxy,
                                  std::string url, std::optional<netip::Addr> fixed, EgressResult base,
                                  std::vector<std::string> userAgentURLs, NowFunc now);

struct IPQualitySource {
  std::string name;
  std::string address;
};
using QualityGroups = std::vector<std::vector<IPQualitySource>>;
struct QualityPlan {
  QualityGroups groups;
  std::chrono::milliseconds step{1000};
};
// The six sources in their groups, with a step of 1 s.
QualityPlan defaultQualityLookupOptions(const probe::ServiceEndpoints& endpoints, const std::string& ip,
                                        const std::string& metadataBase);
using QualityBuilder = std::function<QualityPlan(const std::string& ip, const std::string& metadataBase)>;

// One source's body, or its failure ("rate_limited", "failed" or the
// network error).
using QualityFetch = std::function<Task<Result<std::string>>(async::Context, IPQualitySource)>;
Task<Result<std::string>> fetchIPQuality(async::Context ctx, ProbeRoutes routes, IPQualitySource source,
                                         constant::ProxyPtr proxy);

struct QualityOutcome {
  std::optional<IPQuality> quality;
  std::optional<EgressResult> metadata;
};
// The first verdict, and ipQuery's metadata (waited for after a verdict).
// Tasks left running when it returns drop their answers unread.
Task<QualityOutcome> lookupIPQuality(async::Context ctx, std::string ip, QualityGroups groups,
                                     std::chrono::milliseconds step, QualityFetch fetch);

// result with metadata and quality filled in, within 3 s of ctx.
Task<EgressResult> lookupEgressMetadataThroughProxyWithQuality(
    async::Context ctx, EgressResult result, ProbeRoutes routes, constant::ProxyPtr proxy, QualityPlan plan,
    std::chrono::milliseconds limit = std::chrono::seconds(3));

// The operating system's route, interface and resolver tables, for the
// direct exit (direct.h); replaceable by a test.
struct UplinkSystem {
  std::function<std::vector<platform::UplinkRoute>(platform::RouteFamily)> routes;
  std::function<std::optional<platform::UplinkLink>(const std::string&)> link;
  std::function<std::vector<std::string>()> dns;
};

// This machine's tables (platform/uplink.h).
UplinkSystem systemUplink();

// What the dispatcher hands an exit query: the echo URL, the metadata base,
// the quality-source builder, and the limits and clock (tests shorten them).
struct EgressEndpoints {
  std::string echo;
  std::string metadataBase;
  QualityBuilder quality;
  // Sent with the echo's own User-Agent.
  std::vector<std::string> agentURLs;
  // Direct mode observes the uplink when echo is this URL.
  std::string echoIPv4;
  std::string fallback;
  std::shared_ptr<const probe::ServiceEndpoints> table;
  UplinkSystem uplink;
  std::chrono::milliseconds queryLimit{8000};
  std::chrono::milliseconds qualityLimit{3000};
  NowFunc now;
};
// The table's endpoints with the default limits.
EgressEndpoints defaultEgressEndpoints(std::shared_ptr<const probe::ServiceEndpoints> table);

}  // namespace zarvo::coreadapter::services
