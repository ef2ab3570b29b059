#include "core-adapter/services/checkers.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::services {

namespace {

constexpr int64_t k16K = 16384;
constexpr int64_t k512K = 524288;
constexpr int64_t k8M = 8388608;

struct Country {
  std::string_view alpha3;
  std::string_view alpha2;
};

// The assigned ISO 3166-1 codes, sorted by the three-letter code.
constexpr std::array<Country, 249> kCountries{{
    {"ABW", "AW"}, {"AFG", "AF"}, {"AGO", "AO"}, {"AIA", "AI"}, {"ALA", "AX"}, {"ALB", "AL"}, {"AND", "AD"},
    {"ARE", "AE"}, {"ARG", "AR"}, {"ARM", "AM"}, {"ASM", "AS"}, {"ATA", "AQ"}, {"ATF", "TF"}, {"ATG", "AG"},
    {"AUS", "AU"}, {"AUT", "AT"}, {"AZE", "AZ"}, {"BDI", "BI"}, {"BEL", "BE"}, {"BEN", "BJ"}, {"BES", "BQ"},
    {"BFA", "BF"}, {"BGD", "BD"}, {"BGR", "BG"}, {"BHR", "BH"}, {"BHS", "BS"}, {"BIH", "BA"}, {"BLM", "BL"},
    {"BLR", "BY"}, {"BLZ", "BZ"}, {"BMU", "BM"}, {"BOL", "BO"}, {"BRA", "BR"}, {"BRB", "BB"}, {"BRN", "BN"},
    {"BTN", "BT"}, {"BVT", "BV"}, {"BWA", "BW"}, {"CAF", "CF"}, {"CAN", "CA"}, {"CCK", "CC"}, {"CHE", "CH"},
    {"CHL", "CL"}, {"CHN", "CN"}, {"CIV", "CI"}, {"CMR", "CM"}, {"COD", "CD"}, {"COG", "CG"}, {"COK", "CK"},
    {"COL", "CO"}, {"COM", "KM"}, {"CPV", "CV"}, {"CRI", "CR"}, {"CUB", "CU"}, {"CUW", "CW"}, {"CXR", "CX"},
    {"CYM", "KY"}, {"CYP", "CY"}, {"CZE", "CZ"}, {"DEU", "DE"}, {"DJI", "DJ"}, {"DMA", "DM"}, {"DNK", "DK"},
    {"DOM", "DO"}, {"DZA", "DZ"}, {"ECU", "EC"}, {"EGY", "EG"}, {"ERI", "ER"}, {"ESH", "EH"}, {"ESP", "ES"},
    {"EST", "EE"}, {"ETH", "ET"}, {"FIN", "FI"}, {"FJI", "FJ"}, {"FLK", "FK"}, {"FRA", "FR"}, {"FRO", "FO"},
    {"FSM", "FM"}, {"GAB", "GA"}, {"GBR", "GB"}, {"GEO", "GE"}, {"GGY", "GG"}, {"GHA", "GH"}, {"GIB", "GI"},
    {"GIN", "GN"}, {"GLP", "GP"}, {"GMB", "GM"}, {"GNB", "GW"}, {"GNQ", "GQ"}, {"GRC", "GR"}, {"GRD", "GD"},
    {"GRL", "GL"}, {"GTM", "GT"}, {"GUF", "GF"}, {"GUM", "GU"}, {"GUY", "GY"}, {"HKG", "HK"}, {"HMD", "HM"},
    {"HND", "HN"}, {"HRV", "HR"}, {"HTI", "HT"}, {"HUN", "HU"}, {"IDN", "ID"}, {"IMN", "IM"}, {"IND", "IN"},
    {"IOT", "IO"}, {"IRL", "IE"}, {"IRN", "IR"}, {"IRQ", "IQ"}, {"ISL", "IS"}, {"ISR", "IL"}, {"ITA", "IT"},
    {"JAM", "JM"}, {"JEY", "JE"}, {"JOR", "JO"}, {"JPN", "JP"}, {"KAZ", "KZ"}, {"KEN", "KE"}, {"KGZ", "KG"},
    {"KHM", "KH"}, {"KIR", "KI"}, {"KNA", "KN"}, {"KOR", "KR"}, {"KWT", "KW"}, {"LAO", "LA"}, {"LBN", "LB"},
    {"LBR", "LR"}, {"LBY", "LY"}, {"LCA", "LC"}, {"LIE", "LI"}, {"LKA", "LK"}, {"LSO", "LS"}, {"LTU", "LT"},
    {"LUX", "LU"}, {"LVA", "LV"}, {"MAC", "MO"}, {"MAF", "MF"}, {"MAR", "MA"}, {"MCO", "MC"}, {"MDA", "MD"},
    {"MDG", "MG"}, {"MDV", "MV"}, {"MEX", "MX"}, {"MHL", "MH"}, {"MKD", "MK"}, {"MLI", "ML"}, {"MLT", "MT"},
    {"MMR", "MM"}, {"MNE", "ME"}, {"MNG", "MN"}, {"MNP", "MP"}, {"MOZ", "MZ"}, {"MRT", "MR"}, {"MSR", "MS"},
    {"MTQ", "MQ"}, {"MUS", "MU"}, {"MWI", "MW"}, {"MYS", "MY"}, {"MYT", "YT"}, {"NAM", "NA"}, {"NCL", "NC"},
    {"NER", "NE"}, {"NFK", "NF"}, {"NGA", "NG"}, {"NIC", "NI"}, {"NIU", "NU"}, {"NLD", "NL"}, {"NOR", "NO"},
    {"NPL", "NP"}, {"NRU", "NR"}, {"NZL", "NZ"}, {"OMN", "OM"}, {"PAK", "PK"}, {"PAN", "PA"}, {"PCN", "PN"},
    {"PER", "PE"}, {"PHL", "PH"}, {"PLW", "PW"}, {"PNG", "PG"}, {"POL", "PL"}, {"PRI", "PR"}, {"PRK", "KP"},
    {"PRT", "PT"}, {"PRY", "PY"}, {"PSE", "PS"}, {"PYF", "PF"}, {"QAT", "QA"}, {"REU", "RE"}, {"ROU", "RO"},
    {"RUS", "RU"}, {"RWA", "RW"}, {"SAU", "SA"}, {"SDN", "SD"}, {"SEN", "SN"}, {"SGP", "SG"}, {"SGS", "GS"},
    {"SHN", "SH"}, {"SJM", "SJ"}, {"SLB", "SB"}, {"SLE", "SL"}, {"SLV", "SV"}, {"SMR", "SM"}, {"SOM", "SO"},
    {"SPM", "PM"}, {"SRB", "RS"}, {"SSD", "SS"}, {"STP", "ST"}, {"SUR", "SR"}, {"SVK", "SK"}, {"SVN", "SI"},
    {"SWE", "SE"}, {"SWZ", "SZ"}, {"SXM", "SX"}, {"SYC", "SC"}, {"SYR", "SY"}, {"TCA", "TC"}, {"TCD", "TD"},
    {"TGO", "TG"}, {"THA", "TH"}, {"TJK", "TJ"}, {"TKL", "TK"}, {"TKM", "TM"}, {"TLS", "TL"}, {"TON", "TO"},
    {"TTO", "TT"}, {"TUN", "TN"}, {"TUR", "TR"}, {"TUV", "TV"}, {"TWN", "TW"}, {"TZA", "TZ"}, {"UGA", "UG"},
    {"UKR", "UA"}, {"UMI", "UM"}, {"URY", "UY"}, {"USA", "US"}, {"UZB", "UZ"}, {"VAT", "VA"}, {"VCT", "VC"},
    {"VEN", "VE"}, {"VGB", "VG"}, {"VIR", "VI"}, {"VNM", "VN"}, {"VUT", "VU"}, {"WLF", "WF"}, {"WSM", "WS"},
    {"YEM", "YE"}, {"ZAF", "ZA"}, {"ZMB", "ZM"}, {"ZWE", "ZW"},
}};

constexpr bool sortedCountries() {
  for (size_t i = 1; i < kCountries.size(); ++i)
    if (!(kCountries[i - 1].alpha3 < kCountries[i].alpha3)) return false;
  return true;
}
static_assert(sortedCountries(), "the bisection needs the table sorted");

constexpr std::array<std::string_view, 10> kClaudeUnsupported{"AF", "BY", "CN", "CU", "HK",
                                                               "IR", "KP", "MO", "RU", "SY"};
constexpr std::array<std::string_view, 9> kGeminiUnsupported{"CHN", "RUS", "BLR", "CUB", "IRN",
                                                              "PRK", "SYR", "HKG", "MAC"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool upperLetters(std::string_view s) {
  for (char c : s)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// First capture of re in text, "" without a match.
std::string capture(const re2::RE2& re, std::string_view text) {
  std::string out;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &out)) return "";
  return out;
}

constexpr std::string_view kTwoLetters = "[A-Za-z]{2}";
constexpr std::string_view kText = "[^\"]+";

std::string memberPattern(std::string_view name, std::string_view value) {
  return "\"" + re2::RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) + "\"\\s*:\\s*\"(" +
         std::string(value) + ")\"";
}

