// The core object: all state of the core process in one object, made once
// and never replaced. Every request, the start and stop paths and the
// background tasks work on it; the main lock `mu` guards it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core-adapter/logs/core_log.h"
#include "core-adapter/protocol/envelope.h"
#include "core-adapter/protocol/line_protocol_json.h"
#include "core-adapter/resources/geo.h"
#include "core-adapter/runtime/core_state.h"
#include "core-adapter/runtime/handover.h"
#include "core-adapter/runtime/local_listeners.h"
#include "core-adapter/runtime/ports.h"
#include "core-adapter/runtime/start_options.h"
#include "core-adapter/runtime/tun_switch.h"
#include "core-adapter/settings/settings.h"
#include "core-adapter/settings/settings_methods.h"
#include "core-adapter/snapshot/request_history.h"
#include "core-adapter/subscription/download.h"
#include "core-adapter/subscription/script_lookup.h"
#include "core-adapter/system/registry.h"
#include "core-adapter/system/startup.h"
#include "core-adapter/system/traffic.h"
#include "core-adapter/system/traffic_sampler.h"
#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"
#include "engine/common/value/value.h"

namespace zarvo::config {
struct Config;
}
namespace zarvo::statistic {
struct TrackerInfo;
}
namespace zarvo::constant {
class Proxy;
struct Metadata;
namespace provider {
class RuleProvider;
}
}

namespace zarvo::coreadapter::coredns {
class DNSRecordLog;
}
namespace zarvo::coreadapter::diagnosis {
class diagnosisJobs;
class diagnosisDNSWindows;
class diagnosisRun;
struct nodeDiagnosisOptions;
struct DiagnosisOutcome;
}  // namespace zarvo::coreadapter::diagnosis
namespace zarvo::coreadapter::logs {
class LogPumpTarget;
}
namespace zarvo::coreadapter::mitm {
class Debugging;
}
namespace zarvo::coreadapter::rulescript {
class Runner;
struct ChildProgram;
}  // namespace zarvo::coreadapter::rulescript
namespace zarvo::coreadapter::services {
class EgressCache;
struct EgressEndpoints;
struct ServiceChecks;
struct ServiceGates;
struct ServiceSweep;
struct ServiceTestOptions;
class ServiceWorkers;
}  // namespace zarvo::coreadapter::services
namespace zarvo::coreadapter::probe {
class ServiceEndpoints;
}
namespace zarvo::coreadapter::updater {
class Updater;
struct DownloadRoute;
}  // namespace zarvo::coreadapter::updater

namespace zarvo::coreadapter {

namespace resources {
struct Resource;
struct RuleNetwork;
class builtInRuleProvider;
}
namespace rulemgmt {
struct RoutingTraceOptions;
struct TracePass;
}  // namespace rules
namespace runtime {
class DNSListener;
struct PureRenaming;
}  // namespace runtime
namespace settings {
struct RenderedConfig;
}

namespace preview {
struct previewRegistry;
struct previewDelayOptions;
struct previewProbeResult;
std::shared_ptr<previewRegistry> newPreviewRegistry();
}  // namespace preview

// The isolated validator: candidate bytes -> no error when valid.
using Validator = std::function<Result<void>(std::string_view candidate)>;

class Engine : public protocol::RequestHandler {
 public:
  Engine();
  // Ends the traffic sampler's task.
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Prepares the data folder and loads the stored state; the engine is not
  // started. Succeeds once; the same folder again is a no-op.
  Result<void> Initialize(std::string_view data_dir);
  void SetValidator(Validator v);
  Result<void> RecoverSystemProxy();

  // One request: the text of one reply envelope (no line end). Safe from
  // any thread; never fails and never throws.
  std::string Invoke(std::string_view method, std::string_view payload);
  // The same reply before encoding (the line server sets the id on it).
  protocol::ReplyEnvelope InvokeEnvelope(std::string_view method, std::string_view payload) override;
  // Skipped (no reply) when `abandoned` is true once the request may start.
  std::optional<protocol::ReplyEnvelope> InvokeUnlessAbandoned(
      std::string_view method, std::string_view payload, const std::function<bool()>& abandoned) override;

