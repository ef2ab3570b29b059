// The user centre's Linux form: a WebKitGTK view laid over the main view,
// with a web context of its own per portal whose data manager keeps data,
// cache and cookies in the account's data folder (checked to be the same
// folder by device and inode). The navigation rules run in decide-policy,
// the main document's status and type in the response policy; a load that
// became a download is a download. Downloads go to a save dialog only when
// the rules allow them. No script message handler: the page never reaches
// the bridge, and no certificate exception is ever added.
#include <sys/stat.h>

#include "apps/windows/linux/gtk/host_app.h"
#include "apps/windows/web/portal.h"

namespace zarvo::desktophost {

namespace fs = std::filesystem;
using webwindows::PixelRect;
using webwindows::Portal;
using webwindows::PortalView;

namespace {

// The user data of each portal signal handler. The portal owns its view, and the view's handlers
// own these links, so the reference is weak: a strong one would let a portal keep itself alive
// through its own view. Handlers lock it on each event and may get null once the portal is gone.
// The plain HostApp pointer holds because main.cpp creates the host with new and leaves it
// undestroyed until the process ends.
struct PortalLink {
  HostApp* app;
  std::weak_ptr<Portal> portal;
};

// Runs when a signal connection goes away, so a link lives as long as its closure and nothing else
// may delete it.
void FreeLink(gpointer p, GClosure*) { delete static_cast<PortalLink*>(p); }

// One portal's browser. Construction makes only the empty box, so Layout works before there is a
// view; Start adds the context and the WebKit view, and Close takes them down. WebKit's signals
// come back through static handlers that find this object again with ViewOf and pass events to the
// PortalHost.
class GtkPortalView final : public PortalView {
 public:
  GtkPortalView(HostApp& app, std::weak_ptr<Portal> portal) : app_(app), portal_(std::move(portal)) {
    box_ = NewOverlayBox(app.Overlay());
  }
  ~GtkPortalView() override { Close(); }

  void Layout(const PixelRect& r, bool visible) override { PlaceOverlayBox(box_, r, visible); }

