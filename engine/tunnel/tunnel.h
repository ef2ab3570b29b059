// The engine's one entry for flows. An inbound hands a TCP connection with
// its Metadata to HandleTCPConn; the tunnel gates it, maps fake or mapped
// addresses back to names, lets the sniffer find the real name, chooses an
// outbound (special proxy, route mode, or the rules), dials it with
// retries, registers the flow with the statistic manager, writes the flow's
// info line and relays both directions until both have ended.
//
// Locks: configLock (coroutine reader-writer lock) is held for reading by
// every rule match for its whole run, lazy DNS resolution and the owner
// lookup included, so the setters wait for running matches; modeLock is a
// plain reader-writer lock around code that never suspends (the mode
// re-check and tracker registration after a dial, the mode swap). Tables
// are immutable once published and replaced whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/xsync/map.h"
#include "engine/component/process/process.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"
#include "engine/constant/rule.h"
#include "engine/constant/sniffer/dispatcher.h"
#include "engine/log/limiter.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::nat {
class Table;
}

namespace zarvo::tunnel {

using async::Context;
using async::Task;
using constant::MetadataPtr;
using constant::ProxyPtr;
using constant::RulePtr;

// ---- status gate and route modes ----

enum class TunnelStatus : int32_t { Suspend = 0, Inner = 1, Running = 2 };
// "suspend", "inner", "running"; "Unknown" for other values.
std::string_view String(TunnelStatus s) noexcept;
// Lower-cased lookup among the three names; "invalid status" otherwise.
Result<void> UnmarshalText(TunnelStatus& out, std::string_view text);

enum class TunnelMode : int32_t { Global = 0, Rule = 1, Direct = 2 };
// "global", "rule", "direct"; "Unknown" for other values.
std::string_view String(TunnelMode m) noexcept;
inline std::string MarshalText(TunnelMode m) { return std::string(String(m)); }
// Lower-cased lookup among the three names; "invalid mode" otherwise.
Result<void> UnmarshalText(TunnelMode& out, std::string_view text);
// The name table the core layer looks its mode texts up in.
const std::map<std::string, TunnelMode, std::less<>>& ModeMapping();

using process::FindProcessMode;

// ---- what the tunnel asks of neighbouring services ----

// The sniffer dispatcher as the tunnel calls it.
using constant::sniffer::SnifferDispatcher;
using constant::sniffer::SnifferDispatcherPtr;

// Looks the owner of the local endpoint (ip, port) of a "tcp" or "udp"
// socket up, a socket whose far end is (remote, remotePort) going first,
// off the I/O threads (process::FindProcessName by default).
using FindProcessFunc = std::function<Task<Result<process::Owner>>(
    std::string network, netip::Addr ip, uint16_t port, netip::Addr remote, uint16_t remotePort)>;

// ---- route modes and flow retirement ----

// A UDP flow that started under a mode record and has not finished its
// dial; filled by the UDP road.
struct UDPModeSetup {
  constant::PacketSenderPtr sender;
  statistic::ReleaseSignal done;
};
using UDPModeSetupPtr = std::shared_ptr<UDPModeSetup>;

// One route mode and the context every non-INNER, non-special flow started
// under it dials with; cancelled when the mode changes. Immutable apart
// from its pending set.
struct OutboundMode {
  TunnelMode value = TunnelMode::Rule;
  Context ctx = Context::Background();
  async::CancelFunc cancel;
  xsync::Map<uintptr_t, UDPModeSetupPtr> pendingUDP;  // keyed by the setup's address
};
using OutboundModePtr = std::shared_ptr<OutboundMode>;

// "outbound mode changed during UDP dial"
const Error& ErrModeChangedDuringUDPDial();

// ---- the tunnel ----

using ProxyTable = proxydialer::ProxyTable;
using RuleList = std::vector<RulePtr>;
using SubRuleSets = std::map<std::string, RuleList, std::less<>>;
using RuleProviderTable = constant::provider::RuleProviderTable;
using ProxyProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr, std::less<>>;

// A proxydialer::Tunnel, so `dialer-proxy` finds its proxy by name here.
class Tunnel final : public proxydialer::Tunnel, public std::enable_shared_from_this<Tunnel> {
 public:
  // The time as the tunnel's rate-limited lines see it.
  using NowFunc = std::function<std::chrono::steady_clock::time_point()>;
  // Flows are tracked in manager (the process's manager by default); now
  // is the steady clock unless a test gives its own.
  explicit Tunnel(statistic::Manager* manager = &statistic::DefaultManager(), NowFunc now = nullptr);
  ~Tunnel() override;

