// The subscription editor on the UI thread, shared by both forms: the
// request table of `Execute`, the editor's placement, its pending requests
// and its teardown. The form supplies the main window's facts and the host
// window with its web view (`EditorView`), and reports the view's events
// back through `Fail` and `PageMessage`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/web/editor_page.h"
#include "apps/windows/web/jobs.h"
#include "apps/windows/web/web_params.h"

namespace zarvo::webwindows {

// The host window of one editor and the web view in it.
class EditorView {
 public:
  virtual ~EditorView() = default;
  // Places the host window (and the view once it exists).
  virtual void Place(const PixelRect& rect, bool visible) = 0;
  // Begins creating the view and loading the page; returns at once. A
  // throw fails the open request ("未能初始化编辑器").
  virtual void Start() = 0;
  // Sends a JSON text to the page; false when that failed.
  virtual bool Post(std::string_view json) = 0;
  // Closes the view and destroys the host window.
  virtual void Close() = 0;
};

struct Editor;

// The main window as the editor sees it on the UI thread.
class EditorPlatform {
 public:
  virtual ~EditorPlatform() = default;
  virtual int Dpi() = 0;
  virtual std::optional<PixelRect> ClientRect() = 0;
  // The folder "resources/editor" of the install root.
  virtual std::filesystem::path AssetsFolder() = 0;
  // Makes the host window for `editor`; none when it could not be made.
  // The view reports its events for that editor (a weak reference).
  virtual std::unique_ptr<EditorView> CreateView(std::weak_ptr<Editor> editor, bool dark) = 0;
};

struct Editor {
  std::string session;
  PixelRect rect;
  bool dark = false, read_only = false, visible = true;
  EditorConversation page;  // ready flag, open message, pending requests
  std::unique_ptr<EditorView> view;
};

class EditorHost {
 public:
  // `page_address` is the form's address of the page (the only source of
  // its messages).
  explicit EditorHost(EditorPlatform& platform, std::string_view page_address = kEditorPageAddress)
      : platform_(platform), page_address_(page_address) {}

  // EditorJobMessage: runs the job (a failure answers it with the
  // parameter text).
  void HandleJob(const std::shared_ptr<Job>& job);
  // EditorJobTimeoutMessage: forgets the job; an expired open closes its
  // editor.
  void HandleTimeout(const std::shared_ptr<Job>& job);
  // The main window is going away.
  void Destroy() { CloseEditor(); }

  // Events of an editor's view; nothing happens unless it is current.
  void Fail(const std::shared_ptr<Editor>& editor, std::string_view message);
  void PageMessage(const std::shared_ptr<Editor>& editor, std::string_view source, std::string_view json);

  const std::shared_ptr<Editor>& current() const { return current_; }

 private:
  void Execute(const std::shared_ptr<Job>& job);
  void Open(const std::shared_ptr<Job>& job, nlohmann::json params, const std::string& session);
  void CloseEditor();
  uint32_t NextId() { return ++last_request_id_; }

  EditorPlatform& platform_;
  std::string page_address_;
  std::shared_ptr<Editor> current_;
  uint32_t last_request_id_ = 0;  // shared by all sessions, never reset
};

namespace text {
inline constexpr std::string_view kEditorNotReady = "当前编辑会话未就绪或已关闭";
inline constexpr std::string_view kEditorReadOnly = "原始订阅只读";
inline constexpr std::string_view kEditorStartFailed = "未能初始化编辑器";
inline constexpr std::string_view kEditorProcessGone = "编辑器进程已退出，请重新打开订阅";
inline constexpr std::string_view kEditorLoadFailed = "未能载入随程序安装的订阅编辑器资源";
inline constexpr std::string_view kEditorViewFailed = "无法建立本地订阅编辑器";
// The Windows form's steps of bringing WebView2 up.
inline constexpr std::string_view kEditorWebViewStartFailed = "未能启动 WebView2 订阅编辑器";
inline constexpr std::string_view kEditorRuntimeMissing = "无法启动 WebView2，请安装或修复 Microsoft Edge WebView2 Runtime";
inline constexpr std::string_view kEditorControllerFailed = "无法建立 WebView2 编辑窗口";
}  // namespace text

}  // namespace zarvo::webwindows
