// The user-centre portal on the UI thread, shared by both forms: the
// request table of `Execute` (open, update, read, close), the `Portal`
// record, and the rules of its browser's events: which navigations load in
// the portal, which are handed out as external addresses, which main
// documents are refused, and which downloads may be saved. The form
// supplies the host window and browser (`PortalView`) and reports the
// browser's events through the `On...` calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/web/jobs.h"
#include "apps/windows/web/portal_url.h"
#include "apps/windows/web/web_params.h"

namespace zarvo::webwindows {

// The host window of one portal and the browser in it.
class PortalView {
 public:
  virtual ~PortalView() = default;
  // Shows the host window at `bounds` (hides it when not visible), and the
  // browser over it once it exists.
  virtual void Layout(const PixelRect& bounds, bool visible) = 0;
  // Starts creating the browser; false when the start call itself failed.
  virtual bool Start() = 0;
  virtual bool HasBrowser() = 0;
  // The browser's background and preferred scheme (once it exists).
  virtual void ApplyTheme(bool dark) = 0;
  // Runs a script once in the current document.
  virtual void RunScript(std::string_view script) = 0;
  virtual bool CanGoBack() = 0;
  virtual bool CanGoForward() = 0;
  virtual void Reload() = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  // Hides and closes the browser and destroys the host window.
  virtual void Close() = 0;
};

struct Portal;

class PortalPlatform {
 public:
  virtual ~PortalPlatform() = default;
  virtual int Dpi() = 0;
  virtual std::optional<PixelRect> ClientRect() = 0;
  // The user's configuration folder (its failures fail the open).
  virtual std::filesystem::path ConfigFolder() = 0;
  // Whether a system setting overrides the browser's data folder.
  virtual bool DataFolderOverridden() = 0;
  // Makes the host window for `portal`; none when it could not be made.
  virtual std::unique_ptr<PortalView> CreateView(std::weak_ptr<Portal> portal) = 0;
};

struct Portal {
  std::string session, profile_id, base_url;
  PortalBase base;
  std::string url, title, error, external_url, external_kind, user_agent;
  std::filesystem::path data_folder;
  PixelRect bounds;
  bool closing = false, dark = false, loading = true, visible = true;
  bool document_rejected = false, page_loaded = false, download_pending = false;
  uint64_t navigation_id = 0;
  std::unique_ptr<PortalView> view;
};

class PortalHost {
 public:
  PortalHost(PortalPlatform& platform, const UriPlatform& uri) : platform_(platform), uri_(uri) {}

  // PortalJobMessage: runs the job unless its worker gave up.
  void HandleJob(Job& job);
  // The main window is going away.
  void Destroy();

  // The script every new document of the portal runs first.
  std::string DocumentStartScript(const Portal& portal) const;
  // A failure of the browser's start or set-up: shown, never a failed request.
  void OnBrowserFailed(const std::shared_ptr<Portal>& portal, std::string_view text);

  // Navigation events. A navigation that is not allowed is cancelled.
  bool OnNavigationStarting(const std::shared_ptr<Portal>& portal, std::string_view address, uint64_t id);
  void OnNavigationCompleted(const std::shared_ptr<Portal>& portal, uint64_t id, bool success, bool cancelled);
  void OnResponse(const std::shared_ptr<Portal>& portal, std::string_view address, int status,
                  std::string_view content_type);
  // A new window is never opened; the address to load in the portal
  // instead, if any (posted back as PortalNavigateMessage).
  std::optional<std::string> OnNewWindow(const std::shared_ptr<Portal>& portal, std::string_view address);
  void OnSourceChanged(const std::shared_ptr<Portal>& portal, std::string_view source);
  void OnTitleChanged(const std::shared_ptr<Portal>& portal, std::string_view title);
  void OnProcessFailed(const std::shared_ptr<Portal>& portal);
  // Whether a download may go on to the user's save dialog: only the
  // tracked download navigation, or a base-origin blob after the first
  // load. Any other download is cancelled.
  bool OnDownloadStarting(const std::shared_ptr<Portal>& portal, std::string_view address);

  // Whether `portal` may still act: it is current and not closing.
  bool Live(const std::shared_ptr<Portal>& portal) const { return portal && portal == current_ && !portal->closing; }
  const std::shared_ptr<Portal>& current() const { return current_; }

 private:
  std::string Execute(std::string_view method, const std::string& params);
  std::string Open(const nlohmann::json& params, const std::string& session);
  std::string Update(const nlohmann::json& params);
  nlohmann::json State(const Portal& portal);
  void ClosePortal();
  void SetExternalUrl(Portal& portal, std::string_view address);
  void UpdateDocumentTheme(Portal& portal);
  bool IsBaseBlob(const Portal& portal, std::string_view address) const;

  PortalPlatform& platform_;
  const UriPlatform& uri_;
  std::shared_ptr<Portal> current_;
};

// A download's suggested name as a file name of the chosen folder: no path
// separators, no leading dots, never empty.
std::string SafeDownloadName(std::string_view suggested);

namespace text {
inline constexpr std::string_view kPortalSessionChanged = "用户中心会话已结束，请重新打开该订阅。";
inline constexpr std::string_view kPortalUserAgentType = "订阅 User-Agent 无效。";
inline constexpr std::string_view kPortalUserAgentText = "订阅 User-Agent 必须使用可打印的 ASCII 字符，最多 512 字符。";
inline constexpr std::string_view kPortalUrlOutside = "用户中心地址必须位于该订阅的客户端通信地址范围内。";
inline constexpr std::string_view kPortalDataIsolation =
    "系统设置覆盖了 WebView2 数据目录，无法保证订阅账户隔离；请移除 WEBVIEW2_USER_DATA_FOLDER 后重新打开。";
inline constexpr std::string_view kPortalNoHostWindow = "无法建立用户中心显示区域。";
inline constexpr std::string_view kPortalRuntimeMissing = "无法加载 Microsoft Edge WebView2 Runtime，请安装或修复该运行库后重试。";
inline constexpr std::string_view kPortalBlocked = "用户中心阻止了不支持的网页地址。";
inline constexpr std::string_view kPortalLoadFailed = "用户中心页面加载失败，请检查客户端通信地址、网络或站点证书后重试。";
inline constexpr std::string_view kPortalFirstNavigationFailed = "用户中心页面加载失败，请重试。";
inline constexpr std::string_view kPortalNotUserCentre =
    "客户端通信地址未提供用户中心网页，请在面板配置能访问用户中心的完整站点地址。";
inline constexpr std::string_view kPortalProcessGone = "用户中心浏览器进程已退出，请重新打开该订阅；代理连接不受影响。";
inline constexpr std::string_view kPortalBrowserFailed = "用户中心浏览器初始化失败，请重新打开该订阅。";
inline constexpr std::string_view kPortalDataFolderMismatch = "WebView2 数据目录被系统策略覆盖，已停止加载以防止订阅账户混用。";
inline constexpr std::string_view kPortalDataFolderUnverified = "当前 WebView2 Runtime 无法验证账户数据隔离，请更新运行库后重试。";
inline constexpr std::string_view kPortalControllerFailed = "无法建立用户中心浏览器，请重新打开该订阅。";
}  // namespace text

}  // namespace zarvo::webwindows