  // ---- constant::Tunnel ----
  // Runs the flow on the caller's task to its end.
  Task<void> HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) override;
  // Only hashes the datagram's flow key and queues it for that key's
  // worker; a full queue drops it (udp.cpp).
  void HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata) override;
  constant::NatTablePtr NatTable() const override;
  // Datagrams in the work queues or being handled by a worker (for tests).
  size_t PendingUDPWork();

  // ---- state ----
  TunnelStatus Status() const { return status_.load(); }
  void SetStatus(TunnelStatus s) { status_.store(s); }
  FindProcessMode ProcessMode() const { return processMode_.load(); }
  void SetFindProcessMode(FindProcessMode m) { processMode_.store(m); }

  // The setters wait (suspended) for running rule matches.
  Task<void> UpdateRules(RuleList rules, SubRuleSets subRules);
  Task<void> UpdateProxies(ProxyTable proxies);
  Task<void> UpdateSniffer(SnifferDispatcherPtr dispatcher);
  // The same from a plain thread (never an I/O thread).
  void UpdateRulesBlocking(RuleList rules, SubRuleSets subRules);
  void UpdateProxiesBlocking(ProxyTable proxies);
  // Stores the proxies and the proxy providers together (the configuration
  // apply); the providers are kept for those who list them.
  void UpdateProxiesBlocking(ProxyTable proxies, ProxyProviderTable providers);
  std::shared_ptr<const ProxyProviderTable> Providers() const { return providers_.load(); }
  void UpdateSnifferBlocking(SnifferDispatcherPtr dispatcher);

  std::shared_ptr<const ProxyTable> Proxies() const override { return proxies_.load(); }
  // The installed dispatcher, when sniffing was on as it was installed.
  SnifferDispatcherPtr Sniffer() const { return sniffingOn_.load() ? sniffer_.load() : nullptr; }
  std::shared_ptr<const RuleList> Rules() const { return rules_.load(); }

  // ---- rule providers (providers.cpp) ----
  // Stores the rules and the provider table together.
  Task<void> UpdateRules(RuleList rules, SubRuleSets subRules, RuleProviderTable providers);
  void UpdateRulesBlocking(RuleList rules, SubRuleSets subRules, RuleProviderTable providers);
  constant::provider::RuleProviderTablePtr RuleProviders() const { return ruleProviders_.load(); }
  constant::provider::RuleUpdateEvents& RuleUpdateCallback() { return ruleUpdateEvents_; }

  // The owner lookup used by process rules and the "always" mode; none
  // restores the system's.
  void SetFindProcess(FindProcessFunc f);

  // ---- route modes ----
  OutboundModePtr ActiveMode() const { return activeMode_.load(); }
  TunnelMode Mode() const { return ActiveMode()->value; }
  // Swaps the mode record only; established flows keep running.
  void SetMode(TunnelMode mode);
  // Swaps the mode, then retires the flows of the old one: each tracked
  // flow that is neither INNER nor bound to a special proxy is reported to
  // onRetire and closed, UDP flows still dialling are stopped, and the
  // release of UDP flows is awaited for at most 250 ms. Switching to the
  // current mode does nothing.
  Task<void> ZarvoSwitchMode(TunnelMode mode, std::function<void(const statistic::TrackerInfoPtr&)> onRetire);
  // Release signals of UDP trackers, for the retirement wait; filled by
  // the UDP road.
  // Keyed by the tracker's address.
  xsync::Map<uintptr_t, statistic::ReleaseSignal>& UDPReleaseWaits() { return udpReleaseWaits_; }

  // ---- outbound choice, shared by the roads and the DNS dialer ----

  struct Choice {
    ProxyPtr proxy;
    RulePtr rule;  // none for a special proxy, a route mode or no match
  };
  // The outbound for metadata under mode; the metadata gains what the
  // lookups fill in (hosts address, lazily resolved address, owner).
  Task<Result<Choice>> ResolveMetadataAtMode(Context ctx, MetadataPtr metadata, TunnelMode mode);
  // The same under the current mode, never cancelled.
  Task<Result<Choice>> ResolveMetadata(MetadataPtr metadata);

  statistic::Manager* manager() const { return manager_; }
  // Whether a warning about node is due now, and how many it stands for
  // (0: not due): a node that fails every flow gets one line per
  // kNodeLineInterval, which counts the flows since the last one.
  uint64_t NodeLineDue(std::string_view node) { return nodeLines_.Due(node, now_()); }
  static constexpr std::chrono::seconds kNodeLineInterval{10};
  // Held for reading only around code that does not suspend: a road's mode
  // re-check and registration after its dial.
  std::shared_mutex& ModeLock() { return modeLock_; }

 private:
  friend struct MatchRun;

  Task<Result<Choice>> Match(MetadataPtr metadata, std::shared_ptr<struct MatchState> st);
  // Publishes rule lists with their lookup indexes (built before the lock
  // is taken); the caller holds configLock for writing.
  void StoreRules(std::shared_ptr<const struct RuleIndexes> indexed);
  OutboundModePtr SetModeLocked(TunnelMode mode);

  statistic::Manager* manager_;
  NowFunc now_;
  log::LineLimiter nodeLines_{kNodeLineInterval};
  std::atomic<TunnelStatus> status_{TunnelStatus::Suspend};
  std::atomic<FindProcessMode> processMode_{FindProcessMode::Strict};
  std::atomic<std::shared_ptr<const RuleList>> rules_;
  std::atomic<std::shared_ptr<const SubRuleSets>> subRules_;
  // The lists above with their lookup indexes (internal.h).
  std::atomic<std::shared_ptr<const struct RuleIndexes>> ruleIndexes_;
  std::atomic<constant::provider::RuleProviderTablePtr> ruleProviders_;
  constant::provider::RuleUpdateEvents ruleUpdateEvents_;
  std::atomic<std::shared_ptr<const ProxyTable>> proxies_;
  std::atomic<std::shared_ptr<const ProxyProviderTable>> providers_;
  std::atomic<std::shared_ptr<SnifferDispatcher>> sniffer_;
  std::atomic<bool> sniffingOn_{false};
  std::atomic<std::shared_ptr<const FindProcessFunc>> findProcess_;
  async::RWMutex configLock_;
  std::shared_mutex modeLock_;
  std::atomic<std::shared_ptr<OutboundMode>> activeMode_;
  xsync::Map<uintptr_t, statistic::ReleaseSignal> udpReleaseWaits_;

  // The UDP road (udp.cpp): the session table and the work queues, made at
  // the first datagram.
  friend struct UDPRoad;
  std::shared_ptr<nat::Table> nat_;
  std::once_flag udpOnce_;
  std::shared_ptr<struct UDPWork> udpWork_;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// ---- pieces of the roads, exposed for their tests ----

