// The random camouflage values: browser User-Agents and CDN-like host names.
#include <algorithm>
#include <random>

#include "engine/common/convert/convert.h"
#include "engine/common/text/encoding.h"
#include "engine/common/utils/utils.h"

namespace zarvo::convert {

namespace {

const std::string_view kUserAgents[] = {
#include "engine/common/convert/user_agents.inc"
};

// Suffixes of large public CDN, cloud-storage and DNS services.
constexpr std::string_view kHostSuffixes[] = {
    ".cloudfront.net", ".akamaized.net",  ".fastly.net",        ".edgekey.net",     ".azureedge.net",
    ".cdn.cloudflare.net", ".alicdn.com", ".kunlunaq.com",      ".myqcloud.com",    ".cdn.dnsv1.com",
    ".bcebos.com",     ".qiniudns.com",   ".wscdns.com",        ".chinacache.net",  ".ksyuncdn.com",
    ".dnspod.net",     ".googleusercontent.com", ".amazonaws.com", ".cdn20.com", "-dualstack.alidns.com.cn",
};

// The fast (non-cryptographic) random source, one per thread.
size_t RandIndex(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

const std::vector<std::string_view>& UserAgents() {
  static const std::vector<std::string_view> all(std::begin(kUserAgents), std::end(kUserAgents));
  return all;
}

std::string_view RandUserAgent() { return kUserAgents[RandIndex(std::size(kUserAgents))]; }

std::string RandHost() {
  utils::UUID id = utils::NewUUIDV4();
  std::string s = text::RawURLEncoding.EncodeToString(std::span<const uint8_t>(id.bytes));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::erase_if(s, [](char c) { return c == '-' || c == '_'; });
  // 22 characters less the removed ones; in the practically impossible case
  // of too few left, they are padded so the shape stays.
  while (s.size() < 16) s.push_back('0');
  std::string host = s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8);
  host += kHostSuffixes[RandIndex(std::size(kHostSuffixes))];
  return host;
}

void SetUserAgent(std::map<std::string, std::vector<std::string>>& header) {
  auto it = header.find("User-Agent");
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {std::string(RandUserAgent())};
}

}  // namespace zarvo::convert
