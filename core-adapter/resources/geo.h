// The geo databases of the data folder: the file table with its aliases,
// the seeds written at initialisation, and one download with its check and
// atomic replacement. The core object's members that use them (URLs,
// invalidation, the schedule) are in engine_resources.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::resources {

// One row of the geo file table: `name` is the kind ("MMDB", "ASN",
// "GEOIP", "GEOSITE"; empty for the rule-set bundle).
struct GeoResource {
  std::string_view name;
  std::string_view filename;
  std::span<const std::string_view> aliases;

  // The file name or an alias, in any letter case.
  bool matchesFilename(std::string_view file) const;
  // The first entry of dir in name order that is no folder and matches,
  // else dir joined with filename (also when dir cannot be listed).
  std::string path(const std::string& dir) const;
};

// The five rows in table order; the first four are the updatable ones.
std::span<const GeoResource> GeoFileTable();
std::span<const GeoResource> GeoResources();
// The updatable row of a kind, none for another text.
const GeoResource* FindGeoResource(std::string_view kind);

// A file of the built-in set by name ("geo-seed/GeoIP.dat.gz") -> its bytes.
using SeedOpener = std::function<Result<std::string_view>(std::string_view name)>;
SeedOpener BuiltinSeedOpener();

// At initialisation: every table row without a matching entry in dir gets
// its seed ("补齐离线地理资源 %s 失败：%w"); an existing file, also under an
// alias, is never overwritten. Nothing without an opener.
Result<void> seedGeoResources(const std::string& dir, const SeedOpener& open);
// The seed of filename, decompressed into ".geo-seed-*" and published.
Result<void> installSeedGeoResource(const std::string& dir, std::string_view filename, const SeedOpener& open);
// Moves tmp to final without replacing; an existing final is an error.
Result<void> publishSeedGeoResource(const std::string& tmp, const std::string& final_path);

// MMDB and ASN must open as MaxMind DB files; GEOIP and GEOSITE must hold a
// "cn" list for the standard loader ("%s 数据库格式无效：%w").
Result<void> validateGeoResource(std::string_view kind, std::string_view bytes);
// ".geo-update-*" beside path, flushed, renamed over it.
Result<void> atomicWriteGeoResource(const std::string& path, std::string_view bytes);

struct GeoDownload {
  std::string url;
  std::string path;       // the kind's current file
  std::string userAgent;
  bool throughEngine = false;  // the running engine's rules route it
  std::chrono::nanoseconds limit = std::chrono::seconds(30);  // request and body
};
// Downloads, checks and replaces one database; true when the file changed
// (the same bytes leave it untouched). Blocks the calling thread (never an
// engine thread).
Result<bool> updateGeoResource(std::string_view kind, const GeoDownload& d);

// The redirect rule of the core's downloads: at most five, never from
// https to http.
Result<void> checkGeoRedirect(std::string_view from, std::string_view to, int redirects);

}  // namespace zarvo::coreadapter::resources
