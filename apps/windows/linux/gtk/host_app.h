// The desktop host on Linux: the GTK 3 main loop is the UI thread; the main
// window's messages are the Windows form's ids posted to that loop and
// handled by one table (HandleMessage), so the two forms differ only in
// their plumbing. The window shows the UI page in a WebKitGTK view whose
// bridge reaches the host's invoke dispatcher; the tray is an AppIndicator.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/windows/core_client.h"
#include "apps/windows/core_routing.h"
#include "apps/windows/dispatcher.h"
#include "apps/windows/folders.h"
#include "apps/windows/handover.h"
#include "apps/windows/host/activation.h"
#include "apps/windows/host/background.h"
#include "apps/windows/host/instance_frames.h"
#include "apps/windows/host/linux/instance_linux.h"
#include "apps/windows/host/startup_log.h"
#include "apps/windows/host/window_geometry.h"
#include "apps/windows/shell.h"
#include "apps/windows/updates.h"
#include "apps/windows/web/editor.h"
#include "apps/windows/web/jobs.h"
#include "apps/windows/web/linux/uri_linux.h"
#include "apps/windows/web/portal.h"

typedef struct _AppIndicator AppIndicator;

namespace zarvo::desktophost {

// The main window's messages (WM_APP is 0x8000).
namespace msg {
inline constexpr uint32_t kExitResult = 0x8048;
inline constexpr uint32_t kQuitRequest = 0x8049;
inline constexpr uint32_t kTrayState = 0x804A;
inline constexpr uint32_t kTrayCommands = 0x804B;
inline constexpr uint32_t kTrayCommandDone = 0x804C;
inline constexpr uint32_t kWindowOperation = 0x8050;
inline constexpr uint32_t kActivationPing = frames::kPingMessage;
inline constexpr uint32_t kHandOver = frames::kHandOverMessage;  // lParam: the frames::Request
inline constexpr uint32_t kTrayConnected = 0x8070;               // the watcher appeared (TaskbarCreated)
}  // namespace msg

class HostApp;

// The main window as the editor sees it (editor_gtk.cpp).
class GtkEditorPlatform final : public webwindows::EditorPlatform {
 public:
  explicit GtkEditorPlatform(HostApp& app) : app_(app) {}
  int Dpi() override;
  std::optional<webwindows::PixelRect> ClientRect() override;
  std::filesystem::path AssetsFolder() override;
  std::unique_ptr<webwindows::EditorView> CreateView(std::weak_ptr<webwindows::Editor> editor, bool dark) override;

 private:
  HostApp& app_;
};

// The main window as the user centre sees it (portal_gtk.cpp).
class GtkPortalPlatform final : public webwindows::PortalPlatform {
 public:
  explicit GtkPortalPlatform(HostApp& app) : app_(app) {}
  int Dpi() override;
  std::optional<webwindows::PixelRect> ClientRect() override;
  std::filesystem::path ConfigFolder() override;
  // The WebView2 data-folder variable has no counterpart here.
  bool DataFolderOverridden() override { return false; }
  std::unique_ptr<webwindows::PortalView> CreateView(std::weak_ptr<webwindows::Portal> portal) override;

 private:
  HostApp& app_;
};

// A box over the main view holding a web window's view, placed in
// physical pixels of the client area.
GtkWidget* NewOverlayBox(GtkOverlay* overlay);
void PlaceOverlayBox(GtkWidget* box, const webwindows::PixelRect& rect, bool visible);
void DestroyOverlayBox(GtkWidget*& box);
std::optional<webwindows::PixelRect> OverlayClientRect(GtkOverlay* overlay);

// An invoke worker's view of the main window: jobs posted to the UI thread.
class GtkJobPost final : public webwindows::MainWindowPost {
 public:
  explicit GtkJobPost(HostApp& app) : app_(app) {}
  bool WindowExists() override;
  bool Post(uint32_t message, std::shared_ptr<webwindows::Job> job) override;

 private:
  HostApp& app_;
};

// What the host's logic asks of the shell, answered on the UI thread.
class GtkShell final : public desktop::DesktopShell {
 public:
  explicit GtkShell(HostApp& app) : app_(app) {}
  std::optional<std::filesystem::path> ChooseFile(Dialog dialog) override;
  Copy CopyText(std::string_view text) override;
  bool OpenUrl(std::string_view url) override;
  bool OpenFolder(const std::filesystem::path& folder) override;
  std::string InvokeEditor(std::string_view method, std::string_view params) override;
  std::string InvokePortal(std::string_view method, std::string_view params) override;
  std::string WindowOperation(std::string_view method) override;
  std::string PollActivationLinks() override;
  std::string Background(std::string_view method, std::string_view params) override;

 private:
  HostApp& app_;
};

class HostApp {
 public:
  HostApp(desktop::HostSystem& sys, StartupLogFile& log, ActivationLinkQueue& links, InstancePaths instance);
  ~HostApp();

