// The subscription editor's Windows form: a WebView2 view in a "STATIC"
// child window of the main window. The page comes from the installed
// resources/editor folder, mapped to an https virtual host under ".invalid"
// (never resolvable), which is the only navigation allowed and the only
// accepted source of messages. Every failure of the view or the page goes
// through EditorHost::Fail.
#include <windows.h>
#include <commctrl.h>

#include "apps/windows/envelope.h"
#include "apps/windows/web/win32/com_win32.h"
#include "apps/windows/web/win32/web_win32.h"

namespace zarvo::webwindows::win32 {

namespace fs = std::filesystem;
using desktop::HostError;

namespace {

// The view comes up in stages that later callbacks continue: the constructor makes the child
// window, Start asks for the environment, CreateController for the controller, and Connect sets
// the view up and loads the page. Until Connect runs, controller_ and view_ are empty, so the
// other methods test them first. Handlers capture the EditorWindow pointer and a weak editor but
// not this view, which may be gone when they run. The EditorWindow must therefore outlive every
// pending callback.
class Win32EditorView final : public EditorView {
 public:
  Win32EditorView(EditorWindow& window, std::weak_ptr<Editor> editor, bool dark)
      : window_(window), editor_(std::move(editor)), dark_(dark) {
    // Made without WS_VISIBLE and one pixel in size, so nothing shows before Place gives it a
    // rectangle. On failure host_ stays null, which CreateView reports through HasWindow.
    host_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 1, 1,
                            window.context.main_window->load(), nullptr, window.context.instance, nullptr);
  }
  // Closing again after an explicit Close does nothing, because Close leaves each member empty.
  ~Win32EditorView() override { Close(); }

  bool HasWindow() const { return host_ != nullptr; }

  // UpdateEditorBounds.
  void Place(const PixelRect& r, bool visible) override {
    // The controller may still be null here. Connect calls Place again with the editor's stored
    // rectangle once there is one.
    if (host_) PlaceHostWindow(window_.context.bridge.get(), host_, r, visible, controller_.get());
  }

  void Start() override {
    fs::path data = window_.context.config_folder() / "editor-webview";
    fs::path assets = window_.platform.AssetsFolder();
    auto create = window_.context.create_environment;
    EditorWindow* w = &window_;
    std::weak_ptr<Editor> weak = editor_;
    auto done = MakeHandler<wv2::EnvironmentCompletedHandler>(
        [w, weak, assets](HRESULT hr, wv2::ICoreWebView2Environment* environment) -> HRESULT {
          auto e = weak.lock();
          // The lock fails when the editor is gone, and the comparison fails when another one has
          // taken its place. In both cases the late result is dropped without a report.
          if (!e || e != w->host.current()) return S_OK;
          if (FAILED(hr) || !environment) {
            w->host.Fail(e, text::kEditorRuntimeMissing);
            return S_OK;
          }
          // The cast relies on the editor's view having been made by
          // Win32EditorPlatform::CreateView.
          static_cast<Win32EditorView*>(e->view.get())->CreateController(environment, assets);
          return S_OK;
        });
    // This covers only a failure known at once. One found later arrives as the handler's `hr`.
    if (!create || FAILED(create(data.c_str(), done.get())))
      window_.host.Fail(editor_.lock(), text::kEditorWebViewStartFailed);
  }

  bool Post(std::string_view json) override {
    // False before Connect has run and after Close, so the caller learns that the message was not
    // sent.
    if (!view_) return false;
    std::wstring text = Wide(json);
    // Wide gives an empty string for invalid UTF-8, so such a text is refused here instead of
    // being posted.
    return !text.empty() && SUCCEEDED(view_->PostWebMessageAsJson(text.c_str()));
  }

  void Close() override {
    // The controller is closed while its parent window still exists, then the references go, then
    // the window. host_ is emptied before DestroyWindow, so a call that comes in during the
    // destruction finds no handle to destroy twice.
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    if (HWND h = std::exchange(host_, nullptr)) DestroyWindow(h);
  }

  void ParentMoved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }

