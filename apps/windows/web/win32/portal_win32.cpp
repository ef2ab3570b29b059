// The user centre's Windows form: a WebView2 browser in a child window of
// class ZarvoUserCenterPortal over the main window, with the account's own
// data folder (checked to be the one the runtime really uses). The rules of
// PortalHost run in the browser's events; the resource filter rewrites the
// root-relative requests of a user centre served below a path. Web messages
// and host objects are off, a certificate error is always answered with
// cancel, and a download goes on only when the rules allow it, to a file
// the user chooses.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <vector>

#include "apps/windows/envelope.h"
#include "apps/windows/web/win32/com_win32.h"
#include "apps/windows/web/win32/web_win32.h"

namespace zarvo::webwindows::win32 {

namespace fs = std::filesystem;
using desktop::HostError;

namespace {

// PortalNavigateMessage's record: the address to load once the new-window
// handler has returned, for a portal that may be gone by then.
struct NavigateRecord {
  // Weak, so a message waiting in the queue does not keep a closed portal alive.
  std::weak_ptr<Portal> portal;
  std::string address;
};

// The save dialog of an allowed download; none when the user cancels.
std::optional<std::wstring> AskSaveFile(HWND owner, std::string_view suggested) {
  // The suggestion passes through SafeDownloadName before the dialog shows it.
  std::wstring name = Wide(SafeDownloadName(suggested));
  std::vector<wchar_t> file(32768, L'\0');
  // The buffer is all zeros and the copy adds no terminator, so at least one element must stay
  // free. A name of 32767 units still fits; a longer one is left out and the dialog opens with an
  // empty name.
  if (name.size() < file.size()) std::copy(name.begin(), name.end(), file.begin());
  std::wstring title = Wide("保存文件");
  // Members not set below stay zero, which the dialog reads as not given. Among the flags,
  // OFN_NOCHANGEDIR keeps the user's browsing from changing the process's current directory.
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = owner;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrTitle = title.c_str();
  // An existing file is replaced only after the dialog's confirmation.
  ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  // The function also returns false when the dialog itself fails, and that is treated as a cancel.
  if (!GetSaveFileNameW(&ofn)) return std::nullopt;
  // Built from the pointer, so the string ends at the first NUL and does not take in all 32768
  // elements.
  return std::wstring(file.data());
}

// The browser comes up in stages: Start asks for the environment, EnvironmentReady checks the data
// folder and asks for the controller, Ready configures the view, and the first navigation follows
// once the document script is registered. Each stage may find the portal closed, so the handlers
// hold it weakly and ask the host again. They also keep a plain PortalWindow pointer, which must
// stay valid until the last of them has run.
class Win32PortalView final : public PortalView {
 public:
  Win32PortalView(PortalWindow& window, std::weak_ptr<Portal> portal) : window_(window), portal_(std::move(portal)) {
    // RegisterPortalWindowClass must have succeeded before this, or no window is made. The window
    // starts hidden and one pixel in size until Layout places it.
    host_ = CreateWindowExW(0, kPortalWindowClass, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 1, 1,
                            window.context.main_window->load(), nullptr, window.context.instance, nullptr);
    // PortalWindowProc finds the portal's theme through this pointer. Messages sent during
    // CreateWindowExW arrive before it is set, so that procedure has to accept null.
    if (host_) SetWindowLongPtrW(host_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&window));
  }
  ~Win32PortalView() override { Close(); }

  bool HasWindow() const { return host_ != nullptr; }

  // LayoutPortal.
  void Layout(const PixelRect& r, bool visible) override {
    // The controller may still be null, in which case only the window can be placed. Ready calls
    // Layout again when the controller exists.
    if (host_ && window_.host.Live(portal_.lock()))
      PlaceHostWindow(window_.context.bridge.get(), host_, r, visible, controller_.get());
  }

  // True means only that the request for an environment was accepted. Failures found later go to
  // OnBrowserFailed, while a false return is left to the caller to report.
  bool Start() override {
    auto portal = portal_.lock();
    auto create = window_.context.create_environment;
    if (!portal || !create) return false;
    PortalWindow* w = &window_;
    std::weak_ptr<Portal> weak = portal_;
    auto done = MakeHandler<wv2::EnvironmentCompletedHandler>(
        [w, weak](HRESULT hr, wv2::ICoreWebView2Environment* environment) -> HRESULT {
          auto p = weak.lock();
          // The code below dereferences `p`, so Live has to turn away an empty pointer as well as
          // a portal that is no longer current.
          if (!w->host.Live(p)) return S_OK;
          if (FAILED(hr) || !environment) {
            w->host.OnBrowserFailed(p, text::kPortalRuntimeMissing);
            return S_OK;
          }
          ViewOf(*p).EnvironmentReady(p, environment);
          return S_OK;
        });
    return SUCCEEDED(create(portal->data_folder.c_str(), done.get()));
  }

