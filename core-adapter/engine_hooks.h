// The core log as the core object's own code writes to it.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter {

class Engine;

// One record of the core's log at level "debug", "info", "warning" or
// "error". Never fails.
void appendCoreLog(Engine& engine, std::string_view level, std::string_view text);

}  // namespace zarvo::coreadapter
