// One diagnosis of one node: the five-step template, one dial through the
// node's adapter (with the dial trace when steps go out live), the failure
// sorted into the stage that failed, or one HEAD to the test URL through
// the node stream, and the finishing touches on the entry steps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/diagnosis/dial_trace.h"
#include "core-adapter/diagnosis/entry_dns.h"
#include "core-adapter/diagnosis/report.h"
#include "core-adapter/diagnosis/run.h"
#include "core-adapter/dns/dns_log.h"
#include "core-adapter/dns/entry_resolution.h"
#include "engine/common/async/context.h"
#include "engine/constant/adapters.h"

namespace zarvo::coreadapter::diagnosis {

// The options every caller of diagnoseProxy passes.
struct diagnosisDNSOptions {
  diagnosisRun* Live = nullptr;
  bool Preview = false;
  bool ResolveAll = false;
  // Shared so that a second entry round during the dial can replace it.
  std::shared_ptr<DiagnosisStep> EntryDNS;
  std::vector<netip::Addr> EntryIPs;
  coredns::dnsResolverScopePtr Scope;
  std::string Config;
  // The engine's DNS windows (none: no window is opened) and hosts table.
  diagnosisDNSWindows* Windows = nullptr;
  HostsLookup Hosts;
  // The core as the per-family entry queries see it (none: no queries).
  std::optional<coredns::diagnosisCore> Core;
  Clock Now;
};

// 1 for types that always speak TLS, -1 where it is optional, 0 for none.
int tlsKind(constant::AdapterType t);
bool isQUICProtocolName(std::string_view name);

// Steps 2 to 4 of report for a failed dial.
void classifyNodeDialFailure(NodeDiagnosis& report, const Error& err, int kind);

// The remote's text when it is one of the candidates on port; empty
// otherwise (and, for actualEntryAddress, inside the reserved test range).
std::string matchingEntryAddress(const std::optional<netip::AddrPort>& remote,
                                 const std::vector<netip::Addr>& candidates, std::string_view port);
std::string actualEntryAddress(const std::optional<netip::AddrPort>& remote,
                               const std::vector<netip::Addr>& candidates, std::string_view port);

// ctx marked for the test site's request, with the run getting the
// target_tls and url_test moments.
async::Context requestContext(diagnosisRun& run, const async::Context& ctx, Clock now);

async::Task<NodeDiagnosis> diagnoseProxy(async::Context ctx, constant::ProxyPtr node, std::string url,
                                         diagnosisDNSOptions options);

}  // namespace zarvo::coreadapter::diagnosis
