/*
 * Reduces addresses to an origin, path, query and fragment, and decides from these parts what
 * belongs to a portal's base. The other functions that take a whole address go through
 * NormalizePortalUrl first, so their plain string comparisons rest on its uniform spelling of host
 * and port. It throws on refusal; IsClientCheckoutUrl and DisplayUrl catch that, while
 * RewriteResourceUrl passes it on.
 */
#include "apps/windows/web/portal_url.h"

#include "apps/windows/envelope.h"
#include "apps/windows/host/utf.h"

namespace zarvo::webwindows {

using desktop::HostError;

namespace {

// Length is counted in UTF-16 units, not bytes. Text that is not valid UTF-8 is refused along with
// spaces, control characters and backslashes.
bool AllowedUnits(std::string_view address) {
  auto units = desktophost::Utf8ToUtf16(address);
  if (!units || units->empty() || units->size() > kMaxPortalUrlUnits) return false;
  for (char16_t c : *units)
    if (c <= 0x20 || c == u'\\' || c == 0x7F) return false;
  return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

PortalAddress NormalizePortalUrl(const UriPlatform& uri, std::string_view address, UrlForm form) {
  if (!AllowedUnits(address)) throw HostError("PORTAL_URL_INVALID");
  auto parts = uri.Parse(address);
  if (!parts) throw HostError("PORTAL_URL_INVALID");
  if ((parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() || !parts->user.empty() ||
      !parts->password.empty())
    throw HostError("PORTAL_URL_INVALID");
  if (form == UrlForm::kBase && (!parts->query.empty() || !parts->fragment.empty()))
    throw HostError("PORTAL_BASE_INVALID");

  std::string host = parts->host;
  // A colon marks an IPv6 literal, which is no domain name and skips the IDNA step; `::1` is given
  // its brackets below.
  if (host.find(':') == std::string::npos) {
    auto ascii = uri.IdnToAscii(host);
    if (!ascii) throw HostError("PORTAL_HOST_INVALID");
    host = std::move(*ascii);
  }
  host = LowerAscii(std::move(host));
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";

  PortalAddress out;
  out.origin = parts->scheme + "://" + host;
  bool default_port = (parts->scheme == "https" && parts->port == 443) || (parts->scheme == "http" && parts->port == 80);
  if (!default_port) out.origin += ":" + std::to_string(parts->port);
  out.path = parts->path.empty() ? "/" : parts->path;
  out.query = parts->query;
  out.fragment = parts->fragment;
  if (form == UrlForm::kBase) {
    while (out.path.size() > 1 && out.path.back() == '/') out.path.pop_back();
    out.normalized = out.path == "/" ? out.origin : out.origin + out.path;
  } else {
    out.normalized = parts->canonical;
  }
  return out;
}

bool IsInsideBase(const PortalBase& base, const PortalAddress& address) {
  if (address.origin != base.origin) return false;
  if (base.path == "/" || address.path == base.path) return true;
  // The slash test stops at a segment boundary: base /app contains /app/x but not /application.
  return address.path.size() > base.path.size() && StartsWith(address.path, base.path) &&
         address.path[base.path.size()] == '/';
}

std::string RewriteResourceUrl(const UriPlatform& uri, const PortalBase& base, std::string_view address) {
  PortalAddress a = NormalizePortalUrl(uri, address, UrlForm::kPlain);
  if (base.path == "/" || a.origin != base.origin || IsInsideBase(base, a)) return std::string(address);
  if (StartsWith(a.path, "/assets/") || StartsWith(a.path, "/images/") || StartsWith(a.path, "/api/") ||
      a.path == "/favicon.png")
    return base.origin + base.path + a.path + a.query;
  return std::string(address);
}

bool IsClientCheckoutUrl(const UriPlatform& uri, const PortalBase& base, std::string_view address) {
  PortalAddress a;
  try {
    a = NormalizePortalUrl(uri, address, UrlForm::kPlain);
  } catch (const HostError&) {
    return false;
  }
  if (!IsInsideBase(base, a) || !a.query.empty() || !a.fragment.empty()) return false;
  // A root base contributes nothing, which avoids a double slash at the start.
  std::string prefix = (base.path == "/" ? std::string() : base.path) + "/api/guest/client-checkout/";
  // Exactly 64 characters must follow, so a longer path or a trailing slash does not match; the
  // loop then admits lower-case hex digits only.
  if (!StartsWith(a.path, prefix) || a.path.size() != prefix.size() + 64) return false;
  for (size_t i = prefix.size(); i < a.path.size(); ++i) {
    char c = a.path[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string DisplayUrl(const UriPlatform& uri, std::string_view address) {
  try {
    PortalAddress a = NormalizePortalUrl(uri, address, UrlForm::kPlain);
    return a.origin + a.path;
  } catch (const HostError&) {
    return {};
  }
}

bool IsDownloadPath(const PortalBase& base, std::string_view path) {
  std::string_view rest = path;
  if (base.path != "/") {
    if (!StartsWith(path, base.path)) return false;
    // With base /app, /app/api/user/downloads/x leaves /api/user/downloads/x. /application leaves
    // `lication`, which matches neither prefix.
    rest = path.substr(base.path.size());
  }
  return StartsWith(rest, "/api/user/downloads/") || StartsWith(rest, "/api/guest/assets/");
}

}  // namespace zarvo::webwindows
