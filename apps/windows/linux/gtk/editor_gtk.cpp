// The subscription editor's Linux form: a WebKitGTK view in a box laid
// over the main view. The page comes from the installed resources/editor
// folder under the private scheme zarvo-editor (host editor.invalid), the
// only address it may show and the only source of its messages. A
// document-start shim gives the page the message API it has on Windows
// (window.chrome.webview), so one page serves both systems; its messages
// arrive through the script message handler zarvoEditor, and the host's
// go back as evaluated script carrying the JSON text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/windows/linux/gtk/host_app.h"
#include "apps/windows/linux/gtk/scheme_files.h"
#include "apps/windows/web/editor.h"

namespace zarvo::desktophost {

namespace fs = std::filesystem;
using webwindows::Editor;
using webwindows::EditorView;
using webwindows::PixelRect;

namespace {

constexpr const char* kEditorScheme = "zarvo-editor";
constexpr const char* kEditorHost = "editor.invalid";

// Top frame only, before the page's own scripts.
constexpr const char* kEditorShim = R"js((() => {
  const handler = window.webkit.messageHandlers.zarvoEditor;
  const listeners = [];
  const webview = {
    postMessage(message) { handler.postMessage(JSON.stringify(message === undefined ? null : message)); },
    addEventListener(type, listener) { if (type === 'message' && typeof listener === 'function') listeners.push(listener); },
    removeEventListener(type, listener) {
      const i = listeners.indexOf(listener);
      if (type === 'message' && i >= 0) listeners.splice(i, 1);
    },
  };
  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, 'webview', { value: webview });
  Object.defineProperty(window, '__zarvoEditorDeliver', {
    value: (data) => { for (const l of listeners.slice()) { try { l({ data }); } catch (e) { } } },
  });
})();)js";

// What the view's signal handlers hold: the host and a weak reference to
// their editor.
struct EditorLink {
  HostApp* app;
  std::weak_ptr<Editor> editor;
};

// Turns a request into one open file: the address is split into path parts, these are opened
// relative to the assets folder's descriptor, and the result goes to FinishWithFd with its size.
// An address without parts, a missing folder and a failed open all get the same "not found"
// answer.
void ServeEditorFile(WebKitURISchemeRequest* request, const fs::path& assets) {
  auto parts = SchemePathParts(webkit_uri_scheme_request_get_uri(request), kEditorHost);
  if (!parts) return FailRequest(request, "not found");
  int root = ::open(assets.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = root >= 0 ? OpenBelow(root, *parts) : -1;
  if (root >= 0) ::close(root);
  struct stat st {};
  // Opening can also succeed on a directory or a device, which have no usable length. fd is set to
  // -1 after closing so that the check below refuses it, and st_size is used after a successful
  // fstat.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return FailRequest(request, "not found");
  FinishWithFd(request, fd, st.st_size, MimeFor(parts->back()));
}

class GtkEditorView final : public EditorView {
 public:
  GtkEditorView(HostApp& app, std::weak_ptr<Editor> editor, bool dark)
      : app_(app), editor_(std::move(editor)), dark_(dark) {
    box_ = NewOverlayBox(app.Overlay());
  }
  ~GtkEditorView() override { Close(); }

  void Place(const PixelRect& r, bool visible) override { PlaceOverlayBox(box_, r, visible); }

  // Order matters: scheme handler, message handler and shim are in place before the view exists,
  // and the load comes after every signal is connected, so the page's first request and first
  // message already find their receivers. To be called once per view, as each call packs another
  // web view.
  void Start() override {
    fs::path assets = app_.EditorAssets();
    std::string data = (app_.ConfigFolder() / "editor-webview").string();
    std::string cache = data + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The captureless callback gets the folder as user data. The copy is on the heap because
    // requests come after Start has returned; the second lambda deletes it when WebKit drops the
    // registration.
    webkit_web_context_register_uri_scheme(
        context, kEditorScheme,
        [](WebKitURISchemeRequest* r, gpointer folder) { ServeEditorFile(r, *static_cast<fs::path*>(folder)); },
        new fs::path(assets), [](gpointer folder) { delete static_cast<fs::path*>(folder); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          kEditorScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // This name has to agree with messageHandlers.zarvoEditor in the shim and with the detail of
    // the signal connected below; with a mismatch the page's messages would not arrive.
    webkit_user_content_manager_register_script_message_handler(content, "zarvoEditor");
    WebKitUserScript* shim = webkit_user_script_new(kEditorShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);

    // Context and content manager can be set only while the view is constructed, hence
    // g_object_new with properties. The view then holds its own references, so the local ones are
    // dropped: the context's at once, the content manager's after its signal is connected.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    GdkRGBA background = dark_ ? GdkRGBA{18 / 255.0, 18 / 255.0, 19 / 255.0, 1} : GdkRGBA{1, 1, 1, 1};
    webkit_web_view_set_background_color(view_, &background);

    // Each connection gets a link of its own, since free_link deletes it when that connection's
    // closure ends; one link shared by three connections would be deleted three times.
    auto* link = new EditorLink{&app_, editor_};
    auto free_link = [](gpointer p, GClosure*) { delete static_cast<EditorLink*>(p); };
    g_signal_connect_data(content, "script-message-received::zarvoEditor",
                          G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
                            auto* l = static_cast<EditorLink*>(p);
                            auto editor = l->editor.lock();
                            if (!editor) return;
                            auto* view = static_cast<GtkEditorView*>(editor->view.get());
                            // view_ is null once Close has begun, and the address is then passed
                            // on as an empty string instead of being read from a widget that is
                            // going away.
                            const char* uri = view && view->view_ ? webkit_web_view_get_uri(view->view_) : nullptr;
                            JSCValue* value = webkit_javascript_result_get_js_value(result);
                            // The shim sends text; anything else is a message the editor cannot read.
                            std::string text = "null";
                            // postMessage({a:1}) in the page reaches this point as the string
                            // {"a":1}, and postMessage(undefined) as the string null.
                            if (jsc_value_is_string(value)) {
                              char* s = jsc_value_to_string(value);
                              text = s;
                              g_free(s);
                            }
                            l->app->EditorHostOf().PageMessage(editor, uri ? uri : "", text);
                          }),
                          link, free_link, static_cast<GConnectFlags>(0));
    g_object_unref(content);

    link = new EditorLink{&app_, editor_};
    g_signal_connect_data(view_, "web-process-terminated",
                          G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                            auto* l = static_cast<EditorLink*>(p);
                            l->app->EditorHostOf().Fail(l->editor.lock(), webwindows::text::kEditorProcessGone);
                          }),
                          link, free_link, static_cast<GConnectFlags>(0));
    link = new EditorLink{&app_, editor_};
    g_signal_connect_data(view_, "load-failed",
                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer p) -> gboolean {
                            // A navigation the policy cancelled is no failure of the page.
                            if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
                              return FALSE;
                            auto* l = static_cast<EditorLink*>(p);
                            l->app->EditorHostOf().Fail(l->editor.lock(), webwindows::text::kEditorLoadFailed);
                            return FALSE;
                          }),
                          link, free_link, static_cast<GConnectFlags>(0));
    // The page's one address is the only navigation; no new windows, menus
    // or dialogs.
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                         WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(d));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
                         // The whole address must match, so the page's own address with a query or
                         // fragment added is refused too. New-window requests skip this test and
                         // fall through to the ignore.
                         if (uri && webwindows::kEditorPageAddress == uri) return FALSE;
                       }
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                    -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view_, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer) -> gboolean { return TRUE; }), nullptr);

    gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    // Place may have shown the box while it was still empty, and show_all does not reach children
    // added later. When the box is hidden, the next visible Place shows both.
    if (gtk_widget_get_visible(box_)) gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, std::string(webwindows::kEditorPageAddress).c_str());
  }

  // The JSON text becomes the argument expression itself: {"a":1} runs as
  // window.__zarvoEditorDeliver({"a":1}); and listeners get an object in data, not a string. The
  // caller must therefore pass complete JSON. True means the script was handed to WebKit, not that
  // the page ran it: no callback is given, so errors go unseen. False means there is no view,
  // before Start or after Close.
  bool Post(std::string_view json) override {
    if (!view_) return false;
    std::string script = "window.__zarvoEditorDeliver(";
    script.append(json);
    script += ");";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return true;
  }

  void Close() override {
    if (!box_) return;
    // Cleared before the box is destroyed, as teardown may still run handlers that look at view_.
    // The web view is the box's child and goes with it; a second Close, such as the destructor's,
    // finds box_ null and returns.
    view_ = nullptr;
    DestroyOverlayBox(box_);
  }

 private:
  HostApp& app_;
  std::weak_ptr<Editor> editor_;
  bool dark_;
  GtkWidget* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

