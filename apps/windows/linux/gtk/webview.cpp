// The main view: the UI page under zarvo-app://bundle/, background pictures
// under zarvo-image:, the bridge (a script message handler with reply and a
// document-start script), and the caption band.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "apps/windows/envelope.h"
#include "apps/windows/host/bridge_args.h"
#include "apps/windows/linux/gtk/host_app.h"
#include "apps/windows/linux/gtk/scheme_files.h"

namespace zarvo::desktophost {

namespace fs = std::filesystem;

namespace {

// window.ZarvoBridge: the six methods and addListener, in the top frame
// only. Arguments go as the raw array; values that cannot be cloned into a
// message (functions, symbols, big integers) go as an object, which every
// reader treats as "any other value". The main view's console warnings and
// errors are forwarded to startup.log.
constexpr const char* kBridgeScript = R"js((() => {
  if (window.ZarvoBridge) return;
  const handler = window.webkit.messageHandlers.zarvoBridge;
  const plain = (v) => (typeof v === "function" || typeof v === "symbol" || typeof v === "bigint") ? {} : v;
  const post = (name, args) => handler.postMessage([name, ...Array.from(args, plain)]);
  const failed = '{"ok":false,"error":{"code":"NATIVE_OPERATION_FAILED","message":"本机操作失败，请稍后重试。","retryable":false}}';
  const listeners = { onTrayCommand: new Set(), onWindowRestored: new Set() };
  const bridge = {
    enableDialogDrag() { post("enableDialogDrag", arguments); },
    setTrayState() { post("setTrayState", arguments); },
    setTrayCommands() { post("setTrayCommands", arguments); },
    finishTrayCommand() { post("finishTrayCommand", arguments); },
    setWindowRestoreEvents() { post("setWindowRestoreEvents", arguments); },
    invoke() {
      let sent;
      try { sent = post("invoke", arguments); } catch (e) { return Promise.resolve(failed); }
      return sent.then((r) => (typeof r === "string" ? r : failed), () => failed);
    },
    addListener(name, fn) {
      const set = listeners[name];
      if (!set || typeof fn !== "function") return { remove() {} };
      set.add(fn);
      return { remove() { set.delete(fn); } };
    },
  };
  Object.defineProperty(window, "__zarvoEmit", {
    value: (name, arg) => {
      for (const fn of Array.from(listeners[name] || [])) {
        try { name === "onTrayCommand" ? fn(arg) : fn(); } catch (e) { console.error(String(e)); }
      }
    },
  });
  for (const [name, level] of [["warn", 2], ["error", 3]]) {
    const original = console[name].bind(console);
    console[name] = (...args) => {
      try { handler.postMessage(["__log", level, args.map((a) => String(a)).join(" ")]); } catch (e) {}
      original(...args);
    };
  }
  Object.defineProperty(window, "ZarvoBridge", { value: Object.freeze(bridge) });
})();)js";

