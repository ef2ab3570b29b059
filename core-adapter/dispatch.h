// The method dispatcher: the table of the core object's methods.
#pragma once

#include <string_view>

#include "core-adapter/engine.h"
#include "core-adapter/protocol/envelope.h"

namespace zarvo::coreadapter {

// Whether this build serves the method (false for unknown methods and for
// methods that answer NOT_IMPLEMENTED).
bool MethodImplemented(std::string_view method);

}  // namespace zarvo::coreadapter
