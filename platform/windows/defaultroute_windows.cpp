// Windows reads the default uplink through the IP Helper's best-route query;
// the core asks for it through its own Windows path, so this one answers
// nothing.
#include "platform/defaultroute.h"

namespace zarvo::platform {

std::optional<std::string> DefaultRouteInterface(RouteFamily) { return std::nullopt; }

}  // namespace zarvo::platform
