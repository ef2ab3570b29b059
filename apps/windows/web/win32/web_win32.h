// The Windows forms of the editor and the user centre: WebView2 views in
// child windows of the main window, behind the views of editor.h and
// portal.h; the main window's subclass procedures that run the jobs; the
// jobs' post; the URI services over IdnToAscii. Start-up initialises COM
// on the UI thread (apartment-threaded, as WebView2 requires), registers
// the portal's window class and installs both subclasses on the main
// window with their window records as reference data.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "apps/windows/web/editor.h"
#include "apps/windows/web/portal.h"
#include "apps/windows/web/uri_engine.h"
#include "apps/windows/web/win32/webview2.h"

namespace zarvo::webwindows::win32 {

// The React Native content bridge over the main window (the Windows App
// SDK's desktop child site bridge), as the web windows use it.
class ContentBridge {
 public:
  virtual ~ContentBridge() = default;
  // The bridge's own window (from its window id); raises on failure.
  virtual HWND Window() = 0;
  // Moves the bridge below `host` in the z-order; raises on failure.
  virtual void MoveBelow(HWND host) = 0;
};

using CreateEnvironment =
    std::function<HRESULT(const wchar_t* user_data_folder, wv2::EnvironmentCompletedHandler* handler)>;

// What a web window takes from start-up.
struct WebContext {
  std::atomic<HWND>* main_window = nullptr;  // the host's; workers read it
  HINSTANCE instance = nullptr;
  std::shared_ptr<ContentBridge> bridge;  // none without React Native
  // The user's configuration folder, made and secured; raises on failure.
  std::function<std::filesystem::path()> config_folder;
  std::filesystem::path install_root;
  // Starts creating a browser environment with the installed runtime and
  // this user data folder; none when the loader is missing.
  CreateEnvironment create_environment;
};

// CreateCoreWebView2EnvironmentWithOptions of WebView2Loader.dll beside the
// program (never from the search path), with the installed runtime and no
// options; none when the loader is not there.
CreateEnvironment LoadWebView2(const std::filesystem::path& program_folder);

// What both windows do with the main window and their host windows: the
// main window's DPI and client area, and a host window placed at `rect`
// (the top of the z-order, the content bridge below it; the bridge's
// failures raise) with the view, once there, over its client area.
int WindowDpi(HWND window);
std::optional<PixelRect> WindowClientRect(HWND window);
void PlaceHostWindow(ContentBridge* bridge, HWND host, const PixelRect& rect, bool visible,
                     wv2::ICoreWebView2Controller* controller);

// An invoke worker's view of the main window: each job travels as a
// heap-held shared reference in lParam, freed by the receiver (or here,
// when the post fails).
class Win32JobPost final : public MainWindowPost {
 public:
  explicit Win32JobPost(std::atomic<HWND>& main_window) : main_window_(main_window) {}
  bool WindowExists() override;
  bool Post(uint32_t message, std::shared_ptr<Job> job) override;

 private:
  std::atomic<HWND>& main_window_;
};

// ---- the editor ----

inline constexpr UINT_PTR kEditorSubclassId = 91;

struct EditorWindow;

class Win32EditorPlatform final : public EditorPlatform {
 public:
  explicit Win32EditorPlatform(EditorWindow& window) : window_(window) {}
  int Dpi() override;
  std::optional<PixelRect> ClientRect() override;
  std::filesystem::path AssetsFolder() override;
  std::unique_ptr<EditorView> CreateView(std::weak_ptr<Editor> editor, bool dark) override;

 private:
  EditorWindow& window_;
};

// The editor's record on the main window: EditorSubclassProc's data.
struct EditorWindow {
  explicit EditorWindow(WebContext c) : context(std::move(c)) {}
  WebContext context;
  Win32EditorPlatform platform{*this};
  EditorHost host{platform, kEditorVirtualHostPageAddress};
};

// The jobs' two messages, the main window's moves (the view follows) and
// its end (the editor closes, the handle and the bridge are let go).
LRESULT CALLBACK EditorSubclassProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR data);

// ---- the user centre ----

inline constexpr UINT_PTR kPortalSubclassId = 101;
inline constexpr wchar_t kPortalWindowClass[] = L"ZarvoUserCenterPortal";

// The URI services of the Windows form: the engine's parser and the
// system's IdnToAscii without flags.
class Win32UriPlatform final : public EngineUriParser {
 public:
  std::optional<std::string> IdnToAscii(std::string_view host) const override;
};

struct PortalWindow;

class Win32PortalPlatform final : public PortalPlatform {
 public:
  explicit Win32PortalPlatform(PortalWindow& window) : window_(window) {}
  int Dpi() override;
  std::optional<PixelRect> ClientRect() override;
  std::filesystem::path ConfigFolder() override;
  // WEBVIEW2_USER_DATA_FOLDER is set (even empty).
  bool DataFolderOverridden() override;
  std::unique_ptr<PortalView> CreateView(std::weak_ptr<Portal> portal) override;

 private:
  PortalWindow& window_;
};

// The user centre's record on the main window: PortalSubclassProc's data
// and, through GWLP_USERDATA, the host windows'.
struct PortalWindow {
  explicit PortalWindow(WebContext c) : context(std::move(c)) {}
  WebContext context;
  Win32UriPlatform uri;
  Win32PortalPlatform platform{*this};
  PortalHost host{platform, uri};
};

// Registers kPortalWindowClass (no class style, icon, cursor or brush).
bool RegisterPortalWindowClass(HINSTANCE instance);
// The host window's procedure: painted in the current portal's colour,
// never erased.
LRESULT CALLBACK PortalWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// The jobs, the deferred navigations of new-window requests, the main
// window's moves and its end.
LRESULT CALLBACK PortalSubclassProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR data);

// Whether two paths name the same file-system object (volume serial number
// and file id); none when either cannot be opened.
std::optional<bool> SameFileObject(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zarvo::webwindows::win32
