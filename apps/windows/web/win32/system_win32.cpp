// What both Windows web windows take from the system: text conversions,
// the WebView2 loader, the jobs' post, the folder digest through CryptoAPI,
// the data folder with its reparse-point check, the folder identity and
// IdnToAscii.
#include <windows.h>
#include <wincrypt.h>
#include <winnls.h>

#include <cstring>
#include <vector>

#include "apps/windows/envelope.h"
#include "apps/windows/host/utf.h"
#include "apps/windows/web/win32/com_win32.h"
#include "apps/windows/web/win32/web_win32.h"
#include "apps/windows/win32/handles_win32.h"

namespace zarvo::webwindows {

namespace fs = std::filesystem;
using desktop::HostError;

namespace win32 {

std::wstring Wide(std::string_view utf8) {
  auto units = desktophost::Utf8ToUtf16(utf8);
  if (!units) return {};
  return std::wstring(reinterpret_cast<const wchar_t*>(units->data()), units->size());
}

std::string Narrow(std::wstring_view wide) {
  return desktophost::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()))
      .value_or("");
}

std::string TakeString(HRESULT hr, LPWSTR& s) {
  std::string out = SUCCEEDED(hr) && s ? Narrow(s) : std::string();
  if (s) CoTaskMemFree(std::exchange(s, nullptr));
  return out;
}

CreateEnvironment LoadWebView2(const fs::path& program_folder) {
  // A full path and no search path: a loader planted in the working folder
  // or on PATH is never taken. The module stays loaded for the process.
  HMODULE module = LoadLibraryExW((program_folder / L"WebView2Loader.dll").c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  auto entry = reinterpret_cast<wv2::CreateEnvironmentFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!entry) return nullptr;
  return [entry](const wchar_t* folder, wv2::EnvironmentCompletedHandler* handler) {
    return entry(nullptr, folder, nullptr, handler);
  };
}

int WindowDpi(HWND window) { return static_cast<int>(GetDpiForWindow(window)); }

std::optional<PixelRect> WindowClientRect(HWND window) {
  RECT r{};
  if (!GetClientRect(window, &r)) return std::nullopt;
  return PixelRect{r.left, r.top, r.right, r.bottom};
}

void PlaceHostWindow(ContentBridge* bridge, HWND host, const PixelRect& r, bool visible,
                     wv2::ICoreWebView2Controller* controller) {
  if (bridge) {
    HWND b = bridge->Window();
    SetWindowLongPtrW(b, GWL_STYLE, GetWindowLongPtrW(b, GWL_STYLE) | WS_CLIPSIBLINGS);
    bridge->MoveBelow(host);
  }
  SetWindowPos(host, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
               (visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW) | SWP_NOACTIVATE);
  if (controller) {
    RECT client{};
    GetClientRect(host, &client);
    controller->put_Bounds(client);
    controller->put_IsVisible(visible ? TRUE : FALSE);
    controller->NotifyParentWindowPositionChanged();
  }
}

bool Win32JobPost::WindowExists() {
  HWND w = main_window_.load();
  return w && IsWindow(w);
}

bool Win32JobPost::Post(uint32_t message, std::shared_ptr<Job> job) {
  auto* ref = new std::shared_ptr<Job>(std::move(job));
  if (!PostMessageW(main_window_.load(), message, 0, reinterpret_cast<LPARAM>(ref))) {
    delete ref;
    return false;
  }
  return true;
}

std::optional<bool> SameFileObject(const fs::path& a, const fs::path& b) {
  struct Identity {
    FILE_ID_INFO id{};
    bool whole = false;  // the 128-bit id; else the 64-bit index in its low half
  };
  auto identity = [](const fs::path& p) -> std::optional<Identity> {
    desktop::Handle h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    Identity out;
    if (GetFileInformationByHandleEx(h.get(), FileIdInfo, &out.id, sizeof(out.id))) {
      out.whole = true;
      return out;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    out.id.VolumeSerialNumber = info.dwVolumeSerialNumber;
    uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    std::memcpy(out.id.FileId.Identifier, &index, sizeof(index));
    return out;
  };
  auto x = identity(a), y = identity(b);
  if (!x || !y) return std::nullopt;
  if (x->whole != y->whole) return std::nullopt;
  return x->id.VolumeSerialNumber == y->id.VolumeSerialNumber &&
         std::memcmp(x->id.FileId.Identifier, y->id.FileId.Identifier, sizeof(x->id.FileId.Identifier)) == 0;
}

std::optional<std::string> Win32UriPlatform::IdnToAscii(std::string_view host) const {
  std::wstring in = Wide(host);
  if (in.empty() || in.size() > 0x7FFFFFFF) return std::nullopt;
  int n = ::IdnToAscii(0, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  n = ::IdnToAscii(0, in.data(), static_cast<int>(in.size()), out.data(), n);
  if (n <= 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  std::string ascii = Narrow(out);
  if (!IsAsciiHostName(ascii)) return std::nullopt;
  return ascii;
}

}  // namespace win32

std::string ProfileFolderHash(std::string_view profile_id, std::string_view base_url) {
  std::string text = ProfileFolderText(profile_id, base_url);
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  BYTE digest[32];
  DWORD size = sizeof(digest);
  bool ok = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
            CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) &&
            CryptHashData(hash, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), 0) &&
            CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == sizeof(digest);
  if (hash) CryptDestroyHash(hash);
  if (provider) CryptReleaseContext(provider, 0);
  if (!ok) throw HostError("PORTAL_HASH_FAILED");
  return HexDigest(digest, size);
}

// Made with any missing parents, then a directory that is no reparse point
// (junction or symbolic link).
void MakeRealDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw fs::filesystem_error("create_directories", dir, ec);
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw HostError("PORTAL_DIRECTORY_INVALID");
}

}  // namespace zarvo::webwindows
