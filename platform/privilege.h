// Whether this process may set up a virtual network adapter and its routes.
// Linux: effective user 0, or CAP_NET_ADMIN in the effective capability set
// (read from /proc/self/status); Windows: the process token is elevated.
#pragma once

#include <optional>
#include <string_view>

namespace zarvo::platform {

// False when the answer cannot be read: an unknown state counts as not
// privileged, so the caller asks for elevation rather than failing later.
bool CanAdministerNetwork();

// The CAP_NET_ADMIN bit of the "CapEff:" line of a /proc/<pid>/status text;
// none when the line is missing or malformed. Linux only; exposed for tests.
std::optional<bool> NetAdminInCapEff(std::string_view status);

}  // namespace zarvo::platform
