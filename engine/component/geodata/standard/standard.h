// The standard list loader: reads the whole file, decodes the whole list and
// takes the first entry whose code matches (letter case ignored).
#pragma once

#include <string>
#include <string_view>

#include "engine/component/geodata/router/loader.h"

namespace zarvo::standard {

// Opens, reads to the end, closes. Errors read like "open <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
// ReadFile of <home directory>/<name>.
Result<std::string> ReadAsset(std::string_view name);

class Loader final : public router::LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view geoipBytes, std::string_view country) override;
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) override;
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view geositeBytes, std::string_view list) override;
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override;
};

}  // namespace zarvo::standard
