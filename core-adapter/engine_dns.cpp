// The core's DNS services around a configuration apply: the entry
// references and the resolver scope with its observing wrappers, published
// once per apply and cleared by the stop and by a failed start.
#include "core-adapter/engine.h"

#include "core-adapter/diagnosis/entry_dns.h"
#include "core-adapter/dns/dns_observation.h"
#include "core-adapter/dns/dns_query.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter {

void Engine::observeDNS(const std::shared_ptr<const config::Config>& cfg) {
  coredns::resetEntryReferences(*dns_log_, cfg.get(), coredns::engineUpstreamFactory());
  coredns::dnsObserverOwner owner{dns_log_, [pump = pump_target_] {
                                    auto t = pump.lock();
                                    return t && logs::isLogPumpTarget(t.get());
                                  }};
  // The diagnosis windows see the node resolver's lookups of the engine the
  // log pump delivers to.
  owner.diagnosis = [windows = dns_windows_, registered = owner.isLogPumpEngine](const coredns::dnsObservation& o) {
    if (windows && registered()) windows->collectDiagnosisDNS(o);
  };
  coredns::observeCoreResolvers(owner, cfg, dns_log_->entryReferences.load(),
                                coredns::engineUpstreamFactory());
}

void Engine::clearDNSScope() {
  coredns::setDNSResolverScope(*dns_log_, nullptr);
  coredns::resetEntryReferences(*dns_log_, nullptr, nullptr);
}

Result<protocol::RawJSON> Engine::queryDNS(std::string_view payload) {
  auto req = coredns::parseDNSQuery(payload);
  if (!req) return Fail(req.error());
  Result<coredns::dnsQueryPlan> plan = Fail(Error("unplanned"));
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (state_ != runtime::CoreState::Running)
      return Fail(protocol::NewAPIError("NOT_RUNNING", "请先连接，使用当前核心的实际 DNS 配置查询", false));
    generation = generation_;
    plan = coredns::planDNSQuery(*req, resolver::EngineResolver().Load(), dns_log_->dnsScope(),
                                 [](std::string_view host) { return resolver::LookupHosts(host); });
  }
  if (!plan) return Fail(plan.error());
  auto outcome = runtime::WaitOnRuntime(coredns::resolveDNSQuery(*plan, *req), nullptr);
  {
    std::lock_guard lock(mu_);
    if (state_ != runtime::CoreState::Running || generation_ != generation)
      return Fail(protocol::NewAPIError("STALE_OPERATION", "查询期间核心配置已切换，请重试", true));
  }
  auto record =
      dns_log_->appendDNSRecord(coredns::dnsQueryRecord(*plan, outcome, std::chrono::system_clock::now()));
  if (auto ref = coredns::finishedReference(record.referenceLookup)) record.Reference = std::move(ref);
  return protocol::RawJSON{coredns::dnsRecordJSON(record)};
}

}  // namespace zarvo::coreadapter
