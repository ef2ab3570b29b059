// Debug lines of the resolver path are built only when they will print: the
// answer path runs for every query.
#pragma once

#include "engine/log/log.h"

namespace zarvo::dns {

inline bool DebugOn() { return log::Level() == log::LogLevel::Debug; }

}  // namespace zarvo::dns