  // Returns false only when the portal is already gone. A folder mismatch is reported through
  // OnBrowserFailed and still returns true, with view_ left null, so callers must ask HasBrowser
  // to learn whether there is a view.
  bool Start() override {
    auto portal = portal_.lock();
    if (!portal) return false;
    std::string data = portal->data_folder.string();
    std::string cache = data + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The account's folder must be the manager's own, not one a setting
    // put in its place.
    struct stat want {}, got {};
    const char* base = webkit_website_data_manager_get_base_data_directory(manager);
    // Comparing device and inode rather than text accepts another spelling of the same folder,
    // such as one through a symbolic link. A null base or a failed stat on either path counts as a
    // mismatch, so both folders must exist by now.
    if (!base || ::stat(base, &got) != 0 || ::stat(data.c_str(), &want) != 0 || got.st_dev != want.st_dev ||
        got.st_ino != want.st_ino) {
      g_object_unref(manager);
      app_.PortalHostOf().OnBrowserFailed(portal, webwindows::text::kPortalDataFolderMismatch);
      return true;
    }
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    // Only portal contexts load the request rewrite.
    webkit_web_context_set_web_extensions_directory(context_, (app_.AppFolder() / "web-extensions").c_str());
    // Packs two strings, origin first and path second; the extension has to unpack the same "(ss)"
    // form. This is set before the view is created, because the web process receives it when it
    // starts.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new("(ss)", portal->base.origin.c_str(), portal->base.path.c_str()));
    // Without this call WebKitGTK keeps cookies in memory only, and a sign-in kept in cookies
    // would not survive a restart.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 (data + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // The context holds its own reference to the manager, so the local one is dropped here. On the
    // mismatch path above no context exists yet, and the unref there frees the manager.
    g_object_unref(manager);
    // Downloads are announced on the context, not on the view. As each portal has its own context,
    // the link given here names the portal the download belongs to.
    g_signal_connect_data(context_, "download-started", G_CALLBACK(OnDownload), new PortalLink{&app_, portal_},
                          FreeLink, static_cast<GConnectFlags>(0));

    content_ = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    if (!portal->user_agent.empty()) webkit_settings_set_user_agent(settings, portal->user_agent.c_str());
    // The order matters twice. ApplyTheme returns early without view_ and installs its script
    // through content_, so both must exist. InstallSchemeScript removes earlier scripts, so the
    // document-start script must come second: swapped, ApplyTheme would wipe it out before the
    // first load.
    ApplyTheme(portal->dark);
    InstallSchemeScript(app_.PortalHostOf().DocumentStartScript(*portal));

    auto connect = [&](const char* signal, GCallback cb) {
      g_signal_connect_data(view_, signal, cb, new PortalLink{&app_, portal_}, FreeLink, static_cast<GConnectFlags>(0));
    };
    connect("decide-policy", G_CALLBACK(OnPolicy));
    // At commit, committed_ is stored before the host is told, so a later notify::uri with the
    // same address is not reported again. WebKit also sends FINISHED after a failed load; failed_
    // stops that from being reported as a success on top of the failure.
    connect("load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
              if (e == WEBKIT_LOAD_COMMITTED) {
                const char* u = webkit_web_view_get_uri(v);
                if (auto* self = ViewOf(p); self && u) {
                  self->committed_ = u;
                  static_cast<PortalLink*>(p)->app->PortalHostOf().OnSourceChanged(
                      static_cast<PortalLink*>(p)->portal.lock(), u);
                }
              }
              if (e != WEBKIT_LOAD_FINISHED) return;
              auto* self = ViewOf(p);
              if (!self || self->failed_) return;
              static_cast<PortalLink*>(p)->app->PortalHostOf().OnNavigationCompleted(
                  static_cast<PortalLink*>(p)->portal.lock(), self->tracked_, true, false);
            }));
    // Sets failed_ before reporting, for the FINISHED event that follows. The report carries
    // tracked_, the id of the last allowed navigation, and tells a cancelled load from a real
    // failure. Returning FALSE leaves WebKit's default handling in place.
    connect("load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer p) -> gboolean {
              auto* self = ViewOf(p);
              if (!self) return FALSE;
              self->failed_ = true;
              // Cancelled by a policy, or become a download: no failure of the page.
              bool cancelled = g_error_matches(error, WEBKIT_POLICY_ERROR,
                                               WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                               g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
              static_cast<PortalLink*>(p)->app->PortalHostOf().OnNavigationCompleted(
                  static_cast<PortalLink*>(p)->portal.lock(), self->tracked_, false, cancelled);
              return FALSE;
            }));
    connect("notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
              const char* t = webkit_web_view_get_title(v);
              static_cast<PortalLink*>(p)->app->PortalHostOf().OnTitleChanged(static_cast<PortalLink*>(p)->portal.lock(),
                                                                            t ? t : "");
            }));
    // The source is the committed document's address (or a same-document
    // change): the address of a load still deciding, which may become a
    // download, is not.
    connect("notify::uri", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
              const char* u = webkit_web_view_get_uri(v);
              auto* self = ViewOf(p);
              // The way back to the committed address after a load became a
              // download is no change of source either.
              if (!u || !self || webkit_web_view_is_loading(v) || self->committed_ == u) return;
              self->committed_ = u;
              static_cast<PortalLink*>(p)->app->PortalHostOf().OnSourceChanged(static_cast<PortalLink*>(p)->portal.lock(), u);
            }));
    connect("web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
              static_cast<PortalLink*>(p)->app->PortalHostOf().OnProcessFailed(static_cast<PortalLink*>(p)->portal.lock());
            }));
    // Returning null gives the page no second view. Addresses meant for a new window are handled
    // in OnPolicy, which may load them in this view.
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);

    gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    // GTK 3 widgets start hidden. If Layout has already made the box visible, the new child must
    // be shown here; otherwise it stays hidden with the box.
    if (gtk_widget_get_visible(box_)) gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, portal->url.c_str());
    return true;
  }

  // False before Start, after a data-folder mismatch and after Close.
  bool HasBrowser() override { return view_ != nullptr; }

  // Does nothing until there is a view; Start then applies portal->dark. The background colour
  // changes at once, while the script reaches only documents loaded afterwards.
  void ApplyTheme(bool dark) override {
    if (!view_) return;
    GdkRGBA color = dark ? GdkRGBA{9 / 255.0, 9 / 255.0, 10 / 255.0, 1} : GdkRGBA{1, 1, 1, 1};
    webkit_web_view_set_background_color(view_, &color);
    // WebKitGTK 4.1 has no preferred scheme per view: new documents learn
    // the portal's from the script, installed again with the explicit value.
    if (auto portal = portal_.lock())
      InstallSchemeScript(webwindows::ColorSchemeScript(portal->base.origin,
                                                        dark ? webwindows::kSchemeDark : webwindows::kSchemeLight));
  }

  // The length is passed because a string_view need not end in a null character. No callback is
  // given, so the script's result and errors are dropped.
  void RunScript(std::string_view script) override {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }
  bool CanGoBack() override { return view_ && webkit_web_view_can_go_back(view_); }
  bool CanGoForward() override { return view_ && webkit_web_view_can_go_forward(view_); }
  void Reload() override { webkit_web_view_reload(view_); }
  void GoBack() override { webkit_web_view_go_back(view_); }
  void GoForward() override { webkit_web_view_go_forward(view_); }
  void Navigate(const std::string& address) {
    if (view_) webkit_web_view_load_uri(view_, address.c_str());
  }

  // Called by the host and again by the destructor, so it must bear repeating: members are cleared
  // once released. view_ goes first, so HasBrowser already answers false while the widgets are
  // destroyed. The box takes the view with it, and only then are this object's references to the
  // content manager and the context dropped.
  void Close() override {
    if (!box_) return;
    view_ = nullptr;
    DestroyOverlayBox(box_);
    if (content_) g_object_unref(content_);
    if (context_) g_object_unref(context_);
    content_ = nullptr;
    context_ = nullptr;
  }

 private:
  // Null when the portal is gone or has no view. The cast relies on GtkPortalPlatform::CreateView
  // being what makes the views of these portals.
  static GtkPortalView* ViewOf(gpointer p) {
    auto portal = static_cast<PortalLink*>(p)->portal.lock();
    return portal ? static_cast<GtkPortalView*>(portal->view.get()) : nullptr;
  }

  // Replaces rather than adds, so content_ holds one script at a time. It runs in the top frame
  // only, before the page's own scripts. The manager keeps its own reference, hence the unref.
  void InstallSchemeScript(const std::string& source) {
    webkit_user_content_manager_remove_all_scripts(content_);
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, s);
    webkit_user_script_unref(s);
  }

  // Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default, which
  // lets the load go on.
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
    auto* link = static_cast<PortalLink*>(p);
    auto portal = link->portal.lock();
    auto& host = link->app->PortalHostOf();
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(r);
      SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
      const char* type_header = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
      // The host learns the status and type before the download test below, so it hears of a main
      // document that turns into a download too.
      host.OnResponse(portal, uri ? uri : "", static_cast<int>(webkit_uri_response_get_status_code(response)),
                      type_header ? type_header : "");
      // What cannot be shown is a download; whether it may be saved is the
      // download handler's decision.
      const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
      // Only the first ten characters are compared, ignoring case: "Attachment; filename=a.zip"
      // becomes a download, while "inline" is shown if its type is supported.
      if ((disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0) ||
          !webkit_response_policy_decision_is_mime_type_supported(r)) {
        webkit_policy_decision_download(d);
        return TRUE;
      }
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    std::string address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A new window is refused whatever the host answers; a returned target is loaded in the
      // existing view instead.
      webkit_policy_decision_ignore(d);
      if (auto target = host.OnNewWindow(portal, address)) {
        // Loaded once this handler has returned; a portal closed meanwhile
        // is not revived.
        std::weak_ptr<Portal> weak = portal;
        HostApp* app = link->app;
        HostApp::RunOnMain([app, weak, target = *target] {
          auto p = weak.lock();
          if (p && app->PortalHostOf().Live(p) && p->view && p->view->HasBrowser())
            static_cast<GtkPortalView*>(p->view.get())->Navigate(target);
        });
      }
      return TRUE;
    }
    auto* self = portal ? static_cast<GtkPortalView*>(portal->view.get()) : nullptr;
    // Ids start at 1, leaving 0 for a portal without a view.
    uint64_t id = self ? ++self->next_id_ : 0;
    if (!host.OnNavigationStarting(portal, address, id)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    // Only an allowed navigation becomes the tracked one. If 1 is allowed and 2 refused, next_id_
    // is 2 but tracked_ stays 1, so the running load still completes under its own id. Clearing
    // failed_ lets the new load report success.
    self->tracked_ = id;
    self->failed_ = false;
    return FALSE;
  }

  // Asks the host first and cancels what it refuses. An allowed download gets its file name later,
  // in decide-destination.
  static void OnDownload(WebKitWebContext*, WebKitDownload* download, gpointer p) {
    auto* link = static_cast<PortalLink*>(p);
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!link->app->PortalHostOf().OnDownloadStarting(link->portal.lock(), uri ? uri : "")) {
      webkit_download_cancel(download);
      return;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    // The handler is given the host, not the portal: gtk_dialog_run keeps the main loop turning,
    // so the portal may close while the dialog is open.
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* dl, char* suggested, gpointer app) -> gboolean {
                       auto* host = static_cast<HostApp*>(app);
                       GtkWidget* dialog = gtk_file_chooser_dialog_new(
                           "保存文件", host->Window(), GTK_FILE_CHOOSER_ACTION_SAVE, "取消", GTK_RESPONSE_CANCEL, "保存",
                           GTK_RESPONSE_ACCEPT, nullptr);
                       gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
                       // The suggested name comes from the server or the address, so it passes
                       // through SafeDownloadName before it is offered.
                       std::string name = webwindows::SafeDownloadName(suggested ? suggested : "");
                       gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
                       if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                         char* chosen = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
                         // The dialog confirmed any overwrite.
                         webkit_download_set_allow_overwrite(dl, TRUE);
                         // Both calls deal in URIs, so the chosen value needs no conversion; the
                         // chooser's string belongs to the caller and is freed next.
                         webkit_download_set_destination(dl, chosen);
                         g_free(chosen);
                       } else {
                         webkit_download_cancel(dl);
                       }
                       gtk_widget_destroy(dialog);
                       // TRUE tells WebKit the destination was settled here, by a choice or by
                       // cancelling.
                       return TRUE;
                     }),
                     link->app);
  }

  HostApp& app_;
  std::weak_ptr<Portal> portal_;
  GtkWidget* box_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // next_id_ is the last id handed out; tracked_ is the last one the host allowed, under which
  // completions are reported.
  uint64_t next_id_ = 0, tracked_ = 0;
  std::string committed_;  // the committed document's address
  // Set by load-failed and cleared when the next navigation is allowed.
  bool failed_ = false;
};

}  // namespace

int GtkPortalPlatform::Dpi() { return app_.Dpi(); }
std::optional<PixelRect> GtkPortalPlatform::ClientRect() { return OverlayClientRect(app_.Overlay()); }
fs::path GtkPortalPlatform::ConfigFolder() { return app_.ConfigFolder(); }
// Gives null while the main window has no overlay, as the box would have nothing to lie on. The
// view returned has no browser until its Start is called.
std::unique_ptr<PortalView> GtkPortalPlatform::CreateView(std::weak_ptr<Portal> portal) {
  if (!app_.Overlay()) return nullptr;
  return std::make_unique<GtkPortalView>(app_, std::move(portal));
}

}  // namespace zarvo::desktophost
