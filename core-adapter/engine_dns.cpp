// The core's DNS services around a configuration apply: the entry
// references and the resolver scope with its observing wrappers, published
// once per apply and cleared by the stop and by a failed start.
#include "core-adapter/engine.h"

#include "core-adapter/dns/dns_observation.h"
#include "core-adapter/logs/logging.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter {

void Engine::observeDNS(const std::shared_ptr<const config::Config>& cfg) {
  coredns::resetEntryReferences(*dns_log_, cfg.get(), coredns::engineUpstreamFactory());
  coredns::dnsObserverOwner owner{dns_log_, [pump = pump_target_] {
                                    auto t = pump.lock();
                                    return t && logs::isLogPumpTarget(t.get());
                                  }};
  coredns::observeCoreResolvers(owner, cfg, dns_log_->entryReferences.load(),
                                coredns::engineUpstreamFactory());
}

void Engine::clearDNSScope() {
  coredns::setDNSResolverScope(*dns_log_, nullptr);
  coredns::resetEntryReferences(*dns_log_, nullptr, nullptr);
}

}  // namespace zarvo::coreadapter
