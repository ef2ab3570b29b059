// The service probe and the per-service result: one HTTP request through
// the running engine as ordinary traffic (the rules, groups and selections
// decide its route), reporting the chain that carried it, and the small
// pieces every checker shares.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/services/egress_lookup.h"
#include "engine/component/http/http.h"
#include "engine/component/http/roundtrip.h"

namespace zarvo::coreadapter::services {

struct ServiceCheckItem {
  std::string name;
  std::string status;
  int64_t delay = 0;
  std::string region;
  std::vector<std::string> chains;
  std::string checkedAt;
  std::string ip;
  std::string countryCode;
  std::string message;
};
// The JSON object, keys in the record's order, empty values left out
// (checkedAt always written).
std::string serviceCheckItemJSON(const ServiceCheckItem& item);

// A test on the text read so far (a window of it).
using UntilFunc = std::function<bool(std::string_view window)>;

struct ServiceProbeRequest {
  std::string method;  // empty: GET
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
  int64_t maxBody = 0;  // 0 or less: the body is not read
  bool noRedirect = false;
  UntilFunc until;
};

struct ProbeResult {
  int StatusCode = 0;
  int64_t Delay = 0;
  std::string Body;
  std::string Url;
  std::vector<std::string> Chains;
  std::string Error;  // "", "failed" or "timeout"
  std::string Message;
  http::Header header;
  std::optional<std::string> lowerBody;
};

using ProbeSender = std::function<Task<ProbeResult>(async::Context, ServiceProbeRequest)>;

struct ServiceEnv {
  async::Context ctx = async::Context::Background();
  std::chrono::milliseconds timeout{10000};
  ProbeSender sender;             // empty: real probes
  std::function<bool()> current;  // empty: always current
  ProbeRoutes routes;             // the real probes' dial through the engine

  // Nothing is sent once the sweep is no longer current.
  Task<ProbeResult> send(ServiceProbeRequest req) const;
  Task<ProbeResult> get(std::string url, int64_t maxBody) const;
};

inline constexpr std::string_view kProbeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// One probe: a private client per probe (nothing kept alive, no proxy of
// the environment, no compression asked), the flow an INNER one of the
// process "harlun", redirects followed (at most 10) unless noRedirect.
// An "authorization" header does not follow a redirect to another host or
// from https to http.
Task<ProbeResult> runServiceProbe(async::Context ctx, ProbeRoutes routes, ServiceProbeRequest req);

// At most limit bytes; with until, in chunks of at most 32768 bytes, each
// tested in a window of the last 256 bytes before it and the chunk.
Task<std::string> readServiceBody(http::BodyReaderPtr body, int64_t limit, UntilFunc until);

ServiceCheckItem itemFrom(const ProbeResult* probe);
std::string statusFromCode(int code);
// phrases in lower case; the body is lowered once.
bool bodyContains(ProbeResult& probe, std::initializer_list<std::string_view> phrases);
std::string traceValue(std::string_view text, std::string_view key);

using ServiceChecker = std::function<Task<ServiceCheckItem>(ServiceEnv)>;
// The checker once more after a "timeout" while a probe's time is left; a
// fault gives {status "failed"}; name and checkedAt set.
Task<ServiceCheckItem> runServiceCheck(ServiceEnv env, std::string id, ServiceChecker checker,
                                       NowFunc now = nullptr);
// GET with the body unread; the status from the final code.
ServiceChecker checkReachable(std::string url);

}  // namespace zarvo::coreadapter::services
