// Every checker of the sweep over answers made from one input, handed in
// through the probe seam: the first byte picks the status code, the second
// the probe's error, the third how many of the next bytes form the
// Location header and final address; the rest is the body. Nothing may
// crash; a checker ends with one of the sweep's statuses and a region that
// is empty or two upper-case letters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core-adapter/services/checkers.h"

namespace {

using namespace zarvo;
using namespace zarvo::coreadapter::services;

[[noreturn]] void Fail(const ServiceCheckItem& item, const char* why) {
  std::fprintf(stderr, "%s: %s status \"%s\" region \"%s\"\n", why, item.name.c_str(), item.status.c_str(),
               item.region.c_str());
  std::abort();
}

void CheckItem(const ServiceCheckItem& item) {
  static const std::string_view kStatuses[] = {"available",      "restricted",      "unavailable", "unsupported-region",
                                               "blocked",        "disallowed-isp",  "originals-only", "coming-soon",
                                               "failed",         "timeout"};
  bool known = false;
  for (auto s : kStatuses) known = known || item.status == s;
  if (!known) Fail(item, "unknown status");
  if (!item.region.empty()) {
    if (item.region.size() != 2) Fail(item, "region");
    for (char c : item.region)
      if (c < 'A' || c > 'Z') Fail(item, "region");
  }
}

// The input's answer to any probe, its body cut to what the probe reads.
Task<ProbeResult> Answer(ProbeResult r, ServiceProbeRequest req) {
  if (req.maxBody > 0 && static_cast<int64_t>(r.Body.size()) > req.maxBody) r.Body.resize(req.maxBody);
  co_return r;
}

Task<void> RunOne(ServiceChecker check, ServiceEnv env, std::optional<ServiceCheckItem>* out) {
  *out = co_await check(std::move(env));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const int kCodes[] = {200, 204, 301, 302, 400, 401, 403, 404, 429, 451, 500, 503};
  ProbeResult answer;
  answer.StatusCode = kCodes[data[0] % std::size(kCodes)];
  answer.Error = data[1] % 4 == 1 ? "failed" : data[1] % 4 == 2 ? "timeout" : "";
  if (!answer.Error.empty()) answer.StatusCode = 0;
  const size_t locationSize = std::min<size_t>(data[2], size - 3);
  const std::string location(reinterpret_cast<const char*>(data + 3), locationSize);
  answer.header.push_back({"Location", location});
  answer.Url = location;
  answer.Body.assign(reinterpret_cast<const char*>(data + 3 + locationSize), size - 3 - locationSize);

  static const coreadapter::probe::ServiceEndpoints endpoints;
  boost::asio::io_context io;
  for (const auto& row : serviceCheckerTable(endpoints)) {
    ServiceEnv env;
    env.sender = [&answer](async::Context, ServiceProbeRequest req) { return Answer(answer, std::move(req)); };
    std::optional<ServiceCheckItem> item;
    boost::asio::co_spawn(io, RunOne(row.check, std::move(env), &item), boost::asio::detached);
    io.run();
    io.restart();
    if (!item) std::abort();
    CheckItem(*item);
  }
  return 0;
}
