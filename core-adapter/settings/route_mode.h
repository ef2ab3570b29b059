// The saved route mode (route-mode.json in the data folder).
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::settings {

// The mode saved in the data folder; empty without error when the file is
// missing. STORAGE_ERROR for an unreadable, undecodable or invalid file.
Result<std::string> readRouteMode(std::string_view data_dir);

// "rule", "global" or "direct", letter case included.
bool ValidRouteMode(std::string_view mode);

}  // namespace zarvo::coreadapter::settings
