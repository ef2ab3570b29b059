// The exit-address record of core.egress and the pure steps of the query:
// reading the echo's answer and the metadata service's, merging metadata,
// finishing a result, the user's failure text and the route key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/services/quality.h"
#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"

namespace zarvo::constant {
class Proxy;
}

namespace zarvo::coreadapter::services {

// Every proxy by name (the shape of the engine's proxy index).
using ProxyTable = std::map<std::string, std::shared_ptr<constant::Proxy>, std::less<>>;

struct EgressResult {
  std::optional<IPQuality> Quality;
  std::string Organization;
  std::string IPType;
  std::optional<int64_t> RiskScore;
  std::string MetadataSource;
  std::string Country;
  std::string CountryCode;
  std::string Region;
  std::string City;
  std::vector<std::string> Chain;
  std::string Status = "not_connected";
  std::string IP;
  std::string Group;
  std::string Mode;
  std::string Kind = "proxy";
  std::string CheckedAt;
  std::string ExpiresAt;
  std::string Error;
  bool Cached = false;
};

// The reply object, keys in the record's order, empty values left out.
std::string egressResultJSON(const EgressResult& r);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string reportTime(const text::Time& t);

struct EchoAnswer {
  std::string ip;
  std::string countryCode;
};
// The four body forms, in order: a bare address, {"ip": ...}, "当前 IP：<ip>",
// key=value lines ("ip", "loc"). Only a public unicast address counts.
Result<EchoAnswer> parseEgressResponse(std::string_view body);

// The metadata service's answer about expectedIP (metadata fields only).
Result<EgressResult> parseEgressMetadata(std::string_view body, std::string_view expectedIP);

// Merges source's metadata into target (the echo's place fields stay when
// the country codes disagree).
void copyEgressMetadata(EgressResult& target, const EgressResult& source);

// Status, times and message: "ok" without an error, "error" (no IP) with one.
void finishEgressResult(const Error* err, EgressResult& r, const text::Time& now);

// The user's text for a failed echo.
std::string egressErrorMessage(const Error& err);

// The proxies a group's exit depends on, depth first, each name once
// (null for a name the map lacks), as compact JSON with sorted keys.
std::string egressProxyDependenciesJSON(const ProxyTable& all, const std::string& group);
// The current selections as compact JSON with sorted keys.
std::string selectionsJSON(const std::map<std::string, std::string>& selections);
// "%d/%s/%s/%s/%s" of generation, revision, mode, group and the JSON part.
std::string egressRouteKey(uint64_t generation, std::string_view revision, std::string_view mode,
                           std::string_view group, std::string_view json);

}  // namespace zarvo::coreadapter::services