  // Ready stores the controller before the view, and Close empties both, so the browser counts as
  // usable only while the two are present.
  bool HasBrowser() override { return view_ && controller_; }

  // ApplyPortalTheme.
  void ApplyTheme(bool dark) override {
    // Done before the controller test, so a theme change also repaints the bare window while the
    // browser is still starting. WM_PAINT fills the whole area, so no separate erase is asked for.
    if (host_) InvalidateRect(host_, nullptr, FALSE);
    if (!controller_ || !view_) return;
    if (auto background = controller_.As<wv2::ICoreWebView2Controller2>()) {
      Rgb c = dark ? kPortalDark : kWhite;
      background->put_DefaultBackgroundColor(wv2::Color{255, c.r, c.g, c.b});
    }
    // The preferred scheme is what pages see through prefers-color-scheme. On a runtime without
    // this interface only the background colour follows the theme.
    if (auto v13 = view_.As<wv2::ICoreWebView2_13>()) {
      Com<wv2::ICoreWebView2Profile> profile;
      if (SUCCEEDED(v13->get_Profile(profile.put())) && profile)
        profile->put_PreferredColorScheme(dark ? wv2::kSchemeDark : wv2::kSchemeLight);
    }
  }

  void RunScript(std::string_view script) override {
    if (!view_) return;
    // The script's result is not used; the handler exists only to take the completion call.
    view_->ExecuteScript(Wide(script).c_str(),
                         MakeHandler<wv2::ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) { return S_OK; }).get());
  }

  bool CanGoBack() override {
    BOOL b = FALSE;
    // No browser and a failed query both count as no.
    return view_ && SUCCEEDED(view_->get_CanGoBack(&b)) && b;
  }
  bool CanGoForward() override {
    BOOL b = FALSE;
    return view_ && SUCCEEDED(view_->get_CanGoForward(&b)) && b;
  }
  void Reload() override {
    if (view_) view_->Reload();
  }
  void GoBack() override {
    if (view_) view_->GoBack();
  }
  void GoForward() override {
    if (view_) view_->GoForward();
  }

  void Close() override {
    // The view is hidden and closed while its parent window still exists, then the references are
    // dropped, and the window goes last. Every member is left empty, so the destructor may call
    // this again after an explicit Close.
    if (controller_) {
      controller_->put_IsVisible(FALSE);
      controller_->Close();
    }
    view_.reset();
    controller_.reset();
    environment_.reset();
    if (HWND h = std::exchange(host_, nullptr)) DestroyWindow(h);
  }

  // Used for an address that arrived by kPortalNavigateMessage. Without a view it does nothing.
  void Navigate(const std::string& address) {
    if (view_) view_->Navigate(Wide(address).c_str());
  }

  void ParentMoved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }

 private:
  // The portal must have a view, and one made by Win32PortalPlatform::CreateView; neither is
  // checked here.
  static Win32PortalView& ViewOf(Portal& p) { return static_cast<Win32PortalView&>(*p.view); }

  // The folder is checked before a controller is requested, so no page is loaded with the data of
  // another folder. Each refusal reports to the host and returns, leaving the portal without a
  // browser.
  void EnvironmentReady(const std::shared_ptr<Portal>& p, wv2::ICoreWebView2Environment* environment) {
    PortalHost& host = window_.host;
    environment_ = Com<wv2::ICoreWebView2Environment>::Share(environment);
    // The account's folder must be the one the runtime uses, not one a
    // policy or a setting put in its place.
    auto seven = environment_.As<wv2::ICoreWebView2Environment7>();
    LPWSTR used = nullptr;
    // A runtime without this interface cannot say which folder it uses. An unknown folder is
    // refused just like a wrong one.
    if (!seven) return host.OnBrowserFailed(p, text::kPortalDataFolderUnverified);
    HRESULT hr = seven->get_UserDataFolder(&used);
    if (FAILED(hr)) {
      // Called only to release what the failed call may have left in `used`; the text is dropped.
      TakeString(hr, used);
      return host.OnBrowserFailed(p, text::kPortalDataFolderUnverified);
    }
    std::string folder = TakeString(hr, used);
    // Only a definite yes lets the portal go on. An empty folder name, a different folder and a
    // comparison without an answer all count as a mismatch.
    if (folder.empty() || SameFileObject(fs::path(Wide(folder)), p->data_folder) != true) {
      environment_.reset();
      return host.OnBrowserFailed(p, text::kPortalDataFolderMismatch);
    }
    PortalWindow* w = &window_;
    std::weak_ptr<Portal> weak = portal_;
    auto done = MakeHandler<wv2::ControllerCompletedHandler>(
        [w, weak](HRESULT hr, wv2::ICoreWebView2Controller* controller) -> HRESULT {
          auto p = weak.lock();
          // The portal was closed or replaced while the controller was being made. No one else
          // will take the controller, so it is closed here.
          if (!w->host.Live(p)) {
            if (controller) controller->Close();
            return S_OK;
          }
          if (FAILED(hr) || !controller) {
            w->host.OnBrowserFailed(p, text::kPortalBrowserFailed);
            return S_OK;
          }
          // Exceptions must not pass through the runtime's COM call. Whichever step of Ready
          // threw, the host is told the same general text.
          try {
            ViewOf(*p).Ready(p, controller);
          } catch (...) {
            w->host.OnBrowserFailed(p, text::kPortalBrowserFailed);
          }
          return S_OK;
        });
    // The controller is created inside host_, which is why the window is made before the browser.
    // Only an immediate failure is seen here; later ones reach the handler.
    if (FAILED(environment_->CreateCoreWebView2Controller(host_, done.get())))
      host.OnBrowserFailed(p, text::kPortalControllerFailed);
  }

  // The order matters: the settings, the request filter and the event handlers are in place before
  // the first navigation, so even the first page falls under them. Theme and bounds come next, and
  // the document script last, because its completion starts the navigation. A required step that
  // fails throws HostError, which the controller handler turns into a browser failure.
  void Ready(const std::shared_ptr<Portal>& portal, wv2::ICoreWebView2Controller* controller) {
    controller_ = Com<wv2::ICoreWebView2Controller>::Share(controller);
    if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) throw HostError("PORTAL_VIEW");
    Portal& p = *portal;
    Com<wv2::ICoreWebView2Settings> settings;
    if (FAILED(view_->get_Settings(settings.put())) || !settings) throw HostError("PORTAL_SETTINGS");
    // Settings like these take effect with the next navigation, so they have to be made before the
    // first one.
    settings->put_IsWebMessageEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    // An empty agent keeps the runtime's own. When one is given but cannot be set, the portal
    // fails instead of showing itself under a different agent.
    if (!p.user_agent.empty()) {
      auto agent = settings.As<wv2::ICoreWebView2Settings2>();
      if (!agent || FAILED(agent->put_UserAgent(Wide(p.user_agent).c_str()))) throw HostError("PORTAL_USER_AGENT");
    }
    // Nothing may let the user past a certificate error, so a runtime
    // without the event that answers it cannot show the user centre.
    auto certificates = view_.As<wv2::ICoreWebView2_14>();
    if (!certificates) throw HostError("PORTAL_CERTIFICATES");
    // The runtime raises WebResourceRequested only for addresses that match a filter. This one
    // matches every address and kind of resource, and the handler below decides what to change.
    if (FAILED(view_->AddWebResourceRequestedFilter(L"*", wv2::kResourceContextAll))) throw HostError("PORTAL_FILTER");

    PortalWindow* w = &window_;
    std::weak_ptr<Portal> weak = portal_;
    // The same token is reused for all registrations, since no handler is removed before the view
    // itself goes.
    wv2::EventToken token{};
    HRESULT hr = view_->add_WebResourceRequested(
        MakeHandler<wv2::WebResourceRequestedHandler>(
            [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
              auto p = weak.lock();
              // A user centre at the root has nothing to rewrite, so its requests pass through
              // untouched.
              if (!w->host.Live(p) || p->base.path == "/") return S_OK;
              Com<wv2::ICoreWebView2WebResourceRequest> request;
              if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
              LPWSTR uri = nullptr;
              std::string address = TakeString(request->get_Uri(&uri), uri);
              try {
                // The request is touched only when the address really changes. A HostError from
                // the rewriting leaves the request with the address it had.
                std::string rewritten = RewriteResourceUrl(w->uri, p->base, address);
                if (rewritten != address) request->put_Uri(Wide(rewritten).c_str());
              } catch (const HostError&) {
              }
              return S_OK;
            })
            .get(),
        &token);
    if (FAILED(hr)) throw HostError("PORTAL_FILTER");
    view_->add_NavigationStarting(
        MakeHandler<wv2::NavigationStartingHandler>(
            [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
              LPWSTR uri = nullptr;
              std::string address = TakeString(args->get_Uri(&uri), uri);
              // The id links this event with its NavigationCompleted, which hands the same number
              // to the host. A redirect raises the starting event again under the same id.
              UINT64 id = 0;
              args->get_NavigationId(&id);
              // The host's answer is final: false cancels the navigation. An address that could
              // not be read is passed on as an empty text.
              if (!w->host.OnNavigationStarting(weak.lock(), address, id)) args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    view_->add_NavigationCompleted(
        MakeHandler<wv2::NavigationCompletedHandler>(
            [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
              // The defaults describe a failure, so a result that cannot be read is not taken for
              // a successful load.
              BOOL success = FALSE;
              int status = 0;
              UINT64 id = 0;
              args->get_IsSuccess(&success);
              args->get_WebErrorStatus(&status);
              args->get_NavigationId(&id);
              // The cancelled state is passed separately, so the host can tell a navigation that
              // was stopped, such as one refused by the starting handler, from a page that failed
              // to load.
              w->host.OnNavigationCompleted(weak.lock(), id, success != FALSE, status == wv2::kWebErrorOperationCanceled);
              return S_OK;
            })
            .get(),
        &token);
    view_->add_DocumentTitleChanged(MakeHandler<wv2::DocumentTitleChangedHandler>(
                                        [w, weak](wv2::ICoreWebView2* sender, IUnknown*) -> HRESULT {
                                          LPWSTR title = nullptr;
                                          // The title is read from the sender, so the portal need
                                          // not be looked up before the host is called.
                                          std::string t = TakeString(sender->get_DocumentTitle(&title), title);
                                          w->host.OnTitleChanged(weak.lock(), t);
                                          return S_OK;
                                        })
                                        .get(),
                                    &token);
    // This event also covers address changes within a document, such as a new fragment or a
    // history.pushState call, which load no new page.
    view_->add_SourceChanged(MakeHandler<wv2::SourceChangedHandler>(
                                 [w, weak](wv2::ICoreWebView2* sender, wv2::ICoreWebView2SourceChangedEventArgs*) -> HRESULT {
                                   LPWSTR source = nullptr;
                                   std::string s = TakeString(sender->get_Source(&source), source);
                                   w->host.OnSourceChanged(weak.lock(), s);
                                   return S_OK;
                                 })
                                 .get(),
                             &token);
    view_->add_NewWindowRequested(
        MakeHandler<wv2::NewWindowRequestedHandler>(
            [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
              // Set before the rules are asked, so the runtime opens no window of its own whatever
              // they answer.
              args->put_Handled(TRUE);
              LPWSTR uri = nullptr;
              std::string address = TakeString(args->get_Uri(&uri), uri);
              if (auto target = w->host.OnNewWindow(weak.lock(), address)) {
                // An allowed address is loaded in this same portal, but only after the handler has
                // returned, so it travels as a posted message. Once the post succeeds,
                // PortalSubclassProc owns the record and deletes it; if the post fails, it is
                // deleted here.
                auto* record = new NavigateRecord{weak, *target};
                if (!PostMessageW(w->context.main_window->load(), kPortalNavigateMessage, 0,
                                  reinterpret_cast<LPARAM>(record)))
                  delete record;
              }
              return S_OK;
            })
            .get(),
        &token);
    view_->add_ProcessFailed(MakeHandler<wv2::ProcessFailedHandler>(
                                 [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
                                   w->host.OnProcessFailed(weak.lock());
                                   return S_OK;
                                 })
                                 .get(),
                             &token);
    if (auto v4 = view_.As<wv2::ICoreWebView2_4>()) {
      v4->add_DownloadStarting(
          MakeHandler<wv2::DownloadStartingHandler>(
              [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
                Com<wv2::ICoreWebView2DownloadOperation> operation;
                // Stays empty when the operation or its address cannot be read, and the rules are
                // then asked about an empty address.
                std::string address;
                if (SUCCEEDED(args->get_DownloadOperation(operation.put())) && operation) {
                  LPWSTR uri = nullptr;
                  address = TakeString(operation->get_Uri(&uri), uri);
                }
                // Only the user centre's own downloads, and only to a file
                // the user chose.
                if (!w->host.OnDownloadStarting(weak.lock(), address)) {
                  args->put_Cancel(TRUE);
                  return S_OK;
                }
                LPWSTR path = nullptr;
                std::string suggested = TakeString(args->get_ResultFilePath(&path), path);
                // The dialog runs inside the handler, so the download waits for the user's choice
                // and `args` remains valid for the answer.
                auto chosen = AskSaveFile(w->context.main_window->load(), suggested);
                if (!chosen) {
                  args->put_Cancel(TRUE);
                  return S_OK;
                }
                args->put_ResultFilePath(chosen->c_str());
                // Keeps the runtime's own download window from appearing, as the user has already
                // chosen the file.
                args->put_Handled(TRUE);
                return S_OK;
              })
              .get(),
          &token);
    }
    if (auto v2 = view_.As<wv2::ICoreWebView2_2>()) {
      v2->add_WebResourceResponseReceived(
          MakeHandler<wv2::WebResourceResponseReceivedHandler>(
              [w, weak](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceResponseReceivedEventArgs* args) -> HRESULT {
                Com<wv2::ICoreWebView2WebResourceRequest> request;
                Com<wv2::ICoreWebView2WebResourceResponseView> response;
                // Without both the request and the response there is nothing to report, so the
                // event is passed over.
                if (FAILED(args->get_Request(request.put())) || !request || FAILED(args->get_Response(response.put())) ||
                    !response)
                  return S_OK;
                LPWSTR uri = nullptr, type = nullptr;
                std::string address = TakeString(request->get_Uri(&uri), uri);
                // The status stays 0 and the content type empty when they cannot be read. The host
                // is still told about the response.
                int status = 0;
                response->get_StatusCode(&status);
                std::string content_type;
                Com<wv2::ICoreWebView2HttpResponseHeaders> headers;
                if (SUCCEEDED(response->get_Headers(headers.put())) && headers)
                  content_type = TakeString(headers->GetHeader(L"Content-Type", &type), type);
                w->host.OnResponse(weak.lock(), address, status, content_type);
                return S_OK;
              })
              .get(),
          &token);
    }
    certificates->add_ServerCertificateErrorDetected(
        MakeHandler<wv2::ServerCertificateErrorDetectedHandler>(
            [](wv2::ICoreWebView2*, wv2::ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) -> HRESULT {
              // The error's details are not looked at: every certificate error gets the same
              // answer, and the user is not asked.
              args->put_Action(wv2::kCertificateCancel);
              return S_OK;
            })
            .get(),
        &token);

    // Calls to ApplyTheme and Layout made before this point had no controller to act on, so the
    // portal's current values are applied now. A dark portal gets the opaque background 255, 9, 9,
    // 10.
    ApplyTheme(p.dark);
    Layout(p.bounds, p.visible);
    // The first navigation waits for the document script, so the first
    // page already learns the scheme.
    std::wstring script = Wide(window_.host.DocumentStartScript(p));
    // The registration's own result is ignored, so the page loads even if the script was not
    // added. The address is taken from the portal when this runs, not when the script was
    // requested.
    auto added = MakeHandler<wv2::AddScriptCompletedHandler>([w, weak](HRESULT, LPCWSTR) -> HRESULT {
      auto p = weak.lock();
      if (!w->host.Live(p)) return S_OK;
      auto& self = ViewOf(*p);
      // Close may have emptied view_ by now, and that is reported in the same way as a refused
      // navigation.
      if (!self.view_ || FAILED(self.view_->Navigate(Wide(p->url).c_str())))
        w->host.OnBrowserFailed(p, text::kPortalFirstNavigationFailed);
      return S_OK;
    });
    // The second call runs only if the first fails at once, so the first navigation is started
    // either by the handler above or here, not by both. With the script refused but Navigate
    // accepted, the page opens without the script; only when both are refused does this throw.
    if (FAILED(view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.get())) &&
        FAILED(view_->Navigate(Wide(p.url).c_str())))
      throw HostError("PORTAL_NAVIGATE");
  }

  PortalWindow& window_;
  // Weak, because the portal owns this view and a strong pointer would form a cycle.
  std::weak_ptr<Portal> portal_;
  HWND host_ = nullptr;
  // Set by EnvironmentReady and dropped again when the folder does not match. Close releases it
  // after the view and the controller that came from it.
  Com<wv2::ICoreWebView2Environment> environment_;
  Com<wv2::ICoreWebView2Controller> controller_;
  Com<wv2::ICoreWebView2> view_;
};

}  // namespace

