/*
 * Keeps at most one current portal, answers requests about it and applies the browser's events to
 * it. Requests come through HandleJob into Execute; events arrive through the `On...` handlers,
 * which drop anything from a portal that is no longer live. Both sides meet in the `Portal`
 * record: handlers write address, loading and error state there, and State turns it into a reply
 * when a request asks. No lock guards the record, so requests and events must run on the same
 * thread.
 */
#include "apps/windows/web/portal.h"

#include <nlohmann/json.hpp>

#include "apps/windows/envelope.h"
#include "apps/windows/host/activation.h"
#include "apps/windows/host/utf.h"

namespace zarvo::webwindows {

using desktop::HostError;
using desktop::ModelError;
using nlohmann::json;

void PortalHost::HandleJob(Job& job) {
  // An exception from Execute, whatever its own code, reaches the caller as PORTAL_INVALID; more
  // specific codes have to be returned as replies.
  RunPortalJob(job, [&](std::string_view method, std::string params) { return Execute(method, params); });
}

void PortalHost::Destroy() {
  // ClosePortal works on `current_`, so the reset has to follow it.
  ClosePortal();
  current_.reset();
}

std::string PortalHost::Execute(std::string_view method, const std::string& text) {
  json params = json::parse(text);
  if (!params.is_object()) throw ModelError();
  std::string session = ReadPortalId(params, "session");
  if (method == "portal.close") {
    // Closing an unknown or already replaced session is no error: the reply succeeds with `closed`
    // false and the current portal stays.
    bool closed = current_ && current_->session == session;
    if (closed) {
      ClosePortal();
      current_.reset();
    }
    return WebSuccessReply(json{{"session", session}, {"closed", closed}});
  }
  // Handled before the session check below, because an open brings a new session that cannot match
  // the current one yet.
  if (method == "portal.open") return Open(params, session);
  if (!current_ || current_->closing || current_->session != session)
    return WebFailureReply("PORTAL_SESSION_CHANGED", text::kPortalSessionChanged);
  if (method == "portal.read") return WebSuccessReply(State(*current_));
  if (method == "portal.update") return Update(params);
  return WebFailureReply("UNSUPPORTED_METHOD", text::kPortalUnsupported);
}

// Fills a fresh record and swaps it in only after the checks and the view creation have succeeded,
// so a refused or throwing open leaves the previous portal running.
std::string PortalHost::Open(const json& params, const std::string& session) {
  std::string profile = ReadPortalId(params, "profileId");
  PortalAddress base = NormalizePortalUrl(uri_, StringMember(params, "baseUrl"), UrlForm::kBase);
  PortalAddress url = NormalizePortalUrl(uri_, StringMember(params, "url"), UrlForm::kPlain);
  auto portal = std::make_shared<Portal>();
  portal->session = session;
  portal->profile_id = profile;
  portal->base_url = base.normalized;
  portal->base = {base.origin, base.path};

  if (auto ua = params.find("userAgent"); ua != params.end()) {
    if (!ua->is_string()) return WebFailureReply("PORTAL_USER_AGENT_INVALID", text::kPortalUserAgentType);
    const auto& s = ua->get_ref<const std::string&>();
    bool printable = !s.empty() && s.size() <= 512;
    // Bytes above 0x7E fail whether `char` is signed or not: as negative values they fall below
    // 0x20.
    for (char c : s) printable = printable && c >= 0x20 && c <= 0x7E;
    if (!printable) return WebFailureReply("PORTAL_USER_AGENT_INVALID", text::kPortalUserAgentText);
    portal->user_agent = s;
  }
  if (!IsInsideBase(portal->base, url)) return WebFailureReply("PORTAL_URL_INVALID", text::kPortalUrlOutside);
  portal->url = url.normalized;
  portal->bounds = ReadWebRect(params, "bounds", platform_.Dpi(), platform_.ClientRect(), "PORTAL_BOUNDS_INVALID");
  portal->dark = BoolMember(params, "dark", false);
  portal->visible = BoolMember(params, "visible", true);
  if (platform_.DataFolderOverridden()) return WebFailureReply("PORTAL_DATA_ISOLATION", text::kPortalDataIsolation);
  portal->data_folder = PortalDataFolder(platform_.ConfigFolder(), profile, portal->base_url);
  portal->view = platform_.CreateView(portal);
  if (!portal->view) return WebFailureReply("PORTAL_UNAVAILABLE", text::kPortalNoHostWindow);

  // Only now, with the new host window there, does the previous portal go.
  ClosePortal();
  // Live compares against `current_`, so this comes before Start; events raised while the browser
  // starts would otherwise be dropped.
  current_ = portal;
  portal->view->Layout(portal->bounds, portal->visible);
  // A failed start still gives a success reply. The session exists, and the caller finds the
  // reason in the state's error.
  if (!portal->view->Start()) {
    portal->loading = false;
    portal->error = text::kPortalRuntimeMissing;
  }
  return WebSuccessReply(State(*portal));
}

std::string PortalHost::Update(const json& params) {
  // Execute has already established that `current_` is set, not closing and of the requested
  // session.
  Portal& p = *current_;
  std::string action;
  if (auto a = params.find("action"); a != params.end()) {
    if (!a->is_string()) throw ModelError();
    action = a->get<std::string>();
  }
  if (!action.empty() && action != "reload" && action != "back" && action != "forward")
    return WebFailureReply("PORTAL_ACTION_INVALID", text::kPortalUnsupported);
  // New values are gathered in locals first, so an exception while reading them leaves the record
  // as it was.
  PixelRect bounds = p.bounds;
  if (params.contains("bounds"))
    bounds = ReadWebRect(params, "bounds", platform_.Dpi(), platform_.ClientRect(), "PORTAL_BOUNDS_INVALID");
  bool dark = BoolMember(params, "dark", p.dark);
  bool visible = BoolMember(params, "visible", p.visible);
  bool dark_changed = dark != p.dark;
  p.bounds = bounds;
  p.dark = dark;
  p.visible = visible;
  if (dark_changed) {
    p.view->ApplyTheme(dark);
    // Before the first page has loaded there is nothing to restyle here; OnNavigationCompleted
    // runs the same script once it has.
    if (p.page_loaded && p.view->HasBrowser()) UpdateDocumentTheme(p);
  }
  p.view->Layout(p.bounds, p.visible);
  if (!action.empty() && p.view->HasBrowser()) {
    // The outcome of the previous navigation is cleared so that the reply does not show it beside
    // the new action.
    p.error.clear();
    p.external_url.clear();
    if (action == "reload") p.view->Reload();
    else if (action == "back") p.view->GoBack();
    else p.view->GoForward();
  }
  return WebSuccessReply(State(p));
}

nlohmann::json PortalHost::State(const Portal& p) {
  PortalStateView s;
  s.session = p.session;
  // The query and fragment are left out of the reported address; `p.url` keeps them for comparison
  // with later events.
  s.url = DisplayUrl(uri_, p.url);
  s.title = p.title;
  s.error = p.error;
  s.external_url = p.external_url;
  s.external_kind = p.external_kind;
  s.loading = p.loading;
  // The view may lack a browser, either before creation finishes or after a failed start; both
  // history flags are then false.
  bool browser = p.view && p.view->HasBrowser();
  s.can_go_back = browser && p.view->CanGoBack();
  s.can_go_forward = browser && p.view->CanGoForward();
  return PortalState(s);
}

void PortalHost::ClosePortal() {
  if (!current_ || current_->closing) return;
  // Set before Close, so that events raised during the teardown fail the Live test, and a repeated
  // call does nothing.
  current_->closing = true;
  if (current_->view) current_->view->Close();
}

std::string PortalHost::DocumentStartScript(const Portal& portal) const {
  return ColorSchemeScript(portal.base.origin, kSchemeFromMedia);
}

void PortalHost::UpdateDocumentTheme(Portal& p) {
  p.view->RunScript(ColorSchemeScript(p.base.origin, p.dark ? kSchemeDark : kSchemeLight));
}

void PortalHost::OnBrowserFailed(const std::shared_ptr<Portal>& portal, std::string_view message) {
  if (!Live(portal)) return;
  portal->loading = false;
  portal->error = message;
}

void PortalHost::SetExternalUrl(Portal& p, std::string_view address) {
  // Tested first because NormalizePortalUrl accepts only http and https addresses.
  if (desktophost::IsActivationLinkUtf8(address)) {
    p.external_url = address;
    p.external_kind = "import";
    return;
  }
  try {
    // Throws before either field is written, so an unacceptable address leaves the earlier
    // external address and kind in place.
    NormalizePortalUrl(uri_, address, UrlForm::kPlain);
    p.external_url = RewriteResourceUrl(uri_, p.base, address);
    p.external_kind = "browser";
  } catch (const HostError&) {
  }
}

bool PortalHost::IsBaseBlob(const Portal& p, std::string_view address) const {
  std::string prefix = "blob:" + p.base.origin + "/";
  return p.page_loaded && address.substr(0, prefix.size()) == prefix;
}

// Returns true to let the navigation go on. The order of the tests matters: activation links and
// blobs are not http addresses and would be blocked below, and a checkout address lies inside the
// base, so it must be picked out before the inside test.
bool PortalHost::OnNavigationStarting(const std::shared_ptr<Portal>& portal, std::string_view address, uint64_t id) {
  if (!Live(portal)) return false;
  Portal& p = *portal;
  if (desktophost::IsActivationLinkUtf8(address)) {
    SetExternalUrl(p, address);
    return false;
  }
  if (IsBaseBlob(p, address)) {
    // Counted as a download, so `url` and the loading state keep describing the page being shown.
    p.download_pending = true;
    p.navigation_id = id;
    return true;
  }
  try {
    std::string target = RewriteResourceUrl(uri_, p.base, address);
    PortalAddress a = NormalizePortalUrl(uri_, target, UrlForm::kPlain);
    if (IsClientCheckoutUrl(uri_, p.base, target)) {
      SetExternalUrl(p, target);
      return false;
    }
    if (!IsInsideBase(p.base, a)) {
      SetExternalUrl(p, address);
      return false;
    }
    p.url = a.normalized;
    p.loading = true;
    p.error.clear();
    p.document_rejected = false;
    p.external_url.clear();
    // Stored only for navigations allowed to proceed. The completion of a cancelled one carries
    // another id and is ignored.
    p.navigation_id = id;
    p.download_pending = IsDownloadPath(p.base, a.path);
    return true;
  } catch (const HostError&) {
    // Reached by addresses that cannot be normalised, such as another scheme. They are reported as
    // blocked, whereas a valid address outside the base is offered as external.
    p.loading = false;
    p.error = text::kPortalBlocked;
    return false;
  }
}

void PortalHost::OnNavigationCompleted(const std::shared_ptr<Portal>& portal, uint64_t id, bool success,
                                       bool cancelled) {
  if (!Live(portal) || id != portal->navigation_id) return;
  Portal& p = *portal;
  p.loading = false;
  // A navigation that turned into a download or was handed out as an external address also ends
  // without success, and neither is a load failure.
  if (!success && !cancelled && p.external_url.empty() && !p.download_pending) p.error = text::kPortalLoadFailed;
  if (success && !p.document_rejected) {
    p.page_loaded = true;
    if (p.view->HasBrowser()) UpdateDocumentTheme(p);
  }
}

void PortalHost::OnResponse(const std::shared_ptr<Portal>& portal, std::string_view address, int status,
                            std::string_view content_type) {
  if (!Live(portal)) return;
  Portal& p = *portal;
  try {
    // Only the response for the tracked address counts; those of scripts, images and other
    // resources are passed over.
    if (NormalizePortalUrl(uri_, address, UrlForm::kPlain).normalized != p.url) return;
  } catch (const HostError&) {
    return;
  }
  std::string type = LowerAscii(std::string(content_type));
  bool page = type.find("text/html") != std::string::npos || type.find("application/xhtml+xml") != std::string::npos;
  // A 404 is refused at any time. A 200 with application/json is refused only until a first page
  // has loaded, and a 304 passes.
  if (status >= 400 || (!p.page_loaded && status >= 200 && status <= 299 && !page)) {
    p.document_rejected = true;
    p.loading = false;
    p.error = text::kPortalNotUserCentre;
  }
}

std::optional<std::string> PortalHost::OnNewWindow(const std::shared_ptr<Portal>& portal, std::string_view address) {
  if (!Live(portal)) return std::nullopt;
  Portal& p = *portal;
  // Returned unchanged, since normalising would refuse the blob scheme.
  if (IsBaseBlob(p, address)) return std::string(address);
  try {
    std::string target = RewriteResourceUrl(uri_, p.base, address);
    if (IsClientCheckoutUrl(uri_, p.base, target)) {
      SetExternalUrl(p, target);
      return std::nullopt;
    }
    if (IsInsideBase(p.base, NormalizePortalUrl(uri_, target, UrlForm::kPlain))) return target;
  } catch (const HostError&) {
  }
  // Reached both by valid addresses outside the base and by ones that failed to normalise;
  // SetExternalUrl sorts them out.
  SetExternalUrl(p, address);
  return std::nullopt;
}

void PortalHost::OnSourceChanged(const std::shared_ptr<Portal>& portal, std::string_view source) {
  if (!Live(portal)) return;
  try {
    PortalAddress a = NormalizePortalUrl(uri_, RewriteResourceUrl(uri_, portal->base, source), UrlForm::kPlain);
    // A source outside the base leaves the last inside address in place.
    if (IsInsideBase(portal->base, a)) portal->url = a.normalized;
  } catch (const HostError&) {
  }
}

void PortalHost::OnTitleChanged(const std::shared_ptr<Portal>& portal, std::string_view title) {
  if (!Live(portal)) return;
  auto units = desktophost::Utf8ToUtf16(title);
  if (!units) return;
  // If an emoji fills units 200 and 201, the cut keeps only its first half, and the line below
  // shortens the title to 199 units.
  if (units->size() > 200) units->resize(200);
  // A cut through a surrogate pair drops its first half.
  if (!units->empty() && units->back() >= 0xD800 && units->back() <= 0xDBFF) units->pop_back();
  portal->title = desktophost::Utf16ToUtf8(*units).value_or("");
}

void PortalHost::OnProcessFailed(const std::shared_ptr<Portal>& portal) {
  if (!Live(portal)) return;
  portal->loading = false;
  portal->error = text::kPortalProcessGone;
}

bool PortalHost::OnDownloadStarting(const std::shared_ptr<Portal>& portal, std::string_view address) {
  if (!Live(portal)) return false;
  Portal& p = *portal;
  if (IsBaseBlob(p, address)) return true;
  try {
    std::string target = RewriteResourceUrl(uri_, p.base, address);
    // A download must come from the address last recorded for the portal; any other link is
    // refused, even inside the base.
    if (NormalizePortalUrl(uri_, target, UrlForm::kPlain).normalized != p.url) return false;
  } catch (const HostError&) {
    return false;
  }
  // Keeps OnNavigationCompleted from reporting a load failure when the browser ends the navigation
  // in favour of the download.
  p.download_pending = true;
  p.loading = false;
  // An error about a rejected document, or from before any page had loaded, stays visible.
  if (p.page_loaded && !p.document_rejected) p.error.clear();
  return true;
}

std::string SafeDownloadName(std::string_view suggested) {
  // Both separators count on either platform: `a\b/.env` gives `.env` here and `env` after the
  // dots are stripped.
  auto cut = suggested.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  std::string out;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  // A name such as `dir/` or `...` has nothing left by now and becomes `download`.
  return out.empty() ? "download" : out;
}

}  // namespace zarvo::webwindows