// DstIP unmapped; a Host that is an IP literal becomes DstIP.
void FixMetadata(constant::Metadata& m);
// The engine's enhancer maps addresses to names, and the flow has an
// address but no name.
bool NeedLookupIP(const constant::Metadata& m);
// Fake or mapped addresses back to names (the engine's enhancer), host
// aliases; "fake DNS record %s missing" for a fake address without record.
Result<void> PreHandleMetadata(constant::Metadata& m);

// Stops the dial retry: the resolver front's not-found, IP-version and
// IPv6-off errors, the loopback refusal and a facility this build lacks,
// matched by identity through wrapping.
bool ShouldStopRetry(const Error& err);

// Up to 10 attempts of dial under ctx, reporting each failure to onError;
// between attempts a back-off of 10 ms doubling to 1 s with jitter, cut
// short by ctx (the last dial error is returned then).
template <class T>
using DialFunc = std::function<Task<Result<T>>(Context)>;
using OnDialError = std::function<void(const Error&)>;
Task<Result<constant::ConnPtr>> Retry(Context ctx, DialFunc<constant::ConnPtr> dial, OnDialError onError);
Task<Result<constant::PacketConnPtr>> Retry(Context ctx, DialFunc<constant::PacketConnPtr> dial,
                                            OnDialError onError);

// The flow's info line and a failed attempt's warning line.
void LogMetadata(const Tunnel& t, const constant::Metadata& m, const RulePtr& rule,
                 const constant::Connection& conn);
void LogMetadataErr(const constant::Metadata& m, const RulePtr& rule, const constant::ProxyAdapter& proxy,
                    const Error& err);

// The whole record with field names, for the "not valid" line.
std::string MetadataGoString(const constant::Metadata& m);

// A UDP flow's sender between its queue and its outbound session; exposed
// for tests of its address mappings and queue.
constant::PacketSenderPtr NewPacketSender();
// How long a UDP flow may stay without traffic (60 s); tests shorten it.
// Returns the previous value.
std::chrono::nanoseconds SetUDPIdleTimeoutForTest(std::chrono::nanoseconds d);
// The most destinations a UDP flow keeps address mappings for, each way;
// the least recently used one is forgotten beyond it.
inline constexpr size_t kUDPMappingLimit = 4096;

// The process's tunnel.
const TunnelPtr& Default();

// The tunnel as rule providers and RULE-SET rules reach it (its provider
// table and update events); keeps the tunnel alive.
std::shared_ptr<constant::provider::Tunnel> RuleProviderView(TunnelPtr t);

}  // namespace zarvo::tunnel
