#include "apps/windows/web/web_params.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "apps/windows/envelope.h"
#include "apps/windows/host/utf.h"

namespace zarvo::webwindows {

using desktop::HostError;
using desktop::ModelError;
using nlohmann::json;

namespace {

const json& Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ModelError();
  return *it;
}

}  // namespace

const std::string& StringMember(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  if (!v.is_string()) throw ModelError();
  return v.get_ref<const std::string&>();
}

bool BoolMember(const json& obj, const char* key, std::optional<bool> fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (!fallback) throw ModelError();
    return *fallback;
  }
  if (!it->is_boolean()) throw ModelError();
  return it->get<bool>();
}

std::string JsonText(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

PixelRect ReadWebRect(const json& params, const char* key, int dpi, std::optional<PixelRect> client,
                      const char* code) {
  const json& r = Member(params, key);
  if (!r.is_object()) throw ModelError();
  int32_t v[4];
  const char* names[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const json& n = Member(r, names[i]);
    if (!n.is_number()) throw ModelError();
    double d = n.get<double>();
    if (!std::isfinite(d) || d < 0 || d > 32768) throw HostError(code);
    v[i] = static_cast<int32_t>(std::llround(static_cast<double>(dpi) * d / 96.0));
  }
  if (!client) throw HostError(code);
  PixelRect out{std::max(v[0], client->left), std::max(v[1], client->top), std::min(v[0] + v[2], client->right),
                std::min(v[1] + v[3], client->bottom)};
  if (out.left >= out.right || out.top >= out.bottom) throw HostError(code);
  return out;
}

std::string ReadPortalId(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) throw HostError("PORTAL_ID_INVALID");
  const auto& s = it->get_ref<const std::string&>();
  auto units = desktophost::Utf8ToUtf16(s);
  if (!units || units->empty() || units->size() > 128) throw HostError("PORTAL_ID_INVALID");
  for (char16_t c : *units)
    if (c <= 0x20 || c == 0x7F) throw HostError("PORTAL_ID_INVALID");
  return s;
}

std::string ReadEditorSession(const json& params) {
  const std::string& s = StringMember(params, "session");
  auto units = desktophost::Utf8ToUtf16(s);
  if (!units || units->empty() || units->size() > 128) throw HostError("EDITOR_SESSION");
  return s;
}

void CheckEditorContent(const json& params) {
  const std::string& s = StringMember(params, "content");
  if (s.size() > kMaxEditorContent || s.find('\0') != std::string::npos) throw HostError("EDITOR_CONTENT");
  // UTF-16 never needs more units than UTF-8 needs bytes, so the byte limit
  // above holds the unit limit too.
}

std::string WebSuccessReply(const json& data) { return JsonText(json{{"ok", true}, {"data", data}}); }

std::string WebFailureReply(std::string_view code, std::string_view message) {
  return JsonText(json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}});
}

std::string EditorErrorReply(std::string_view message) { return WebFailureReply("EDITOR_FAILED", message); }

json PortalState(const PortalStateView& s) {
  json j{{"session", s.session},     {"url", s.url},
         {"title", s.title},         {"loading", s.loading},
         {"canGoBack", s.can_go_back}, {"canGoForward", s.can_go_forward}};
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.external_url.empty()) {
    j["externalUrl"] = s.external_url;
    j["externalKind"] = s.external_kind;
  }
  return j;
}

std::string HexDigest(const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string ProfileFolderText(std::string_view profile_id, std::string_view base_url) {
  std::string text;
  text.reserve(profile_id.size() + 1 + base_url.size());
  text += profile_id;
  text += '\n';
  text += base_url;
  return text;
}

std::filesystem::path PortalDataFolder(const std::filesystem::path& config, std::string_view profile_id,
                                       std::string_view base_url) {
  std::filesystem::path portal = config / "portal";
  MakeRealDirectory(portal);
  std::filesystem::path profile = portal / ProfileFolderHash(profile_id, base_url);
  MakeRealDirectory(profile);
  return profile;
}

std::string ColorSchemeScript(std::string_view base_origin, std::string_view scheme_expression) {
  std::string s = "(() => { if (window !== window.top || location.origin !== ";
  s += JsonText(json(base_origin));
  s += ") return; const scheme = ";
  s += scheme_expression;
  s += "; if (window.__ZARVO_COLOR_SCHEME__ === scheme) return; window.__ZARVO_COLOR_SCHEME__ = scheme; "
       "window.dispatchEvent(new Event('zarvo-color-scheme')); })();";
  return s;
}

}  // namespace zarvo::webwindows
