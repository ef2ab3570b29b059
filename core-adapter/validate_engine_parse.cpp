// The engine's configuration parser is not part of this build yet; the
// check answers that it is not available rather than calling a candidate
// valid or invalid.
#include "core-adapter/validate.h"

namespace zarvo::coreadapter {

Result<void> parseEngineConfig(std::string_view) { return Fail(NotImplemented("config.Parse")); }

}  // namespace zarvo::coreadapter
