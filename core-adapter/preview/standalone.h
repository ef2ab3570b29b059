// The stand-alone diagnosis of a profile's node while the engine is
// stopped: the node's route over a preview dialer of its own, its entry
// resolved with the profile's nameservers (every answer reported as it
// comes), and the ordered diagnosis into the job's run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/diagnosis/report.h"
#include "core-adapter/diagnosis/run.h"
#include "core-adapter/dns/entry_dns_resolver.h"
#include "core-adapter/preview/dns.h"
#include "core-adapter/preview/quic.h"
#include "core-adapter/preview/route.h"
#include "engine/common/async/context.h"
#include "engine/common/netip/netip.h"

namespace zarvo::coreadapter::preview {

// The upstream a preview answer is shown under: "system", "tls://" and the
// address, the DoH URL in its display form, or network "://" address.
std::string previewDNSUpstreamLabel(const previewDNSEndpoint& e);

// Every answer of the profile's nameservers for the entry's name during one
// stand-alone diagnosis: who returned which address, the lowest TTL of
// each, and one running entry_dns step per answer that held addresses.
class previewDNSDiagnostic {
 public:
  // host: the entry's `server`; live receives the steps.
  previewDNSDiagnostic(std::string_view host, diagnosis::diagnosisRun* live, diagnosis::Clock now);

  // One upstream's answer (the lookup calls it for every reply it counts).
  // Ignored for any other name than the entry's.
  void answer(std::string_view queried, std::string_view typeName, size_t index, const std::vector<netip::Addr>& ips,
              const previewDNSEndpoint& endpoint, const std::map<std::string, uint32_t>& ttl);

  const std::string& host() const { return host_; }

  struct collected {
    std::vector<std::string> servers;
    std::map<std::string, std::vector<std::string>> sources;
    std::map<std::string, uint32_t> ttl;
    coredns::diagnosisResolverAnswers byResolver;
  };
  collected read() const;

 private:
  const std::string host_;  // entry domain key
  diagnosis::diagnosisRun* const live_;
  const diagnosis::Clock now_;
  mutable std::mutex mu_;
  collected c_;
};
using previewDNSDiagnosticPtr = std::shared_ptr<previewDNSDiagnostic>;
inline const async::ContextKey<previewDNSDiagnosticPtr> previewDNSDiagnosticKey{"previewDNSDiagnostic"};

// What the diagnosis' entry resolution hands on: the context carrying the
// answers (previewDiagnosisAnswersKey), the final entry_dns step, or the
// error that ended it.
struct previewDiagnosisDNS {
  async::Context ctx;
  std::optional<diagnosis::DiagnosisStep> step;
  std::optional<Error> err;
};

// Both families of host through the entry resolver at once (IPv6 asked even
// where the profile leaves it off), recorded as the entry_dns step. Without
// a resolver the context comes back unchanged with no step.
async::Task<previewDiagnosisDNS> resolvePreviewDiagnosisDNS(async::Context ctx, std::optional<previewLookup> resolve,
                                                            std::string host, diagnosis::diagnosisRun* run);

// The request as the diagnosis job hands it over.
struct previewDiagnosisRequest {
  std::string name;
  std::string url;
  std::chrono::milliseconds timeout{5000};
};

// The diagnosis of the route's node into run, bounded by the request's
// time-out. Fails only when the route does not build (INVALID_CONFIG); a
// failed entry DNS or dial is in the report. dial opens the preview
// dialer's sockets (the engine dialer by default).
async::Task<Result<diagnosis::NodeDiagnosis>> diagnosePreviewNode(async::Context ctx, std::string config,
                                                                  bool concurrent, diagnosis::diagnosisRun* run,
                                                                  previewDiagnosisRequest request, previewRoute route,
                                                                  previewDialFunc dial = {});

// A TUIC or Hysteria 2 node: every entry address a candidate with a run of
// its own, raced; the steps of each shown live on run, the best one's as
// the outcome, the attempt table on entry_connect. Never fails.
async::Task<diagnosis::NodeDiagnosis> diagnosePreviewQUIC(async::Context ctx, value::Mapping entry,
                                                          std::string network, std::optional<previewLookup> resolve,
                                                          diagnosis::diagnosisRun* run,
                                                          previewDiagnosisRequest request, previewDialFunc dial = {},
                                                          previewQUICRaceTimings timings = {});

}  // namespace zarvo::coreadapter::preview
