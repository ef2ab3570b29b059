// The Linux form of the URI services: the engine's URL parser with the
// canonical form the address rules expect (lower-case scheme and host,
// default port dropped, dot segments removed), and ICU's IDNA conversion
// with default options (no STD3 rules, as IdnToAscii without flags).
#pragma once

#include "apps/windows/web/portal_url.h"

namespace zarvo::webwindows {

class EngineUriPlatform : public UriPlatform {
 public:
  std::optional<UriParts> Parse(std::string_view address) const override;
  std::optional<std::string> IdnToAscii(std::string_view host) const override;
};

// RFC 3986's remove_dot_segments over an escaped absolute path.
std::string RemoveDotSegments(std::string_view path);

}  // namespace zarvo::webwindows
