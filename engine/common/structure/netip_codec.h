// Network addresses as text-settable option fields ("1.2.3.4",
// "[::1]:53", "10.0.0.0/8"). Include this where an option record holds them.
#pragma once

#include <optional>
#include <string_view>

#include "engine/common/netip/netip.h"
#include "engine/common/structure/structure.h"

namespace zarvo::structure {

template <>
struct TextCodec<netip::Addr> {
  static constexpr std::string_view kName = "netip.Addr";
  static std::optional<Error> Unmarshal(netip::Addr& out, std::string_view s) {
    auto a = netip::ParseAddr(s);
    if (!a) return a.error();
    out = *a;
    return std::nullopt;
  }
};

template <>
struct TextCodec<netip::AddrPort> {
  static constexpr std::string_view kName = "netip.AddrPort";
  static std::optional<Error> Unmarshal(netip::AddrPort& out, std::string_view s) {
    auto a = netip::ParseAddrPort(s);
    if (!a) return a.error();
    out = *a;
    return std::nullopt;
  }
};

template <>
struct TextCodec<netip::Prefix> {
  static constexpr std::string_view kName = "netip.Prefix";
  static std::optional<Error> Unmarshal(netip::Prefix& out, std::string_view s) {
    auto p = netip::ParsePrefix(s);
    if (!p) return p.error();
    out = *p;
    return std::nullopt;
  }
};

}  // namespace zarvo::structure