// The page shown when no bundle is installed: it reads the core's state
// through the bridge.
constexpr const char* kBuiltinPage = R"html(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Zarvo</title>
<style>
body{margin:0;font-family:sans-serif;background:#f4f6f9;color:#1d2430}
header{height:40px;background:#1d2430;color:#fff;display:flex;align-items:center;padding:0 16px;font-weight:600}
main{padding:40px}
h1{font-size:22px;margin:0 0 12px}
.card{background:#fff;border-radius:8px;padding:20px;max-width:560px;box-shadow:0 1px 3px rgba(0,0,0,.12)}
dt{color:#657080;margin-top:10px}dd{margin:4px 0 0;font-size:18px}
</style></head>
<body><header>Zarvo</header><main><div class="card">
<h1>Zarvo 界面尚未安装</h1>
<p>未找到界面资源（Bundle 文件夹中的 index.html），请重新安装完整的 Zarvo。</p>
<dl><dt>内核状态</dt><dd id="state">正在读取…</dd><dt>混合代理端口</dt><dd id="port">—</dd></dl>
</div></main>
<script>
ZarvoBridge.invoke("core.snapshot", "{}").then((text) => {
  const r = JSON.parse(text);
  if (r.ok) {
    document.getElementById("state").textContent = r.data.state;
    document.getElementById("port").textContent = String((r.data.ports || {}).mixed ?? r.data.port ?? "—");
  } else {
    document.getElementById("state").textContent = r.error.code + "：" + r.error.message;
  }
});
</script></body></html>
)html";

// Copies a script value into a plain JsArg, which can be used on another thread without touching
// JavaScriptCore. A null pointer counts as undefined; arrays, functions and other objects keep
// only the kind kObject, without their content.
JsArg ToArg(JSCValue* v) {
  JsArg a;
  if (!v || jsc_value_is_undefined(v)) a.kind = JsArg::kUndefined;
  else if (jsc_value_is_null(v)) a.kind = JsArg::kNull;
  else if (jsc_value_is_boolean(v)) a = {JsArg::kBool, jsc_value_to_boolean(v) != 0, 0, {}};
  else if (jsc_value_is_number(v)) a = {JsArg::kNumber, false, jsc_value_to_double(v), {}};
  else if (jsc_value_is_string(v)) {
    // The string is a fresh allocation that belongs to the caller, so it is copied and then freed.
    gchar* s = jsc_value_to_string(v);
    a = {JsArg::kString, false, 0, s ? s : ""};
    g_free(s);
  } else a.kind = JsArg::kObject;
  return a;
}

// Unpacks the array posted by the bridge script, method name first. A value that is not an array
// gives an empty list, which OnBridgeCall treats as a call without a name.
std::vector<JsArg> ToArgs(JSCValue* array) {
  std::vector<JsArg> args;
  if (!jsc_value_is_array(array)) return args;
  JSCValue* length = jsc_value_object_get_property(array, "length");
  int n = jsc_value_to_int32(length);
  g_object_unref(length);
  // At most 16 items are read whatever length the page claims, so a call carries its name and up
  // to 15 arguments; the rest are dropped silently.
  for (int i = 0; i < n && i < 16; ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, static_cast<guint>(i));
    args.push_back(ToArg(item));
    g_object_unref(item);
  }
  return args;
}

// Resolves the page's promise with a string. For invoke, the bridge script passes a string through
// as it is and turns any other type into its own failure reply, so the text has to be the complete
// JSON envelope.
void ReturnText(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
  JSCValue* v = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Answers calls that have no result. The handler was registered with reply, so the promise behind
// postMessage stays pending until something is returned.
void ReturnNothing(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  JSCValue* v = jsc_value_new_undefined(ctx);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

}  // namespace

const char* MimeFor(const fs::path& p) {
  std::string ext = p.extension().string();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of a UTF-8 name can be. "Logo.PNG" becomes ".png" and gives image/png; "app.js.map" has
  // the extension ".map" and gives application/json.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".webp") return "image/webp";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

// Ends the request with a not-found error. The error object stays ours and is freed here; the
// request must not be finished a second time, so callers return right after this.
void FailRequest(WebKitURISchemeRequest* request, const char* message) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// Takes over `fd`: TRUE makes the stream close it, so the caller must not. The request holds its
// own reference to the stream while WebKit reads from it, which is why ours can be dropped at
// once.
void FinishWithFd(WebKitURISchemeRequest* request, int fd, gint64 size, const char* mime) {
  GInputStream* in = g_unix_input_stream_new(fd, TRUE);
  webkit_uri_scheme_request_finish(request, in, size, mime);
  g_object_unref(in);
}

// Opens `relative` below the folder `root_fd` one component at a time, no
// link followed: nothing outside the bundle folder can be reached.
int OpenBelow(int root_fd, const std::vector<std::string>& parts) {
  // Works on a duplicate because the loop closes each folder as it moves down, while `root_fd`
  // stays the caller's to close.
  int dir = ::dup(root_fd);
  for (size_t i = 0; i < parts.size() && dir >= 0; ++i) {
    bool last = i + 1 == parts.size();
    // O_NOFOLLOW guards only the last component of the path it is given, so each call gets a
    // single name. All but the last must be folders: for "assets/app.js", "assets" is opened with
    // O_DIRECTORY and "app.js" without.
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    ::close(dir);
    // A failed open leaves -1 here, which ends the loop and becomes the result; the folder above
    // it is already closed. On success the caller owns the descriptor.
    dir = next;
  }
  return dir;
}

std::optional<std::vector<std::string>> SchemePathParts(const char* uri, const char* expected_host) {
  // The path is kept percent-encoded so that it is decoded exactly once, below. Query and fragment
  // are split off by the parser and never reach the file name.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  // A URI that cannot be parsed has an empty host by now, so it is refused here together with the
  // wrong hosts.
  if (host != expected_host) return std::nullopt;
  if (path.empty() || path == "/") path = "/index.html";
  // Decoding comes before the split, so "%2e%2e" is already ".." when the segments are tested.
  gchar* decoded = g_uri_unescape_string(path.c_str(), "/");  // an encoded "/" or NUL is refused
  if (!decoded) return std::nullopt;
  std::string plain = decoded;
  g_free(decoded);
  std::vector<std::string> parts;
  // Index 1 skips the leading slash. "/assets/app.js" has 14 characters: the first pass takes 1 to
  // 7, "assets", the second 8 to 14, "app.js", and i = 15 ends the loop. Empty segments from
  // doubled or trailing slashes are dropped.
  for (size_t i = 1; i <= plain.size();) {
    size_t j = plain.find('/', i);
    if (j == std::string::npos) j = plain.size();
    std::string seg = plain.substr(i, j - i);
    if (seg == "." || seg == "..") return std::nullopt;
    if (!seg.empty()) parts.push_back(seg);
    i = j + 1;
  }
  // A path made only of slashes, such as "//", leaves nothing to open. Callers can therefore rely
  // on at least one part, as ServeBundle does when it uses parts.back().
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Builds the view in a fixed order: schemes and script handler first, then the view, its signals
// and its place in the window, and the first load last, so that the page's first request and
// bridge call find everything connected. `this` is handed to the callbacks without ownership, so
// the HostApp must outlive them.
void HostApp::CreateView() {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "zarvo-app", [](WebKitURISchemeRequest* r, gpointer self) { static_cast<HostApp*>(self)->ServeBundle(r); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context, "zarvo-image", [](WebKitURISchemeRequest* r, gpointer self) { static_cast<HostApp*>(self)->ServeImage(r); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure schemes do not count as mixed content, so the page may use pictures from the other
  // scheme. zarvo-image: is a different origin from the page and is therefore also enabled for
  // CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "zarvo-app");
  webkit_security_manager_register_uri_scheme_as_secure(security, "zarvo-image");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zarvo-image");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zarvoBridge", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zarvoBridge",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<HostApp*>(self)->OnBridgeCall(value, reply);
                     // TRUE tells WebKit that the reply is taken care of, even when it comes later
                     // from an invoke worker.
                     return TRUE;
                   }),
                   this);
  // Injected at document start so that window.ZarvoBridge exists before any script of the page
  // runs; the built-in page calls it from an inline script.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties. The view keeps its own references, so the local ones are released afterwards.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // No page outside zarvo-app: ever runs beside the bridge, in any frame;
  // new windows are refused.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // Response decisions must leave first: they are not navigation decisions, and
                     // the cast below would be wrong for them. FALSE hands the decision to
                     // WebKit's default.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     WebKitNavigationAction* a =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
                     // A request without a URI is refused like one with a foreign scheme. Pictures
                     // under zarvo-image: load as subresources, not navigations, so this test does
                     // not stop them.
                     if (!uri || !g_str_has_prefix(uri, "zarvo-app:")) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // The caption band: a press there moves the window and never reaches
  // the page.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer self) -> gboolean {
                     auto* app = static_cast<HostApp*>(self);
                     // Only a single press of the left button counts. GDK reports double clicks as
                     // a separate event type, which goes on to the page.
                     if (e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
                     // GTK gives logical pixels, so width and position are multiplied by the same
                     // scale factor: at scale 2, a press at x = 100 in a view 1200 wide is tested
                     // as 200 in 2400. The drag call below takes the unscaled root coordinates.
                     int width = gtk_widget_get_allocated_width(w) * gtk_widget_get_scale_factor(w);
                     int scale = gtk_widget_get_scale_factor(w);
                     if (!InCaption(e->x * scale, e->y * scale, width, app->dpi_)) return FALSE;
                     gtk_window_begin_move_drag(app->window_, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                                static_cast<gint>(e->y_root), e->time);
                     return TRUE;
                   }),
                   this);
  // The editor and the user centre lie over the main view.
  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  webkit_web_view_load_uri(view_, "zarvo-app://bundle/index.html");
}

// Answers zarvo-app: requests from the installed bundle folder. The folder is looked up again for
// each request, and every failure on the way ends as fd = -1, so one place decides between the
// built-in page and an error.
void HostApp::ServeBundle(WebKitURISchemeRequest* request) {
  auto found = SchemePathParts(webkit_uri_scheme_request_get_uri(request), "bundle");
  if (!found) return FailRequest(request, "not found");
  const std::vector<std::string>& parts = *found;

  fs::path bundle;
  try {
    // A lookup that throws leaves `bundle` empty, which is handled the same as a missing folder;
    // no exception may escape into WebKit's C callback.
    bundle = desktop::Folders::BundleRootDirectory(folders_.InstallRootDirectory());
  } catch (...) {
  }
  int root = bundle.empty() ? -1 : ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = root >= 0 ? OpenBelow(root, parts) : -1;
  // The descriptor from OpenBelow does not depend on the root, so the root can be closed before
  // the file is read.
  if (root >= 0) ::close(root);
  struct stat st {};
  // The opened descriptor is checked, not the path, so the file tested is the one served. A folder
  // can be opened read-only too, so a request for "/assets" gets this far and is turned down here.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // Without a bundle the built-in page stands in for index.html.
    if (parts.size() == 1 && parts[0] == "index.html") {
      // The page is a static string, so the stream needs neither a copy nor a function to free it.
      // It is served under the same URI as the real index.html, so it gets the bridge as well.
      GInputStream* in = g_memory_input_stream_new_from_data(kBuiltinPage, -1, nullptr);
      webkit_uri_scheme_request_finish(request, in, static_cast<gint64>(std::strlen(kBuiltinPage)), "text/html");
      g_object_unref(in);
      return;
    }
    return FailRequest(request, "not found");
  }
  FinishWithFd(request, fd, st.st_size, MimeFor(parts.back()));
}

// zarvo-image: followed by the rest of a background's file: URI.
void HostApp::ServeImage(WebKitURISchemeRequest* request) {
  constexpr const char* kFailed = "无法读取 Zarvo 保存的背景图片";
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string file_uri = "file:" + uri.substr(std::strlen("zarvo-image:"));
  try {
    fs::path path = PathFromUri(file_uri);
    // The name is tested before any folder is prepared. Every refusal in this method gives the
    // same message, so the page cannot tell which check failed.
    if (!IsGeneratedName(path.filename().string())) return FailRequest(request, kFailed);
    // The folder is computed afresh for every picture.
    fs::path folder =
        folders_.EnsureSecureConfigDir(folders_.InstallRootDirectory(), folders_.RequireCurrentUserSid()) / "appearance";
    path = ResolveBackgroundPath(folder, file_uri);
    struct stat dst {};
    // lstat does not follow links, so an "appearance" that is itself a link is refused. The open
    // below applies O_NOFOLLOW to the picture's own name in the same way.
    if (::lstat(folder.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return FailRequest(request, kFailed);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return FailRequest(request, kFailed);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return FailRequest(request, kFailed);
    }
    // Served from the descriptor that was checked.
    FinishWithFd(request, fd, st.st_size, "image/png");
  } catch (...) {
    FailRequest(request, kFailed);
  }
}

// Handles a message of the form [name, ...arguments] from the bridge script. Each call is answered
// exactly once: invoke later, from a worker's result, and everything else, unknown names included,
// with undefined before this returns.
void HostApp::OnBridgeCall(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* ctx = jsc_value_get_context(value);
  std::vector<JsArg> all = ToArgs(value);
  std::string name = all.empty() ? "" : ArgText(all[0]);
  // With an empty list the offset must be 0, since begin() + 1 would lie past the end.
  std::vector<JsArg> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (name == "invoke") {
    std::string method = ArgText(ArgAt(args, 0));
    std::string params = ArgText(ArgAt(args, 1));
    // The worker finishes after this method has returned, so the reply and the context each get an
    // extra reference. `answer` releases both on the main thread after replying, and so must run
    // exactly once per call.
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto answer = [reply, ctx](std::string text) {
      RunOnMain([reply, ctx, text = std::move(text)] {
        ReturnText(reply, ctx, text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    };
    try {
      // One detached worker per call; the reply is returned on the UI thread.
      std::thread([this, method = std::move(method), params = std::move(params), answer] {
        answer(dispatcher_->Invoke(method, params));
      }).detach();
    } catch (...) {
      answer(desktop::ErrorReply("NATIVE_BUSY", "本机暂时无法创建工作任务，请稍后重试。"));
    }
    return;
  }
  if (name == "setTrayState") {
    PostToMain(msg::kTrayState, ArgBool(ArgAt(args, 0)) ? 1 : 0, ArgBool(ArgAt(args, 1)) ? 1 : 0);
  } else if (name == "setTrayCommands") {
    // Remembers that the page listens for tray commands; EmitTrayCommand sends nothing before
    // this. Nothing in this method clears it again.
    tray_emitter_ = true;
    PostToMain(msg::kTrayCommands, static_cast<uint32_t>(ArgInt(ArgAt(args, 0))), 0);
  } else if (name == "finishTrayCommand") {
    PostToMain(msg::kTrayCommandDone, ArgBool(ArgAt(args, 0)) ? 1 : 0, 0);
  } else if (name == "setWindowRestoreEvents") {
    restore_emitter_ = ArgBool(ArgAt(args, 0));
  } else if (name == "enableDialogDrag") {
    // No native dialog to act on under Linux: the count stays 0.
  } else if (name == "__log") {
    // The bridge script sends 2 for console.warn and 3 for console.error.
    int level = ArgInt(ArgAt(args, 0));
    log_.OnUiLog(level >= 3 ? StartupLogFile::UiLevel::kError : StartupLogFile::UiLevel::kWarning,
                 ArgText(ArgAt(args, 1)));
  }
  ReturnNothing(reply, ctx);
}

// Returns false when the page has not asked for tray commands or there is no view. True means only
// that the script was handed to the view, not that a listener has run.
bool HostApp::EmitTrayCommand(std::string_view command) {
  if (!tray_emitter_ || !view_) return false;
  // The JSON dump supplies the quotes and escapes: the command quit yields
  // window.__zarvoEmit("onTrayCommand", "quit"), and a quote inside a command cannot end the
  // string early.
  std::string script = "window.__zarvoEmit(\"onTrayCommand\", " + nlohmann::json(std::string(command)).dump() + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return true;
}

// Sends nothing unless the page's last setWindowRestoreEvents call turned the events on. The
// result of the script is not awaited.
void HostApp::EmitWindowRestored() {
  if (!restore_emitter_ || !view_) return;
  webkit_web_view_evaluate_javascript(view_, "window.__zarvoEmit(\"onWindowRestored\")", -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace zarvo::desktophost
