// The GNOME proxy keys as the registry's texts: "ProxyServer" from the
// host/port pairs of http, https, ftp and socks, "ProxyOverride" from the
// ignore list. Pure functions (the fuzz target round-trips them).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::system {

struct GnomeHostPort {
  std::string host;
  int32_t port = 0;
  friend bool operator==(const GnomeHostPort&, const GnomeHostPort&) = default;
};

// http, https, ftp, socks, in that order.
using GnomeProxyServers = std::array<GnomeHostPort, 4>;
inline constexpr std::array<std::string_view, 4> kGnomeProxySchemes{"http", "https", "ftp", "socks"};

// "host:port" when http, https and ftp are equal and socks is '' and 0;
// otherwise "http=h:p;https=h:p;ftp=h:p;socks=h:p". An empty host is
// written ":p", an IPv6 host in brackets.
std::string FormatGnomeProxyServer(const GnomeProxyServers& s);
// The inverse: the plain form sets http, https and ftp and clears socks;
// the keyed form sets the schemes it names and clears the others.
Result<GnomeProxyServers> ParseGnomeProxyServer(std::string_view text);

// ignore-hosts joined with ";".
std::string FormatGnomeIgnoreHosts(const std::vector<std::string>& hosts);
// Split at ";" (empty entries dropped); "<local>" becomes localhost,
// 127.0.0.0/8 and ::1.
std::vector<std::string> ParseGnomeIgnoreHosts(std::string_view text);

}  // namespace zarvo::coreadapter::system
