// The core object's calls into work that other parts of the core layer
// provide (the core log, the stored settings, rendering). Each is one small
// function here so that the piece behind it can be swapped in alone.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter {

class Engine;

// One record of the core's log at level "debug", "info", "warning" or
// "error". Never fails.
void appendCoreLog(Engine& engine, std::string_view level, std::string_view text);

// Loads the stored settings of the data folder into the core object; an
// error stops the initialisation.
Result<void> loadCoreSettings(Engine& engine, std::string_view data_dir);

// Renders a profile for core.validate and checks it the way the start
// would (settings, overlay, rendering).
Result<std::string> renderForValidation(Engine& engine, std::string_view payload);

}  // namespace zarvo::coreadapter
