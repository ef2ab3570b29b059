// The core object's rule-management members: the live rule list and the
// routing trace.
#include <chrono>

#include "core-adapter/engine.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/rules/live_rules.h"
#include "core-adapter/rules/trace.h"
#include "core-adapter/rulescript/runner.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/component/resolver/resolver.h"
#include "engine/config/config.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

namespace {

constexpr auto kTraceLookupTimeout = std::chrono::seconds(5);

// One address of host within the trace's lookup time: IPv4 only while the
// engine's IPv6 is off. Parameters by value: the task outlives the caller's
// statement.
async::Task<Result<netip::Addr>> lookupRoutingTraceIP(resolver::ResolverPtr r, std::string host,
                                                      bool v4only) {
  // The result is a pair: the context that ends after five seconds, and a function that ends it
  // early. That function is called below once the lookup is back, so the limit does not stay armed
  // for its remaining time.
  auto limited = async::WithTimeout(async::Context::Background(), kTraceLookupTimeout);
  async::Context ctx = limited.first;
  auto lookup = v4only ? resolver::ResolveIPv4WithResolver(ctx, host, std::move(r))
                       : resolver::ResolveIPWithResolver(ctx, host, std::move(r));
  auto ip = co_await async::Bind(ctx, std::move(lookup));
  limited.second();
  co_return ip;
}

}  // namespace

// Runs under the caller's lock, since the revision and rule pointer borrow engine state. Without a
// configuration the pointer stays null, which routingRules answers with NOT_RUNNING. The callback
// runs inside that call, still under the lock.
Result<protocol::RawJSON> Engine::routingRulesLocked(std::string_view method, std::string_view payload) {
  rulemgmt::RunningRules run;
  run.running = state_ == runtime::CoreState::Running;
  run.revision = revision_;
  run.profileId = traffic_profile_;
  if (current_) run.rules = &current_->Rules;
  return rulemgmt::routingRules(method, payload, run, [this] { clearEgressCacheLocked(); });
}

// Run before the first walk and again after a lookup. An empty revision is refused even when the
// engine's is empty too, while an empty expectedInstanceId means the caller pins no instance.
Result<void> Engine::verifyRoutingTraceLocked(const rulemgmt::RoutingTraceOptions& o) const {
  if (data_dir_.empty()) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化", false));
  if (state_ != runtime::CoreState::Running || !current_)
    return Fail(protocol::NewAPIError("NOT_RUNNING", "连接后才能追踪实时规则", true));
  if (o.revision.empty() || o.revision != revision_ || o.profileId != traffic_profile_ ||
      (!o.expectedInstanceId.empty() && o.expectedInstanceId != instance_id_))
    return Fail(protocol::NewAPIError("PROFILE_CHANGED", "内核运行配置已变化，请重新读取规则", true));
  return {};
}

// Dereferences current_ unchecked, so verifyRoutingTraceLocked must have passed under the same
// hold of the lock.
Result<rulemgmt::TracePass> Engine::matchRoutingTraceLocked(bool resolve,
                                                            const rulemgmt::RoutingTraceOptions& o,
                                                            const constant::Metadata& m) const {
  // Held in a local because the view takes a bare pointer to the table, which must outlive
  // matchTrace.
  auto proxies = tunnel::Default()->Proxies();
  rulemgmt::TraceView view;
  view.mode = mode_;
  view.revision = revision_;
  view.profileId = traffic_profile_;
  view.instanceId = instance_id_;
  view.rules = &current_->Rules;
  view.subRules = &current_->SubRules;
  view.proxies = proxies.get();
  view.configText = active_config_;
  return rulemgmt::matchTrace(view, o, m, resolve);
}

// Walks the rules once without an address. Only if that walk asks for one does it look the host up
// and walk again.
Result<protocol::RawJSON> Engine::traceRouting(std::string_view payload) {
  auto o = rulemgmt::decodeRoutingTraceOptions(payload);
  if (!o) return Fail(std::move(o.error()));
  auto m = rulemgmt::buildTraceMetadata(*o);
  if (!m) return Fail(std::move(m.error()));

  std::string host;
  uint64_t generation = 0;
  resolver::ResolverPtr resolver;
  bool v4only = false;
  {
    std::lock_guard lock(mu_);
    if (auto v = verifyRoutingTraceLocked(*o); !v) return Fail(std::move(v.error()));
    auto first = matchRoutingTraceLocked(true, *o, *m);
    if (!first) return Fail(std::move(first.error()));
    if (!first->resolve) return protocol::RawJSON{first->result.JSON()};
    // Everything the lookup needs is copied out here, because the lock is dropped while it runs.
    host = *first->resolve;
    generation = generation_;
    resolver = resolver::EngineResolver().Load();
    v4only = resolver::DisableIPv6();
  }
  // The wait can last the full lookup limit. Holding mu_ through it would keep a stop or restart
  // waiting as long.
  auto ip = runtime::WaitOnRuntime(lookupRoutingTraceIP(std::move(resolver), host, v4only), nullptr);

  std::lock_guard lock(mu_);
  if (auto v = verifyRoutingTraceLocked(*o); !v) return Fail(std::move(v.error()));
  // A restart with the same profile and revision passes the check above. Only the generation shows
  // that the first walk saw another run.
  if (generation_ != generation)
    return Fail(protocol::NewAPIError("PROFILE_CHANGED", "内核运行配置已变化，请重新读取规则", true));
  // A failed lookup is not an error: the second walk runs without an address and the reply carries
  // dnsError.
  if (ip) m->DstIP = *ip;
  auto second = matchRoutingTraceLocked(false, *o, *m);
  if (!second) return Fail(std::move(second.error()));
  second->result.dnsAttempted = true;
  if (!ip && second->result.mode == "rule") second->result.dnsError = std::string(rulemgmt::kTraceDNSError);
  return protocol::RawJSON{second->result.JSON()};
}

// Takes no lock and checks no state, so scripts can be checked while the core is stopped.
Result<protocol::RawJSON> Engine::routingScriptSyntax(std::string_view payload) {
  if (auto r = rulescript_->CheckSyntax(payload); !r)
    return Fail(protocol::NewAPIError("ROUTING_SCRIPT_SYNTAX", r.error().Text(), false));
  return protocol::RawJSON{"{\"valid\":true}"};
}

Result<protocol::RawJSON> Engine::routingScript(std::string_view payload) {
  auto r = rulescript_->Run(payload);
  if (!r) return Fail(protocol::NewAPIError("ROUTING_SCRIPT_FAILED", r.error().Text(), false));
  return protocol::RawJSON{std::move(*r)};
}

}  // namespace zarvo::coreadapter
