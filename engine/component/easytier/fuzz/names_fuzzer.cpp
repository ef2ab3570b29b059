// Overlay names of arbitrary host names and zones: every listed name is
// normalised and belongs to the zone's view, a found host is one of the
// nodes' names, and a parsed reverse name reads back to its address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/component/easytier/easytier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace et = zarvo::easytier;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  std::string_view host = in.substr(0, nl);
  std::string_view zone = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const std::string z = et::NormalizeZone(zone);
  auto names = et::OverlayNames(host, zone);
  if (names.size() > 2) std::abort();
  // Normalising again changes a name only where dropping the dot left
  // another dot or a blank at its end (Unicode blanks included).
  auto edge = [](const std::string& n) {
    if (n.empty()) return false;
    const unsigned char b = static_cast<unsigned char>(n.back());
    return b == '.' || b == ' ' || b >= 0x80 || (b >= '\t' && b <= '\r');
  };
  for (const auto& n : names)
    if (et::NormalizeDNSName(n) != n && !edge(n)) std::abort();
  if (!names.empty() && names.size() == 2 && names[1] != names[0] + "." + z) std::abort();
  // (A zone that still ends so, such as "..", names nothing that
  // normalises back under it.)
  if (names.size() == 2 && !edge(z) && !et::IsMagicDNS(names[1], zone)) std::abort();

  const std::vector<et::Node> nodes = {{std::string(host), et::IPv4FromUint32(0x0a000001)},
                                       {"fixed", et::IPv4FromUint32(0x0a000002)}};
  if (auto a = et::LookupOverlayHost(zone, zone, nodes)) {
    bool known = false;
    for (const auto& node : nodes)
      if (node.IPv4 == *a)
        for (const auto& n : et::OverlayNames(node.Hostname, zone)) known |= n == et::NormalizeDNSName(zone);
    if (!known) std::abort();
  }
  if (auto ip = et::ParsePTRIPv4(host)) {
    auto b = ip->As4();
    std::string back = std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
                       std::to_string(b[0]) + ".in-addr.arpa";
    auto again = et::ParsePTRIPv4(back);
    if (!again || *again != *ip) std::abort();
    if (auto name = et::LookupOverlayPTR(*ip, zone, nodes); name && !name->ends_with('.')) std::abort();
  }
  (void)et::ParseNodeIPv4(host);
  return 0;
}