  // RunZarvo: start-up, the main loop until the exit closes the window.
  uint32_t Run();

  // The message table; runs on the UI thread.
  intptr_t HandleMessage(uint32_t id, uintptr_t wparam, intptr_t lparam);
  // From any thread: queued to the UI thread.
  void PostToMain(uint32_t id, uintptr_t wparam, intptr_t lparam);
  // From a worker: the handler's result, or none when the UI did not run it
  // within `timeout`.
  std::optional<intptr_t> SendToMain(uint32_t id, uintptr_t wparam, intptr_t lparam, std::chrono::milliseconds timeout);
  // Runs `job` on the UI thread and waits for it without a limit (dialogs).
  void RunOnMainAndWait(const std::function<void(std::function<void()> done)>& job);
  static void RunOnMain(std::function<void()> job);

  // For the shell.
  GtkWindow* Window() const { return window_; }
  ActivationLinkQueue& Links() { return links_; }
  BackgroundStore& Backgrounds() { return *backgrounds_; }
  WindowOps& Ops() { return *ops_; }
  desktop::Folders& FoldersOf() { return folders_; }
  std::optional<std::filesystem::path> ChooseImage();

  // For the web windows.
  GtkOverlay* Overlay() const { return overlay_; }
  const std::filesystem::path& AppFolder() const { return app_folder_; }
  int Dpi() const { return dpi_; }
  std::filesystem::path ConfigFolder() { return dispatcher_->ConfigDirectory(); }
  std::filesystem::path EditorAssets() { return folders_.InstallRootDirectory() / "resources" / "editor"; }
  webwindows::EditorHost& EditorHostOf() { return editor_; }
  webwindows::PortalHost& PortalHostOf() { return portal_; }
  webwindows::MainWindowPost& JobPost() { return job_post_; }

  // The bridge (webview.cpp).
  void OnBridgeCall(JSCValue* value, WebKitScriptMessageReply* reply);
  bool EmitTrayCommand(std::string_view command);
  void EmitWindowRestored();
  void ServeBundle(WebKitURISchemeRequest* request);
  void ServeImage(WebKitURISchemeRequest* request);

 private:
  friend class GtkWindowOps;
  friend class GtkJobPost;
  void CreateWindow();
  void CreateView();
  void PlaceWindow();
  void CreateTray();
  void RebuildTrayMenu();
  void OnTrayItem(int id);
  void ShowMainWindow();
  void BeginExit();
  void OnClosing();
  void SetVisible(bool visible);

  desktop::HostSystem& sys_;
  StartupLogFile& log_;
  ActivationLinkQueue& links_;
  InstancePaths instance_paths_;
  desktop::Folders folders_;
  std::unique_ptr<desktop::CoreTransport> transport_;
  std::atomic<uint8_t> core_exiting_{0};
  std::unique_ptr<desktop::CoreClient> client_;
  std::unique_ptr<desktop::ElevatedStarter> starter_;
  std::unique_ptr<desktop::ElevatedHandover> handover_;
  std::unique_ptr<desktop::CoreRouter> router_;
  std::unique_ptr<desktop::UpdatePlatform> updates_;
  std::atomic<int> automatic_installs_{0};
  GtkShell shell_{*this};
  std::unique_ptr<desktop::Dispatcher> dispatcher_;
  std::unique_ptr<ImageCodec> codec_;
  std::unique_ptr<BackgroundStore> backgrounds_;
  std::unique_ptr<WindowOps> ops_;
  std::unique_ptr<InstanceServer> server_;
  std::filesystem::path app_folder_;

  GtkWindow* window_ = nullptr;
  // Published once the window exists; workers read it (window operations).
  std::atomic<bool> window_ready_{false};
  WebKitWebView* view_ = nullptr;
  GtkOverlay* overlay_ = nullptr;  // the main view and the web windows over it
  GtkEditorPlatform editor_platform_{*this};
  webwindows::EditorHost editor_{editor_platform_};
  webwindows::EngineUriPlatform uri_;
  GtkPortalPlatform portal_platform_{*this};
  webwindows::PortalHost portal_{portal_platform_, uri_};
  GtkJobPost job_post_{*this};
  bool visible_ = false;
  bool maximized_ = false;
  int dpi_ = 96;

  // The tray (UI thread only, but the exit flag).
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;  // held for the run
  GtkWidget* menu_ = nullptr;
  std::array<GtkWidget*, 11> tray_items_{};
  bool updating_menu_ = false;
  bool tray_added_ = false;
  bool exiting_ = false;
  std::atomic<bool> exit_in_progress_{false};
  uint32_t tray_bits_ = 0;
  bool pending_ = false;
  bool dark_ = false;
  bool icon_b_ = false;

  // The bridge's emitters: published by setTrayCommands and
  // setWindowRestoreEvents.
  bool tray_emitter_ = false;
  bool restore_emitter_ = false;
  int dialog_drag_count_ = 0;
};

}  // namespace zarvo::desktophost
