#include "core-adapter/dispatch.h"

#include <array>
#include <map>
#include <optional>
#include <stdexcept>

#include "core-adapter/dns/dns_log.h"
#include "core-adapter/engine_hooks.h"
#include "core-adapter/resources/rulepages.h"
#include "core-adapter/runtime/dns_listener.h"
#include "core-adapter/runtime/handover.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/tun_preflight.h"
#include "core-adapter/services/egress_lookup.h"
#include "core-adapter/services/sweep.h"
#include "core-adapter/settings/overlay.h"
#include "core-adapter/settings/render.h"
#include "core-adapter/snapshot/snapshot.h"
#include "core-adapter/snapshot/snapshot_running.h"
#include "core-adapter/system/mitm/control.h"
#include "core-adapter/validate.h"
#include "engine/common/text/time.h"
#include "engine/common/text/unicode.h"
#include "engine/config/raw.h"
#include "engine/common/value/json.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::coreadapter {

namespace {

using Handler = Result<protocol::RawJSON> (*)(Engine& e, std::string_view method, std::string_view payload);

}  // namespace

// The handlers reach the core object's private state; they are members of
// this friend so the tables below can name them.
struct Engine::Handlers {
  static Result<protocol::RawJSON> ScriptSyntax(Engine& e, std::string_view, std::string_view payload) {
    return e.routingScriptSyntax(payload);
  }
  static Result<protocol::RawJSON> Script(Engine& e, std::string_view, std::string_view payload) {
    return e.routingScript(payload);
  }
  static Result<protocol::RawJSON> Trace(Engine& e, std::string_view, std::string_view payload) {
    return e.traceRouting(payload);
  }
  static Result<protocol::RawJSON> ResourcesList(Engine& e, std::string_view, std::string_view) {
    return e.resourcesListLocked();
  }
  static Result<protocol::RawJSON> RuleContents(Engine& e, std::string_view, std::string_view payload) {
    return resources::readRemoteRuleContents(payload, [&e] {
      std::lock_guard lk(e.mu_);
      return e.data_dir_;
    });
  }
  static Result<protocol::RawJSON> ResourcesUpdate(Engine& e, std::string_view, std::string_view payload) {
    return e.updateResourceWithActivation(payload);
  }
  static Result<protocol::RawJSON> PrepareRule(Engine& e, std::string_view, std::string_view payload) {
    return e.prepareRemoteRule(payload);
  }
  static Result<protocol::RawJSON> RuleStatus(Engine& e, std::string_view, std::string_view payload) {
    return e.remoteRuleStatus(payload);
  }
  static Result<protocol::RawJSON> RoutingRules(Engine& e, std::string_view method, std::string_view payload) {
    return e.routingRulesLocked(method, payload);
  }
  static Result<protocol::RawJSON> Stop(Engine& e, std::string_view, std::string_view) {
    if (auto r = e.stopForRestartLocked(false); !r) return Fail(r.error());
    return e.snapshotJSONLocked();
  }
  static Result<protocol::RawJSON> Start(Engine& e, std::string_view, std::string_view payload) {
    runtime::StartOptions o;
    if (auto r = protocol::decodePayload(payload, "StartOptions", runtime::startOptionFields(o)); !r)
      return Fail(r.error());
    return e.startLocked(std::move(o));
  }
  static Result<protocol::RawJSON> LAN(Engine& e, std::string_view, std::string_view payload) {
    std::optional<bool> enabled;
    const protocol::JSONField fields[] = {{"enabled", &enabled}};
    if (auto r = protocol::decodePayload(payload, "lanRequest", fields); !r) return Fail(r.error());
    if (!enabled) return Fail(protocol::NewAPIError("INVALID_REQUEST", "缺少 enabled", false));
    if (*enabled != e.allow_lan_ && e.state_ == runtime::CoreState::Running)
      return e.restartCurrentLocked(*enabled);
    e.allow_lan_ = *enabled;
    return e.snapshotJSONLocked();
  }
  static Result<protocol::RawJSON> Tun(Engine& e, std::string_view, std::string_view payload) {
    std::optional<bool> enabled;
    const protocol::JSONField fields[] = {{"enabled", &enabled}};
    if (auto r = protocol::decodePayload(payload, "tunRequest", fields); !r) return Fail(r.error());
    if (!enabled) return Fail(protocol::NewAPIError("INVALID_REQUEST", "缺少 enabled", false));
    if (auto r = e.setTunLocked(*enabled); !r) return Fail(r.error());
    // No desktop-exit state is kept before the desktop exit is built.
    return e.snapshotJSONLocked();
  }
  // System proxy, login item and traffic statistics.
  static Result<protocol::RawJSON> SystemProxy(Engine& e, std::string_view, std::string_view payload) {
    return e.systemProxyLocked(payload);
  }
  static Result<protocol::RawJSON> Startup(Engine& e, std::string_view method, std::string_view payload) {
    return e.startupLocked(method, payload);
  }
  static Result<protocol::RawJSON> Traffic(Engine& e, std::string_view method, std::string_view payload) {
    return e.trafficLocked(method, payload);
  }
  static Result<protocol::RawJSON> TunRoutes(Engine& e, std::string_view, std::string_view payload) {
    return e.tunRoutesLocked(payload);
  }
  static Result<protocol::RawJSON> Mode(Engine& e, std::string_view, std::string_view payload) {
    return e.modeLocked(payload);
  }
  static Result<protocol::RawJSON> Select(Engine& e, std::string_view, std::string_view payload) {
    return e.selectLocked(payload);
  }
  // Served before the main lock: the test runs without it.
  static Result<protocol::RawJSON> Delay(Engine& e, std::string_view, std::string_view payload) {
    return e.delay(payload);
  }
  static Result<protocol::RawJSON> Egress(Engine& e, std::string_view, std::string_view payload) {
    return e.egressAtWithQuality(payload, services::defaultEgressEndpoints(e.serviceEndpoints()));
  }
  static Result<protocol::RawJSON> Services(Engine& e, std::string_view, std::string_view payload) {
    return e.serviceRequest(payload, services::ServiceTestOptions{});
  }
  static Result<protocol::RawJSON> Diagnostics(Engine& e, std::string_view, std::string_view) {
    return e.diagnostics();
  }
  static Result<protocol::RawJSON> PreviewDelay(Engine& e, std::string_view, std::string_view payload) {
    return e.previewDelay(payload);
  }
  static Result<protocol::RawJSON> NodeDiagnosis(Engine& e, std::string_view, std::string_view payload) {
    return e.nodeDiagnosis(payload);
  }
  static Result<protocol::RawJSON> DiagnosisProgress(Engine& e, std::string_view, std::string_view payload) {
    return e.diagnosisProgress(payload);
  }
  static Result<protocol::RawJSON> Snapshot(Engine& e, std::string_view, std::string_view) {
    return e.snapshotJSONLocked();
  }
  static Result<protocol::RawJSON> Validate(Engine& e, std::string_view, std::string_view payload) {
    return e.validateLocked(payload);
  }
  static Result<protocol::RawJSON> SettingsGet(Engine& e, std::string_view, std::string_view) {
    return MappingJSON(settings::settingsGet(e.settingsStateLocked()));
  }
  static Result<protocol::RawJSON> SettingsSet(Engine& e, std::string_view method, std::string_view payload) {
    if (auto r = protocol::decodePayload(payload, "settingsRequest", {}); !r) return Fail(r.error());
    settings::SettingsState st = e.settingsStateLocked();
    auto r =
        method == "settings.set" ? settings::setSettings(st, payload) : settings::syncSettings(st, payload);
    if (!r) return Fail(r.error());
    return MappingJSON(*r);
  }
  // A reply object of string keys, written as Go writes maps: keys sorted,
  // nested ones too.
  static Result<protocol::RawJSON> MappingJSON(const value::Mapping& m) {
    auto json = value::ToJSON(value::Value(m), value::JSONWriteOptions{.sort_keys = true});
    if (!json) return Fail(json.error());
    return protocol::RawJSON{std::move(*json)};
  }
  static Result<protocol::RawJSON> LogsGet(Engine& e, std::string_view, std::string_view payload) {
    int64_t page_size = 0;
    uint64_t after = 0, through = 0;
    const protocol::JSONField fields[] = {{"pageSize", &page_size}, {"after", &after}, {"through", &through}};
    if (auto r = protocol::decodePayload(payload, "logsRequest", fields); !r) return Fail(r.error());
    auto json = value::ToJSON(e.log_->logsGet(page_size, after, through));
    if (!json) return Fail(json.error());
    return protocol::RawJSON{std::move(*json)};
  }
  static Result<protocol::RawJSON> LogsClear(Engine& e, std::string_view, std::string_view) {
    auto removed = e.log_->clear();
    if (!removed)
      return Fail(protocol::NewAPIError("LOG_CLEAR_FAILED", "日志文件清理失败，已保留尚未删除的日志", true));
    return protocol::RawJSON{"{\"cleared\":true,\"removed\":" + std::to_string(*removed) + "}"};
  }
  static Result<protocol::RawJSON> ConnectionPage(Engine& e, std::string_view, std::string_view payload) {
    return e.connectionPageLocked(payload);
  }
  static Result<protocol::RawJSON> CloseConnection(Engine& e, std::string_view, std::string_view payload) {
    return e.closeConnectionLocked(payload);
  }
  static Result<protocol::RawJSON> WidgetSnapshot(Engine& e, std::string_view, std::string_view payload) {
    return e.widgetSnapshotLocked(payload);
  }
  static Result<protocol::RawJSON> Records(Engine& e, std::string_view, std::string_view payload) {
    std::string kind;
    const protocol::JSONField fields[] = {{"kind", &kind}};
    if (auto r = protocol::decodePayload(payload, "recordsRequest", fields); !r) return Fail(r.error());
    if (kind != "dns" && kind != "requests" && kind != "connections" && !kind.empty())
      return Fail(protocol::NewAPIError("UNSUPPORTED_CAPABILITY", "不支持此记录类型", false));
    if (kind.empty() || kind == "connections") return protocol::RawJSON{snapshot::connectionRecordsJSON()};
    if (kind == "requests") return e.requestRecordsJSON();
    return protocol::RawJSON{coredns::dnsRecordsJSON(e.dns_log_->dnsRecordsCopy())};
  }
  static Result<protocol::RawJSON> DNSQuery(Engine& e, std::string_view, std::string_view payload) {
    return e.queryDNS(payload);
  }
  static Result<protocol::RawJSON> SubscriptionDownload(Engine& e, std::string_view,
                                                        std::string_view payload) {
    return e.subscriptionDownload(payload);
  }
  static Result<protocol::RawJSON> DesktopExit(Engine& e, std::string_view, std::string_view) {
    if (auto r = e.shutdownDesktopLocked(); !r) return Fail(r.error());
    return protocol::RawJSON{"{\"stopped\":true}"};
  }
  static Result<protocol::RawJSON> DesktopResume(Engine& e, std::string_view, std::string_view) {
    return e.desktopResumeJSONLocked();
  }
  static Result<protocol::RawJSON> ExportState(Engine& e, std::string_view, std::string_view) {
    auto h = e.ExportHandoff();
    if (!h) return Fail(h.error());
    auto text = runtime::encodeHandoff(*h);
    if (!text) return Fail(text.error());
    return protocol::RawJSON{std::move(*text)};
  }
  static Result<protocol::RawJSON> RestoreState(Engine& e, std::string_view, std::string_view payload) {
    auto h = runtime::decodeHandoff(payload);
    if (!h) return Fail(h.error());
    return e.restoreHandoff(/*validated=*/false, std::move(*h));
  }
  static Result<protocol::RawJSON> DNSRecords(Engine& e, std::string_view, std::string_view payload) {
    auto filter = coredns::dnsFilter(payload);
    if (!filter) return Fail(filter.error());
    return protocol::RawJSON{coredns::dnsRecordsJSON(e.dns_log_->filteredDNSRecords(*filter))};
  }
  // HTTPS debugging (core-adapter/system/mitm).
  static Result<protocol::RawJSON> Mitm(Engine& e, std::string_view method, std::string_view payload) {
    auto r = e.mitm_->commandLocked(e.data_dir_, method, payload);
    if (!r) return Fail(r.error());
    return protocol::RawJSON{std::move(*r)};
  }
  static Result<protocol::RawJSON> MitmKeySetup(Engine& e, std::string_view, std::string_view payload) {
    return Fail(e.mitm_->setupKeyLocked(payload).error());
  }
  static Result<protocol::RawJSON> DNSClear(Engine& e, std::string_view, std::string_view payload) {
    auto filter = coredns::dnsFilter(payload);
    if (!filter) return Fail(filter.error());
    size_t removed = e.dns_log_->clearDNSRecords(*filter);
    std::string out = "{\"cleared\":true,\"removed\":" + std::to_string(removed) + ",\"category\":";
    snapshot::detail::AppendQuoted(out, *filter);
    out += '}';
    return protocol::RawJSON{std::move(out)};
  }
};

