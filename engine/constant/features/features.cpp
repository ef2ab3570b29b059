#include "engine/constant/features/features.h"

#include "platform/platform.h"

namespace zarvo::features {

namespace {

const platform::WindowsVersion& Version() {
  static const platform::WindowsVersion v =
      platform::GetWindowsVersion().value_or(platform::WindowsVersion{});
  return v;
}

// Asked once as the program loads, as the start-up checks expect.
[[maybe_unused]] const platform::WindowsVersion& kAtLoad = Version();

}  // namespace

uint32_t WindowsMajorVersion() { return Version().major; }
uint32_t WindowsMinorVersion() { return Version().minor; }
uint32_t WindowsBuildNumber() { return Version().build; }

}  // namespace zarvo::features