int Win32PortalPlatform::Dpi() { return WindowDpi(window_.context.main_window->load()); }

// The main window's handle is loaded on every call, as WM_DESTROY sets it to null.
std::optional<PixelRect> Win32PortalPlatform::ClientRect() { return WindowClientRect(window_.context.main_window->load()); }

fs::path Win32PortalPlatform::ConfigFolder() { return window_.context.config_folder(); }

// Tells whether the environment variable that overrides the runtime's data folder exists, whatever
// its value.
bool Win32PortalPlatform::DataFolderOverridden() {
  // The last error is cleared first, so a "not found" left by some earlier call cannot be mistaken
  // for the answer to this one.
  SetLastError(ERROR_SUCCESS);
  // With no buffer the function returns the length it needs, terminator included: a value of four
  // characters such as D:\x gives 5.
  if (GetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr, 0) != 0) return true;
  // An empty value exists too; only "not found" means there is none.
  return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// Null when the child window could not be created, so a caller that receives a view can rely on
// its window.
std::unique_ptr<PortalView> Win32PortalPlatform::CreateView(std::weak_ptr<Portal> portal) {
  auto view = std::make_unique<Win32PortalView>(window_, std::move(portal));
  if (!view->HasWindow()) return nullptr;
  return view;
}

// A class that is already registered counts as success, so repeated calls do no harm. The class
// has no background brush, because PortalWindowProc paints the whole area itself.
bool RegisterPortalWindowClass(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = PortalWindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kPortalWindowClass;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

LRESULT CALLBACK PortalWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    // Claims that the background is erased, so the system adds no fill of its own before WM_PAINT
    // and the window does not flicker between two colours.
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      HDC dc = BeginPaint(hwnd, &ps);
      // Null until the view's constructor has stored it. The window is then painted white, as it
      // is when there is no current portal.
      auto* w = reinterpret_cast<PortalWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      bool dark = w && w->host.current() && w->host.current()->dark;
      Rgb c = dark ? kPortalDark : kWhite;
      if (dc) {
        RECT client{};
        GetClientRect(hwnd, &client);
        // The brush is made for each paint in the current theme's colour, and must be deleted
        // afterwards or every paint would use up a GDI handle.
        if (HBRUSH brush = CreateSolidBrush(RGB(c.r, c.g, c.b))) {
          FillRect(dc, &client, brush);
          DeleteObject(brush);
        }
      }
      // Must follow each BeginPaint, even when no device context came back, as it ends the
      // painting that BeginPaint began.
      EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

// Subclass procedure of the main window. `data` is the PortalWindow, which has to outlive the
// subclass.
LRESULT CALLBACK PortalSubclassProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  auto& w = *reinterpret_cast<PortalWindow*>(data);
  switch (msg) {
    case kPortalJobMessage: {
      // The posted pointer is owned from here on and freed on return. An empty one is ignored, and
      // the message is consumed either way.
      std::unique_ptr<std::shared_ptr<Job>> ref(reinterpret_cast<std::shared_ptr<Job>*>(lparam));
      if (ref && *ref) w.host.HandleJob(**ref);
      return 0;
    }
    case kPortalNavigateMessage: {
      // Takes over the record that the new-window handler posted, so it is freed even when its
      // portal no longer exists.
      std::unique_ptr<NavigateRecord> record(reinterpret_cast<NavigateRecord*>(lparam));
      if (!record) return 0;
      auto p = record->portal.lock();
      // The portal may have been closed or replaced while the message was waiting, or its browser
      // may be gone. The address is then dropped.
      if (w.host.Live(p) && p->view && p->view->HasBrowser())
        static_cast<Win32PortalView&>(*p->view).Navigate(record->address);
      return 0;
    }
    case WM_MOVE:
    case WM_MOVING:
      // The browser cannot notice by itself that the main window above its own has moved, so it is
      // told. The message still goes on to the default handling.
      if (const auto& p = w.host.current(); p && p->view) static_cast<Win32PortalView&>(*p->view).ParentMoved();
      break;
    case WM_DESTROY:
      // The host goes first, while the bridge and the main window's handle are still available to
      // the views it tears down. Later calls then find an empty handle.
      w.host.Destroy();
      w.context.bridge.reset();
      w.context.main_window->store(nullptr);
      break;
    default:
      break;
  }
  return DefSubclassProc(hwnd, msg, wparam, lparam);
}

}  // namespace zarvo::webwindows::win32
