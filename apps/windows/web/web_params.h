// What the editor and the user centre read from their requests and build
// for their replies: rectangles in device-independent pixels placed in the
// main window's client area, session and profile ids, the editor's content
// limits, the reply texts, the per-account data folder and the page's
// colour-scheme script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::webwindows {

struct PixelRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PixelRect&) const = default;
};

// params[key] with the numbers x, y, width and height (0 to 32768, finite),
// each scaled to DPI / 96 (halves away from zero), as (x, y, x + w, y + h)
// intersected with `client`. A missing or mistyped member raises ModelError;
// a value out of range, no client area or an empty intersection raises
// HostError(code).
PixelRect ReadWebRect(const nlohmann::json& params, const char* key, int dpi, std::optional<PixelRect> client,
                      const char* code);

// A string of 1 to 128 UTF-16 units, none at or below 0x20 nor 0x7F;
// otherwise HostError "PORTAL_ID_INVALID".
std::string ReadPortalId(const nlohmann::json& params, const char* key);
// The editor's session: a string of 1 to 128 UTF-16 units ("EDITOR_SESSION").
std::string ReadEditorSession(const nlohmann::json& params);

inline constexpr size_t kMaxEditorContent = 10'485'760;
// The editor's content: at most 10 MiB in UTF-16 units and in UTF-8 bytes,
// no NUL ("EDITOR_CONTENT").
void CheckEditorContent(const nlohmann::json& params);

// Members of a request object: a missing or mistyped one raises ModelError;
// a missing boolean takes `fallback` when there is one.
const std::string& StringMember(const nlohmann::json& obj, const char* key);
bool BoolMember(const nlohmann::json& obj, const char* key, std::optional<bool> fallback);

// A JSON value's text; invalid UTF-8 in its strings becomes U+FFFD.
std::string JsonText(const nlohmann::json& value);

// Reply texts: {"ok":true,"data":...} or {"ok":false,"error":{"code","message"}}.
std::string WebSuccessReply(const nlohmann::json& data);
std::string WebFailureReply(std::string_view code, std::string_view message);
std::string EditorErrorReply(std::string_view message);

// The portal's state as the UI reads it.
struct PortalStateView {
  std::string session, url, title, error, external_url, external_kind;
  bool loading = true, can_go_back = false, can_go_forward = false;
};
nlohmann::json PortalState(const PortalStateView& state);

// SHA-256 of profileId LF baseUrl as 64 lower-case hexadecimal digits
// ("PORTAL_HASH_FAILED"), by the system's digest (OpenSSL on Linux,
// CryptoAPI on Windows) over ProfileFolderText, written by HexDigest.
std::string ProfileFolderHash(std::string_view profile_id, std::string_view base_url);
std::string ProfileFolderText(std::string_view profile_id, std::string_view base_url);
// Each byte as two lower-case hexadecimal digits, high nibble first.
std::string HexDigest(const unsigned char* bytes, size_t size);
// <config>/portal/<hash>: each folder made when missing and checked to be a
// real directory, not a link ("PORTAL_DIRECTORY_INVALID"), the "portal"
// folder before its subfolder is made.
std::filesystem::path PortalDataFolder(const std::filesystem::path& config, std::string_view profile_id,
                                       std::string_view base_url);
// The system's step of it for one folder.
void MakeRealDirectory(const std::filesystem::path& dir);

// The document script that tells a top-level page of the base origin the
// scheme, raising 'zarvo-color-scheme' only when it changed.
std::string ColorSchemeScript(std::string_view base_origin, std::string_view scheme_expression);
inline constexpr std::string_view kSchemeFromMedia = "matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'";
inline constexpr std::string_view kSchemeDark = "'dark'";
inline constexpr std::string_view kSchemeLight = "'light'";

struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb kPortalDark{9, 9, 10};
inline constexpr Rgb kEditorDark{18, 18, 19};
inline constexpr Rgb kWhite{255, 255, 255};

}  // namespace zarvo::webwindows
