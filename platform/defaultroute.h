// The interface that carries the default route of an address family.
#pragma once

#include <optional>
#include <string>

namespace zarvo::platform {

enum class RouteFamily { kIPv4, kIPv6 };

// The name of the interface of the family's default route with the lowest
// metric; nothing when there is none or the table cannot be read.
std::optional<std::string> DefaultRouteInterface(RouteFamily family);

}  // namespace zarvo::platform