  std::string DataDir() const;
  // The core log's door (never fails).
  void appendLog(std::string_view level, std::string_view message) noexcept {
    log_->appendLog(level, message);
  }
  logs::CoreLog& Log() { return *log_; }
  int32_t LogMinimum() const noexcept { return log_minimum_->load(); }
  std::string InstanceID() const { return instance_id_; }

  // Told about every flow a route-mode switch closes, before it is closed,
  // besides the request history (a test's view of the switch). It runs on
  // an engine thread while the switching request holds the main lock, so
  // it must not take that lock.
  using FlowObserver = std::function<void(const std::shared_ptr<statistic::TrackerInfo>&)>;
  void SetRouteSwitchObserver(FlowObserver observer);

  // The hand-over between two cores (engine_handover.cpp): each takes the
  // main lock itself, and the restore releases it between its steps.
  Result<runtime::RuntimeHandoff> ExportHandoff();
  Result<void> ValidateHandoff(runtime::RuntimeHandoff r);
  Result<protocol::RawJSON> restoreHandoff(bool validated, runtime::RuntimeHandoff r);
  Result<void> startHandoff(bool validated, runtime::RuntimeHandoff r);
  // lastError and an "error" record with the text, secrets masked.
  void RecordHostFailure(const Error* err);

  // Test hook: a handler under this name throws, to show that a fault
  // becomes CORE_PANIC and leaves the core usable.
  void SetFaultMethodForTest(std::string method);
  // How routing scripts' children start (the core's own program by
  // default; a test in another binary names the core). Before any request.
  void SetRoutingScriptProgram(rulescript::ChildProgram program);
  // Test hook: the clock of the traffic statistics (midnight by hand).
  void SetTrafficClockForTest(std::shared_ptr<system::TrafficClock> clock);
  // Test hooks of the geo databases: the schedule's clock, the seeds
  // (before Initialize; none writes no seed), the download's time limit,
  // and an update of this id that throws.
  void SetGeoClockForTest(std::shared_ptr<system::TrafficClock> clock);
  void SetGeoSeedOpenerForTest(resources::SeedOpener open);
  void SetGeoDownloadLimitForTest(std::chrono::nanoseconds limit);
  void SetResourceUpdateFaultForTest(std::string id);

  // resources.update, without the main lock (resources/engine_resources.cpp);
  // the geo schedule takes the same road.
  Result<protocol::RawJSON> updateResourceWithActivation(std::string_view payload);
  // Test hook: changes the networks of rule-set downloads (loopback peers,
  // a test CA, small limits) after the core made them.
  void SetRemoteRuleNetworkForTest(std::function<void(resources::RuleNetwork&)> adjust);

  struct Handlers;
  friend struct Handlers;

  // What the desktop had switched on when it quit (desktop-network.json).
  struct DesktopNetworkState {
    bool SystemProxy = false;
    bool Tun = false;
  };

 private:
  Result<protocol::RawJSON> invoke(std::string_view method, std::string_view payload,
                                   const std::function<bool()>& abandoned);
  Result<protocol::RawJSON> snapshotJSONLocked();
  Result<void> stopForRestartLocked(bool keep_tun);
  Result<void> stopRuntimeLocked(bool keep_tun);
  // The desktop TUN switch and its routes (engine_tun.cpp).
  Result<void> setTunLocked(bool enabled);
  Result<protocol::RawJSON> tunRoutesLocked(std::string_view payload);