namespace {

struct Entry {
  std::string_view name;
  Handler handler;
  // False while the method (or part of it) answers NOT_IMPLEMENTED; a
  // capability that needs it reports false.
  bool served = false;
};

// Methods served before anything else, without the main lock.
constexpr std::array<Entry, 18> kUnlocked{{
    {"core.rules.scriptSyntax", Engine::Handlers::ScriptSyntax, true},
    {"core.rules.script", Engine::Handlers::Script, true},
    {"core.rules.trace", Engine::Handlers::Trace, true},
    {"core.previewDelay", Engine::Handlers::PreviewDelay, true},
    {"core.nodeDiagnosis", Engine::Handlers::NodeDiagnosis, true},
    {"core.diagnosisProgress", Engine::Handlers::DiagnosisProgress, true},
    {"core.subscriptionDownload", Engine::Handlers::SubscriptionDownload, true},
    {"core.egress", Engine::Handlers::Egress, true},
    {"core.services", Engine::Handlers::Services, true},
    {"core.delay", Engine::Handlers::Delay, true},
    {"diagnostics.get", Engine::Handlers::Diagnostics, true},
    {"dns.query", Engine::Handlers::DNSQuery, true},
    {"resources.update", Engine::Handlers::ResourcesUpdate, true},
    {"resources.prepareRule", Engine::Handlers::PrepareRule, true},
    {"resources.ruleStatus", Engine::Handlers::RuleStatus, true},
    {"resources.ruleContents", Engine::Handlers::RuleContents, true},
    // Reached only from a channel that allows the hand-over (the line
    // server checks).
    {"host.exportState", Engine::Handlers::ExportState, true},
    {"host.restoreState", Engine::Handlers::RestoreState, true},
}};

// Methods served under the main lock, after the initialisation and
// desktop-exit checks.
constexpr std::array<Entry, 39> kLocked{{
    {"core.start", Engine::Handlers::Start, true},
    {"core.stop", Engine::Handlers::Stop, true},
    {"core.validate", Engine::Handlers::Validate, true},
    {"core.snapshot", Engine::Handlers::Snapshot, true},
    {"core.mode", Engine::Handlers::Mode, true},
    {"core.select", Engine::Handlers::Select, true},
    {"core.lan", Engine::Handlers::LAN, true},
    {"core.tun", Engine::Handlers::Tun, true},
    {"core.systemProxy", Engine::Handlers::SystemProxy, true},
    {"core.tunRoutes", Engine::Handlers::TunRoutes, true},
    {"core.desktopExit", Engine::Handlers::DesktopExit, true},
    {"core.desktopResume", Engine::Handlers::DesktopResume, true},
    {"core.connectionPage", Engine::Handlers::ConnectionPage, true},
    {"core.closeConnection", Engine::Handlers::CloseConnection, true},
    {"core.widgetSnapshot", Engine::Handlers::WidgetSnapshot, true},
    {"core.rules.get", Engine::Handlers::RoutingRules, true},
    {"core.rules.set", Engine::Handlers::RoutingRules, true},
    {"settings.get", Engine::Handlers::SettingsGet, true},
    {"settings.set", Engine::Handlers::SettingsSet, true},
    {"settings.sync", Engine::Handlers::SettingsSet, true},
    {"logs.get", Engine::Handlers::LogsGet, true},
    {"logs.clear", Engine::Handlers::LogsClear, true},
    {"dns.records", Engine::Handlers::DNSRecords, true},
    {"dns.clear", Engine::Handlers::DNSClear, true},
    {"records.get", Engine::Handlers::Records, true},
    {"mitm.get", Engine::Handlers::Mitm, true},
    {"mitm.set", Engine::Handlers::Mitm, true},
    {"mitm.configure", Engine::Handlers::Mitm, true},
    {"mitm.certificate", Engine::Handlers::Mitm, true},
    {"mitm.records", Engine::Handlers::Mitm, true},
    {"mitm.clear", Engine::Handlers::Mitm, true},
    {"mitm.key.setup", Engine::Handlers::MitmKeySetup, true},
    {"resources.list", Engine::Handlers::ResourcesList, true},
    {"startup.get", Engine::Handlers::Startup, true},
    {"startup.set", Engine::Handlers::Startup, true},
    {"traffic.get", Engine::Handlers::Traffic, true},
    {"traffic.clear", Engine::Handlers::Traffic, true},
    {"traffic.retention", Engine::Handlers::Traffic, true},
    {"traffic.timezone", Engine::Handlers::Traffic, true},
}};

const Entry* Find(std::span<const Entry> table, std::string_view method) {
  for (const Entry& e : table)
    if (e.name == method && e.handler) return &e;
  return nullptr;
}

}  // namespace

