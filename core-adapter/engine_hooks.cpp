#include "core-adapter/engine_hooks.h"

#include <cstdio>

#include "core-adapter/api_error.h"

namespace zarvo::coreadapter {

// The core log (history, files, redaction) is its own piece; until it is
// linked in, records go to standard error, one per line.
void appendCoreLog(Engine&, std::string_view level, std::string_view text) {
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(level.size()), level.data(), static_cast<int>(text.size()),
               text.data());
}

// Until the settings record is linked in, the core runs on the defaults.
Result<void> loadCoreSettings(Engine&, std::string_view) { return {}; }

Result<std::string> renderForValidation(Engine&, std::string_view) { return Fail(NotImplemented("core.validate")); }

}  // namespace zarvo::coreadapter
