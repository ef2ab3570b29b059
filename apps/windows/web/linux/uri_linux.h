// The Linux form of the URI services: the engine's URL parser and ICU's
// IDNA conversion with default options (no STD3 rules, as IdnToAscii
// without flags).
#pragma once

#include "apps/windows/web/uri_engine.h"

namespace zarvo::webwindows {

class EngineUriPlatform final : public EngineUriParser {
 public:
  std::optional<std::string> IdnToAscii(std::string_view host) const override;
};

}  // namespace zarvo::webwindows