  // The start and its roads (engine_start.cpp).
  Result<protocol::RawJSON> startLocked(runtime::StartOptions o);
  Result<protocol::RawJSON> startRunningLocked(runtime::StartOptions& o, const settings::CoreSettings& eff,
                                               int64_t port, std::string_view mode,
                                               const settings::RenderedConfig& rendered);
  Result<protocol::RawJSON> startFreshLocked(runtime::StartOptions& o, const settings::CoreSettings& eff,
                                             int64_t port,
                                             const std::optional<runtime::PortFallback>& fallback,
                                             const settings::RenderedConfig& rendered);
  void teardownFailedStartLocked(const Error* err, const std::shared_ptr<config::Config>& cfg);
  Result<settings::CoreSettings> effectiveSettingsLocked(const runtime::StartOptions& o);
  int64_t localPortLocked(const settings::CoreSettings& eff) const;
  // Reconnect with roll-back, LAN restart (engine_lifecycle.cpp).
  Result<protocol::RawJSON> reconnectLocked(bool allow_lan, runtime::StartOptions o);
  Result<protocol::RawJSON> restartCurrentLocked(bool allow_lan);
  // The running configuration as start options (profile, overlay,
  // revision, profile id, mode, port, switched-off rules, settings).
  runtime::StartOptions runningOptionsLocked() const;
  // The system proxy (engine_system.cpp): the switch, core.systemProxy,
  // the start-up recovery, its rerun before a start and the restore before
  // a stop.
  Result<void> configureSystemProxyLocked(bool on);
  int64_t systemProxyPortLocked() const;
  Result<protocol::RawJSON> systemProxyLocked(std::string_view payload);
  Result<void> recoverProxyLocked();
  Result<void> rerunProxyRecoveryLocked();
  Result<void> restoreProxyForStopLocked();
  // startup.get and startup.set (engine_system.cpp).
  Result<protocol::RawJSON> startupLocked(std::string_view method, std::string_view payload);
  // Traffic statistics (engine_traffic.cpp).
  Result<protocol::RawJSON> trafficLocked(std::string_view method, std::string_view payload);
  Result<protocol::RawJSON> setTrafficTimeZoneLocked(std::string_view payload);
  text::Time trafficNowLocked();
  void sampleTrafficLocked(const text::Time& t);
  Result<system::TrafficResult> updateTrafficLocked(const text::Time& now, const std::vector<std::string>& ids,
                                                    bool clear, std::optional<int64_t> retention);
  std::optional<text::Time> trafficTickLocked(const std::shared_ptr<system::TrafficStop>& stop,
                                              const text::Time& previous, const text::Time& midnight);
  // The running configuration's five ports (all 0 when none is applied).
  settings::PortSettings runningPortsLocked() const;
  // Runtime apply (engine_apply.cpp).
  Result<void> applyRuntimeCoreLocked(const std::shared_ptr<config::Config>& cfg, bool wrap,
                                      const std::function<Result<void>()>& beforeRunning);
  bool canReloadProfileLocked(int64_t port, std::string_view mode, std::optional<bool> tun,
                              const settings::CoreSettings& settings) const;
  // A rules-only refresh to the rendered text with this hash: false when
  // more than the rules (or a pure renaming of nodes) changed.
  Result<bool> refreshRoutingLocked(std::string_view rendered, std::string_view hash,
                                    const std::vector<int64_t>& disabled);
  // Nodes renamed in place (engine_names.cpp): false when the change is
  // not a pure renaming; an error leaves the engine as it was.
  Result<bool> refreshStaticNamesLocked(value::Mapping old_doc, value::Mapping new_doc);
  Result<void> publishRenamedNodesLocked(const runtime::PureRenaming& plan);
  // core.subscriptionDownload, without the main lock (engine_subscription.cpp).
  Result<protocol::RawJSON> subscriptionDownload(std::string_view payload);
  // The system proxy of a download's URL: Windows' settings, or on Linux
  // the request's list, the core's own switch, then the proxy variables.
  subscription::SystemProxyFunc downloadSystemProxy() const;
  // resources.prepareRule and resources.ruleStatus, without the main lock
  // (resources/engine_remoterules.cpp), and the download networks.
  Result<protocol::RawJSON> prepareRemoteRule(std::string_view payload);
  Result<protocol::RawJSON> remoteRuleStatus(std::string_view payload);
  resources::RuleNetwork remoteRuleNetwork() const;
  // The running preset of that name whose cache file is exactly path, and
  // the swap of its content; both take the main lock themselves.
  std::shared_ptr<resources::builtInRuleProvider> activeBuiltInRules(std::string_view name, std::string_view path);
  void publishBuiltInRules(std::string_view name, std::string_view path,
                           std::shared_ptr<constant::provider::RuleProvider> provider);
  // The parse's installer of managed rule-set vehicles over those networks.
  std::function<Result<void>(const value::Value& doc, config::Config& cfg)> managedRuleInstaller() const;
  // Desktop exit and resume (engine_desktop_exit.cpp).
  Result<void> shutdownDesktopLocked();
  Result<DesktopNetworkState> desktopResumeLocked() const;
  Result<protocol::RawJSON> desktopResumeJSONLocked() const;
  // Removes the desktop's virtual adapter; it stays in its slot when
  // closing it failed.
  Result<void> removeTunLocked();
  Result<runtime::RuntimeHandoff> exportHandoffLocked();
  // Hot reload (engine_reload.cpp).
  Result<protocol::RawJSON> reloadProfileLocked(std::string_view rendered, std::string_view hash,
                                                runtime::StartOptions& o, const settings::CoreSettings& eff);
  Result<void> replaceOwnedDNSServiceLocked();
  // Geo databases and resources (resources/engine_resources.cpp): a
  // replaced country or ASN database waits for the next start while the
  // engine runs, and a hot reload is refused meanwhile.
  bool pendingGeoReadersLocked() const;
  std::string geoResourceURLLocked(std::string_view kind) const;
  void invalidateGeoLocked(std::string_view kind);
  void resetPendingGeoReadersLocked();
  // One schedule task at most; none for hours <= 0.
  void startGeoSchedulerLocked(int64_t hours);
  void stopGeoSchedulerLocked();
  std::vector<resources::Resource> resourcesLocked() const;
  Result<protocol::RawJSON> resourcesListLocked() const;
  // The desktop's virtual adapter is up (or a packet flow runs).
  bool tunActiveLocked() const;
  // The TUN sections of the running and the next configuration keep the
  // same networks out of the adapter, in the same order.
  bool sameTunRouteExclusionsLocked(const config::Config& next) const;
  std::vector<int64_t> disabledRoutingIndicesLocked() const;
  // core.rules.get and core.rules.set (rules/engine_rules.cpp).
  Result<protocol::RawJSON> routingRulesLocked(std::string_view method, std::string_view payload);
  // core.rules.trace, outside the main lock: each matching pass takes it,
  // the one DNS lookup between them runs without it (rules/engine_rules.cpp).
  Result<protocol::RawJSON> traceRouting(std::string_view payload);
  Result<void> verifyRoutingTraceLocked(const rulemgmt::RoutingTraceOptions& o) const;
  Result<rulemgmt::TracePass> matchRoutingTraceLocked(bool resolve, const rulemgmt::RoutingTraceOptions& o,
                                                   const constant::Metadata& m) const;
  void startTrafficLocked(const std::string& profile_id);
  void stopTrafficLocked();
  Result<protocol::RawJSON> validateLocked(std::string_view payload);
  Result<protocol::RawJSON> validateProfileLocked(std::string_view config, std::string_view mode,
                                                  bool include_config, bool render_only,
                                                  const settings::CoreSettings& settings,
                                                  bool settings_applied);
  // Route mode and group choices (engine_mode.cpp, engine_select.cpp).
  Result<void> setRouteModeLocked(std::string_view mode, std::string_view group);
  Result<protocol::RawJSON> modeLocked(std::string_view payload);
  Result<protocol::RawJSON> selectLocked(std::string_view payload);
  protocol::RawJSON selectionResultLocked(const std::string& group, const std::string& name,
                                          const std::shared_ptr<constant::Proxy>& proxy) const;
  // The delay test takes the main lock itself, around its checks only
  // (engine_delay.cpp).
  Result<protocol::RawJSON> delay(std::string_view payload);
  // Exit IP and service checks (core-adapter/services/engine/).
  void loadServiceEndpointsLocked();
  std::shared_ptr<const probe::ServiceEndpoints> serviceEndpoints() const;
  Result<protocol::RawJSON> egressAtWithQuality(std::string_view payload,
                                                const services::EgressEndpoints& ends);
  std::string egressKeyLocked(const std::string& group) const;
  services::EgressCache& egressCacheLocked();
  // core.services: a sweep waited for, or started in the background and
  // polled by its request id.
  Result<protocol::RawJSON> serviceRequest(std::string_view payload, const services::ServiceTestOptions& options);
  Result<services::ServiceChecks> servicesWith(std::string_view payload, const services::ServiceTestOptions& options);
  std::string serviceRouteKeyLocked() const;
  // diagnostics.get (core-adapter/diagnosis/engine/): takes the main lock
  // only around its reads, never during the self-check.
  Result<protocol::RawJSON> diagnostics();
  // core.nodeDiagnosis and core.diagnosisProgress (same folder): a
  // diagnosis holds one of nine slots and takes the main lock only to check
  // and copy state, before and after its network work.
  Result<protocol::RawJSON> nodeDiagnosis(std::string_view payload);
  Result<protocol::RawJSON> diagnosisProgress(std::string_view payload);
  diagnosis::DiagnosisOutcome runNodeDiagnosis(diagnosis::diagnosisRun* run,
                                               const diagnosis::nodeDiagnosisOptions& o);
  std::shared_ptr<diagnosis::diagnosisJobs> diagnoses_;
  std::shared_ptr<diagnosis::diagnosisDNSWindows> dns_windows_;
  std::atomic<int> online_diagnoses_{0};
  void initDiagnosis();
  // core.previewDelay while stopped (core-adapter/preview/engine/): the
  // main lock only around the registration and the stale check.
  Result<protocol::RawJSON> previewDelay(std::string_view payload);
  // The checks, registration, run and stale check of one preview: a delay
  // test without a job, the stand-alone diagnosis into job with one.
  Result<preview::previewProbeResult> previewProbe(diagnosis::diagnosisRun* job,
                                                   const preview::previewDelayOptions& o);
  // A diagnosis job whose request carries a profile document.
  diagnosis::DiagnosisOutcome previewNodeDiagnosis(diagnosis::diagnosisRun& run,
                                                   const diagnosis::nodeDiagnosisOptions& o);
  // Raises the epoch, cancels every preview, waits for their runs and
  // drops the prepared profile; called by start, stop and desktop exit.
  void cancelPreviewsLocked();
  std::shared_ptr<preview::previewRegistry> previews_ = preview::newPreviewRegistry();