// The member patterns the checkers use, built once.
struct MemberPatterns {
  re2::RE2 glTwo{memberPattern("GL", kTwoLetters)};
  re2::RE2 countryCodeTwo{memberPattern("countryCode", kTwoLetters)};
  re2::RE2 countryUnderscoreTwo{memberPattern("country_code", kTwoLetters)};
  re2::RE2 countryCodeText{memberPattern("countryCode", kText)};
  re2::RE2 countryUnderscoreText{memberPattern("country_code", kText)};
  re2::RE2 assertionText{memberPattern("assertion", kText)};
  re2::RE2 refreshText{memberPattern("refresh_token", kText)};
};
const MemberPatterns& members() {
  static const MemberPatterns m;
  return m;
}

ServiceProbeRequest getRequest(std::string url, int64_t limit, UntilFunc until = nullptr) {
  ServiceProbeRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.maxBody = limit;
  req.until = std::move(until);
  return req;
}

Task<ProbeResult> sendTo(const ServiceEnv& env, ServiceProbeRequest req) {
  auto sending = env.send(std::move(req));
  co_return co_await std::move(sending);
}

constexpr std::string_view kGeminiMarker = ",2,1,200,\"";

const re2::RE2& youTubeCountryTag() {
  static const re2::RE2 re(R"re((?i)id=["']country-code["'][^>]*>\s*([A-Za-z]{2,3})\s*<)re");
  return re;
}
const re2::RE2& tikTokContext() {
  static const re2::RE2 re(R"re("webapp\.app-context"\s*:\s*\{[^{}]*?"region"\s*:\s*"([^"]*)")re");
  return re;
}
const re2::RE2& primeTerritory() {
  static const re2::RE2 re(R"re("currentTerritory":"([^"]+)")re");
  return re;
}
const re2::RE2& bilibiliCode() {
  static const re2::RE2 re(R"re(^\s*\{\s*"code"\s*:\s*(-?[0-9]+))re");
  return re;
}
const re2::RE2& disneySupported() {
  static const re2::RE2 re(R"re("inSupportedLocation"\s*:\s*(false|true))re");
  return re;
}

bool primeUntil(std::string_view window) {
  return window.find("isServiceRestricted") != std::string_view::npos ||
         re2::RE2::PartialMatch(re2::StringPiece(window.data(), window.size()), primeTerritory());
}

bool geminiUntil(std::string_view window) {
  const size_t at = window.find(kGeminiMarker);
  return at != std::string_view::npos && window.size() - at - kGeminiMarker.size() >= 3;
}

bool tikTokUntil(std::string_view window) {
  return re2::RE2::PartialMatch(re2::StringPiece(window.data(), window.size()), tikTokContext());
}

Task<ServiceCheckItem> claude(ServiceEnv env, std::string web) {
  ProbeResult probe = co_await sendTo(env, getRequest(web + "/cdn-cgi/trace", k16K));
  ServiceCheckItem item = itemFrom(&probe);
  if (!probe.Error.empty()) co_return item;
  item.region = normalizeRegion(traceValue(probe.Body, "loc"));
  if (item.region.empty())
    item.status = "failed";
  else
    item.status = listed(kClaudeUnsupported, item.region) ? "unsupported-region" : "available";
  co_return item;
}

Task<ServiceCheckItem> gemini(ServiceEnv env, std::string web) {
  ProbeResult probe = co_await sendTo(env, getRequest(web, k8M, geminiUntil));
  ServiceCheckItem item = itemFrom(&probe);
  if (!probe.Error.empty()) co_return item;
  item.status = "failed";
  const size_t at = probe.Body.find(kGeminiMarker);
  if (at == std::string::npos || probe.Body.size() - at - kGeminiMarker.size() < 3) co_return item;
  const std::string letters = probe.Body.substr(at + kGeminiMarker.size(), 3);
  if (!upperLetters(letters)) co_return item;
  item.region = normalizeRegion(letters);
  item.status = listed(kGeminiUnsupported, letters) ? "unsupported-region" : "available";
  co_return item;
}

Task<ServiceCheckItem> chatGpt(ServiceEnv env, std::string ios, std::string web, std::string api) {
  ProbeResult main = co_await sendTo(env, getRequest(ios + "/", k16K));
  ServiceCheckItem item = itemFrom(&main);
  if (main.Error.empty()) {
    if (bodyContains(main, {"you may be connected to a disallowed isp"}))
      item.status = "disallowed-isp";
    else if (bodyContains(main, {"sorry, you have been blocked"}))
      item.status = "blocked";
    else if (bodyContains(main, {"request is not allowed. please try again later."}))
      item.status = "available";
    else
      item.status = "failed";
  }
  ProbeResult trace = co_await sendTo(env, getRequest(web + "/cdn-cgi/trace", k16K));
  if (trace.Error.empty()) item.region = normalizeRegion(traceValue(trace.Body, "loc"));
  ProbeResult compliance = co_await sendTo(env, getRequest(api + "/compliance/cookie_requirements", k16K));
  if (compliance.Error.empty() && compliance.Body.find("unsupported_country") != std::string::npos)
    item.status = "unsupported-region";
  co_return item;
}

Task<ServiceCheckItem> youTube(ServiceEnv env, std::string web) {
  ProbeResult probe = co_await sendTo(env, getRequest(web + "/premium?hl=en", k512K));
  ServiceCheckItem item = itemFrom(&probe);
  if (!probe.Error.empty()) co_return item;
  std::string code = capture(youTubeCountryTag(), probe.Body);
  if (code.empty()) code = capture(members().glTwo, probe.Body);
  if (code.empty()) code = capture(members().countryCodeTwo, probe.Body);
  if (code.empty()) code = capture(members().countryUnderscoreTwo, probe.Body);
  if (!code.empty()) item.region = normalizeRegion(code);
  if (bodyContains(probe, {"youtube premium is not available in your country",
                           "premium is not available in your country", "premium is not available in your region"}))
    item.status = "unsupported-region";
  else
    item.status = statusFromCode(probe.StatusCode);
  co_return item;
}

std::string spotifyRegion(const ProbeResult& probe) {
  if (auto u = url::Parse(probe.Url)) {
    std::string_view path = u->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::string_view first = path.substr(0, path.find('/'));
    if (!first.empty() && first != "api") return std::string(first.substr(0, first.find('-')));
  }
  return capture(members().countryCodeText, probe.Body);
}

Task<ServiceCheckItem> spotify(ServiceEnv env, std::string web) {
  ProbeResult probe =
      co_await sendTo(env, getRequest(web + "/api/content/v1/country-selector?platform=web&format=json", k16K));
  ServiceCheckItem item = itemFrom(&probe);
  if (!probe.Error.empty()) co_return item;
  item.region = normalizeRegion(spotifyRegion(probe));
  const int code = probe.StatusCode;
  if (code == 403 || code == 451)
    item.status = "unsupported-region";
  else if (code >= 200 && code <= 299)
    item.status = bodyContains(probe, {"not available in your country"}) ? "unsupported-region" : "available";
  else if (code == 401 || code == 429)
    item.status = "restricted";
  else
    item.status = "unavailable";
  co_return item;
}

Task<ServiceCheckItem> tikTok(ServiceEnv env, std::string web) {
  ProbeResult probe = co_await sendTo(env, getRequest(web + "/", k8M, tikTokUntil));
  ServiceCheckItem item = itemFrom(&probe);
  if (!probe.Error.empty()) co_return item;
  const int code = probe.StatusCode;
  const bool ok = code >= 200 && code <= 299;
  if (ok && !bodyContains(probe, {"access denied", "not available in your region", "tiktok is not available"}))
    item.status = "available";
  else if (ok || code == 403 || code == 451)
    item.status = "unsupported-region";
  else
    item.status = "failed";
  item.region = normalizeRegion(capture(tikTokContext(), probe.Body));
  co_return item;
}

Task<ServiceCheckItem> discord(ServiceEnv env, std::string web) {
  ProbeResult probe = co_await sendTo(env, getRequest(web + "/api/v9/auth/location-metadata", k16K));
  ServiceCheckItem item = itemFrom(&probe);
  if (!probe.Error.empty()) co_return item;
  item.status = statusFromCode(probe.StatusCode);
  if (item.status == "available") item.region = normalizeRegion(capture(members().countryUnderscoreText, probe.Body));
  co_return item;
}

Task<ServiceCheckItem> primeVideo(ServiceEnv env, std::string web) {
  ProbeResult probe = co_await sendTo(env, getRequest(web, k8M, primeUntil));
  ServiceCheckItem item = itemFrom(&probe);
  if (!probe.Error.empty()) co_return item;
  if (probe.Body.find("isServiceRestricted") != std::string::npos) {
    item.status = "unsupported-region";
    co_return item;
  }
  const std::string territory = capture(primeTerritory(), probe.Body);
  if (territory.empty()) {
    item.status = "failed";
  } else {
    item.region = normalizeRegion(territory);
    item.status = "available";
  }
  co_return item;
}

std::string bilibiliStatus(std::string_view body) {
  const std::string code = capture(bilibiliCode(), body);
  if (code == "0") return "available";
  if (code == "-10403") return "unsupported-region";
  return "failed";
}

Task<ServiceCheckItem> bilibiliEpisode(ServiceEnv env, std::string url) {
  ProbeResult probe = co_await sendTo(env, getRequest(std::move(url), k16K));
  ServiceCheckItem item = itemFrom(&probe);
  if (probe.Error.empty()) item.status = bilibiliStatus(probe.Body);
  co_return item;
}

Task<ServiceCheckItem> bilibili(ServiceEnv env, std::string api) {
  const std::string path = api + "/pgc/player/web/playurl?";
  ServiceCheckItem first = co_await bilibiliEpisode(
      env, path + "avid=82846771&qn=0&type=&otype=json&ep_id=307247&fourk=1&fnver=0&fnval=16&module=bangumi");
  if (first.status == "available") {
    first.region = "CN";
    co_return first;
  }
  if (first.status != "unsupported-region") co_return first;
  co_return co_await bilibiliEpisode(
      env, path +
               "avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799&fourk=1&fnver=0&fnval=16&module="
               "bangumi");
}

// The token is a deployment secret: it never reaches an item's message.
std::string withoutToken(std::string text, std::string_view token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), "[redacted]");
  return text;
}

Task<ServiceCheckItem> netflixFromCdn(ServiceEnv env, std::string cdn, std::string token) {
  ProbeResult probe = co_await sendTo(
      env, getRequest(cdn + "/netflix/speedtest/v2?https=true&token=" + token + "&urlCount=5", k16K));
  ServiceCheckItem item = itemFrom(&probe);
  item.message = withoutToken(std::move(item.message), token);
  if (!probe.Error.empty()) co_return item;
  if (probe.StatusCode == 403) {
    item.status = "blocked";
    co_return item;
  }
  item.status = "failed";
  auto doc = value::ParseJSON(probe.Body);
  if (!doc || !doc->IsMapping()) co_return item;
  const value::Value* targets = doc->Find("targets");
  if (!targets || !targets->IsSequence() || targets->AsSequence().empty()) co_return item;
  const value::Value& first = (*targets)[size_t{0}];
  if (!first.IsMapping() && !first.IsNull()) co_return item;
  std::string country;
  if (first.IsMapping()) {
    const value::Value* location = first.Find("location");
    if (location && location->IsMapping()) {
      const value::Value* c = location->Find("country");
      if (c && c->IsString()) country = c->AsString();
      else if (c && !c->IsNull()) co_return item;
    } else if (location && !location->IsNull()) {
      co_return item;
    }
  }
  item.region = normalizeRegion(country);
  item.status = "available";
  co_return item;
}

Task<std::string> netflixRegion(ServiceEnv env, std::string web) {
  ServiceProbeRequest req = getRequest(web + "/title/80018499", 0);
  req.noRedirect = true;
  ProbeResult probe = co_await sendTo(env, std::move(req));
  if (!probe.Error.empty()) co_return "";
  std::string location;
  for (const auto& [k, v] : probe.header)
    if (text::AsciiEqualFold(k, "Location")) {
      location = v;
      break;
    }
  std::vector<std::string_view> parts;
  std::string_view rest = location;
  for (;;) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() <= 3) co_return "";
  co_return normalizeRegion(parts[3].substr(0, parts[3].find('-')));
}

Task<ServiceCheckItem> netflix(ServiceEnv env, std::string web, std::string cdn, std::string token) {
  ServiceCheckItem cdnItem = co_await netflixFromCdn(env, cdn, token);
  if (cdnItem.status == "available" || cdnItem.status == "blocked") co_return cdnItem;
  ProbeResult a = co_await sendTo(env, getRequest(web + "/title/81280792", 0));
  if (!a.Error.empty()) co_return itemFrom(&a);
  ProbeResult b = co_await sendTo(env, getRequest(web + "/title/70143836", 0));
  if (!b.Error.empty()) co_return itemFrom(&b);
  ServiceCheckItem item = itemFrom(&a);
  const int ca = a.StatusCode, cb = b.StatusCode;
  if (ca == 404 && cb == 404) {
    item.status = "originals-only";
  } else if (ca == 403 || cb == 403) {
    item.status = "unsupported-region";
  } else if (ca == 200 || ca == 301 || cb == 200 || cb == 301) {
    item.status = "available";
    item.region = co_await netflixRegion(env, web);
  } else if (ca >= 200 && ca <= 299) {
    item.status = "available";
  } else if (ca == 401 || ca == 429 || ca == 451) {
    item.status = "restricted";
  } else {
    item.status = "unavailable";
  }
  co_return item;
}

ServiceProbeRequest disneyPost(const std::string& url, const std::string& token, std::string contentType,
                               std::string body) {
  ServiceProbeRequest req;
  req.method = "POST";
  req.url = url;
  req.maxBody = k16K;
  req.headers["authorization"] = "Bearer " + token;
  req.headers["content-type"] = std::move(contentType);
  req.body = std::move(body);
  return req;
}

}  // namespace