 private:
  void CreateController(wv2::ICoreWebView2Environment* environment, const fs::path& assets) {
    EditorWindow* w = &window_;
    std::weak_ptr<Editor> weak = editor_;
    auto done = MakeHandler<wv2::ControllerCompletedHandler>(
        [w, weak, assets](HRESULT hr, wv2::ICoreWebView2Controller* controller) -> HRESULT {
          auto e = weak.lock();
          // The controller already exists at this point and nobody else will take it, so it has to
          // be closed here.
          if (!e || e != w->host.current()) {
            // Its editor was closed or replaced meanwhile.
            if (controller) controller->Close();
            return S_OK;
          }
          // No C++ exception may pass through the runtime's COM call. Whatever Connect throws ends
          // here, and the user sees one general text in place of the HostError code.
          try {
            if (FAILED(hr) || !controller) throw HostError("EDITOR_CONTROLLER");
            static_cast<Win32EditorView*>(e->view.get())->Connect(*e, controller, assets);
          } catch (...) {
            w->host.Fail(e, text::kEditorViewFailed);
          }
          return S_OK;
        });
    if (FAILED(environment->CreateCoreWebView2Controller(host_, done.get())))
      window_.host.Fail(editor_.lock(), text::kEditorControllerFailed);
  }

  // Runs once the editor is known to be current. The folder mapping, the settings and the handlers
  // all come before Navigate, so the first page is already bound by them. A required step that
  // fails throws, and the controller handler reports it.
  void Connect(Editor& editor, wv2::ICoreWebView2Controller* controller, const fs::path& assets) {
    controller_ = Com<wv2::ICoreWebView2Controller>::Share(controller);
    if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) throw HostError("EDITOR_VIEW");
    // The mapping needs the ICoreWebView2_3 interface, and a runtime without it cannot show the
    // editor. Since the host name resolves nowhere, the page has no other source than this folder.
    auto mapped = view_.As<wv2::ICoreWebView2_3>();
    if (!mapped || FAILED(mapped->SetVirtualHostNameToFolderMapping(Wide(kEditorVirtualHost).c_str(), assets.c_str(),
                                                                     wv2::kAccessDenyCors)))
      throw HostError("EDITOR_ASSETS");
    Com<wv2::ICoreWebView2Settings> settings;
    if (FAILED(view_->get_Settings(settings.put())) || !settings) throw HostError("EDITOR_SETTINGS");
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);

    EditorWindow* w = &window_;
    std::weak_ptr<Editor> weak = editor_;
    // One token serves every registration and is overwritten each time. No handler is removed
    // singly; they last as long as the view.
    wv2::EventToken token{};
    view_->add_NavigationStarting(
        MakeHandler<wv2::NavigationStartingHandler>(
            [](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
              LPWSTR uri = nullptr;
              // The whole address must match, so the same page with an added query is cancelled
              // too. An address that cannot be read comes back empty and is cancelled as well.
              if (TakeString(args->get_Uri(&uri), uri) != kEditorVirtualHostPageAddress) args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    view_->add_NewWindowRequested(
        MakeHandler<wv2::NewWindowRequestedHandler>(
            [](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
              // Marked handled with no window supplied, the request opens nothing.
              args->put_Handled(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    view_->add_ProcessFailed(MakeHandler<wv2::ProcessFailedHandler>(
                                 [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
                                   w->host.Fail(weak.lock(), text::kEditorProcessGone);
                                   return S_OK;
                                 })
                                 .get(),
                             &token);
    view_->add_NavigationCompleted(
        MakeHandler<wv2::NavigationCompletedHandler>(
            [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
              // Both values start as a failure of unknown cause, so a result that cannot be read
              // is reported as a failed load.
              BOOL success = FALSE;
              int status = 0;
              args->get_IsSuccess(&success);
              args->get_WebErrorStatus(&status);
              // A navigation the starting handler cancelled (a link away
              // from the page) is no failure of the page.
              if (!success && status != wv2::kWebErrorOperationCanceled)
                w->host.Fail(weak.lock(), text::kEditorLoadFailed);
              return S_OK;
            })
            .get(),
        &token);
    view_->add_WebMessageReceived(
        MakeHandler<wv2::WebMessageReceivedHandler>(
            [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
              LPWSTR source = nullptr, json = nullptr;
              // The sender's address goes along with the message, because this handler filters
              // nothing and leaves the judgement to PageMessage.
              std::string from = TakeString(args->get_Source(&source), source);
              std::string message = TakeString(args->get_WebMessageAsJson(&json), json);
              w->host.PageMessage(weak.lock(), from, message);
              return S_OK;
            })
            .get(),
        &token);

    // Earlier Place calls had no controller to act on, so the current rectangle and visibility are
    // applied now.
    Place(editor.rect, editor.visible);
    if (auto background = controller_.As<wv2::ICoreWebView2Controller2>()) {
      // Set once: a later theme change leaves the view's background.
      Rgb c = dark_ ? kEditorDark : kWhite;
      // The first component is alpha, and 255 is opaque. A dark editor gets 255, 18, 18, 19.
      background->put_DefaultBackgroundColor(wv2::Color{255, c.r, c.g, c.b});
    }
    // Only a navigation refused at once throws here. A load that fails later is reported by the
    // NavigationCompleted handler.
    if (FAILED(view_->Navigate(Wide(kEditorVirtualHostPageAddress).c_str()))) throw HostError("EDITOR_NAVIGATE");
  }

  EditorWindow& window_;
  // Weak, because the editor owns this view; a strong pointer would keep both alive for good.
  std::weak_ptr<Editor> editor_;
  bool dark_;
  // Owned by this view and destroyed in Close.
  HWND host_ = nullptr;
  Com<wv2::ICoreWebView2Controller> controller_;
  Com<wv2::ICoreWebView2> view_;
};

}  // namespace

// The handle is read afresh on each call, since WM_DESTROY replaces it with null.
int Win32EditorPlatform::Dpi() { return WindowDpi(window_.context.main_window->load()); }

std::optional<PixelRect> Win32EditorPlatform::ClientRect() { return WindowClientRect(window_.context.main_window->load()); }

fs::path Win32EditorPlatform::AssetsFolder() { return window_.context.install_root / "resources" / "editor"; }

// Null when the child window could not be made. The unfinished view is then destroyed, and its
// Close finds nothing to release.
std::unique_ptr<EditorView> Win32EditorPlatform::CreateView(std::weak_ptr<Editor> editor, bool dark) {
  auto view = std::make_unique<Win32EditorView>(window_, std::move(editor), dark);
  if (!view->HasWindow()) return nullptr;
  return view;
}

// Subclass procedure of the main window. `data` must be the EditorWindow, which has to stay valid
// for as long as the subclass is installed.
LRESULT CALLBACK EditorSubclassProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  auto& w = *reinterpret_cast<EditorWindow*>(data);
  switch (msg) {
    case kEditorJobMessage:
    case kEditorJobTimeoutMessage: {
      // The message carries ownership of a heap-allocated shared_ptr. Taking it first frees it on
      // every way out, so the sender must not delete it once the post has succeeded.
      std::unique_ptr<std::shared_ptr<Job>> ref(reinterpret_cast<std::shared_ptr<Job>*>(lparam));
      if (!ref || !*ref) return 0;
      // An exception must not leave a window procedure, and the job still needs an answer, so any
      // failure is delivered as an error reply.
      try {
        if (msg == kEditorJobMessage) w.host.HandleJob(*ref);
        else w.host.HandleTimeout(*ref);
      } catch (...) {
        (*ref)->Deliver(EditorErrorReply(text::kEditorInvalid));
      }
      return 0;
    }
    case WM_MOVE:
    case WM_MOVING:
      if (const auto& e = w.host.current(); e && e->view) static_cast<Win32EditorView*>(e->view.get())->ParentMoved();
      break;
    case WM_DESTROY:
      // The host is torn down first, while the main window's handle and the bridge are still there
      // for its views to use. A parent receives WM_DESTROY before its children are destroyed, so
      // their windows are still valid too.
      w.host.Destroy();
      w.context.main_window->store(nullptr);
      w.context.bridge.reset();
      break;
    default:
      break;
  }
  // Moves and destruction are passed on as well; only the two job messages end in this procedure.
  return DefSubclassProc(hwnd, msg, wparam, lparam);
}

}  // namespace zarvo::webwindows::win32
