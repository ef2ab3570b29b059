// The trace of one diagnosed node dial: which entry addresses the engine
// looked up, which sockets it opened to them, which one answered first and
// which one carries the node stream. It travels in the dial context, is fed
// by the dialer's connect observers, the DNS side's lookup hooks, the entry
// race and the stream checks, reports every change at once as a one-event
// step, and at the end folds itself into the report's entry_dns and
// entry_connect steps.
//
// One lock (`mu_`) guards everything; the report hook is called under it and
// must not call back into the trace (a run's record takes only its own lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/diagnosis/report.h"
#include "core-adapter/diagnosis/run.h"
#include "core-adapter/dns/dial_trace_hooks.h"
#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"

namespace zarvo::coreadapter::diagnosis {

using TimePoint = std::chrono::system_clock::time_point;

// "ip:port" of an address with a usable IP and a non-zero port (IPv6 in
// brackets, an IPv4-mapped address in its IPv6 form); empty otherwise.
std::string observedConnectionPeer(const std::optional<netip::AddrPort>& address);

// The peer of the operating-system TCP socket under a stream, found through
// at most 32 layers; empty when the stream runs over another proxy (an
// engine connection below the first layer) or no socket is found.
std::string physicalTCPPeer(net::Conn* stream);

// Whole microseconds from start to end; none when either is unset or the
// end precedes the start.
std::optional<int64_t> attemptMicroseconds(std::optional<TimePoint> start, std::optional<TimePoint> end);

class diagnosisDialTrace final : public coredns::dialTraceHooks {
 public:
  using Report = std::function<void(const DiagnosisStep&)>;
  static constexpr size_t kMaxAttempts = 64;
  static constexpr size_t kMaxEvents = 256;

  // now: the high-resolution diagnosis clock (socket times); wall: the
  // clock of lookup and confirmation events.
  diagnosisDialTrace(Clock now, Clock wall, std::string host, uint16_t port, coredns::dnsResolverScopePtr scope,
                     Report report);

  // The dialer's connect observers.
  void beginSocket(std::string_view network, std::string_view address);
  void endSocket(std::string_view network, std::string_view address, const Error* err);

  // coredns::dialTraceHooks
  bool tracesScope(const coredns::dnsResolverScope* scope) const override;
  bool lookup(std::string_view host, std::string_view type, std::string_view source) override;
  void endLookup(TimePoint start, std::string_view type, const std::vector<netip::Addr>& answers,
                 const Error* err) override;
  void protocolRejected(const netip::Addr& ip, const Error& err) override;

  // Every address a traced lookup returned (mapped ones too), sorted as text.
  std::vector<std::string> observedDNSAnswers() const;
  void recordRaceResponse(std::string_view address);
  void confirmStream(net::Conn* stream);
  void confirmPeer(const std::optional<netip::AddrPort>& address);
  // Whether a successful attempt's "ip:port" is peer.
  bool succeededTo(std::string_view peer) const;
  // Closes the trace once and writes its results into the report's
  // entry_dns and entry_connect steps; later calls of anything do nothing.
  void finish(NodeDiagnosis& report, const std::optional<netip::AddrPort>& remote);

  // Filled by the start: the addresses whose sockets belong to the node.
  void allow(const netip::Addr& ip);

 private:
  struct socketAttempt {
    std::string network;
    netip::AddrPort address;
    std::optional<TimePoint> start, end;
    bool success = false, ambiguous = false, canceled = false, timedOut = false;
    std::string failure, protocolFailure;
  };

  bool mapped(const netip::Addr& ip) const;
  std::string mask(std::string_view text) const;
  std::string visibleAddress(const netip::AddrPort& a) const;
  static std::optional<int64_t> durationMS(const socketAttempt& a);
  int firstTCPSuccess() const;
  std::vector<DiagnosisConnectionAttempt> rows(const std::optional<netip::AddrPort>& selected, bool final) const;
  void event(DiagnosisStep& step, TimePoint at, std::string status, std::string message, std::string address,
             std::optional<int64_t> delay);

  const Clock now_, wall_;
  mutable std::mutex mu_;
  std::string host_;
  uint16_t port_ = 0;
  coredns::dnsResolverScopePtr scope_;
  std::set<netip::Addr> allowed_, resolved_;
  std::vector<socketAttempt> attempts_, unattributed_;
  DiagnosisStep dns_, connect_;
  Report report_;
  bool closed_ = false;
  bool mappedAnswerSeen_ = false;
  int skipped_ = 0;
  std::optional<netip::AddrPort> confirmedPeer_, raceResponse_;
};
using diagnosisDialTracePtr = std::shared_ptr<diagnosisDialTrace>;

// The trace a dial context carries, if any.
diagnosisDialTrace* diagnosisDialTraceOf(const async::Context& ctx);

// The hosts-table answer for an entry host while scope is the running
// engine's current scope; none otherwise (no engine, another scope, no
// entry).
using HostsLookup =
    std::function<std::optional<std::vector<netip::Addr>>(const std::string& host, const coredns::dnsResolverScopePtr&)>;

struct startedDialTrace {
  async::Context ctx;
  diagnosisDialTracePtr trace;
};

// Creates the trace of one dial and a child of ctx carrying it and its two
// connect observers. The allowed addresses come from entryIPs, else the host
// when it is an IP literal, else the hosts table (reported at once as the
// hosts step). An empty or non-numeric port text records no sockets.
startedDialTrace startDiagnosisDialTrace(const async::Context& ctx, std::string_view host, std::string_view port,
                                         coredns::dnsResolverScopePtr scope, diagnosisDialTrace::Report report,
                                         const std::vector<netip::Addr>& entryIPs, Clock now, Clock wall,
                                         const HostsLookup& hosts);

}  // namespace zarvo::coreadapter::diagnosis
