// The instance socket's frames under the name the host's code uses.
#pragma once

#include "apps/windows/instance/frames.h"

namespace zarvo::desktophost {
namespace frames = instance::frames;
}  // namespace zarvo::desktophost
