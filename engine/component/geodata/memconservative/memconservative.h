// The memory-conservative list loader: scans the file entry by entry,
// reading only each entry's code and seeking past the rest, so one
// country of a large file costs about that country's size. A file that
// does not scan cleanly is read the standard way (with a warning).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "engine/component/geodata/router/loader.h"

namespace zarvo::memconservative {

// The scan's error sentinels (Is() finds them).
const Error& ErrCodeNotFound();         // "code not found"
const Error& ErrFailedToReadBytes();    // "failed to read bytes"
const Error& ErrFailedToReadExpectedLenBytes();  // "failed to read expected length of bytes"
const Error& ErrInvalidGeodataFile();   // "invalid geodata file"
const Error& ErrInvalidGeodataVarintLength();  // "invalid geodata varint length"

// The complete encoding of the first entry whose code equals `code` (letter
// case ignored), read from the list file at `path`.
Result<std::string> Decode(const std::string& path, std::string_view code);

// Entries decoded so far, by lower-cased "<path>:<code>".
class GeoIPCache {
 public:
  Result<router::GeoIP> Unmarshal(std::string_view filename, std::string_view code);

 private:
  std::map<std::string, router::GeoIP> m_;
};

class GeoSiteCache {
 public:
  Result<router::GeoSite> Unmarshal(std::string_view filename, std::string_view code);

 private:
  std::map<std::string, router::GeoSite> m_;
};

class Loader final : public router::LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view geoipBytes, std::string_view country) override;
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) override;
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view geositeBytes, std::string_view list) override;
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override;

 private:
  GeoIPCache geoipcache_;
  GeoSiteCache geositecache_;
};

}  // namespace zarvo::memconservative
