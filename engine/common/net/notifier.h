// The engine's wake-up signal lives with the other waits in
// engine/common/async; connections name it from here.
#pragma once

#include "engine/common/async/notifier.h"

namespace zarvo::net {

using Notifier = async::Notifier;

}  // namespace zarvo::net
