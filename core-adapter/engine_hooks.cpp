#include "core-adapter/engine_hooks.h"

#include "core-adapter/engine.h"

namespace zarvo::coreadapter {

void appendCoreLog(Engine& engine, std::string_view level, std::string_view text) { engine.appendLog(level, text); }

}  // namespace zarvo::coreadapter
