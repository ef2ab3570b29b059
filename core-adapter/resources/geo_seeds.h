// The geo seeds built into the program: gzip-compressed copies of the geo
// file table's five files under "geo-seed/" (made at build time from
// Debian's geoip-database and publicsuffix, resources/README.md).
#pragma once

#include <span>
#include <string_view>

namespace zarvo::coreadapter::resources {

struct BuiltinSeed {
  std::string_view name;   // "geo-seed/GeoIP.dat.gz"
  std::string_view bytes;  // the compressed file
};

std::span<const BuiltinSeed> BuiltinGeoSeeds();

}  // namespace zarvo::coreadapter::resources
