// The mark of a facility this build does not ship (an overlay node, a
// platform library): every such failure wraps it, so callers tell "never
// here" from a failure that trying again can mend, and those that retry
// stop at once. Errors keep their own text.
#pragma once

#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// "not available in this build".
const Error& ErrNotInThisBuild();
// text, wrapping ErrNotInThisBuild().
Error NotInThisBuild(std::string text);

}  // namespace zarvo::platform
