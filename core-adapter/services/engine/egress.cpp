// core.egress: the exit address of the current route, a group or a node,
// served from the per-route cache or found by one query at a time outside
// the main lock.
#include "core-adapter/engine.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/group_select.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "core-adapter/services/direct.h"
#include "core-adapter/services/egress_cache.h"
#include "core-adapter/services/egress_lookup.h"
#include "core-adapter/services/probe/endpoints.h"
#include "engine/component/dialer/dialer.h"

namespace zarvo::coreadapter {

namespace {

constexpr auto kFresh = std::chrono::seconds(60);
constexpr auto kForcedFresh = std::chrono::seconds(5);
constexpr auto kMetadataWithVerdict = std::chrono::minutes(30);
constexpr auto kMetadataWithout = std::chrono::minutes(5);

Error stale() {
  return protocol::NewAPIError("STALE_OPERATION", "出口查询期间配置或节点选择发生变化，已丢弃旧结果", true);
}

}  // namespace

void Engine::loadServiceEndpointsLocked() {
  auto table = std::make_shared<probe::ServiceEndpoints>(probe::loadServiceEndpoints(
      data_dir_, [this](std::string_view warning) { appendLog("warning", warning); }));
  service_endpoints_ = std::move(table);
}

std::shared_ptr<const probe::ServiceEndpoints> Engine::serviceEndpoints() const {
  std::lock_guard lock(mu_);
  if (service_endpoints_) return service_endpoints_;
  return std::make_shared<const probe::ServiceEndpoints>();
}

services::EgressCache& Engine::egressCacheLocked() {
  if (!egress_cache_) egress_cache_ = std::make_shared<services::EgressCache>();
  return *egress_cache_;
}

void Engine::clearEgressCacheLocked() {
  if (egress_cache_) egress_cache_->clearEgressCacheLocked();
}

std::string Engine::egressKeyLocked(const std::string& group) const {
  std::string json;
  auto all = runtime::allProxies();
  if (!group.empty()) {
    json = services::egressProxyDependenciesJSON(all ? *all : runtime::ProxyMembers{}, group);
  } else {
    json = services::selectionsJSON(all ? runtime::currentSelections(*all) : runtime::Selections{});
  }
  return services::egressRouteKey(generation_, revision_, mode_, group, json);
}

Result<protocol::RawJSON> Engine::egressAtWithQuality(std::string_view payload,
                                                      const services::EgressEndpoints& ends) {
  std::string group;
  bool force = false, ipv6Only = false;
  uint64_t physicalNetwork = 0;
  protocol::RawJSON physicalDNS;
  const protocol::JSONField fields[] = {
      {"group", &group},
      {"force", &force},
      {"physicalNetwork", &physicalNetwork},
      {"ipv6Only", &ipv6Only},
      {"physicalDNS", &physicalDNS},
  };
  if (auto r = protocol::decodePayload(payload, "egressOptions", fields); !r) return Fail(r.error());
  auto now = [&ends] { return ends.now ? ends.now() : text::Time::Now(); };

  services::EgressResult base;
  constant::ProxyPtr proxy;
  std::string routeKey, cacheKey;
  std::optional<services::EgressCacheEntry> previous;
  std::optional<services::DirectObservation> direct;
  // The uplink observation of direct mode: the engine dialer's own
  // interface name, when set, is the one the uplink must carry.
  auto observe = [&]() -> Result<services::DirectObservation> {
    return services::directObservationRoute(ends.uplink, dialer::GlobalInterfaceName().Load(),
                                            ends.table ? *ends.table : probe::ServiceEndpoints());
  };
  {
    std::unique_lock lock(mu_);
    base.Mode = mode_;
    if (state_ != runtime::CoreState::Running) return protocol::RawJSON{services::egressResultJSON(base)};
    if (mode_ == "direct") {
      group = "DIRECT";
      base.Kind = "direct";
    }
    if (!group.empty()) {
      auto all = runtime::allProxies();
      auto it = all ? all->find(group) : runtime::ProxyMembers::const_iterator{};
      if (!all || it == all->end() || !it->second)
        return Fail(protocol::NewAPIError("EGRESS_TARGET_NOT_FOUND",
                                          "出口检测目标已不存在，请重新选择节点或策略组", false));
      proxy = it->second;
    }
    routeKey = egressKeyLocked(group);
    cacheKey = routeKey;
    if (mode_ == "direct" && !ends.echoIPv4.empty() && ends.echo == ends.echoIPv4) {
      auto obs = observe();
      if (!obs) return Fail(std::move(obs.error()));
      cacheKey += obs->network;
      direct = std::move(*obs);
    }
    services::EgressCache& cache = egressCacheLocked();
    if (const services::EgressCacheEntry* e = cache.Find(cacheKey)) {
      const auto age = now().Sub(e->checked);
      const bool fresh = age < kFresh && (!force || age < kForcedFresh);
      if (fresh) {
        services::EgressResult cached = e->result;
        cached.Cached = true;
        return protocol::RawJSON{services::egressResultJSON(cached)};
      }
      previous = *e;
    }
    if (cache.busy) return Fail(protocol::NewAPIError("EGRESS_BUSY", "出口查询进行中，请稍后重试", true));
    cache.busy = true;
  }
  // Cleared on every way out, a fault included.
  struct Unbusy {
    Engine& e;
    ~Unbusy() {
      std::lock_guard lock(e.mu_);
      e.egressCacheLocked().busy = false;
    }
  } unbusy{*this};

  services::ProbeRoutes routes = services::engineProbeRoutes();
  auto work = [](services::EgressEndpoints ends, services::ProbeRoutes routes, constant::ProxyPtr proxy,
                 std::optional<services::DirectObservation> direct, services::EgressResult base,
                 std::optional<services::EgressCacheEntry> previous,
                 bool force) -> async::Task<std::pair<services::EgressResult, text::Time>> {
    const services::NowFunc now = ends.now ? ends.now : services::NowFunc([] { return text::Time::Now(); });
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), ends.queryLimit);
    services::EgressResult r;
    if (direct) {
      auto echo = services::lookupDirect(ctx, *direct, base, ends.fallback, ends.agentURLs, now);
      r = co_await std::move(echo);
    } else {
      auto echo =
          services::lookupEgressIP(ctx, routes, proxy, ends.echo, std::nullopt, base, ends.agentURLs, now);
      r = co_await std::move(echo);
    }
    // The metadata and quality go out the way the echo did.
    const constant::ProxyPtr way = direct ? direct->proxy : proxy;
    text::Time metadataChecked;
    if (r.Status == "ok") {
      bool reuse = false;
      if (previous && previous->result.IP == r.IP && !previous->metadataChecked.IsZero()) {
        const auto since = now().Sub(previous->metadataChecked);
        reuse = since < (previous->result.Quality
                             ? std::chrono::duration_cast<text::Duration>(kMetadataWithVerdict)
                             : std::chrono::duration_cast<text::Duration>(kMetadataWithout));
      }
      if (reuse && !force) {
        services::copyEgressMetadata(r, previous->result);
        metadataChecked = previous->metadataChecked;
      } else {
        services::QualityPlan plan =
            ends.quality ? ends.quality(r.IP, ends.metadataBase) : services::QualityPlan{};
        auto step = services::lookupEgressMetadataThroughProxyWithQuality(ctx, std::move(r), routes, way,
                                                                          std::move(plan), ends.qualityLimit);
        r = co_await std::move(step);
        metadataChecked = now();
      }
    }
    cancel();
    co_return std::make_pair(std::move(r), metadataChecked);
  };
  auto [result, metadataChecked] =
      runtime::WaitOnRuntime(work(ends, routes, proxy, direct, base, previous, force), proxy);

  std::lock_guard lock(mu_);
  if (state_ != runtime::CoreState::Running || egressKeyLocked(group) != routeKey) return Fail(stale());
  if (direct) {
    auto again = observe();
    if (!again || again->network != direct->network)
      return Fail(protocol::NewAPIError("STALE_OPERATION", "直连检测期间联网接口发生变化，请重试", true));
  }
  egressCacheLocked().Store(cacheKey, services::EgressCacheEntry{result, now(), metadataChecked});
  return protocol::RawJSON{services::egressResultJSON(result)};
}

}  // namespace zarvo::coreadapter
