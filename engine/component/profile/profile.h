// Process-wide switches of the engine's persistent profile data.
#pragma once

#include <atomic>

namespace zarvo::profile {

// Whether group selections are restored from the cache file (the
// document's profile.store-selected); true at program start.
inline std::atomic<bool> StoreSelected{true};

}  // namespace zarvo::profile
