// The user centre's address rules: any text normalises in both forms or is
// refused with one of the address codes; a normal form is a fixed point,
// lies inside its own base, and the rewrite, checkout and display rules
// hold for whatever the text is.
#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/windows/envelope.h"
#include "apps/windows/web/linux/uri_linux.h"
#include "apps/windows/web/portal_url.h"

using namespace zarvo::webwindows;
using zarvo::desktop::HostError;

namespace {

bool KnownCode(const HostError& e) {
  std::string c = e.what();
  return c == "PORTAL_URL_INVALID" || c == "PORTAL_BASE_INVALID" || c == "PORTAL_HOST_INVALID";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const EngineUriPlatform uri;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (UrlForm form : {UrlForm::kPlain, UrlForm::kBase}) {
    PortalAddress a;
    try {
      a = NormalizePortalUrl(uri, text, form);
    } catch (const HostError& e) {
      if (!KnownCode(e)) __builtin_trap();
      continue;
    }
    PortalAddress again = NormalizePortalUrl(uri, a.normalized, form);
    if (again.normalized != a.normalized || again.origin != a.origin || again.path != a.path) __builtin_trap();
    if (a.path.empty() || a.path[0] != '/') __builtin_trap();
    if (form == UrlForm::kBase) {
      PortalBase base{a.origin, a.path};
      if (!IsInsideBase(base, NormalizePortalUrl(uri, a.normalized, UrlForm::kPlain))) __builtin_trap();
      // The rewrite of any address normalises and never leaves the origin it names.
      try {
        std::string r = RewriteResourceUrl(uri, base, text);
        PortalAddress ra = NormalizePortalUrl(uri, r, UrlForm::kPlain);
        if (ra.origin != NormalizePortalUrl(uri, text, UrlForm::kPlain).origin) __builtin_trap();
      } catch (const HostError& e) {
        if (!KnownCode(e)) __builtin_trap();
      }
      if (IsClientCheckoutUrl(uri, base, text)) {
        PortalAddress pa = NormalizePortalUrl(uri, text, UrlForm::kPlain);
        if (!IsInsideBase(base, pa) || !pa.query.empty() || !pa.fragment.empty()) __builtin_trap();
      }
    } else {
      std::string shown = DisplayUrl(uri, text);
      if (shown != a.origin + a.path || shown.find_first_of("?#") != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
