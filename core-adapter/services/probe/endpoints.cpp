#include "core-adapter/services/probe/endpoints.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <utility>

#include "engine/common/url/url.h"
#include "engine/common/value/json.h"

#ifndef ZARVO_NETFLIX_CDN_TOKEN
#define ZARVO_NETFLIX_CDN_TOKEN ""
#endif
#ifndef ZARVO_DISNEY_CLIENT_TOKEN
#define ZARVO_DISNEY_CLIENT_TOKEN ""
#endif

namespace zarvo::coreadapter::probe {

namespace {

constexpr std::string_view kNetflixTokenKey = "netflixCdnToken";
constexpr std::string_view kDisneyTokenKey = "disneyClientToken";
constexpr size_t kLargestFile = 1 << 20;

struct Default {
  std::string_view name;
  std::string_view origin;
};

constexpr std::array<Default, 26> kDefaults{{
    {kEgressEchoIPv4, "https://api-ipv4.ip.sb"},
    {kEgressEchoIPv6, "https://api-ipv6.ip.sb"},
    {kEgressEchoFallback, "https://myip.ipip.net"},
    {kEgressMetadataBase, "https://api.ipquery.io"},
    {kQualityIdentMe, "https://ident.me"},
    // The free tier answers over plain http only.
    {kQualityIpApiCom, "http://ip-api.com"},
    {kQualityIpLocate, "https://iplocate.io"},
    {kQualityIpApiIs, "https://api.ipapi.is"},
    {kQualityProxyCheck, "https://proxycheck.io"},
    {kServiceTrace, "https://www.cloudflare.com"},
    {"googleWeb", "https://www.google.com"},
    {"githubWeb", "https://github.com"},
    {"youtubeWeb", "https://www.youtube.com"},
    {"chatgptIos", "https://ios.chat.openai.com"},
    {"chatgptWeb", "https://chatgpt.com"},
    {"chatgptApi", "https://api.openai.com"},
    {"claudeWeb", "https://claude.ai"},
    {"geminiWeb", "https://gemini.google.com"},
    {"netflixWeb", "https://www.netflix.com"},
    {"netflixCdn", "https://api.fast.com"},
    {"disneyPlusApi", "https://disney.api.edge.bamgrid.com"},
    {"primeVideoWeb", "https://www.primevideo.com"},
    {"spotifyWeb", "https://www.spotify.com"},
    {"tiktokWeb", "https://www.tiktok.com"},
    {"discordWeb", "https://discord.com"},
    {"bilibiliApi", "https://api.bilibili.com"},
}};

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool base64url(char c) { return alnum(c) || c == '-' || c == '_'; }

bool netflixTokenShape(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!alnum(c)) return false;
  return true;
}

bool disneyTokenShape(std::string_view t) {
  if (t.size() != 27 + 1 + 43 || t[27] != '.') return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (i != 27 && !base64url(t[i])) return false;
  return true;
}

}  // namespace

Result<std::string> checkOrigin(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return Fail(Error("not a URL"));
  if (u->scheme != "http" && u->scheme != "https") return Fail(Error("scheme must be http or https"));
  if (u->Hostname().empty()) return Fail(Error("no host"));
  if (u->user) return Fail(Error("user information is not allowed"));
  if (!u->path.empty() && u->path != "/") return Fail(Error("a path is not allowed"));
  if (!u->raw_query.empty() || u->force_query || !u->fragment.empty())
    return Fail(Error("a query or fragment is not allowed"));
  return u->scheme + "://" + u->host;
}

ServiceEndpoints::ServiceEndpoints()
    : netflixToken_(netflixTokenShape(ZARVO_NETFLIX_CDN_TOKEN) ? ZARVO_NETFLIX_CDN_TOKEN : ""),
      disneyToken_(disneyTokenShape(ZARVO_DISNEY_CLIENT_TOKEN) ? ZARVO_DISNEY_CLIENT_TOKEN : "") {
  for (const Default& d : kDefaults) origins_.emplace(d.name, d.origin);
}

std::string ServiceEndpoints::Origin(std::string_view name) const {
  auto it = origins_.find(name);
  return it == origins_.end() ? std::string() : it->second;
}

std::string ServiceEndpoints::URL(std::string_view name, std::string_view pathAndQuery) const {
  std::string origin = Origin(name);
  if (origin.empty()) return origin;
  return origin + std::string(pathAndQuery);
}

Result<void> ServiceEndpoints::Apply(std::string_view json) {
  auto doc = value::ParseJSON(json);
  if (!doc) return Fail(Error("not JSON: " + doc.error().Text()));
  if (!doc->IsMapping()) return Fail(Error("not a JSON object"));
  auto origins = origins_;
  std::string netflix = netflixToken_, disney = disneyToken_;
  for (const auto& [key, v] : doc->AsMapping()) {
    if (!key.IsString()) return Fail(Error("a key is not a text"));
    const std::string& name = key.AsString();
    if (!v.IsString()) return Fail(Error("\"" + name + "\" is not a text"));
    if (name == kNetflixTokenKey || name == kDisneyTokenKey) {
      const bool netflixKey = name == kNetflixTokenKey;
      if (!(netflixKey ? netflixTokenShape(v.AsString()) : disneyTokenShape(v.AsString())))
        return Fail(Error("\"" + name + "\" has not the token's form"));
      (netflixKey ? netflix : disney) = v.AsString();
      continue;
    }
    auto it = origins.find(name);
    if (it == origins.end()) return Fail(Error("unknown setting \"" + name + "\""));
    auto origin = checkOrigin(v.AsString());
    if (!origin) return Fail(Error("\"" + name + "\": " + origin.error().Text()));
    it->second = std::move(*origin);
  }
  origins_ = std::move(origins);
  netflixToken_ = std::move(netflix);
  disneyToken_ = std::move(disney);
  return {};
}

ServiceEndpoints loadServiceEndpoints(std::string_view dataDir,
                                      const std::function<void(std::string_view)>& warn) {
  ServiceEndpoints table;
  if (dataDir.empty()) return table;
  const std::filesystem::path path = std::filesystem::path(dataDir) / kServiceEndpointsFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return table;
  auto fail = [&](std::string_view why) {
    if (warn) warn(std::string(kServiceEndpointsFile) + " ignored (" + std::string(why) + ")");
  };
  if (!std::filesystem::is_regular_file(path, ec)) {
    fail("not a file");
    return table;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  text.resize(kLargestFile + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    fail("unreadable");
    return table;
  }
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kLargestFile) {
    fail("larger than 1 MiB");
    return table;
  }
  if (auto r = table.Apply(text); !r) fail(r.error().Text());
  return table;
}

}  // namespace zarvo::coreadapter::probe
