// The service checkers: from one to three probes through the current route
// each decides whether a service is usable and where it places the route.
// Regions end as upper-case two-letter country codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/services/probe/endpoints.h"
#include "core-adapter/services/service_probe.h"

namespace zarvo::coreadapter::services {

// A two-letter code as it is, a three-letter one through the country table;
// anything else (or a three-letter code not assigned) gives "".
std::string normalizeRegion(std::string_view text);

// The first match of "name" : "value" in raw page text, value two ASCII
// letters or (text) anything but a double quote; no escape handling.
std::string memberTwoLetters(std::string_view body, std::string_view name);
std::string memberText(std::string_view body, std::string_view name);

// The graph query's body with the refresh token as a JSON string.
std::string disneyGraphBody(std::string_view refreshToken);

// Each checker reaches its service at the origins of the table.
ServiceChecker checkYouTubePremium(std::string web);
ServiceChecker checkChatGpt(std::string ios, std::string web, std::string api);
ServiceChecker checkClaude(std::string web);
ServiceChecker checkGemini(std::string web);
ServiceChecker checkNetflix(std::string web, std::string cdn, std::string cdnToken);
ServiceChecker checkDisneyPlus(std::string api, std::string clientToken);
ServiceChecker checkPrimeVideo(std::string web);
ServiceChecker checkSpotify(std::string web);
ServiceChecker checkTikTok(std::string web);
ServiceChecker checkDiscord(std::string web);
ServiceChecker checkBilibili(std::string api);

struct ServiceCheckerRow {
  std::string name;
  ServiceChecker check;
};
using ServiceTable = std::vector<ServiceCheckerRow>;

// The thirteen services in sweep order.
ServiceTable serviceCheckerTable(const probe::ServiceEndpoints& endpoints);

}  // namespace zarvo::coreadapter::services
