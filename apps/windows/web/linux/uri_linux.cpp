/*
 * Converts a host name to ASCII with ICU's UTS #46 processing and returns nothing unless the
 * result passes `IsAsciiHostName`.
 */
#include "apps/windows/web/linux/uri_linux.h"

#include <unicode/idna.h>
#include <unicode/unistr.h>

#include <memory>

namespace zarvo::webwindows {

std::optional<std::string> EngineUriPlatform::IdnToAscii(std::string_view host) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(UIDNA_DEFAULT, status));
  if (U_FAILURE(status) || !idna) return std::nullopt;
  icu::UnicodeString dest;
  icu::IDNAInfo info;
  idna->nameToASCII(icu::UnicodeString::fromUTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size()))),
                    dest, info, status);
  // ICU reports faulty labels through `info` while `status` still says success, so both have to be
  // tested.
  if (U_FAILURE(status) || info.hasErrors() || dest.isEmpty()) return std::nullopt;
  std::string out;
  dest.toUTF8String(out);
  if (!IsAsciiHostName(out)) return std::nullopt;
  return out;
}

}  // namespace zarvo::webwindows
