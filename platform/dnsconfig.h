// The DNS servers the operating system's resolver is configured with, for
// the engine's system nameserver client. Addresses come as texts, each once,
// in the order of first appearance; an IPv6 address keeps its zone after a
// "%". The deprecated site-local resolver addresses (fec0::/16) are left
// out. POSIX reads the resolver configuration file, Windows the DNS servers
// of the adapters that are up and have a gateway.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// The system's DNS servers; the reading failure (an OS call error) otherwise.
Result<std::vector<std::string>> SystemDnsServers();

// POSIX: the "nameserver" entries of a resolver configuration text
// (resolv.conf), entries that are not IP addresses skipped.
std::vector<std::string> ParseResolvConf(std::string_view text);
// POSIX: the same read from a file ("/etc/resolv.conf" for the system).
Result<std::vector<std::string>> ReadResolvConf(const std::string& path);

}  // namespace zarvo::platform
