// The mark of a facility this build does not ship (an overlay node, a
// platform library): every such failure wraps it, so callers tell "never
// here" from a failure that trying again can mend.
#pragma once

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// "not available in this build".
const Error& ErrNotInThisBuild();

}  // namespace zarvo::platform
