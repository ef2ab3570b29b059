// What a GeoIP/GeoSite list loader offers (the front picks one by name).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/component/geodata/router/geodata.h"

namespace zarvo::router {

// Results are vectors of their own, whose records hold std::string values, so they stay usable
// after the input bytes are released. Failures come back through Result, which callers must test
// before they take the vector out of it.
class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<CIDR>> LoadIPByBytes(std::string_view geoipBytes, std::string_view country) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByBytes(std::string_view geositeBytes, std::string_view list) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) = 0;
};

}  // namespace zarvo::router
