// core.nodeDiagnosis and core.diagnosisProgress: a node of the running
// engine diagnosed at once or as a polled job, outside the main lock.
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "core-adapter/diagnosis/entry_dns.h"
#include "core-adapter/diagnosis/node_copy.h"
#include "core-adapter/diagnosis/proxy_diagnosis.h"
#include "core-adapter/diagnosis/run.h"
#include "core-adapter/dns/dns_log.h"
#include "core-adapter/dns/entry_resolution.h"
#include "core-adapter/engine.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"

namespace zarvo::coreadapter {

namespace {

using diagnosis::DiagnosisOutcome;
using diagnosis::DiagnosisStep;
using diagnosis::NodeDiagnosis;

constexpr int64_t kLongestDiagnosis = 30000;
constexpr int kOnlineDiagnosisSlots = 9;

bool isGroup(constant::AdapterType t) {
  using T = constant::AdapterType;
  return t == T::Relay || t == T::Selector || t == T::Fallback || t == T::URLTest || t == T::LoadBalance;
}

// The DNS side's entry_dns step in the report's form.
DiagnosisStep reportStep(const coredns::DiagnosisStep& d) {
  DiagnosisStep s;
  s.id = d.ID;
  s.status = d.Status;
  s.message = d.Message;
  if (d.DelayMS > 0) s.delayMs = d.DelayMS;
  s.resolution = d.Resolution;
  s.entryAddressUnavailable = d.EntryAddressUnavailable;
  s.reference = d.Reference;
  s.addresses = d.Addresses;
  s.upstreams = d.Upstreams;
  s.source = d.Source;
  return s;
}

DiagnosisStep reportStep(const coredns::DiagnosisStep& d, const std::vector<coredns::DiagnosisEvent>& events) {
  DiagnosisStep s = reportStep(d);
  for (const auto& e : events) s.events.push_back({.at = e.At, .status = e.Status, .message = e.Message, .address = e.Address});
  return s;
}

// What the second entry round needs: the first round's answer and when it
// ended, and where the new answer goes.
struct secondRoundInputs {
  async::Executor ex;
  coredns::diagnosisCore core;
  coredns::dnsResolverScopePtr scope;
  std::string host;
  diagnosis::diagnosisRun* run = nullptr;
  diagnosis::Clock now;
  coredns::DiagnosisStep first;
  std::chrono::system_clock::time_point firstEnded;
  std::shared_ptr<DiagnosisStep> entry;
};

// The one refresh of a job's entry, asked by the copy's dialer for a
// refreshed retry round after every first-round entry failed.
async::Task<std::vector<netip::Addr>> secondEntryRound(async::Context ctx, secondRoundInputs in) {
  std::vector<coredns::DiagnosisEvent> roundOne = coredns::entryDNSRoundEvents(1, in.firstEnded, in.first);
  roundOne.push_back({.At = diagnosis::reportTime(in.now()),
                      .Status = "running",
                      .Message = "第一轮可用入口已全部尝试，正在按同一节点 DNS 策略重新查询"});
  coredns::DiagnosisStep running;
  running.ID = "entry_dns";
  running.Status = "running";
  running.Message = "正在重新解析节点入口";
  in.run->record(reportStep(running, roundOne));
  auto resolving = coredns::resolveDiagnosisEntry(in.ex, ctx, in.core, in.scope, in.host);
  auto [second, ips] = co_await std::move(resolving);
  const std::vector<coredns::DiagnosisEvent> roundTwo = coredns::entryDNSRoundEvents(2, in.now(), second);
  in.run->record(reportStep(second, roundTwo));
  std::vector<coredns::DiagnosisEvent> all = roundOne;
  all.insert(all.end(), roundTwo.begin(), roundTwo.end());
  *in.entry = reportStep(second, all);
  co_return ips;
}

struct orderedInputs {
  constant::ProxyPtr node;
  std::string url;
  diagnosis::diagnosisDNSOptions options;
  coredns::diagnosisCore core;
  std::function<bool()> scopeCurrent;
};

// The job road: the entry resolved first, then a copy of the node that
// races the entry addresses.
async::Task<NodeDiagnosis> runOrderedNodeDiagnosis(async::Context ctx, orderedInputs in) {
  diagnosis::diagnosisRun& run = *in.options.Live;
  const diagnosis::Clock now = in.options.Now;
  const std::string typeName(constant::String(in.node->Type()));
  NodeDiagnosis report{
      .name = in.node->Name(), .type = typeName, .status = "error", .startedAt = diagnosis::reportTime(now())};
  run.setType(typeName);
  auto hp = netip::SplitHostPort(in.node->Addr());
  if (!hp || hp->host.empty()) {
    if (in.node->Type() != constant::AdapterType::Direct) {
      report.error = "此节点未提供可独立解析的入口";
      run.note("entry_dns", "error", report.error);
      co_return report;
    }
    auto direct = diagnosis::diagnoseProxy(ctx, in.node, in.url, in.options);
    co_return co_await std::move(direct);
  }
  const std::string host = hp->host;
  {
    DiagnosisStep s;
    s.id = "entry_dns";
    s.status = "running";
    s.message = "正在取得节点入口的完整 A 和 AAAA 结果";
    if (!netip::ParseAddr(host))
      s.resolution = diagnosis::EntryResolution{
          .Domain = std::string(host.ends_with('.') ? host.substr(0, host.size() - 1) : host), .Source = "resolver"};
    run.record(std::move(s));
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto resolving = coredns::resolveDiagnosisEntry(ex, ctx, in.core, in.options.Scope, host);
  auto [resolved, ips] = co_await std::move(resolving);
  DiagnosisStep entry = reportStep(resolved);
  run.record(entry);
  if (entry.status != "ok" || ips.empty()) {
    report.error = entry.message;
    co_return report;
  }
  if (!in.scopeCurrent()) {
    report.error = "诊断期间配置发生变化";
    co_return report;
  }
  auto shared = std::make_shared<DiagnosisStep>(entry);
  diagnosis::diagnosticEntryRefreshPtr refresh;
  if (entry.source == "resolver" && in.options.Scope && in.options.Scope->entry) {
    refresh = std::make_shared<diagnosis::diagnosticEntryRefresh>();
    refresh->scope = in.options.Scope;
    secondRoundInputs second{.ex = ex,
                             .core = in.core,
                             .scope = in.options.Scope,
                             .host = host,
                             .run = &run,
                             .now = now,
                             .first = resolved,
                             .firstEnded = now(),
                             .entry = shared};
    refresh->resolve = [second](async::Context c) { return secondEntryRound(std::move(c), second); };
  }
  diagnosis::protocolEmitter emit = [&run](const DiagnosisStep& s) { run.record(s); };
  auto target = diagnosis::newOnlineDiagnosisProxy(in.node, in.options.Config, host, emit, now, refresh, ips);
  if (!target) {
    const std::string message = logs::redactLog(target.error().Text());
    report.error = message;
    run.note("entry_connect", "error", message);
    co_return report;
  }
  diagnosis::diagnosisDNSOptions options = in.options;
  options.EntryDNS = shared;
  options.EntryIPs = ips;
  auto diagnosing = diagnosis::diagnoseProxy(ctx, target->proxy, in.url, options);
  NodeDiagnosis out = co_await std::move(diagnosing);
  target->release();
  co_return out;
}


}  // namespace

void Engine::initDiagnosis() {
  diagnoses_ = std::make_shared<diagnosis::diagnosisJobs>(
      diagnosis::newDiagnosisClock(), [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  // Registered: this engine (the one core object); the lookups reach the
  // windows only while the log pump delivers to it.
  dns_windows_ = std::make_shared<diagnosis::diagnosisDNSWindows>(
      [this]() -> std::optional<diagnosis::dnsWindowOwner> {
        return diagnosis::dnsWindowOwner{.id = this, .state = [this] {
                                           std::lock_guard lock(mu_);
                                           return diagnosis::dnsWindowOwner::State{
                                               .running = state_ == runtime::CoreState::Running,
                                               .generation = generation_,
                                               .scope = dns_log_->dnsScope()};
                                         }};
      },
      [] { return std::chrono::system_clock::now(); });
}

DiagnosisOutcome Engine::runNodeDiagnosis(diagnosis::diagnosisRun* run, const diagnosis::nodeDiagnosisOptions& o) {
  auto fail = [](Error e) { return DiagnosisOutcome{.err = std::move(e)}; };
  std::string url = o.url;
  int64_t timeout = o.timeout;
  uint64_t generation = 0;
  constant::ProxyPtr node;
  std::string config;
  coredns::dnsResolverScopePtr scope;
  {
    std::lock_guard lock(mu_);
    if (state_ != runtime::CoreState::Running)
      return fail(protocol::NewAPIError("NOT_RUNNING", "请先连接后诊断", false));
    if (!o.expectedRevision.empty() && o.expectedRevision != revision_)
      return fail(protocol::NewAPIError("STALE_OPERATION", "当前配置已改变", true));
    node = runtime::proxyNamed(o.name);
    generation = generation_;
    config = active_config_;
    scope = dns_log_->dnsScope();
    if (url.empty()) url = settings_.TestURL;
    if (timeout <= 0) timeout = settings_.TestTimeout;
  }
  if (!node || isGroup(node->Type()))
    return fail(protocol::NewAPIError("NODE_NOT_FOUND", "请选择当前配置中的实际节点", false));
  if (auto r = settings::validateTestURL(url); !r) return fail(std::move(r.error()));
  timeout = std::min(timeout, kLongestDiagnosis);
  for (int taken = online_diagnoses_.load();;) {
    if (taken >= kOnlineDiagnosisSlots)
      return fail(protocol::NewAPIError("DELAY_BUSY", "诊断名额已满，请稍后重试", true));
    if (online_diagnoses_.compare_exchange_weak(taken, taken + 1)) break;
  }
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { --n; }
  } slot{online_diagnoses_};

  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(timeout));
  // The hosts table answers for the trace only while this scope is the
  // running engine's (checked under the main lock, reported after it).
  diagnosis::HostsLookup hosts = [this](const std::string& host, const coredns::dnsResolverScopePtr& s)
      -> std::optional<std::vector<netip::Addr>> {
    std::lock_guard lock(mu_);
    if (state_ != runtime::CoreState::Running || s != dns_log_->dnsScope()) return std::nullopt;
    resolver::IPs found = resolver::LookupHosts(host);
    if (found.empty()) return std::nullopt;
    return found;
  };
  coredns::diagnosisCore core{
      dns_log_, [this](const coredns::dnsResolverScopePtr& s, const std::string& host,
                       std::optional<std::vector<netip::Addr>>* found) {
        std::lock_guard lock(mu_);
        if (state_ != runtime::CoreState::Running || s != dns_log_->dnsScope()) return false;
        if (resolver::IPs h = resolver::LookupHosts(host); !h.empty()) *found = std::move(h);
        return true;
      }};
  diagnosis::diagnosisDNSOptions options{.Live = run,
                                         .ResolveAll = true,
                                         .Scope = scope,
                                         .Config = config,
                                         .Windows = dns_windows_.get(),
                                         .Hosts = hosts,
                                         .Core = core,
                                         .Now = diagnosis::newDiagnosisClock()};
  NodeDiagnosis report;
  if (run) {
    run->setScope(scope ? scope->mapper : nullptr);
    orderedInputs in{.node = node,
                     .url = url,
                     .options = options,
                     .core = core,
                     .scopeCurrent = [this, scope] { return dns_log_->dnsScope() == scope; }};
    report = runtime::WaitOnRuntime(runOrderedNodeDiagnosis(ctx, std::move(in)), node);
  } else {
    report = runtime::WaitOnRuntime(diagnosis::diagnoseProxy(ctx, node, url, options), node);
  }
  cancel();
  {
    std::lock_guard lock(mu_);
    if (state_ != runtime::CoreState::Running || generation_ != generation || runtime::proxyNamed(o.name) != node)
      return fail(protocol::NewAPIError("STALE_OPERATION", "诊断期间配置发生变化，已丢弃旧结果", true));
  }
  return DiagnosisOutcome{.report = std::move(report)};
}

Result<protocol::RawJSON> Engine::nodeDiagnosis(std::string_view payload) {
  diagnosis::nodeDiagnosisOptions o;
  const protocol::JSONField fields[] = {
      {"customOverride", &o.customOverride},
      {"requestId", &o.requestId},
      {"config", &o.config},
      {"revision", &o.revision},
      {"name", &o.name},
      {"url", &o.url},
      {"timeout", &o.timeout},
      {"expectedRevision", &o.expectedRevision},
  };
  if (auto r = protocol::decodePayload(payload, "nodeDiagnosisOptions", fields); !r) return Fail(r.error());
  if (o.name.empty() || o.name.size() > 1024)
    return Fail(protocol::NewAPIError("INVALID_REQUEST", "请选择需要诊断的节点", false));
  if (!o.requestId.empty()) {
    auto started = diagnoses_->startDiagnostic(
        o, [this](diagnosis::diagnosisRun& run, const diagnosis::nodeDiagnosisOptions& opts) -> DiagnosisOutcome {
          // A profile document asks for the stand-alone diagnosis of a
          // stopped engine.
          if (!opts.config.empty()) return previewNodeDiagnosis(run, opts);
          return runNodeDiagnosis(&run, opts);
        });
    if (!started) return Fail(std::move(started.error()));
    return protocol::RawJSON{diagnosis::reportJSON(*started)};
  }
  DiagnosisOutcome out = runNodeDiagnosis(nullptr, o);
  if (out.err) return Fail(std::move(*out.err));
  return protocol::RawJSON{diagnosis::reportJSON(out.report)};
}

Result<protocol::RawJSON> Engine::diagnosisProgress(std::string_view payload) {
  std::string id;
  const protocol::JSONField fields[] = {{"requestId", &id}};
  if (auto r = protocol::decodePayload(payload, "diagnosisProgressRequest", fields); !r) return Fail(r.error());
  auto report = diagnoses_->diagnosisProgress(id);
  if (!report) return Fail(std::move(report.error()));
  return protocol::RawJSON{diagnosis::reportJSON(*report)};
}

}  // namespace zarvo::coreadapter
