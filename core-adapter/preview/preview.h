// The delay test of a stand-alone preview: its preparation (profile, node,
// route) on the request's thread, the timed HEAD request over the route,
// and the mapping of the outcome to the core's codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core-adapter/diagnosis/report.h"
#include "core-adapter/preview/config.h"
#include "core-adapter/preview/route.h"
#include "engine/common/async/context.h"
#include "engine/constant/adapters.h"

namespace zarvo::coreadapter::preview {

// The payload of core.previewDelay.
struct previewDelayOptions {
  std::string customOverride;
  std::string config;
  std::string name;
  std::string revision;
  std::string url;
  int64_t timeout = 0;
  std::string expectedInstanceId;
};

// A registered preview's inputs: the snapshot it is compared with later,
// the request, the settled URL and time-out.
struct previewRunOptions {
  std::string settingsJSON;
  std::vector<std::string> systemDNS;
  previewDelayOptions options;
  std::chrono::milliseconds timeout{5000};
};

// What the measurement needs, prepared outside the engine's I/O threads.
struct previewDelayPlan {
  preparedPreviewConfigPtr prepared;
  previewRoute route;
  bool concurrent = false;  // tcp-concurrent
  bool unified = false;     // unified-delay
};

// What a finished preview hands back: the delay of a delay test, the
// report of a diagnosis, and the URL used.
struct previewProbeResult {
  uint16_t delay = 0;
  diagnosis::NodeDiagnosis report;
  std::string url;
};

// What every preview prepares: the URL checked, the profile rendered (or
// reused), the node's route and the profile's two switches.
Result<previewDelayPlan> preparePreviewProbe(const async::Context& ctx, previewConfigMemo& memo,
                                             const previewRunOptions& run,
                                             const previewDNSLookupMaker& makeLookup = {});

// The timed run: the route over a fresh preview dialer (closed when the
// time-out ends, the outbounds after it), one URL test through it. dial
// opens the dialer's plain sockets (the engine dialer by default).
async::Task<Result<uint16_t>> measurePreviewDelay(async::Context ctx, previewDelayPlan plan, std::string url,
                                                  std::chrono::milliseconds timeout, previewDialFunc dial = {});

using previewProxyDial = std::function<async::Task<Result<constant::ConnPtr>>(async::Context, constant::MetadataPtr)>;

// HEAD over one connection dialed through the proxy (every request of the
// client gets it), any status, no redirects; with unified the same request
// again on it, whose start replaces the first one's when it succeeds. At
// least 1 ms.
async::Task<Result<uint16_t>> previewURLTest(async::Context ctx, previewProxyDial dial, std::string url,
                                             bool unified);

// The answer for a finished preview: STALE_OPERATION when it is stale or
// was cancelled (even after a success), else an API error unchanged,
// DELAY_TIMEOUT, DELAY_FAILED with the redacted text, or none.
// ctxErr is the preview context's error as it was when the run ended.
std::optional<Error> previewError(bool stale, const std::optional<Error>& ctxErr, const Error* err,
                                  const std::string& name);

}  // namespace zarvo::coreadapter::preview
