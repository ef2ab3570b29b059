// The outside services the exit-IP query, the IP-quality lookup, the service
// checks and the diagnostics reach: one table of origins (scheme, host and
// port) keyed by setting name. Paths and queries belong to the callers.
// The data folder's optional "service-endpoints.json" (an object of setting
// name to origin, plus the two deployment tokens) replaces entries when
// the core is initialised; a file that does not fit is one warning and
// leaves the defaults.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::probe {

inline constexpr std::string_view kServiceEndpointsFile = "service-endpoints.json";

// Setting names.
inline constexpr std::string_view kEgressEchoIPv4 = "egressEchoIPv4";
inline constexpr std::string_view kEgressEchoIPv6 = "egressEchoIPv6";
inline constexpr std::string_view kEgressEchoFallback = "egressEchoFallback";
inline constexpr std::string_view kEgressMetadataBase = "egressMetadataBase";
inline constexpr std::string_view kQualityIdentMe = "identMe";
inline constexpr std::string_view kQualityIpApiCom = "ipApiCom";
inline constexpr std::string_view kQualityIpLocate = "ipLocate";
inline constexpr std::string_view kQualityIpApiIs = "ipApiIs";
inline constexpr std::string_view kQualityProxyCheck = "proxyCheck";
inline constexpr std::string_view kServiceTrace = "serviceTrace";

class ServiceEndpoints {
 public:
  // The defaults: the public services the names stand for.
  ServiceEndpoints();

  // The origin of a setting ("https://host[:port]"); "" for an unknown name.
  std::string Origin(std::string_view name) const;
  // Origin + path (and query), as the callers fix them.
  std::string URL(std::string_view name, std::string_view pathAndQuery) const;

  // The echo and metadata URLs the dispatcher hands the exit query.
  std::string EchoIPv4() const { return URL(kEgressEchoIPv4, "/ip"); }
  std::string EchoIPv6() const { return URL(kEgressEchoIPv6, "/ip"); }
  std::string EchoFallback() const { return URL(kEgressEchoFallback, "/"); }
  std::string MetadataBase() const { return URL(kEgressMetadataBase, "/"); }

  // Deployment credentials of two checkers: empty unless the build or the
  // file gives them. Never logged, never part of a reply.
  const std::string& NetflixCdnToken() const { return netflixToken_; }
  const std::string& DisneyClientToken() const { return disneyToken_; }

  // Every setting name with its origin, in name order.
  const std::map<std::string, std::string, std::less<>>& Entries() const { return origins_; }

  // Applies a file's text: every entry or none. Errors name the first
  // entry that does not fit (never a token's value).
  Result<void> Apply(std::string_view json);

 private:
  std::map<std::string, std::string, std::less<>> origins_;
  std::string netflixToken_;
  std::string disneyToken_;
};

// The table for a data folder: the defaults with the folder's file applied
// when there is one; a file that cannot be read or used is reported once
// through warn and leaves the defaults.
ServiceEndpoints loadServiceEndpoints(std::string_view dataDir,
                                      const std::function<void(std::string_view)>& warn);

// An origin fit for the table: http or https, a host, no user information,
// no path beyond "/", no query or fragment. Returns it without the "/".
Result<std::string> checkOrigin(std::string_view text);

}  // namespace zarvo::coreadapter::probe