bool MethodImplemented(std::string_view method) {
  const Entry* e = Find(kUnlocked, method);
  if (!e) e = Find(kLocked, method);
  return e && e->served;
}

namespace {

// invoke's answer for a request whose client has gone.
const Error& ErrAbandoned() {
  static const Error e("the client has gone");
  return e;
}

}  // namespace

Result<protocol::RawJSON> Engine::invoke(std::string_view method, std::string_view payload,
                                         const std::function<bool()>& abandoned) {
  if (const Entry* e = Find(kUnlocked, method)) {
    if (abandoned && abandoned()) return Fail(ErrAbandoned());
    return e->handler(*this, method, payload);
  }
  std::lock_guard lock(mu_);
  // Checked once the lock is ours: the wait for it is where abandoned work
  // would otherwise hold up everyone behind it.
  if (abandoned && abandoned()) return Fail(ErrAbandoned());
  if (data_dir_.empty()) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化", false));
  if (desktop_exited_ && method != "core.desktopExit")
    return Fail(protocol::NewAPIError("DESKTOP_EXITING", "桌面内核已经退出", false));
  if (!fault_method_.empty() && method == fault_method_) throw std::runtime_error("fault injected for a test");
  if (const Entry* e = Find(kLocked, method)) {
    auto r = e->handler(*this, method, payload);
    // A later exit records the state of that moment.
    if (r && (method == "core.start" || method == "core.stop" || method == "core.systemProxy" ||
              method == "core.tun"))
      desktop_exit_state_.reset();
    return r;
  }
  return Fail(protocol::NewAPIError("UNKNOWN_METHOD", "不支持的内核方法：" + text::Excerpt(method), false));
}

