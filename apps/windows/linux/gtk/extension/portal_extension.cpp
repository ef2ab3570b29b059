// The user centre's web-process extension: a user centre served below a
// path loads its root-relative resources (/assets/, /images/, /api/,
// /favicon.png) from below that path, as the portal's rewrite rule says.
// It runs inside WebKit's web process (built without the sanitizers) and
// is loaded only by portal contexts, which hand it the base origin and
// path. WebKit's request addresses are already canonical (lower-case
// host, default port dropped), the form the base is given in.
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>

namespace {

struct Base {
  std::string origin, path;
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string Rewrite(const Base& b, const std::string& uri) {
  if (b.path == "/" || !StartsWith(uri, b.origin + "/")) return uri;
  size_t end = uri.find_first_of("?#", b.origin.size());
  std::string path = uri.substr(b.origin.size(), end == std::string::npos ? std::string::npos : end - b.origin.size());
  std::string query;
  if (end != std::string::npos && uri[end] == '?') {
    size_t hash = uri.find('#', end);
    query = uri.substr(end, hash == std::string::npos ? std::string::npos : hash - end);
  }
  if (path == b.path || StartsWith(path, b.path + "/")) return uri;
  if (StartsWith(path, "/assets/") || StartsWith(path, "/images/") || StartsWith(path, "/api/") ||
      path == "/favicon.png")
    return b.origin + b.path + path + query;
  return uri;
}

gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer base) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  std::string rewritten = Rewrite(*static_cast<Base*>(base), uri);
  if (rewritten != uri) webkit_uri_request_set_uri(request, rewritten.c_str());
  return FALSE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ss)"))) return;
  const char* origin = nullptr;
  const char* path = nullptr;
  g_variant_get(const_cast<GVariant*>(data), "(&s&s)", &origin, &path);
  // Lives as long as the web process.
  auto* base = new Base{origin, path};
  g_signal_connect(extension, "page-created",
                   G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer b) {
                     g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), b);
                   }),
                   base);
}
