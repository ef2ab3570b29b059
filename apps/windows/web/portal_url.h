// The user centre's address rules, shared by both forms: the normal form of
// an address (`NormalizePortalUrl`), the base test, the rewrite of
// root-relative resources for a user centre served below a path, the
// checkout address handed to the system browser, and the address shown to
// the UI. Texts are UTF-8; lengths are counted in UTF-16 units, as the
// platform's URI object counts them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::webwindows {

inline constexpr size_t kMaxPortalUrlUnits = 8192;

// What the platform's URI object reports of an address.
struct UriParts {
  std::string scheme;  // as the parser reports it
  std::string host;    // without brackets
  std::string user, password;
  int port = 0;              // the scheme's default when none is given
  std::string path;          // escaped
  std::string query;         // with its leading "?", empty when none
  std::string fragment;      // with its leading "#", empty when none
  std::string canonical;     // the absolute canonical form
};

// The platform's URI parser and its international host conversion.
class UriPlatform {
 public:
  virtual ~UriPlatform() = default;
  virtual std::optional<UriParts> Parse(std::string_view address) const = 0;
  // The host's ASCII form, none when the conversion refuses it.
  virtual std::optional<std::string> IdnToAscii(std::string_view host) const = 0;
};

struct PortalAddress {
  std::string normalized;  // plain: the canonical form; base: origin + trimmed path
  std::string origin;      // scheme "://" host [":" port]
  std::string path;        // "/" when empty; base form: trailing "/" trimmed
  std::string query, fragment;
};

// ASCII letters lower-cased, every other byte kept.
std::string LowerAscii(std::string s);

enum class UrlForm { kPlain, kBase };

// Raises HostError "PORTAL_URL_INVALID", "PORTAL_BASE_INVALID" or
// "PORTAL_HOST_INVALID".
PortalAddress NormalizePortalUrl(const UriPlatform& uri, std::string_view address, UrlForm form);

// The base of an open portal: its origin and trimmed path ("/" for the root).
struct PortalBase {
  std::string origin;
  std::string path;
};

bool IsInsideBase(const PortalBase& base, const PortalAddress& address);
// The address, or the base-relative form of a root-relative resource of the
// base origin; raises when the address does not normalise.
std::string RewriteResourceUrl(const UriPlatform& uri, const PortalBase& base, std::string_view address);
// Inside the base, no query or fragment, and the path is the checkout
// prefix followed by exactly 64 lower-case hexadecimal digits.
bool IsClientCheckoutUrl(const UriPlatform& uri, const PortalBase& base, std::string_view address);
// Origin and path of the normalised address; empty when it does not normalise.
std::string DisplayUrl(const UriPlatform& uri, std::string_view address);
// Whether a navigation to `path` (inside the base) is a download of the
// user centre: below "/api/user/downloads/" or "/api/guest/assets/" of the base.
bool IsDownloadPath(const PortalBase& base, std::string_view path);

}  // namespace zarvo::webwindows