protocol::ReplyEnvelope Engine::InvokeEnvelope(std::string_view method, std::string_view payload) {
  return *InvokeUnlessAbandoned(method, payload, {});
}

std::optional<protocol::ReplyEnvelope> Engine::InvokeUnlessAbandoned(std::string_view method,
                                                                     std::string_view payload,
                                                                     const std::function<bool()>& abandoned) {
  try {
    if (method == "updates.progress" || method == "updates.check" || method == "updates.download" ||
        method == "updates.prepareInstall")
      return updatesEnvelope(method, payload);
    auto r = invoke(method, payload, abandoned);
    if (!r && r.error().SameAs(ErrAbandoned())) return std::nullopt;
    return protocol::envelopeOf(std::move(r));
  } catch (...) {
    // The lock guard has released the main lock on the way out.
    appendCoreLog(*this, "error", std::string(method) + " 调用出现异常");
    protocol::ReplyEnvelope r;
    r.error = protocol::APIError{"CORE_PANIC", "内核调用异常，现有连接状态请重新查询", true};
    return r;
  }
}

std::string Engine::Invoke(std::string_view method, std::string_view payload) {
  return protocol::encodeReply(InvokeEnvelope(method, payload));
}

Result<protocol::RawJSON> Engine::snapshotJSONLocked() {
  auto& stats = statistic::DefaultManager();
  auto [up_rate, down_rate] = stats.Now();
  auto [up_total, down_total] = stats.Total();
  if (up_rate > up_peak_) up_peak_ = up_rate;
  if (down_rate > down_peak_) down_peak_ = down_rate;
  text::Time now = text::Time::Now();
  coreadapter::snapshot::Snapshot s;
  s.capabilities =
      snapshot::CapabilityTable(MethodImplemented, /*tun_ready=*/static_cast<bool>(runtime::preflightTun()),
                                static_cast<bool>(validator_));
  s.instance_id = instance_id_;
  s.state = state_;
  s.generation = generation_;
  s.revision = revision_;
  s.mode = mode_;
  s.system_proxy = system_proxy_;
  s.allow_lan = allow_lan_;
  s.port = port_;
  s.last_error = last_error_;
  s.local_ip = localLANAddressLocked(now);
  s.tun = tun_.Active();
  s.up = state_ == runtime::CoreState::Running ? up_rate : 0;
  s.down = state_ == runtime::CoreState::Running ? down_rate : 0;
  s.upload_total = std::max(up_total, up_base_) - up_base_;
  s.download_total = std::max(down_total, down_base_) - down_base_;
  s.up_peak = up_peak_;
  s.down_peak = down_peak_;
  s.memory = stats.Memory();
  s.sampled_at = text::FormatRFC3339Nano(now.UTC());
  s.port_fallback = port_fallback_;
  if (!started_at_.IsZero()) s.started_at = text::FormatRFC3339Nano(started_at_.UTC());
  s.ports = runningPortsLocked();
  if (dns_listener_) s.dns_listen = dns_listener_->Address();
  if (state_ == runtime::CoreState::Running) {
    s.profile_id = traffic_profile_;
    if (auto all = runtime::allProxies())
      snapshot::fillRunningSnapshot(s, *all, applied_settings_.TestURL, *request_history_);
  }
  s.record_counts.requests = recentRequestCount();
  s.record_counts.dns = static_cast<int64_t>(dns_log_->count());
  auto json = snapshot::SnapshotJSON(s);
  if (!json) return Fail(json.error());
  return protocol::RawJSON{std::move(*json)};
}

