// The mark of a facility this build does not have (a mesh node library):
// such a failure is permanent, so callers that retry stop at once. Errors
// keep their own text and wrap this one.
#pragma once

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// "not available in this build"
const Error& ErrNotInBuild();
// text, wrapping ErrNotInBuild().
Error NotInBuild(std::string text);

}  // namespace zarvo::platform
