/*
 * Normalizes overlay names and zones and answers forward and reverse lookups over a node list.
 * Query names and node hostnames pass through the same normalization, so matching ignores case,
 * outer blanks and one final dot. OverlayNames builds the names a node answers to, and both
 * lookups compare against or pick from its result. The node list is scanned in order on each call,
 * so an earlier node wins over a later one with the same name or address.
 */
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"
#include "engine/component/easytier/easytier.h"

namespace zarvo::easytier {

namespace {

constexpr std::string_view kPTRSuffix = ".in-addr.arpa";

// Expects both names normalized. The dot test keeps "xlab.example" out of "lab.example", and the
// size test, checked first, keeps the index in range and demands something before the dot.
bool UnderZone(std::string_view name, std::string_view zone) {
  return name == zone || (name.size() > zone.size() + 1 && name.ends_with(zone) &&
                          name[name.size() - zone.size() - 1] == '.');
}

}  // namespace

std::string NormalizeDNSName(std::string_view name) {
  std::string_view s = text::TrimSpace(name);
  if (s.ends_with('.')) s.remove_suffix(1);
  return text::ToLower(s);
}

std::string NormalizeZone(std::string_view zone) {
  std::string z = NormalizeDNSName(zone);
  return z.empty() ? NormalizeDNSName(kDefaultDNSZone) : z;
}

std::vector<std::string> OverlayNames(std::string_view hostname, std::string_view zone) {
  std::string host = NormalizeDNSName(hostname);
  if (host.empty()) return {};
  std::string z = NormalizeZone(zone);
  std::vector<std::string> names{host};
  // The full name goes last, because LookupOverlayPTR answers with the last entry.
  if (!UnderZone(host, z)) names.push_back(host + "." + z);
  return names;
}

bool IsMagicDNS(std::string_view name, std::string_view zone) {
  std::string n = NormalizeDNSName(name);
  return !n.empty() && UnderZone(n, NormalizeZone(zone));
}

std::optional<netip::Addr> LookupOverlayHost(std::string_view name, std::string_view zone,
                                             const std::vector<Node>& nodes) {
  std::string n = NormalizeDNSName(name);
  if (n.empty()) return std::nullopt;
  for (const Node& node : nodes) {
    if (!node.IPv4.Is4()) continue;
    for (const auto& candidate : OverlayNames(node.Hostname, zone))
      if (candidate == n) return node.IPv4;
  }
  return std::nullopt;
}

std::optional<std::string> LookupOverlayPTR(const netip::Addr& ip, std::string_view zone,
                                            const std::vector<Node>& nodes) {
  if (!ip.Is4()) return std::nullopt;
  for (const Node& node : nodes) {
    if (node.IPv4 != ip) continue;
    auto names = OverlayNames(node.Hostname, zone);
    // A nameless node does not end the search: a later node with the same address can still give
    // the name.
    if (names.empty()) continue;
    return names.back() + ".";
  }
  return std::nullopt;
}

Result<netip::Addr> ParseNodeIPv4(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  if (s.empty()) return Fail(Error("easytier: empty overlay IPv4 address"));
  netip::Addr a;
  if (auto p = netip::ParsePrefix(s); p) {
    a = p->addr();
  } else {
    auto parsed = netip::ParseAddr(s);
    if (!parsed) return Fail(parsed.error());
    a = *parsed;
  }
  return a.Is4In6() ? a.Unmap() : a;
}

std::optional<netip::Addr> ParsePTRIPv4(std::string_view name) {
  std::string n = NormalizeDNSName(name);
  if (n.size() <= kPTRSuffix.size() || !n.ends_with(kPTRSuffix)) return std::nullopt;
  std::string_view labels(n.data(), n.size() - kPTRSuffix.size());
  std::array<uint8_t, 4> octets{};
  size_t count = 0;
  for (size_t start = 0;;) {
    size_t dot = labels.find('.', start);
    std::string_view label = labels.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Refuses a fifth label before the store below, where 3 - 4 would wrap to a huge index.
    if (count == 4) return std::nullopt;
    auto v = text::Atoi(label);
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    octets[3 - count++] = static_cast<uint8_t>(*v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) return std::nullopt;
  return netip::Addr::V4(octets);
}

netip::Addr IPv4FromUint32(uint32_t v) {
  return netip::Addr::V4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

}  // namespace zarvo::easytier