Result<protocol::RawJSON> Engine::validateLocked(std::string_view payload) {
  // StartOptions and the candidate settings.
  runtime::StartOptions o;
  protocol::RawJSON validation_settings;
  std::vector<protocol::JSONField> fields = runtime::startOptionFields(o);
  fields.push_back({"validationSettings", &validation_settings});
  if (auto r = protocol::decodePayload(payload, "validateRequest", fields); !r) return Fail(r.error());
  settings::CoreSettings settings = settings_;
  bool settings_applied = !validation_settings.empty();
  if (settings_applied) {
    // The candidate settings replace the stored ones whole.
    auto inner = settings::decodeCompleteSettings("{\"settings\":" + validation_settings.bytes + "}");
    if (!inner) return Fail(inner.error());
    settings = std::move(*inner);
  }
  auto merged = settings::settingsWithProfile(o.CustomOverride, settings);
  if (!merged) return Fail(merged.error());
  return validateProfileLocked(o.Config, o.Mode, o.IncludeConfig, o.RenderOnly, *merged, settings_applied);
}

Result<protocol::RawJSON> Engine::validateProfileLocked(std::string_view config, std::string_view mode,
                                                        bool include_config, bool render_only,
                                                        const settings::CoreSettings& settings,
                                                        bool settings_applied) {
  int64_t port = localPortLocked(settings);
  auto rendered = settings::normalizeSettings(config, mode.empty() ? std::string_view(mode_) : mode,
                                              allow_lan_, port, settings);
  if (!rendered) return Fail(rendered.error());
  bool valid = true;
  std::string level = "syntax";
  std::vector<std::string> warnings;
  if (render_only && include_config) {
    valid = false;
    level = "rendered";
  } else if (validator_) {
    if (auto r = validator_(rendered->text); !r) return Fail(r.error());
    level = "full";
  } else if (state_ == runtime::CoreState::Running) {
    warnings.push_back("运行中仅进行无副作用预校验，完整校验在确认重新连接后执行");
  } else {
    if (auto r = validateNormalized(rendered->text); !r) return Fail(r.error());
    level = "full";
  }
  // Keys the engine does not read are skipped without a word; a misspelt
  // one ("proxy-group") would otherwise go unnoticed.
  constexpr size_t kUnknownKeysNamed = 10;
  size_t unknown = 0;
  for (const auto& key : rendered->keys) {
    if (zarvo::config::IsRawConfigKey(key)) continue;
    if (++unknown <= kUnknownKeysNamed) warnings.push_back("未知的顶层键已被忽略：" + text::Excerpt(key, 64));
  }
  if (unknown > kUnknownKeysNamed)
    warnings.push_back("另有 " + std::to_string(unknown - kUnknownKeysNamed) + " 个未知的顶层键已被忽略");
  std::string out = "{\"profileOverrideSupported\":true";
  if (settings_applied) out += ",\"validationSettingsApplied\":true";
  if (include_config) out += ",\"config\":" + value::QuoteJSON(rendered->text);
  out += std::string(",\"valid\":") + (valid ? "true" : "false");
  out += ",\"hash\":" + value::QuoteJSON(rendered->hash) + ",\"level\":" + value::QuoteJSON(level) + ",\"warnings\":[";
  for (size_t i = 0; i < warnings.size(); ++i) out += (i ? "," : "") + value::QuoteJSON(warnings[i]);
  out += "]}";
  return protocol::RawJSON{std::move(out)};
}

settings::SettingsState Engine::settingsStateLocked() {
  settings::SettingsState st;
  st.dataDir = data_dir_;
  st.settings = &settings_;
  st.appliedSettings = &applied_settings_;
  st.logMinimum = log_minimum_.get();
  st.running = state_ == runtime::CoreState::Running;
  st.sourceConfig = source_config_;
  st.mode = mode_;
  st.allowLAN = allow_lan_;
  st.currentPort = port_;
  st.activeConfig = &active_config_;
  st.configHash = &config_hash_;
  st.instanceId = instance_id_;
  st.validator = validator_;
  return st;
}

}  // namespace zarvo::coreadapter
