// The Windows adapter (its driver, addresses, routes and filters) is not
// part of this build: every call fails with "not supported on current
// platform".
#include "platform/tundevice.h"

namespace zarvo::platform {

const Error& ErrTunUnsupported() {
  static const Error e("not supported on current platform");
  return e;
}

Result<std::unique_ptr<TunDevice>> OpenTun(const TunOptions&) { return Fail(ErrTunUnsupported()); }

Result<std::optional<DefaultInterface>> FindDefaultInterface() { return Fail(ErrTunUnsupported()); }

Result<std::unique_ptr<DefaultInterfaceMonitor>> StartDefaultInterfaceMonitor(
    DefaultInterfaceMonitor::Callback) {
  return Fail(ErrTunUnsupported());
}

}  // namespace zarvo::platform