 public:
  // Forgets every exit-IP result (the rules changed); the caller holds the
  // main lock.
  void clearEgressCacheLocked();

 private:
  // The connections screen, closing one flow, the widget and the request
  // history's records (engine_connections.cpp).
  Result<protocol::RawJSON> connectionPageLocked(std::string_view payload);
  Result<protocol::RawJSON> closeConnectionLocked(std::string_view payload);
  Result<protocol::RawJSON> widgetSnapshotLocked(std::string_view payload);
  protocol::RawJSON requestRecordsJSON() const;
  int64_t recentRequestCount() const { return static_cast<int64_t>(request_history_->size()); }
  // What the settings methods read and change, taken under the main lock.
  struct settings::SettingsState settingsStateLocked();
  std::string localLANAddressLocked(const text::Time& now);

  mutable std::mutex mu_;
  std::string data_dir_;
  int64_t port_ = 7890;
  std::optional<runtime::PortFallback> port_fallback_;
  runtime::CoreState state_ = runtime::CoreState::Stopped;
  std::string instance_id_;
  uint64_t generation_ = 0;
  std::string revision_;
  std::string mode_ = "rule";
  bool allow_lan_ = false;
  bool system_proxy_ = false;
  bool desktop_exited_ = false;
  // Recorded at the first desktop-exit attempt; cleared by a successful
  // start, stop, system-proxy or TUN switch.
  std::optional<DesktopNetworkState> desktop_exit_state_;
  int64_t resource_updates_ = 0;
  std::string local_ip_;
  text::Time local_ip_refresh_at_;
  text::Time started_at_;
  int64_t up_base_ = 0, down_base_ = 0, up_peak_ = 0, down_peak_ = 0;
  std::string last_error_;
  std::optional<Error> startup_recovery_;
  // Where the system proxy is read and written (GNOME or the file store).
  system::ProxyPlatform proxy_platform_ = system::LinuxProxyPlatform();
  // Where the system-proxy route of a download reads the user's proxy
  // settings and evaluates their script (Windows), and the limit of
  // evaluations at once, shared by every download of the process.
  subscription::ProxyConfigPlatform proxy_config_ = subscription::systemProxyConfigPlatform();
  subscription::PACLimit pac_limit_{subscription::kPACSlots};
  // The login item's autostart entry and the core's own path.
  system::StartupPlatform startup_platform_ = system::LinuxStartupPlatform();
  // The traffic recorder besides traffic_profile_: counters at the last
  // sample, growth not yet written, the running task's stop signal, the
  // statistics zone (none: local time), the tasks not yet joined.
  system::TrafficRecorder traffic_;
  std::shared_ptr<system::TrafficStop> traffic_stop_;
  std::string traffic_zone_id_;
  std::optional<text::Location> traffic_zone_;
  std::shared_ptr<system::TrafficClock> traffic_clock_ = std::make_shared<system::SystemTrafficClock>();
  struct TrafficTask {
    std::shared_ptr<system::TrafficStop> stop;
    std::thread thread;
  };
  std::vector<TrafficTask> traffic_tasks_;
  // The geo databases: kinds whose reader waits for the next start, ids
  // being updated, the schedule task's stop signal and its threads.
  std::set<std::string> pending_geo_readers_;
  std::set<std::string> resource_updating_;
  std::shared_ptr<system::TrafficStop> geo_update_cancel_;
  std::vector<TrafficTask> geo_tasks_;
  std::shared_ptr<system::TrafficClock> geo_clock_ = std::make_shared<system::SystemTrafficClock>();
  resources::SeedOpener geo_seed_opener_ = resources::BuiltinSeedOpener();
  std::chrono::nanoseconds geo_download_limit_ = std::chrono::seconds(30);
  std::string resource_fault_id_;
  // Under its own lock: a managed vehicle asks for the networks while a
  // start holds the main lock.
  mutable std::mutex rule_network_mu_;
  std::function<void(resources::RuleNetwork&)> rule_network_adjust_;
  // Cache files of presets being prepared (one prepare per file), under
  // their own lock.
  std::mutex builtin_mu_;
  std::set<std::string> builtin_preparing_;
  Validator validator_;
  // Lowest engine log level copied into the core's log (warning).
  // Shared with the log pump, which may outlive a core object in tests.
  std::shared_ptr<std::atomic<int32_t>> log_minimum_ = std::make_shared<std::atomic<int32_t>>(2);
  std::string fault_method_;
  settings::CoreSettings settings_ = settings::defaultSettings();
  // The running configuration: its settings, profile text, rendered text
  // and hash (empty while nothing has been started).
  settings::CoreSettings applied_settings_ = settings::defaultSettings();
  std::string source_config_;
  std::string active_config_;
  std::string config_hash_;
  // The running text read as YAML by the last refresh that applied it, for
  // the next one; it belongs to the text whose hash stands beside it.
  std::shared_ptr<const value::Mapping> active_doc_;
  std::string active_doc_hash_;
  // The running engine configuration, the core's own listeners, and the
  // profile the traffic is counted under.
  std::shared_ptr<config::Config> current_;
  runtime::LocalListeners local_listeners_;
  std::shared_ptr<runtime::DNSListener> dns_listener_;
  // The desktop's virtual adapter (its own lock inside).
  runtime::TunSwitch tun_;
  std::string traffic_profile_;
  // The last group chosen by hand (other than the built-in GLOBAL) and the
  // profile it was chosen under.
  struct UpdateSelection {
    std::string profile_id;
    std::string group;
  };
  std::optional<UpdateSelection> update_selection_;
  FlowObserver route_switch_observer_;
  std::shared_ptr<logs::CoreLog> log_ = std::make_shared<logs::CoreLog>();
  // The recent flows (its own lock, taken after mu_). Shared with the log
  // pump's scan timer, which may fire after a test's core object is gone;
  // the route-mode switch reports retired flows to its observer().
  std::shared_ptr<snapshot::RequestHistory> request_history_ = std::make_shared<snapshot::RequestHistory>();
  // The DNS record log and the published resolver scope (its own dnsMu,
  // taken after mu_).
  std::shared_ptr<coredns::DNSRecordLog> dns_log_;
  // The log pump's target made for this object: DNS wrappers log only while
  // the pump delivers to it.
  std::weak_ptr<const logs::LogPumpTarget> pump_target_;
  // The DNS services of a configuration apply (once per apply), and their
  // end at the stop or a failed start (engine_dns.cpp).
  void observeDNS(const std::shared_ptr<const config::Config>& cfg);
  void clearDNSScope();
  // HTTPS debugging: the running proxy, its recorder and owner leases
  // (its commands run under mu_; destroyed before mu_).
  std::shared_ptr<mitm::Debugging> mitm_;
  // dns.query: takes the main lock itself, briefly, before and after the
  // resolution.
  Result<protocol::RawJSON> queryDNS(std::string_view payload);
  // The updater (its own locks; run before the main lock) and the route of
  // a package download, decided under the main lock (engine_update.cpp).
  std::shared_ptr<updater::Updater> updater_;
  // Routing scripts: their budget and children (their own lock; no engine
  // state), and the two methods (rules/engine_rules.cpp).
  std::shared_ptr<rulescript::Runner> rulescript_;
  Result<protocol::RawJSON> routingScriptSyntax(std::string_view payload);
  Result<protocol::RawJSON> routingScript(std::string_view payload);
  std::shared_ptr<services::EgressCache> egress_cache_;
  std::shared_ptr<const probe::ServiceEndpoints> service_endpoints_;
  std::shared_ptr<services::ServiceSweep> service_sweep_;
  std::shared_ptr<services::ServiceGates> service_gates_;
  protocol::ReplyEnvelope updatesEnvelope(std::string_view method, std::string_view payload);
  updater::DownloadRoute updateDownloadRoute(const std::string& packageURL);
  // Background service sweeps: last, so they are joined while everything
  // they use is still there.
  std::shared_ptr<services::ServiceWorkers> service_workers_;
};

// The process's core object, made on first use and never destroyed
// (connection threads may still use it while the process exits).
Engine& TheEngine();

// 32 lower-case hexadecimal digits from the system's random source; when
// that fails: pid, nanoseconds since 1970 and a process-wide counter.
std::string NewInstanceID();
std::string NewInstanceIDFallback();

}  // namespace zarvo::coreadapter
