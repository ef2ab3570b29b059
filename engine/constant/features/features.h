// What the engine learns about the system at start and later parts compare
// against fixed thresholds to switch features off on older systems.
#pragma once

#include <cstdint>

namespace zarvo::features {

// The Windows version the system reports, read once when the program
// loads; 0 on other systems.
uint32_t WindowsMajorVersion();
uint32_t WindowsMinorVersion();
uint32_t WindowsBuildNumber();

}  // namespace zarvo::features
