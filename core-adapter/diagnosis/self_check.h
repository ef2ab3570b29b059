// The diagnostics report's self-check: HEAD requests to a few well-known
// sites through the core's own local HTTP proxy on the loopback address,
// over the system's sockets, so the whole path a browser takes is tried.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/context.h"

namespace zarvo::coreadapter::diagnosis {

struct serviceTarget {
  std::string name;
  std::string address;  // URL
};

struct ServiceResult {
  std::string name;
  std::string status;  // "ok", "error", "not_connected"
  std::optional<int64_t> delay;
  int statusCode = 0;
  std::string message;
};

struct selfCheckLimits {
  std::chrono::milliseconds budget{5000};
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds tlsHandshake{3000};
  std::chrono::milliseconds responseHeader{4000};
};

inline constexpr std::string_view kSelfCheckAgent = "zarvo-connectivity/1";

// One result per target, in target order; never more than three requests
// at a time, all within the budget. Blocks the calling thread.
std::vector<ServiceResult> probeServices(uint16_t port, const std::vector<serviceTarget>& targets,
                                         const selfCheckLimits& limits = {});

void appendJSON(std::string& out, const ServiceResult& r);

// What the build was made of, for the diagnostics report.
struct BuildInfo {
  std::string platform;
  std::string arch;
  std::string compiler;
  std::string commit;
};
BuildInfo buildInfo();

}  // namespace zarvo::coreadapter::diagnosis