// The graph query's body. The refresh token goes in as a JSON string: a
// real token needs no escaping, and a hostile answer cannot break the body.
std::string disneyGraphBody(std::string_view refreshToken) {
  std::string out =
      R"({"query":"mutation refreshToken($input: RefreshTokenInput!) { refreshToken(refreshToken: $input) { )"
      R"(activeSession { sessionId } } }","variables":{"input":{"refreshToken":)";
  value::AppendQuoteJSON(out, refreshToken, false);
  out += "}}}";
  return out;
}

namespace {

Task<ServiceCheckItem> disneyPlus(ServiceEnv env, std::string api, std::string token) {
  ServiceProbeRequest device =
      disneyPost(api + "/devices", token, "application/json; charset=UTF-8",
                 R"({"deviceFamily":"browser","applicationRuntime":"chrome","deviceProfile":"windows",)"
                 R"("attributes":{}})");
  ProbeResult reg = co_await sendTo(env, std::move(device));
  ServiceCheckItem item = itemFrom(&reg);
  if (!reg.Error.empty()) co_return item;
  if (reg.StatusCode == 403) {
    item.status = "blocked";
    co_return item;
  }
  item.status = "failed";
  const std::string assertion = capture(members().assertionText, reg.Body);
  if (assertion.empty()) co_return item;
  ServiceProbeRequest tokenExchange = disneyPost(
      api + "/token", token, "application/x-www-form-urlencoded",
      "grant_type=urn:ietf:params:oauth:grant-type:token-exchange&latitude=0&longitude=0&platform="
      "browser&subject_token=" +
          url::QueryEscape(assertion) + "&subject_token_type=urn:bamtech:params:oauth:token-type:device");
  ProbeResult exchange = co_await sendTo(env, std::move(tokenExchange));
  if (!exchange.Error.empty()) co_return itemFrom(&exchange);
  if (exchange.Body.find("forbidden-location") != std::string::npos ||
      exchange.Body.find("403 ERROR") != std::string::npos) {
    item.status = "blocked";
    co_return item;
  }
  const std::string refresh = capture(members().refreshText, exchange.Body);
  if (refresh.empty()) co_return item;
  ServiceProbeRequest refreshing =
      disneyPost(api + "/graph/v1/device/graphql", token, "application/json", disneyGraphBody(refresh));
  ProbeResult graph = co_await sendTo(env, std::move(refreshing));
  if (!graph.Error.empty() || graph.Body.empty() || graph.StatusCode >= 400) co_return item;
  item.region = normalizeRegion(capture(members().countryCodeText, graph.Body));
  if (item.region.empty()) {
    item.status = "unavailable";
    co_return item;
  }
  const std::string supported = capture(disneySupported(), graph.Body);
  item.status = supported == "true" ? "available" : supported == "false" ? "coming-soon" : "failed";
  co_return item;
}

}  // namespace

std::string normalizeRegion(std::string_view text) {
  std::string s(text::TrimSpace(text));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (s.size() == 2 && upperLetters(s)) return s;
  if (s.size() == 3 && upperLetters(s)) {
    auto it = std::lower_bound(kCountries.begin(), kCountries.end(), s,
                               [](const Country& c, std::string_view v) { return c.alpha3 < v; });
    if (it != kCountries.end() && it->alpha3 == s) return std::string(it->alpha2);
  }
  return "";
}

std::string memberTwoLetters(std::string_view body, std::string_view name) {
  const re2::RE2 re(memberPattern(name, kTwoLetters));
  return capture(re, body);
}

std::string memberText(std::string_view body, std::string_view name) {
  const re2::RE2 re(memberPattern(name, kText));
  return capture(re, body);
}

ServiceChecker checkYouTubePremium(std::string web) {
  return [web](ServiceEnv env) { return youTube(std::move(env), web); };
}
ServiceChecker checkChatGpt(std::string ios, std::string web, std::string api) {
  return [ios, web, api](ServiceEnv env) { return chatGpt(std::move(env), ios, web, api); };
}
ServiceChecker checkClaude(std::string web) {
  return [web](ServiceEnv env) { return claude(std::move(env), web); };
}
ServiceChecker checkGemini(std::string web) {
  return [web](ServiceEnv env) { return gemini(std::move(env), web); };
}
ServiceChecker checkNetflix(std::string web, std::string cdn, std::string cdnToken) {
  return [web, cdn, cdnToken](ServiceEnv env) { return netflix(std::move(env), web, cdn, cdnToken); };
}
ServiceChecker checkDisneyPlus(std::string api, std::string clientToken) {
  return [api, clientToken](ServiceEnv env) { return disneyPlus(std::move(env), api, clientToken); };
}
ServiceChecker checkPrimeVideo(std::string web) {
  return [web](ServiceEnv env) { return primeVideo(std::move(env), web); };
}
ServiceChecker checkSpotify(std::string web) {
  return [web](ServiceEnv env) { return spotify(std::move(env), web); };
}
ServiceChecker checkTikTok(std::string web) {
  return [web](ServiceEnv env) { return tikTok(std::move(env), web); };
}
ServiceChecker checkDiscord(std::string web) {
  return [web](ServiceEnv env) { return discord(std::move(env), web); };
}
ServiceChecker checkBilibili(std::string api) {
  return [api](ServiceEnv env) { return bilibili(std::move(env), api); };
}

ServiceTable serviceCheckerTable(const probe::ServiceEndpoints& e) {
  return {
      {"google", checkReachable(e.URL("googleWeb", "/generate_204"))},
      {"github", checkReachable(e.URL("githubWeb", "/"))},
      {"youtube", checkYouTubePremium(e.Origin("youtubeWeb"))},
      {"chatgpt", checkChatGpt(e.Origin("chatgptIos"), e.Origin("chatgptWeb"), e.Origin("chatgptApi"))},
      {"claude", checkClaude(e.Origin("claudeWeb"))},
      {"gemini", checkGemini(e.Origin("geminiWeb"))},
      {"netflix", checkNetflix(e.Origin("netflixWeb"), e.Origin("netflixCdn"), e.NetflixCdnToken())},
      {"disney-plus", checkDisneyPlus(e.Origin("disneyPlusApi"), e.DisneyClientToken())},
      {"prime-video", checkPrimeVideo(e.Origin("primeVideoWeb"))},
      {"spotify", checkSpotify(e.Origin("spotifyWeb"))},
      {"tiktok", checkTikTok(e.Origin("tiktokWeb"))},
      {"discord", checkDiscord(e.Origin("discordWeb"))},
      {"bilibili", checkBilibili(e.Origin("bilibiliApi"))},
  };
}

}  // namespace zarvo::coreadapter::services
