// The URI services the address rules run on, shared by both forms: the
// engine's URL parser with the canonical form those rules expect
// (lower-case scheme and host, the host in its ASCII form, default port
// dropped, dot segments removed). The international host conversion is the
// system's (ICU's UTS #46 on Linux, IdnToAscii on Windows).
#pragma once

#include "apps/windows/web/portal_url.h"

namespace zarvo::webwindows {

class EngineUriParser : public UriPlatform {
 public:
  std::optional<UriParts> Parse(std::string_view address) const final;
};

// RFC 3986's remove_dot_segments over an escaped absolute path.
std::string RemoveDotSegments(std::string_view path);

// What the host conversion gave is a host name: printable ASCII without a
// space or a delimiter. Without STD3 rules some characters map to a space
// or a delimiter (U+02D8 to " \u0306"): such a name is no host.
bool IsAsciiHostName(std::string_view ascii);

}  // namespace zarvo::webwindows