int GtkEditorPlatform::Dpi() { return app_.Dpi(); }

std::optional<PixelRect> GtkEditorPlatform::ClientRect() { return OverlayClientRect(app_.Overlay()); }

// With START alignment on both axes the box keeps its requested size, and its start and top
// margins act as x and y; the default fill alignment would stretch it over the whole main view. It
// stays hidden until PlaceOverlayBox shows it.
GtkWidget* NewOverlayBox(GtkOverlay* overlay) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_size_request(box, 1, 1);
  gtk_overlay_add_overlay(overlay, box);
  return box;
}

// Takes device pixels and gives GTK logical ones: at scale 2, left 100 and right 900 become margin
// 50 and width 400. The division drops any remainder.
void PlaceOverlayBox(GtkWidget* box, const PixelRect& r, bool visible) {
  if (!box) return;
  int scale = std::max(1, gtk_widget_get_scale_factor(box));
  gtk_widget_set_margin_start(box, r.left / scale);
  gtk_widget_set_margin_top(box, r.top / scale);
  gtk_widget_set_size_request(box, std::max(1, (r.right - r.left) / scale), std::max(1, (r.bottom - r.top) / scale));
  if (visible) gtk_widget_show_all(box);
  else gtk_widget_hide(box);
}

// Takes the pointer by reference so that the caller's own field is nulled; a null box is allowed
// and does nothing.
void DestroyOverlayBox(GtkWidget*& box) {
  // Cleared first: what the teardown runs never sees a box going away.
  GtkWidget* b = box;
  box = nullptr;
  if (b) gtk_widget_destroy(b);
}

// The reverse conversion of PlaceOverlayBox: a width of 800 at scale 2 is reported as 1600. Before
// the overlay is realized there is no meaningful size, hence nullopt.
std::optional<PixelRect> OverlayClientRect(GtkOverlay* overlay) {
  GtkWidget* w = GTK_WIDGET(overlay);
  if (!w || !gtk_widget_get_realized(w)) return std::nullopt;
  int scale = std::max(1, gtk_widget_get_scale_factor(w));
  return PixelRect{0, 0, gtk_widget_get_allocated_width(w) * scale, gtk_widget_get_allocated_height(w) * scale};
}

fs::path GtkEditorPlatform::AssetsFolder() { return app_.EditorAssets(); }

std::unique_ptr<EditorView> GtkEditorPlatform::CreateView(std::weak_ptr<Editor> editor, bool dark) {
  if (!app_.Overlay()) return nullptr;
  return std::make_unique<GtkEditorView>(app_, std::move(editor), dark);
}

}  // namespace zarvo::desktophost
