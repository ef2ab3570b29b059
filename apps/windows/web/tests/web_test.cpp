/*
 * Exercises the embedded web views of the Windows form without a real window or browser: address
 * rules, request members, the editor page's messages, the editor and portal hosts, and the jobs
 * that carry requests between threads. The fakes for the platform and its views append every
 * placement, post, script and close they log to one vector, so a test can compare both what
 * happened and in which order. In the host tests the test body plays the UI thread: it hands a job
 * to the host, then feeds page messages or browser events by hand and reads the job's future. The
 * job tests replace the main window with a queue, and the last one runs real worker threads
 * against it. Replies are mostly parsed as JSON before they are compared, so member order does not
 * matter.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "apps/windows/envelope.h"
#include "apps/windows/tests/support.h"
#include "apps/windows/web/editor.h"
#include "apps/windows/web/editor_page.h"
#include "apps/windows/web/jobs.h"
#include "apps/windows/web/linux/uri_linux.h"
#include "apps/windows/web/portal.h"
#include "apps/windows/web/portal_url.h"
#include "apps/windows/web/web_params.h"

namespace zarvo::webwindows {
namespace {

namespace fs = std::filesystem;
using desktop::HostError;
using desktop::ModelError;
using nlohmann::json;

// The raised code, "" when the call passed, "model" for a shape failure.
template <class F>
std::string CodeOf(F&& f) {
  // Only the two expected exception types are turned into text. Anything else passes through and
  // fails the calling test, so an unexpected error cannot be mistaken for a refusal.
  try {
    f();
    return "";
  } catch (const HostError& e) {
    // The text of a `HostError` is its code, which is why tables can compare this result directly
    // with names such as "PORTAL_URL_INVALID".
    return e.what();
  } catch (const ModelError&) {
    return "model";
  }
}

// Shared by the address tests and by the portal fixture's host, so it has to live at namespace
// scope, longer than any fixture built on it.
const EngineUriPlatform kUri;

// "ok", or the failure's code and message.
std::string MessageOf(const std::string& reply) {
  // A reply that is not JSON throws here, so each use also checks that the reply is well formed.
  // The same goes for an error whose code or message is not text.
  auto j = json::parse(reply);
  return j["ok"] ? "ok" : j["error"]["code"].get<std::string>() + " " + j["error"]["message"].get<std::string>();
}

// ---- addresses ----

TEST(PortalUrl, NormalForms) {
  struct Row {
    std::string in;
    UrlForm form;
    std::string code, normalized, origin, path;
  } rows[] = {
      {"https://example.com/user///", UrlForm::kBase, "", "https://example.com/user", "https://example.com", "/user"},
      {"https://example.com/", UrlForm::kBase, "", "https://example.com", "https://example.com", "/"},
      {"https://example.com", UrlForm::kBase, "", "https://example.com", "https://example.com", "/"},
      {"HTTPS://ExAmple.COM:443/User", UrlForm::kBase, "", "https://example.com/User", "https://example.com", "/User"},
      {"http://example.com:80/a", UrlForm::kPlain, "", "http://example.com/a", "http://example.com", "/a"},
      {"https://example.com:8443/a/", UrlForm::kPlain, "", "https://example.com:8443/a/", "https://example.com:8443", "/a/"},
      {"http://example.com:443/", UrlForm::kPlain, "", "http://example.com:443/", "http://example.com:443", "/"},
      {"https://bücher.example/x", UrlForm::kPlain, "", "https://xn--bcher-kva.example/x", "https://xn--bcher-kva.example", "/x"},
      {"https://BÜCHER.example/", UrlForm::kBase, "", "https://xn--bcher-kva.example", "https://xn--bcher-kva.example", "/"},
      {"https://example.com/a/./b/../c?q=1#f", UrlForm::kPlain, "", "https://example.com/a/c?q=1#f", "https://example.com", "/a/c"},
      {"http://[::1]:8080/u", UrlForm::kPlain, "", "http://[::1]:8080/u", "http://[::1]:8080", "/u"},
      {"http://127.0.0.1/user", UrlForm::kBase, "", "http://127.0.0.1/user", "http://127.0.0.1", "/user"},
      // Refused addresses.
      {"https://example.com/a b", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"https://example.com\\user", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"https://example.com/\x7f", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"https://user@example.com/", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"https://user:pw@example.com/", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"https://:pw@example.com/", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"ftp://example.com/", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"file:///etc/passwd", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"javascript:alert(1)", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"https:///path", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"/relative", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"https://example.com:70000/", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"https://example.com/user?x=1", UrlForm::kBase, "PORTAL_BASE_INVALID"},
      {"https://example.com/user#top", UrlForm::kBase, "PORTAL_BASE_INVALID"},
      {"https://a..b/", UrlForm::kPlain, "PORTAL_HOST_INVALID"},
      {"https://-bad.example/", UrlForm::kPlain, "PORTAL_HOST_INVALID"},
      // Escapes that would put a colon, a zone or a stray byte into the host.
      {"https://Exampl*e%c4o4:&p3s*:/t/:/", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"http://[fe80::1%25en0]/", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"http://a%2fb.example/", UrlForm::kPlain, "PORTAL_URL_INVALID"},
      {"https://Ex\u02d8:43/user", UrlForm::kPlain, "PORTAL_HOST_INVALID"},  // maps to a space
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    // Declared outside the lambda so that the result is still there after `CodeOf` has swallowed
    // or passed the call.
    PortalAddress a;
    EXPECT_EQ(CodeOf([&] { a = NormalizePortalUrl(kUri, r.in, r.form); }), r.code);
    // A refused address has no normal form, so neither the parts nor the second normalisation
    // below can be checked for it.
    if (!r.code.empty()) continue;
    EXPECT_EQ(a.normalized, r.normalized);
    EXPECT_EQ(a.origin, r.origin);
    EXPECT_EQ(a.path, r.path);
    // The normal form is a fixed point.
    EXPECT_EQ(NormalizePortalUrl(kUri, a.normalized, r.form).normalized, a.normalized);
  }
  std::string longest = "https://example.com/" + std::string(kMaxPortalUrlUnits - 20, 'a');
  EXPECT_EQ(CodeOf([&] { NormalizePortalUrl(kUri, longest, UrlForm::kPlain); }), "");
  EXPECT_EQ(CodeOf([&] { NormalizePortalUrl(kUri, longest + "a", UrlForm::kPlain); }), "PORTAL_URL_INVALID");
}

// A `PortalBase` has no trailing "/" unless it is the root, and the helpers rely on that when they
// compare or join paths. Both kinds of base are tried because the root must neither add a prefix
// nor shut anything out.
TEST(PortalUrl, BaseRewriteCheckoutAndDisplay) {
  PortalBase user{"https://example.com", "/user"};
  PortalBase root{"https://example.com", "/"};
  auto inside = [&](const PortalBase& b, std::string_view a) {
    return IsInsideBase(b, NormalizePortalUrl(kUri, a, UrlForm::kPlain));
  };
  EXPECT_TRUE(inside(user, "https://example.com/user"));
  EXPECT_TRUE(inside(user, "https://example.com/user/home"));
  EXPECT_TRUE(inside(user, "https://EXAMPLE.com:443/user/"));
  // "/userx" begins with the text "/user" but is another path segment. A plain prefix comparison
  // would let it in.
  EXPECT_FALSE(inside(user, "https://example.com/userx"));
  EXPECT_FALSE(inside(user, "https://example.com/"));
  // Host names lose their case when normalised, paths do not, so "/User" lies outside the base
  // "/user".
  EXPECT_FALSE(inside(user, "https://example.com/User"));
  // The scheme and the port are both part of the origin, so a differing one puts the address
  // outside even when host and path match.
  EXPECT_FALSE(inside(user, "http://example.com/user"));
  EXPECT_FALSE(inside(user, "https://example.com:8443/user"));
  EXPECT_TRUE(inside(root, "https://example.com/anything"));

  // Only some root-relative resources move below the base: "/assets/app.js?v=2" becomes
  // "/user/assets/app.js?v=2" with its query, while "#x" is dropped from the rewritten image
  // address. "/favicon.png" moves but "/favicon.ico" does not. An address already inside the base,
  // on another host, or under the root base comes back as it was, so nothing is prefixed twice.
  struct Rewrite {
    PortalBase base;
    std::string in, out;
  } rewrites[] = {
      {user, "https://example.com/assets/app.js?v=2", "https://example.com/user/assets/app.js?v=2"},
      {user, "https://example.com/images/a.png#x", "https://example.com/user/images/a.png"},
      {user, "https://example.com/api/user/info", "https://example.com/user/api/user/info"},
      {user, "https://example.com/favicon.png", "https://example.com/user/favicon.png"},
      {user, "https://example.com/favicon.ico", "https://example.com/favicon.ico"},
      {user, "https://example.com/user/assets/app.js", "https://example.com/user/assets/app.js"},
      {user, "https://example.com/other/app.js", "https://example.com/other/app.js"},
      {user, "https://cdn.example.com/assets/app.js", "https://cdn.example.com/assets/app.js"},
      {root, "https://example.com/assets/app.js?v=2", "https://example.com/assets/app.js?v=2"},
  };
  for (const auto& r : rewrites) EXPECT_EQ(RewriteResourceUrl(kUri, r.base, r.in), r.out) << r.in;
  // An address that does not normalise raises instead of being passed through, so a caller must be
  // ready for the exception.
  EXPECT_EQ(CodeOf([&] { RewriteResourceUrl(kUri, user, "data:text/plain,x"); }), "PORTAL_URL_INVALID");

  // Ten digits replace the first ten letters, so the length stays 64 and the text holds every
  // decimal digit as well as a letter.
  std::string hex64(64, 'a');
  hex64.replace(0, 10, "0123456789");
  // The refused rows each break one condition: 63 digits, 65 digits, upper-case letters, a query,
  // and a path beside the base. The last row shows that an address that cannot be parsed answers
  // false here, where the rewrite raises.
  struct Checkout {
    PortalBase base;
    std::string in;
    bool want;
  } checkouts[] = {
      {user, "https://example.com/user/api/guest/client-checkout/" + hex64, true},
      {root, "https://example.com/api/guest/client-checkout/" + hex64, true},
      {user, "https://example.com/user/api/guest/client-checkout/" + hex64.substr(1), false},
      {user, "https://example.com/user/api/guest/client-checkout/" + hex64 + "0", false},
      {user, "https://example.com/user/api/guest/client-checkout/" + std::string(64, 'A'), false},
      {user, "https://example.com/user/api/guest/client-checkout/" + hex64 + "?x=1", false},
      {user, "https://example.com/api/guest/client-checkout/" + hex64, false},
      {user, "not a url", false},
  };
  for (const auto& c : checkouts) EXPECT_EQ(IsClientCheckoutUrl(kUri, c.base, c.in), c.want) << c.in;

  // Query and fragment are cut, so a token carried in the query never reaches the text shown to
  // the user.
  EXPECT_EQ(DisplayUrl(kUri, "https://Example.com:443/user/home?token=secret#frag"), "https://example.com/user/home");
  // An address that is refused gives an empty text, not an exception.
  EXPECT_EQ(DisplayUrl(kUri, "mailto:x@example.com"), "");

  // This test takes a bare path and no origin, so the caller has to settle beforehand that the
  // address belongs to the base.
  EXPECT_TRUE(IsDownloadPath(user, "/user/api/user/downloads/zarvo.zip"));
  EXPECT_TRUE(IsDownloadPath(user, "/user/api/guest/assets/a"));
  // Without the "/user" prefix the path is not a download of this base. The portal host therefore
  // rewrites an address before it asks.
  EXPECT_FALSE(IsDownloadPath(user, "/api/user/downloads/zarvo.zip"));
  EXPECT_TRUE(IsDownloadPath(root, "/api/user/downloads/zarvo.zip"));
}

// ---- request members ----

TEST(WebParams, RectsAtDpiAndLimits) {
  // Only the last two calls use this rectangle directly; the helper below has an equal one as its
  // default.
  PixelRect client{0, 0, 1000, 800};
  // Returns code and rectangle together so that one comparison covers both. The default of 144
  // dots per inch scales by 1.5, while 96 leaves the numbers unchanged.
  auto read = [&](json rect, int dpi = 144, std::optional<PixelRect> c = PixelRect{0, 0, 1000, 800}) {
    PixelRect out;
    std::string code = CodeOf([&] { out = ReadWebRect(json{{"bounds", rect}}, "bounds", dpi, c, "PORTAL_BOUNDS_INVALID"); });
    return std::pair(code, out);
  };
  // At 1.5 the left and top edges are 10 * 1.5 = 15. The right edge is (10 + 100.5) * 1.5 =
  // 165.75, which comes out as 166, and the bottom is (10 + 50) * 1.5 = 90.
  EXPECT_EQ(read({{"x", 10}, {"y", 10}, {"width", 100.5}, {"height", 50}}), std::pair(std::string(), PixelRect{15, 15, 166, 90}));
  // 32768 is still an accepted width. It scales to 49152 and is then cut to the client area's
  // 1000, while the height becomes 10 * 1.5 = 15.
  EXPECT_EQ(read({{"x", 0}, {"y", 0}, {"width", 32768}, {"height", 10}}), std::pair(std::string(), PixelRect{0, 0, 1000, 15}));
  // A rectangle that reaches over the edge is cut, not refused: 900 + 500 = 1400 becomes 1000 and
  // 700 + 500 = 1200 becomes 800.
  EXPECT_EQ(read({{"x", 900}, {"y", 700}, {"width", 500}, {"height", 500}}, 96),
            std::pair(std::string(), PixelRect{900, 700, 1000, 800}));
  // With an empty client area nothing is left after the cut, and an empty result is an error. A
  // client area that cannot be read at all, the next case, gives the same code.
  EXPECT_EQ(read({{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}, 96, PixelRect{0, 0, 0, 0}).first, "PORTAL_BOUNDS_INVALID");
  EXPECT_EQ(read({{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}, 96, std::nullopt).first, "PORTAL_BOUNDS_INVALID");
  double inf = std::numeric_limits<double>::infinity();
  // Each row has the right shape but a value out of range. 32768.5 is just above the largest
  // width, and x = 2000 scales to 3000, beyond the client area's 1000, so nothing of it remains.
  // Infinity and NaN can be held by a JSON value built in memory, although JSON text has no way to
  // write them.
  json bad[] = {
      {{"x", -1}, {"y", 0}, {"width", 1}, {"height", 1}},
      {{"x", 0}, {"y", 0}, {"width", 32768.5}, {"height", 1}},
      {{"x", 0}, {"y", 0}, {"width", inf}, {"height", 1}},
      {{"x", 0}, {"y", 0}, {"width", std::nan("")}, {"height", 1}},
      {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}},
      {{"x", 2000}, {"y", 0}, {"width", 10}, {"height", 1}},
  };
  for (const auto& b : bad) EXPECT_EQ(read(b).first, "PORTAL_BOUNDS_INVALID") << b.dump();
  // A wrong type, an absent member or a value that is not an object is a failure of shape and
  // raises `ModelError`, not the range code passed by the caller.
  EXPECT_EQ(read({{"x", 0}, {"y", 0}, {"width", "1"}, {"height", 1}}).first, "model");
  EXPECT_EQ(read({{"x", 0}, {"y", 0}, {"width", 1}}).first, "model");
  EXPECT_EQ(read(json::array()).first, "model");
  EXPECT_EQ(CodeOf([&] { ReadWebRect(json::object(), "rect", 96, client, "EDITOR_RECT"); }), "model");
  // The same out-of-range value as above now carries the code given as the last argument, which is
  // how the editor and the portal share one reader.
  EXPECT_EQ(CodeOf([&] { ReadWebRect(json{{"rect", {{"x", -1}, {"y", 0}, {"width", 1}, {"height", 1}}}}, "rect", 96,
                                     client, "EDITOR_RECT"); }),
            "EDITOR_RECT");
}

TEST(WebParams, IdsSessionsAndContent) {
  // The two readers differ on purpose-made rows: a portal id refuses spaces and control
  // characters, an editor session accepts them. Both refuse an empty text, more than 128
  // characters and anything that is not text, and both accept letters outside ASCII.
  struct Row {
    json value;
    bool portal_ok, session_ok;
  } rows[] = {
      {"a", true, true},
      {std::string(128, 'x'), true, true},
      {std::string(129, 'x'), false, false},
      {"", false, false},
      {"a b", false, true},
      {"a\tb", false, true},
      {"a\x7f", false, true},
      {"账户-1", true, true},
      {42, false, false},
      {nullptr, false, false},
  };
  for (const auto& r : rows) {
    // `ReadEditorSession` looks for the member "session" by itself, so the portal reader is given
    // the same member name and one object serves both.
    json p{{"session", r.value}};
    EXPECT_EQ(CodeOf([&] { ReadPortalId(p, "session"); }).empty(), r.portal_ok) << r.value.dump();
    EXPECT_EQ(CodeOf([&] { ReadEditorSession(p); }).empty(), r.session_ok) << r.value.dump();
  }
  // An absent id gives the id code and not a shape failure, unlike the rectangle reader.
  EXPECT_EQ(CodeOf([&] { ReadPortalId(json::object(), "profileId"); }), "PORTAL_ID_INVALID");
  EXPECT_EQ(CodeOf([&] { ReadEditorSession(json{{"session", std::string(129, 'x')}}); }), "EDITOR_SESSION");

  // The limit itself is still accepted; the next check adds a single character and is refused.
  EXPECT_EQ(CodeOf([&] { CheckEditorContent(json{{"content", std::string(kMaxEditorContent, 'a')}}); }), "");
  EXPECT_EQ(CodeOf([&] { CheckEditorContent(json{{"content", std::string(kMaxEditorContent + 1, 'a')}}); }),
            "EDITOR_CONTENT");
  // 3,495,254 three-byte characters are within the unit limit but over the byte limit.
  std::string cjk;
  // Each character takes three bytes in UTF-8 but one UTF-16 unit, so the text has 3,495,254 units
  // and 10,485,762 bytes, two bytes more than 10 * 1024 * 1024. A check that counted units alone
  // would let it pass.
  for (int i = 0; i < 3'495'254; ++i) cjk += "中";
  EXPECT_EQ(CodeOf([&] { CheckEditorContent(json{{"content", cjk}}); }), "EDITOR_CONTENT");
  // The explicit length of 3 keeps the NUL inside the string; built from the literal alone it
  // would end after "a".
  EXPECT_EQ(CodeOf([&] { CheckEditorContent(json{{"content", std::string("a\0b", 3)}}); }), "EDITOR_CONTENT");
  EXPECT_EQ(CodeOf([&] { CheckEditorContent(json{{"content", 1}}); }), "model");
}

TEST(WebParams, RepliesStateAndScript) {
  // The editor has one code for all its failures, so only the message tells them apart.
  EXPECT_EQ(json::parse(EditorErrorReply("x")), json::parse(R"({"ok":false,"error":{"code":"EDITOR_FAILED","message":"x"}})"));
  EXPECT_EQ(json::parse(WebSuccessReply(json{{"a", 1}})), json::parse(R"({"ok":true,"data":{"a":1}})"));

  // Only session and address are set, which shows the defaults: an empty title, loading true and
  // both history flags false. The members for an error and an external address are left out
  // altogether until they have a value.
  PortalStateView s;
  s.session = "s";
  s.url = "https://example.com/user";
  EXPECT_EQ(PortalState(s), json::parse(R"({"session":"s","url":"https://example.com/user","title":"","loading":true,
                                            "canGoBack":false,"canGoForward":false})"));
  s.error = "e";
  s.external_url = "zarvo://import";
  s.external_kind = "import";
  auto j = PortalState(s);
  EXPECT_EQ(j["error"], "e");
  EXPECT_EQ(j["externalKind"], "import");

  // The quotation mark in the origin must arrive escaped inside the script's string literal;
  // otherwise it would end the literal and the rest of the origin would be read as code. The
  // script also stops in frames, on other origins and when the scheme is already set, so running
  // it twice raises one event.
  EXPECT_EQ(ColorSchemeScript("https://a.example\"", kSchemeDark),
            "(() => { if (window !== window.top || location.origin !== \"https://a.example\\\"\") return; const scheme = "
            "'dark'; if (window.__ZARVO_COLOR_SCHEME__ === scheme) return; window.__ZARVO_COLOR_SCHEME__ = scheme; "
            "window.dispatchEvent(new Event('zarvo-color-scheme')); })();");
}

TEST(WebParams, ProfileFolders) {
  // The expected digest is written out because the folder name on disk is derived from it. If the
  // hash or the way its inputs are joined changed, an existing profile would be given a new, empty
  // folder.
  EXPECT_EQ(ProfileFolderHash("p1", "https://example.com/user"),
            "88b06c14c56b4b5212cf489a29d199f6cc48779d3b2a62b0710cd85943453471");
  // 0x00 and 0x0f check that each byte gives two digits, with the leading zero kept.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexDigest(bytes, sizeof(bytes)), "000fa5ff");
  // Folder names are taken from the normal form of the base, so that spellings which differ only
  // in host case or a trailing "/" share one folder.
  auto base = [](std::string_view b) { return NormalizePortalUrl(kUri, b, UrlForm::kBase).normalized; };
  EXPECT_EQ(ProfileFolderHash("p1", base("https://example.com/user/")),
            ProfileFolderHash("p1", base("https://EXAMPLE.com/user")));
  // The profile and the base address both enter the hash; changing either one must lead to another
  // folder, or two accounts would share their cookies.
  EXPECT_NE(ProfileFolderHash("p1", base("https://example.com/user")), ProfileFolderHash("p2", base("https://example.com/user")));
  EXPECT_NE(ProfileFolderHash("p1", base("https://example.com/user")), ProfileFolderHash("p1", base("https://example.com/")));

  fs::path config = desktop::testing::Scratch("web-folders");
  fs::path first = PortalDataFolder(config, "p1", "https://example.com/user");
  EXPECT_EQ(first, config / "portal" / ProfileFolderHash("p1", "https://example.com/user"));
  EXPECT_TRUE(fs::is_directory(first));
  // The marker file proves that the second call reuses the folder as it is and does not clear or
  // recreate it.
  desktop::testing::WriteFile(first / "cookies", "kept");
  EXPECT_EQ(PortalDataFolder(config, "p1", "https://example.com/user"), first);  // reused
  EXPECT_EQ(desktop::testing::ReadFile(first / "cookies"), "kept");

  // A "portal" that is a link elsewhere, or a profile folder that is a file.
  fs::path linked = desktop::testing::Scratch("web-linked");
  // The link's target is a real, empty directory, so the refusal below comes from "portal" being a
  // link and not from a dangling target.
  fs::create_directories(linked / "elsewhere");
  fs::create_directory_symlink(linked / "elsewhere", linked / "portal");
  EXPECT_EQ(CodeOf([&] { PortalDataFolder(linked, "p1", "https://example.com/user"); }), "PORTAL_DIRECTORY_INVALID");
  // The check has to come before any folder is created, or the profile folder would have appeared
  // on the far side of the link.
  EXPECT_TRUE(fs::is_empty(linked / "elsewhere"));
  // The file sits exactly where the folder of "p3" would go. Another profile id is used because
  // the folder of "p1" already exists as a directory.
  desktop::testing::WriteFile(config / "portal" / ProfileFolderHash("p3", "https://x.example"), "");
  EXPECT_EQ(CodeOf([&] { PortalDataFolder(config, "p3", "https://x.example"); }), "PORTAL_DIRECTORY_INVALID");
  fs::remove_all(config);
  fs::remove_all(linked);
}

// ---- the editor page ----

TEST(EditorPage, MessagesAgainstPending) {
  // The source is compared whole, so an added "#x" already makes it foreign. A message with a
  // usable id that matches no pending job is ignored, while one that breaks the expected shape
  // fails. The id 7.9 finds the job under 7, yet the reply keeps 7.9 as the page sent it. Only
  // `ready` set to true is a report; with false the message is an ordinary answer.
  struct Row {
    std::string name;
    std::string source, message;
    PageOutcome outcome;
    std::string reply;  // of the job pending under 7, "" when it stays pending
    bool ready;
  } rows[] = {
      {"answer", std::string(kEditorPageAddress), R"({"id":7,"text":"x","session":"other"})", PageOutcome::kHandled,
       R"({"ok":true,"data":{"id":7,"text":"x","session":"s1"}})", true},
      {"fractional id", std::string(kEditorPageAddress), R"({"id":7.9})", PageOutcome::kHandled,
       R"({"ok":true,"data":{"id":7.9,"session":"s1"}})", true},
      {"error answer", std::string(kEditorPageAddress), R"({"id":7,"error":"bad yaml"})", PageOutcome::kHandled,
       R"({"ok":false,"error":{"code":"EDITOR_FAILED","message":"bad yaml"}})", false},
      {"other source", std::string(kEditorPageAddress) + "#x", R"({"id":7})", PageOutcome::kIgnored, "", false},
      {"not pending", std::string(kEditorPageAddress), R"({"id":8})", PageOutcome::kIgnored, "", false},
      {"negative id", std::string(kEditorPageAddress), R"({"id":-1})", PageOutcome::kIgnored, "", false},
      {"huge id", std::string(kEditorPageAddress), R"({"id":1e300})", PageOutcome::kIgnored, "", false},
      {"bare string", std::string(kEditorPageAddress), R"("hello")", PageOutcome::kFailed, "", false},
      {"not json", std::string(kEditorPageAddress), R"({"id":)", PageOutcome::kFailed, "", false},
      {"no id", std::string(kEditorPageAddress), R"({"text":"x"})", PageOutcome::kFailed, "", false},
      {"string id", std::string(kEditorPageAddress), R"({"id":"7"})", PageOutcome::kFailed, "", false},
      {"error not text", std::string(kEditorPageAddress), R"({"id":7,"error":1})", PageOutcome::kFailed, "", false},
      {"ready not bool", std::string(kEditorPageAddress), R"({"ready":1,"id":7})", PageOutcome::kFailed, "", false},
      {"ready false answers", std::string(kEditorPageAddress), R"({"ready":false,"id":7})", PageOutcome::kHandled,
       R"({"ok":true,"data":{"ready":false,"id":7,"session":"s1"}})", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a new conversation, since a handled message removes the job and may set
    // `ready`.
    EditorConversation e;
    // The reply must carry this session whatever the page claims: the first row sends "other" and
    // still gets "s1" back.
    e.session = "s1";
    auto job = std::make_shared<Job>("editor.read", "{}");
    e.pending[7] = job;
    std::vector<std::string> posts;
    auto outcome = HandlePageMessage(e, r.source, r.message, [&](std::string_view t) {
      posts.emplace_back(t);
      return true;
    });
    EXPECT_EQ(outcome, r.outcome);
    // No row reports `ready` as true, so nothing may be sent to the page.
    EXPECT_TRUE(posts.empty());
    // A successful answer marks the page ready; an error answer is handled as well but leaves the
    // flag unset.
    EXPECT_EQ(e.ready, r.ready);
    if (r.reply.empty()) {
      // A failed message leaves the job pending here just as an ignored one does. Failing all
      // pending requests is done one level up, by the editor host.
      EXPECT_EQ(e.pending.count(7), outcome == PageOutcome::kFailed || outcome == PageOutcome::kIgnored ? 1u : 0u);
      EXPECT_FALSE(job->answered.load());
    } else {
      EXPECT_EQ(e.pending.count(7), 0u);
      EXPECT_EQ(json::parse(job->future.get()), json::parse(r.reply));
    }
  }
}

TEST(EditorPage, ReadySendsTheOpenMessageOnce) {
  EditorConversation e;
  e.session = "s1";
  // The open request is stored here until the page reports that it can receive, because a message
  // posted earlier would find nobody listening.
  e.open_message = json{{"id", 1}, {"op", "open"}, {"content", "a: 1"}};
  auto open = std::make_shared<Job>("editor.open", "{}");
  e.pending[1] = open;
  std::vector<std::string> posts;
  auto post = [&](std::string_view t) {
    posts.emplace_back(t);
    return true;
  };
  EXPECT_EQ(HandlePageMessage(e, kEditorPageAddress, R"({"ready":true,"id":1})", post), PageOutcome::kHandled);
  EXPECT_EQ(HandlePageMessage(e, kEditorPageAddress, R"({"ready":true})", post), PageOutcome::kHandled);
  // Two ready reports lead to one post. A second one would open the document again over what the
  // user has typed.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0])["op"], "open");
  EXPECT_FALSE(open->answered.load());  // a ready report answers nothing
  // The flag waits for the answer to the open request, not for the page's own ready report.
  EXPECT_FALSE(e.ready);

  // A late answer for a job whose caller timed out keeps the first answer.
  open->Deliver(EditorErrorReply(text::kEditorTimeout));
  // The page's answer is still handled and takes the job off the pending list, although its
  // content no longer reaches anyone.
  EXPECT_EQ(HandlePageMessage(e, kEditorPageAddress, R"({"id":1})", post), PageOutcome::kHandled);
  EXPECT_EQ(json::parse(open->future.get())["error"]["message"], text::kEditorTimeout);
  EXPECT_TRUE(e.pending.empty());

  // When the open message cannot be posted the outcome is a failure, because the page would
  // otherwise wait for a document that never comes.
  EditorConversation failing;
  failing.open_message = json{{"op", "open"}};
  EXPECT_EQ(HandlePageMessage(failing, kEditorPageAddress, R"({"ready":true})", [](std::string_view) { return false; }),
            PageOutcome::kFailed);
}

// ---- the editor on the UI thread ----

struct FakeEditorView : EditorView {
  // Borrowed from the fake platform, which must outlive the view. The entries survive a closed
  // view, so a test can still look for its "close".
  std::vector<std::string>* log;
  bool post_ok = true, start_throws = false;
  explicit FakeEditorView(std::vector<std::string>* l) : log(l) {}
  // The entry has the form "place left,top,right,bottom visible", in pixels. The tests compare it
  // literally, so a changed format breaks them.
  void Place(const PixelRect& r, bool visible) override {
    log->push_back(fmt::format("place {},{},{},{} {}", r.left, r.top, r.right, r.bottom, visible));
  }
  void Start() override {
    // Logged before the throw, so a failed start still leaves an entry.
    log->push_back("start");
    if (start_throws) throw std::runtime_error("no view");
  }
  bool Post(std::string_view json) override {
    // The prefix "post " is five characters long; the tests cut it off with `substr(5)` to get at
    // the JSON.
    log->push_back("post " + std::string(json));
    return post_ok;
  }
  void Close() override { log->push_back("close"); }
};

struct FakeEditorPlatform : EditorPlatform {
  fs::path assets;
  std::vector<std::string> log;
  bool make_window = true, start_throws = false;
  std::weak_ptr<Editor> last;
  // 96 dots per inch means a scale of 1, so rectangles in the editor tests pass into the log
  // without conversion.
  int Dpi() override { return 96; }
  std::optional<PixelRect> ClientRect() override { return PixelRect{0, 0, 800, 600}; }
  fs::path AssetsFolder() override { return assets; }
  std::unique_ptr<EditorView> CreateView(std::weak_ptr<Editor> e, bool) override {
    // A null view stands for an absent host window, which the host must report as a failed open.
    if (!make_window) return nullptr;
    last = e;
    auto v = std::make_unique<FakeEditorView>(&log);
    // Copied when the view is made, so a test has to set the platform's flag before it opens the
    // editor.
    v->start_throws = start_throws;
    return v;
  }
};

class EditorHostTest : public ::testing::Test {
 protected:
  // The page file must exist, because an open without "index.html" in the assets folder is
  // refused.
  void SetUp() override {
    platform.assets = desktop::testing::Scratch("web-editor");
    desktop::testing::WriteFile(platform.assets / "index.html", "<html></html>");
  }
  void TearDown() override { fs::remove_all(platform.assets); }

  // Runs the request on the test's own thread and returns the job, not its reply: an editor
  // request may stay open until the page answers, and waiting for it here would block for good.
  std::shared_ptr<Job> Run(std::string method, json params) {
    auto job = std::make_shared<Job>(method, params.dump());
    host.HandleJob(job);
    return job;
  }
  // With the scale of 1 this rectangle is placed as 10,20,110,70, since the width and height are
  // added to the left and top edges.
  static json OpenParams(std::string session, bool read_only = false) {
    return json{{"session", session}, {"content", "a: 1"}, {"dark", false}, {"readOnly", read_only},
                {"rect", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}}}};
  }
  // The reply, or "" while the job waits.
  static std::string Reply(const std::shared_ptr<Job>& job) {
    // A wait of zero seconds only asks whether the reply is there. A plain `get` on a job that
    // still waits for the page would hang the test.
    if (job->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "";
    return MessageOf(job->future.get());
  }
  // Opens `session` and lets the page report ready and answer the open.
  std::shared_ptr<Job> OpenReady(std::string session, bool read_only = false) {
    // The steps have to run in this order: the open request creates the editor, the ready report
    // makes the host post the stored open message, and only the answer to that message makes the
    // editor accept further requests.
    auto job = Run("editor.open", OpenParams(session, read_only));
    auto e = host.current();
    host.PageMessage(e, kEditorPageAddress, R"({"ready":true})");
    // The id is read from the post just made instead of assuming 1, because ids go on counting
    // from one editor to the next within a host.
    auto id = json::parse(platform.log.back().substr(5))["id"].get<uint32_t>();
    host.PageMessage(e, kEditorPageAddress, json{{"id", id}, {"text", "a: 1"}}.dump());
    return job;
  }
  std::string LastPost() {
    // Searched from the end, because a placement or a close may have been logged after the last
    // post. An empty result means that nothing has been posted since the log was last cleared.
    for (auto it = platform.log.rbegin(); it != platform.log.rend(); ++it)
      if (it->starts_with("post ")) return it->substr(5);
    return "";
  }

  // Declared before the host and therefore destroyed after it. The host works with the platform,
  // and its views write into the platform's log.
  FakeEditorPlatform platform;
  EditorHost host{platform};
};

// Follows one read-only editor from opening to closing. Ids run through the whole test: the open
// request takes 1, the read 2 and the find 3.
TEST_F(EditorHostTest, ConversationOfOneEditor) {
  auto open = Run("editor.open", OpenParams("s1", true));
  EXPECT_EQ(Reply(open), "");
  // The view is placed before it is started. There is no post yet, since the page has not reported
  // ready.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"place 10,20,110,70 true", "start"}));
  // The session matches, but the page has not answered its open request, so the read fails at once
  // instead of waiting in a queue.
  EXPECT_EQ(MessageOf(Run("editor.read", {{"session", "s1"}})->future.get()), "EDITOR_FAILED " + std::string(text::kEditorNotReady));

  auto e = host.current();
  host.PageMessage(e, kEditorPageAddress, R"({"ready":true})");
  json sent = json::parse(LastPost());
  EXPECT_EQ(sent["op"], "open");
  EXPECT_EQ(sent["id"], 1);
  EXPECT_EQ(sent["content"], "a: 1");
  // The page names another session in its answer; the reply to the caller carries the editor's
  // own.
  host.PageMessage(e, kEditorPageAddress, R"({"id":1,"session":"page"})");
  EXPECT_EQ(json::parse(open->future.get())["data"]["session"], "s1");

  // The caller's id of 99 is replaced by the host's next one. If it went through, a caller could
  // pick the id of a request that is still pending.
  auto read = Run("editor.read", {{"session", "s1"}, {"id", 99}});
  EXPECT_EQ(json::parse(LastPost()), json::parse(R"({"session":"s1","id":2,"op":"read"})"));
  // Refused by the host without asking the page. It uses up no id either, for the find request
  // that follows gets 3.
  EXPECT_EQ(MessageOf(Run("editor.replace", {{"session", "s1"}, {"text", "b"}})->future.get()),
            "EDITOR_FAILED " + std::string(text::kEditorReadOnly));
  auto find = Run("editor.find", {{"session", "s1"}, {"query", "a"}});
  EXPECT_EQ(json::parse(LastPost())["op"], "find");
  // A request for another session gets the same message as one that comes too early, even though
  // an editor is open.
  EXPECT_EQ(MessageOf(Run("editor.read", {{"session", "s2"}})->future.get()), "EDITOR_FAILED " + std::string(text::kEditorNotReady));

  // The page's error answer fails only its request.
  host.PageMessage(e, kEditorPageAddress, R"({"id":3,"error":"no match"})");
  // Id 3 belongs to the find request. The read under id 2 is still unanswered and stays so until
  // the close below.
  EXPECT_EQ(Reply(find), "EDITOR_FAILED no match");
  EXPECT_EQ(host.current(), e);

  platform.log.clear();
  // A layout request is answered by the host straight away; the messages it sends to the page
  // expect no answer.
  auto layout = Run("editor.layout", {{"session", "s1"}, {"rect", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}},
                                      {"showFind", true}, {"dark", true}});
  EXPECT_EQ(Reply(layout), "ok");
  ASSERT_EQ(platform.log.size(), 3u);
  EXPECT_EQ(platform.log[0], "place 0,0,10,10 true");
  EXPECT_EQ(platform.log[1], R"(post {"op":"showFind"})");
  EXPECT_EQ(json::parse(platform.log[2].substr(5))["op"], "theme");
  // Without an id the page has nothing to answer, so no job is left pending for it.
  EXPECT_FALSE(json::parse(platform.log[2].substr(5)).contains("id"));
  platform.log.clear();
  Run("editor.layout", {{"session", "s1"}, {"rect", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}, {"visible", false}});
  EXPECT_EQ(platform.log, (std::vector<std::string>{"place 0,0,10,10 false"}));  // dark kept: no theme message

  // Closing a session that is not open succeeds with `closed` false, so a caller may close more
  // than once without an error.
  EXPECT_EQ(json::parse(Run("editor.close", {{"session", "other"}})->future.get())["data"]["closed"], false);
  EXPECT_EQ(json::parse(Run("editor.close", {{"session", "s1"}})->future.get())["data"]["closed"], true);
  // The unanswered read is failed by the close; otherwise its worker would wait until the
  // time-out.
  EXPECT_EQ(Reply(read), "EDITOR_FAILED " + std::string(text::kEditorClosed));
  EXPECT_EQ(host.current(), nullptr);
  EXPECT_EQ(platform.log.back(), "close");
}

TEST_F(EditorHostTest, FailedOpensLeaveThePreviousEditor) {
  OpenReady("s1");
  auto first = host.current();
  std::string invalid = "EDITOR_FAILED " + std::string(text::kEditorInvalid);
  // Each change spoils one thing, either in the parameters or in the platform. Since all of them
  // give the same message, the table can prove that an open was refused but not for which reason.
  struct Row {
    std::string name;
    std::function<void(json&)> change;
  } rows[] = {
      {"zero width", [](json& p) { p["rect"]["width"] = 0; }},
      {"outside the client area", [](json& p) { p["rect"]["x"] = 900; }},
      {"rect member -1", [](json& p) { p["rect"]["y"] = -1; }},
      {"content with NUL", [](json& p) { p["content"] = std::string("a\0b", 3); }},
      {"no dark", [](json& p) { p.erase("dark"); }},
      {"session of 129", [](json& p) { p["session"] = std::string(129, 's'); }},
      {"empty session", [](json& p) { p["session"] = ""; }},
      {"no assets", [&](json&) { fs::remove(platform.assets / "index.html"); }},
      {"no host window", [&](json&) { platform.make_window = false; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json p = OpenParams("s2");
    r.change(p);
    // Cleared so that an empty log afterwards proves that the open editor was neither moved nor
    // closed. All checks must therefore come before the previous editor is touched.
    platform.log.clear();
    EXPECT_EQ(MessageOf(Run("editor.open", p)->future.get()), invalid);
    EXPECT_EQ(host.current(), first);
    EXPECT_TRUE(platform.log.empty());
    // Undoes what the last two rows changed. Left in place, it would make later opens fail for
    // that reason, with the very same message.
    platform.make_window = true;
    desktop::testing::WriteFile(platform.assets / "index.html", "<html></html>");
  }
  EXPECT_EQ(MessageOf(Run("editor.unknown", {{"session", "s1"}})->future.get()), invalid);
  // The parameters are valid JSON but an array where an object is needed. `Run` is bypassed only
  // to pass the text exactly as written.
  auto bad = std::make_shared<Job>("editor.read", "[1]");
  host.HandleJob(bad);
  EXPECT_EQ(MessageOf(bad->future.get()), invalid);

  // A new open closes the previous editor and its ids continue.
  auto read = Run("editor.read", {{"session", "s1"}});
  // The same session name opened again still replaces the editor; it does not continue the old
  // one.
  auto second = Run("editor.open", OpenParams("s1"));
  EXPECT_EQ(Reply(read), "EDITOR_FAILED " + std::string(text::kEditorClosed));
  EXPECT_NE(host.current(), first);
  host.PageMessage(host.current(), kEditorPageAddress, R"({"ready":true})");
  // Because ids continue, a late answer from the replaced page cannot match a request of the new
  // one by its number.
  EXPECT_EQ(json::parse(LastPost())["id"], 3);  // after the first open (1) and the read (2)

  // A view that cannot start fails its open request and goes.
  platform.start_throws = true;
  EXPECT_EQ(MessageOf(Run("editor.open", OpenParams("s3"))->future.get()),
            "EDITOR_FAILED " + std::string(text::kEditorStartFailed));
  // Unlike the refusals above, a failed start comes after the previous editor has been closed, so
  // no editor is left. That is also why the open request of the second one is answered as closed.
  EXPECT_EQ(host.current(), nullptr);
  EXPECT_EQ(Reply(second), "EDITOR_FAILED " + std::string(text::kEditorClosed));
}

TEST_F(EditorHostTest, OnlyTheFormsPageAddressSpeaks) {
  // The Windows form maps an https virtual host to the page: the Linux
  // form's address is another source there, and the other way round.
  EditorHost windows{platform, kEditorVirtualHostPageAddress};
  // Built by hand because `Run` always uses the fixture's own host.
  auto open = std::make_shared<Job>("editor.open", OpenParams("s1").dump());
  windows.HandleJob(open);
  auto e = windows.current();
  ASSERT_NE(e, nullptr);
  windows.PageMessage(e, kEditorPageAddress, R"({"ready":true})");
  // The ready report came from the other form's address, so the open message has not been sent.
  EXPECT_EQ(LastPost(), "");
  windows.PageMessage(e, kEditorVirtualHostPageAddress, R"({"ready":true})");
  auto id = json::parse(LastPost())["id"];
  windows.PageMessage(e, kEditorPageAddress, json{{"id", id}}.dump());
  // The right id does not help a message from the wrong source; the request keeps waiting.
  EXPECT_EQ(Reply(open), "");
  windows.PageMessage(e, kEditorVirtualHostPageAddress, json{{"id", id}}.dump());
  EXPECT_EQ(Reply(open), "ok");

  auto linux_open = Run("editor.open", OpenParams("s2"));
  // This text would fail the editor if it came from the page itself. The source is checked before
  // the content, so from elsewhere it changes nothing.
  host.PageMessage(host.current(), kEditorVirtualHostPageAddress, R"("not even an object")");
  EXPECT_NE(host.current(), nullptr);
  EXPECT_EQ(Reply(linux_open), "");
  windows.Destroy();
}

TEST_F(EditorHostTest, TimeOutsFailuresAndTeardown) {
  // An expired open closes its editor; an expired read does not.
  auto open = Run("editor.open", OpenParams("s1"));
  // The order copies a real time-out: the worker first delivers its own reply, then the clean-up
  // notice reaches the UI thread.
  open->Deliver(EditorErrorReply(text::kEditorTimeout));
  host.HandleTimeout(open);
  EXPECT_EQ(host.current(), nullptr);

  OpenReady("s1");
  auto e = host.current();
  auto read = Run("editor.read", {{"session", "s1"}});
  read->Deliver(EditorErrorReply(text::kEditorTimeout));
  host.HandleTimeout(read);
  EXPECT_EQ(host.current(), e);
  // The expired read is taken off the list, so a late answer under its id will match nothing.
  EXPECT_TRUE(e->page.pending.empty());

  // An open answered after its caller gave up but before the notice: the
  // notice finds nothing and the editor stays.
  auto late = Run("editor.open", OpenParams("s2"));
  auto e2 = host.current();
  host.PageMessage(e2, kEditorPageAddress, R"({"ready":true})");
  // Three events in a row: the caller gives up, the page answers all the same, and only then the
  // notice arrives. The answer has already removed the job from the list, so the notice has no
  // open request left to clean up.
  late->Deliver(EditorErrorReply(text::kEditorTimeout));
  host.PageMessage(e2, kEditorPageAddress, json{{"id", json::parse(LastPost())["id"]}}.dump());
  host.HandleTimeout(late);
  EXPECT_EQ(host.current(), e2);
  // The first delivery counts. The page's later success does not replace the time-out the caller
  // has already received.
  EXPECT_EQ(Reply(late), "EDITOR_FAILED " + std::string(text::kEditorTimeout));

  // A page message that cannot be understood fails every pending request;
  // events of an editor that is no longer current do nothing.
  auto r1 = Run("editor.read", {{"session", "s2"}});
  auto r2 = Run("editor.find", {{"session", "s2"}});
  // `e` is the editor of the first session, long replaced. The host compares it with the current
  // one, so a late event from an old process cannot bring down the new editor.
  host.Fail(e, text::kEditorProcessGone);
  EXPECT_EQ(host.current(), e2);
  // Since the text carries no id, it cannot be matched with one request. Both pending ones are
  // failed and the editor is closed.
  host.PageMessage(e2, kEditorPageAddress, R"("just text")");
  EXPECT_EQ(Reply(r1), "EDITOR_FAILED " + std::string(text::kEditorPageInvalid));
  EXPECT_EQ(Reply(r2), "EDITOR_FAILED " + std::string(text::kEditorPageInvalid));
  EXPECT_EQ(host.current(), nullptr);

  OpenReady("s3");
  auto r3 = Run("editor.read", {{"session", "s3"}});
  // Tearing the host down must also answer what is still pending, so that no worker is left
  // waiting on a future.
  host.Destroy();
  EXPECT_EQ(Reply(r3), "EDITOR_FAILED " + std::string(text::kEditorClosed));
  EXPECT_EQ(host.current(), nullptr);
}

// ---- the portal on the UI thread ----

struct FakePortalView : PortalView {
  std::vector<std::string>* log;
  // `browser` starts false, as the browser comes up some time after the view. A test sets it to
  // true when it wants actions and scripts to reach the view.
  bool browser = false, start_ok = true;
  explicit FakePortalView(std::vector<std::string>* l) : log(l) {}
  void Layout(const PixelRect& r, bool visible) override {
    log->push_back(fmt::format("layout {},{},{},{} {}", r.left, r.top, r.right, r.bottom, visible));
  }
  // Reports failure by its return value, where the editor's view throws. It writes no log entry,
  // so an open shows up in the log only by its layout.
  bool Start() override { return start_ok; }
  bool HasBrowser() override { return browser; }
  void ApplyTheme(bool dark) override { log->push_back(fmt::format("theme {}", dark)); }
  void RunScript(std::string_view script) override {
    // Only the chosen scheme is of interest, so the script is reduced to one word: anything
    // without the quoted word 'dark' is logged as light.
    log->push_back(script.find("'dark'") != std::string_view::npos ? "script dark" : "script light");
  }
  // The two history answers differ, so a mix-up of back and forward would be visible in the state.
  bool CanGoBack() override { return true; }
  bool CanGoForward() override { return false; }
  void Reload() override { log->push_back("reload"); }
  void GoBack() override { log->push_back("back"); }
  void GoForward() override { log->push_back("forward"); }
  void Close() override { log->push_back("close"); }
};

struct FakePortalPlatform : PortalPlatform {
  fs::path config;
  std::vector<std::string> log;
  bool make_window = true, start_ok = true, overridden = false;
  // Not owned: the host owns the view, and this pointer is good only while that portal is open.
  // Each new view overwrites it.
  FakePortalView* last = nullptr;
  // 144 dots per inch scale by 1.5, so bounds in the log differ from those in the request and a
  // forgotten conversion would show.
  int Dpi() override { return 144; }
  std::optional<PixelRect> ClientRect() override { return PixelRect{0, 0, 1500, 900}; }
  fs::path ConfigFolder() override { return config; }
  bool DataFolderOverridden() override { return overridden; }
  std::unique_ptr<PortalView> CreateView(std::weak_ptr<Portal>) override {
    if (!make_window) return nullptr;
    auto v = std::make_unique<FakePortalView>(&log);
    v->start_ok = start_ok;
    last = v.get();
    return v;
  }
};

class PortalHostTest : public ::testing::Test {
 protected:
  void SetUp() override { platform.config = desktop::testing::Scratch("web-portal"); }
  void TearDown() override { fs::remove_all(platform.config); }

  // The job can live on the stack and be read at once, because the portal host answers every
  // request before `HandleJob` returns. A request left unanswered would make `get` wait forever.
  json Call(std::string method, json params) {
    Job job(method, params.dump());
    host.HandleJob(job);
    return json::parse(job.future.get());
  }
  // The base is written with capitals and a trailing "/", and the address carries a token, so that
  // every open also passes through the normalisation and the cutting of the query.
  static json OpenParams(std::string session = "s1") {
    return json{{"session", session},
                {"profileId", "p1"},
                {"baseUrl", "https://Example.com/user/"},
                {"url", "https://example.com/user/home?token=t"},
                {"bounds", {{"x", 10}, {"y", 10}, {"width", 100.5}, {"height", 50}}}};
  }
  static std::string Code(const json& reply) {
    return reply["ok"] ? "ok" : reply["error"]["code"].get<std::string>();
  }

  FakePortalPlatform platform;
  // Declared after the platform, so it is destroyed first, while the log its views write to still
  // exists.
  PortalHost host{platform, kUri};
};

TEST_F(PortalHostTest, Requests) {
  EXPECT_EQ(Code(Call("portal.read", {{"session", "s1"}})), "PORTAL_SESSION_CHANGED");
  json open = Call("portal.open", OpenParams());
  // The address in the state is the display form, so the token of the request is gone. Back is
  // reported as false although the fake view would say true, because no browser exists yet.
  EXPECT_EQ(open["data"], json::parse(R"({"session":"s1","url":"https://example.com/user/home","title":"",
                                          "loading":true,"canGoBack":false,"canGoForward":false})"));
  // The bounds are scaled by 1.5: left and top 15, right 110.5 * 1.5 = 165.75, shown as 166, and
  // bottom 60 * 1.5 = 90.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"layout 15,15,166,90 true"}));
  auto first = host.current();
  EXPECT_EQ(first->base_url, "https://example.com/user");
  EXPECT_EQ(first->data_folder, platform.config / "portal" / ProfileFolderHash("p1", "https://example.com/user"));
  EXPECT_TRUE(fs::is_directory(first->data_folder));

  // Refused opens leave the first portal open.
  struct Row {
    // An empty `message` stands for the general text that goes with "PORTAL_INVALID"; the other
    // codes have a text of their own. A malformed address gives the general code, a well-formed
    // one outside the base gives "PORTAL_URL_INVALID".
    std::string name;
    std::function<void(json&)> change;
    std::string code, message;
  } rows[] = {
      {"session with a space", [](json& p) { p["session"] = "a b"; }, "PORTAL_INVALID", ""},
      {"session with a control", [](json& p) { p["session"] = "a\x01"; }, "PORTAL_INVALID", ""},
      {"profile of 129", [](json& p) { p["profileId"] = std::string(129, 'p'); }, "PORTAL_INVALID", ""},
      {"address with a space", [](json& p) { p["url"] = "https://example.com/user/a b"; }, "PORTAL_INVALID", ""},
      {"backslash", [](json& p) { p["url"] = "https://example.com\\user"; }, "PORTAL_INVALID", ""},
      {"user information", [](json& p) { p["url"] = "https://u:p@example.com/user"; }, "PORTAL_INVALID", ""},
      {"too long", [](json& p) { p["url"] = "https://example.com/user/" + std::string(8192, 'a'); }, "PORTAL_INVALID", ""},
      {"other scheme", [](json& p) { p["url"] = "ftp://example.com/user"; }, "PORTAL_INVALID", ""},
      {"base with a query", [](json& p) { p["baseUrl"] = "https://example.com/user?a=1"; }, "PORTAL_INVALID", ""},
      {"no bounds", [](json& p) { p.erase("bounds"); }, "PORTAL_INVALID", ""},
      {"bounds outside", [](json& p) { p["bounds"]["x"] = 5000; }, "PORTAL_INVALID", ""},
      {"user agent null", [](json& p) { p["userAgent"] = nullptr; }, "PORTAL_USER_AGENT_INVALID",
       std::string(text::kPortalUserAgentType)},
      {"user agent empty", [](json& p) { p["userAgent"] = ""; }, "PORTAL_USER_AGENT_INVALID",
       std::string(text::kPortalUserAgentText)},
      {"user agent of 513", [](json& p) { p["userAgent"] = std::string(513, 'u'); }, "PORTAL_USER_AGENT_INVALID",
       std::string(text::kPortalUserAgentText)},
      {"user agent with a tab", [](json& p) { p["userAgent"] = "a\tb"; }, "PORTAL_USER_AGENT_INVALID",
       std::string(text::kPortalUserAgentText)},
      {"url of another host", [](json& p) { p["url"] = "https://other.example/user"; }, "PORTAL_URL_INVALID",
       std::string(text::kPortalUrlOutside)},
      {"url beside the base", [](json& p) { p["url"] = "https://example.com/userx"; }, "PORTAL_URL_INVALID",
       std::string(text::kPortalUrlOutside)},
      {"data folder overridden", [&](json&) { platform.overridden = true; }, "PORTAL_DATA_ISOLATION",
       std::string(text::kPortalDataIsolation)},
      {"no host window", [&](json&) { platform.make_window = false; }, "PORTAL_UNAVAILABLE",
       std::string(text::kPortalNoHostWindow)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json p = OpenParams("s2");
    r.change(p);
    platform.log.clear();
    json reply = Call("portal.open", p);
    EXPECT_EQ(Code(reply), r.code);
    EXPECT_EQ(reply["error"]["message"], r.message.empty() ? std::string(text::kPortalInvalid) : r.message);
    EXPECT_FALSE(reply["error"].contains("retryable"));
    EXPECT_EQ(host.current(), first);
    // No "close" and no "layout": every refusal must be decided before the open portal is touched.
    EXPECT_TRUE(platform.log.empty());
    // The last two rows change the platform and not the parameters, so it is put back for whatever
    // is opened next.
    platform.overridden = false;
    platform.make_window = true;
  }

  // 512 characters are the longest user agent accepted; the table above refused 513.
  json ua = OpenParams("s1");
  ua["userAgent"] = std::string(512, 'u');
  ua["visible"] = false;
  EXPECT_EQ(Code(Call("portal.open", ua)), "ok");
  // The old portal is closed before the new one is laid out, even under the same session name. The
  // `false` comes from the request's `visible`.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"close", "layout 15,15,166,90 false"}));
  // The old object is still held here after its view was closed. The flag is what lets events that
  // arrive late for it be recognised.
  EXPECT_TRUE(first->closing);
  EXPECT_EQ(host.current()->user_agent, std::string(512, 'u'));

  platform.log.clear();
  EXPECT_EQ(Code(Call("portal.update", {{"session", "s1"}, {"action", "refresh"}})), "PORTAL_ACTION_INVALID");
  EXPECT_EQ(Code(Call("portal.update", {{"session", "s2"}})), "PORTAL_SESSION_CHANGED");
  // An unknown action is refused before the layout is applied, so a bad request has no partial
  // effect.
  EXPECT_TRUE(platform.log.empty());
  // Before the browser exists an action changes only bounds and flags.
  json upd = Call("portal.update", {{"session", "s1"}, {"action", "reload"}, {"visible", true},
                                    {"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}});
  EXPECT_EQ(Code(upd), "ok");
  // The reload is left out since there is no browser to reload, yet the request succeeds. The new
  // bounds scale from 10 to 15.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"layout 0,0,15,15 true"}));
  platform.last->browser = true;
  platform.log.clear();
  upd = Call("portal.update", {{"session", "s1"}, {"action", "back"}});
  // Bounds are not part of this request, so the last ones are applied again; then the action runs.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"layout 0,0,15,15 true", "back"}));
  // With a browser in place the state now takes the view's own answer, which in the fake is true.
  EXPECT_EQ(upd["data"]["canGoBack"], true);
  // The session is the open one, so the code can only come from the unknown method.
  EXPECT_EQ(Code(Call("portal.fly", {{"session", "s1"}})), "UNSUPPORTED_METHOD");

  EXPECT_EQ(Call("portal.close", {{"session", "other"}})["data"]["closed"], false);
  EXPECT_NE(host.current(), nullptr);
  EXPECT_EQ(Call("portal.close", {{"session", "s1"}})["data"]["closed"], true);
  EXPECT_EQ(Code(Call("portal.update", {{"session", "s1"}})), "PORTAL_SESSION_CHANGED");

  // A browser that cannot start shows it; the request still succeeds.
  platform.start_ok = false;
  // Here the failure belongs to the portal's state, not to the request: the portal stays open and
  // shows the message, and `loading` is cleared because nothing will ever finish.
  json failed = Call("portal.open", OpenParams());
  EXPECT_EQ(Code(failed), "ok");
  EXPECT_EQ(failed["data"]["loading"], false);
  EXPECT_EQ(failed["data"]["error"], text::kPortalRuntimeMissing);
  host.Destroy();
  EXPECT_EQ(host.current(), nullptr);
}

TEST_F(PortalHostTest, NavigationRules) {
  ASSERT_EQ(Code(Call("portal.open", OpenParams())), "ok");
  auto p = host.current();
  std::string hex64(64, 'b');
  // `url` is compared only for allowed rows. A download asked for at the root of the origin is
  // allowed too and recorded under its rewritten address, "/user/api/user/downloads/zarvo.zip". A
  // checkout address lies inside the base but goes to the system browser; with 63 digits it is an
  // ordinary page.
  struct Row {
    std::string address;
    bool allowed;
    std::string external, kind, error, url;
    bool download;
  } rows[] = {
      {"https://example.com/user/plans", true, "", "", "", "https://example.com/user/plans", false},
      {"https://example.com/user/api/user/downloads/zarvo.zip", true, "", "", "",
       "https://example.com/user/api/user/downloads/zarvo.zip", true},
      {"https://example.com/api/user/downloads/zarvo.zip", true, "", "", "",
       "https://example.com/user/api/user/downloads/zarvo.zip", true},
      {"https://example.com/help", false, "https://example.com/help", "browser", "", "", false},
      {"https://other.example/x", false, "https://other.example/x", "browser", "", "", false},
      {"zarvo://install-config?url=x", false, "zarvo://install-config?url=x", "import", "", "", false},
      {"https://example.com/user/api/guest/client-checkout/" + hex64, false,
       "https://example.com/user/api/guest/client-checkout/" + hex64, "browser", "", "", false},
      {"https://example.com/user/api/guest/client-checkout/" + hex64.substr(1), true, "", "", "",
       "https://example.com/user/api/guest/client-checkout/" + hex64.substr(1), false},
      {"file:///etc/passwd", false, "", "", std::string(text::kPortalBlocked), "", false},
      {"blob:https://example.com/abc", false, "", "", std::string(text::kPortalBlocked), "", false},
  };
  uint64_t id = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    // The same portal serves all rows, so the fields a navigation may write are reset and each row
    // shows only its own effect.
    p->url = "https://example.com/user/home";
    p->external_url.clear();
    p->external_kind.clear();
    p->error.clear();
    p->download_pending = false;
    EXPECT_EQ(host.OnNavigationStarting(p, r.address, ++id), r.allowed);
    EXPECT_EQ(p->external_url, r.external);
    EXPECT_EQ(p->external_kind, r.kind);
    EXPECT_EQ(p->error, r.error);
    EXPECT_EQ(p->download_pending, r.download);
    // A refused navigation is not tracked, so its address and id are not taken over.
    if (r.allowed) {
      EXPECT_EQ(p->url, r.url);
      EXPECT_EQ(p->navigation_id, id);
    }
  }

  // A tracked load: a JSON document before the first load is refused.
  platform.last->browser = true;
  platform.log.clear();
  ASSERT_TRUE(host.OnNavigationStarting(p, "https://example.com/user/api.json", 50));
  // The response comes before the completion, as in a browser. JSON in place of the first page
  // means that something other than the user centre has answered.
  host.OnResponse(p, "https://example.com/user/api.json", 200, "application/json");
  host.OnNavigationCompleted(p, 50, true, false);
  EXPECT_EQ(p->error, text::kPortalNotUserCentre);
  // The navigation itself succeeded, but the response had already been refused, and completing it
  // must neither clear the error nor count as a loaded page.
  EXPECT_FALSE(p->page_loaded);
  EXPECT_TRUE(platform.log.empty());  // no theme script for a refused document

  ASSERT_TRUE(host.OnNavigationStarting(p, "https://example.com/user/", 51));
  // Starting another navigation clears the error of the last one.
  EXPECT_TRUE(p->error.empty());
  // Host case, media type case and the charset parameter must not matter, since servers write them
  // differently.
  host.OnResponse(p, "https://EXAMPLE.com/user/", 200, "Text/HTML; charset=utf-8");
  // 51 is being tracked. A failure that arrives for another id belongs to an earlier navigation
  // and must not end the current one.
  host.OnNavigationCompleted(p, 49, false, false);  // untracked: ignored
  EXPECT_TRUE(p->loading);
  host.OnNavigationCompleted(p, 51, true, false);
  EXPECT_TRUE(p->page_loaded);
  EXPECT_FALSE(p->loading);
  // The theme script runs once, after the first accepted page.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"script light"}));

  // After the first load JSON is accepted, a 404 never is, and a
  // certificate error fails the tracked navigation.
  ASSERT_TRUE(host.OnNavigationStarting(p, "https://example.com/user/api.json", 52));
  host.OnResponse(p, "https://example.com/user/api.json", 200, "application/json");
  EXPECT_TRUE(p->error.empty());
  // The status is checked whatever the media type, and also after a page has loaded.
  host.OnResponse(p, "https://example.com/user/api.json", 404, "text/html");
  EXPECT_EQ(p->error, text::kPortalNotUserCentre);
  ASSERT_TRUE(host.OnNavigationStarting(p, "https://example.com/user/secure", 53));
  host.OnNavigationCompleted(p, 53, false, false);
  EXPECT_EQ(p->error, text::kPortalLoadFailed);
  ASSERT_TRUE(host.OnNavigationStarting(p, "https://example.com/user/x", 54));
  // The last argument marks a navigation that was called off. It fails like the one before, but is
  // no error to show.
  host.OnNavigationCompleted(p, 54, false, true);  // cancelled
  EXPECT_TRUE(p->error.empty());

  // Base-origin blobs proceed once a page has loaded.
  EXPECT_TRUE(host.OnNavigationStarting(p, "blob:https://example.com/abc", 55));
  // The same address was refused in the table above, when no page had loaded yet. A blob counts as
  // a download, not as a page.
  EXPECT_TRUE(p->download_pending);

  // New windows: inside loads in the portal, outside goes out.
  EXPECT_EQ(host.OnNewWindow(p, "https://example.com/assets/app.js?v=2"),
            std::optional<std::string>("https://example.com/user/assets/app.js?v=2"));
  EXPECT_EQ(host.OnNewWindow(p, "blob:https://example.com/abc"), std::optional<std::string>("blob:https://example.com/abc"));
  // An empty result means that the portal loads nothing; the address is kept in `external_url` for
  // the caller to open elsewhere.
  EXPECT_EQ(host.OnNewWindow(p, "https://other.example/"), std::nullopt);
  EXPECT_EQ(p->external_url, "https://other.example/");
  EXPECT_EQ(host.OnNewWindow(p, "plenk://import"), std::nullopt);
  EXPECT_EQ(p->external_kind, "import");

  host.OnTitleChanged(p, std::string(300, 't'));
  // The title comes from the page, so its length is limited: 300 letters are cut to 200.
  EXPECT_EQ(p->title, std::string(200, 't'));
  host.OnSourceChanged(p, "https://example.com/user/after");
  EXPECT_EQ(p->url, "https://example.com/user/after");
  host.OnSourceChanged(p, "https://other.example/");
  // An address outside the base is not taken over, so the state keeps showing the last one inside.
  EXPECT_EQ(p->url, "https://example.com/user/after");
  host.OnProcessFailed(p);
  EXPECT_EQ(p->error, text::kPortalProcessGone);
  EXPECT_FALSE(p->loading);

  // Events of a closed portal do nothing, and its navigations are cancelled.
  Call("portal.close", {{"session", "s1"}});
  EXPECT_FALSE(host.OnNavigationStarting(p, "https://example.com/user/", 60));
  // 55 is the blob navigation, the last one allowed while the portal was open. The one refused
  // after the close has left no trace.
  EXPECT_EQ(p->navigation_id, 55u);
}

TEST_F(PortalHostTest, DownloadsAndTheme) {
  ASSERT_EQ(Code(Call("portal.open", OpenParams())), "ok");
  auto p = host.current();
  platform.log.clear();
  // Dark before any page has loaded: the browser's theme, no page script.
  Call("portal.update", {{"session", "s1"}, {"dark", true}});
  // The browser's theme is set before the layout. The page script is absent because there is no
  // page to run it in.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"theme true", "layout 15,15,166,90 true"}));
  platform.last->browser = true;

  // Only the tracked download navigation may be saved.
  ASSERT_TRUE(host.OnNavigationStarting(p, "https://example.com/user/api/user/downloads/zarvo.zip", 1));
  // A download is pending, but this address is not the one that was navigated to. Both refusals
  // also leave `loading` set, so the awaited download can still arrive.
  EXPECT_FALSE(host.OnDownloadStarting(p, "https://other.example/evil.exe"));
  EXPECT_FALSE(host.OnDownloadStarting(p, "https://example.com/user/other.zip"));
  EXPECT_TRUE(p->loading);
  // The browser reports the address without the "/user" prefix; it is rewritten first and then
  // matches the tracked one.
  EXPECT_TRUE(host.OnDownloadStarting(p, "https://example.com/api/user/downloads/zarvo.zip"));
  // A download replaces the page load, so the loading state ends here and not with a completed
  // page.
  EXPECT_FALSE(p->loading);
  // The browser reports the interrupted navigation as failed. Since the download was accepted,
  // that is not shown as an error.
  host.OnNavigationCompleted(p, 1, false, false);  // interrupted by the download
  EXPECT_TRUE(p->error.empty());
  EXPECT_FALSE(host.OnDownloadStarting(p, "blob:https://example.com/abc"));  // before the first load

  ASSERT_TRUE(host.OnNavigationStarting(p, "https://example.com/user/", 2));
  host.OnNavigationCompleted(p, 2, true, false);
  // The scheme chosen before any page had loaded was kept and is applied now.
  EXPECT_EQ(platform.log.back(), "script dark");
  EXPECT_TRUE(host.OnDownloadStarting(p, "blob:https://example.com/abc"));
  // For a blob the origin inside the address decides; another site's blob is refused even after
  // the page has loaded.
  EXPECT_FALSE(host.OnDownloadStarting(p, "blob:https://other.example/abc"));

  platform.log.clear();
  Call("portal.update", {{"session", "s1"}, {"dark", false}});
  // With a page loaded the script runs as well, between the browser's theme and the layout.
  EXPECT_EQ(platform.log, (std::vector<std::string>{"theme false", "script light", "layout 15,15,166,90 true"}));
  // The script is bound to the origin alone, without the base path, since that is what the page
  // can compare with `location.origin`.
  EXPECT_EQ(host.DocumentStartScript(*p), ColorSchemeScript("https://example.com", kSchemeFromMedia));

  // Only the part after the last "/" or "\" is kept, then leading dots and control characters go:
  // "../../.bashrc" becomes ".bashrc" and then "bashrc". When nothing is left, as with "...", the
  // name is "download".
  struct Name {
    std::string in, out;
  } names[] = {
      {"zarvo.zip", "zarvo.zip"},       {"../../.bashrc", "bashrc"}, {"a/b\\c.exe", "c.exe"},
      {"...", "download"},              {"", "download"},            {"x\ny.txt", "xy.txt"},
  };
  for (const auto& n : names) EXPECT_EQ(SafeDownloadName(n.in), n.out) << n.in;
}

// ---- jobs ----

// A main window whose UI thread is played by the test: posts queue up in
// order and the test runs them.
class QueuedWindow : public MainWindowPost {
 public:
  // Plain flags without a lock around their changes, so a test sets them only while no worker is
  // running.
  bool exists = true, accept = true;
  bool WindowExists() override { return exists; }
  bool Post(uint32_t message, std::shared_ptr<Job> job) override {
    std::lock_guard lock(mu_);
    // Returning false without queueing is how a window that refuses the message looks to the
    // worker.
    if (!accept) return false;
    queue_.emplace_back(message, std::move(job));
    cv_.notify_all();
    return true;
  }
  std::pair<uint32_t, std::shared_ptr<Job>> Take() {
    std::unique_lock lock(mu_);
    // The predicate covers both orders: a post made before the wait began is found at once, and a
    // wake-up without a post goes back to waiting. With no post at all this blocks for good.
    cv_.wait(lock, [&] { return !queue_.empty(); });
    auto front = std::move(queue_.front());
    // Taken from the front, so messages come out in the order they were posted. The tests rely on
    // that to see the job before its clean-up.
    queue_.erase(queue_.begin());
    return front;
  }
  size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint32_t, std::shared_ptr<Job>>> queue_;
};


TEST(Jobs, WorkerSideFailures) {
  QueuedWindow w;
  w.exists = false;
  EXPECT_EQ(MessageOf(InvokeEditorJob(w, "editor.read", "{}")), "EDITOR_FAILED 主窗口尚未就绪");
  EXPECT_EQ(MessageOf(InvokePortalJob(w, "portal.read", "{}")), "PORTAL_UNAVAILABLE 程序窗口尚未就绪。");
  w.exists = true;
  // The name is compared with its case, and an unknown one is refused on the worker's side.
  // Nothing was queued for it, as the first message taken below is the editor's.
  EXPECT_EQ(MessageOf(InvokePortalJob(w, "portal.Read", "{}")), "UNSUPPORTED_METHOD 不支持此用户中心操作。");
  w.accept = false;
  EXPECT_EQ(MessageOf(InvokeEditorJob(w, "editor.read", "{}")), "EDITOR_FAILED 未能向编辑器提交请求");
  EXPECT_EQ(MessageOf(InvokePortalJob(w, "portal.read", "{}")), "PORTAL_UNAVAILABLE 无法向用户中心发送请求。");
  w.accept = true;

  // Nobody runs the queue: the editor answers its time-out and posts the
  // clean-up after the job; the portal posts nothing more, and its job is
  // never executed afterwards.
  EXPECT_EQ(MessageOf(InvokeEditorJob(w, "editor.open", "{}", std::chrono::milliseconds(0))),
            "EDITOR_FAILED 编辑器未在限时内响应，请重试");
  auto [m1, j1] = w.Take();
  auto [m2, j2] = w.Take();
  EXPECT_EQ(m1, kEditorJobMessage);
  EXPECT_EQ(m2, kEditorJobTimeoutMessage);
  // Both messages carry the same job, which is how the clean-up knows which request has expired.
  EXPECT_EQ(j1, j2);
  bool ran = false;
  // The job has already been answered with the time-out, so the handler is skipped. Opening an
  // editor now would leave one that nobody asked for any longer.
  RunEditorJob(*j1, [&](Job&) { ran = true; });
  EXPECT_FALSE(ran);

  EXPECT_EQ(MessageOf(InvokePortalJob(w, "portal.read", "{}", std::chrono::milliseconds(0))),
            "PORTAL_TIMEOUT 用户中心未响应，请稍后重试。");
  auto [m3, j3] = w.Take();
  EXPECT_EQ(m3, kPortalJobMessage);
  EXPECT_EQ(w.Queued(), 0u);
  RunPortalJob(*j3, [&](std::string_view, std::string) {
    ran = true;
    return std::string();
  });
  EXPECT_FALSE(ran);

  // UI-side failures.
  auto job = std::make_shared<Job>("editor.open", "{}");
  // The exception must not leave the UI thread's message handler. Its text is replaced by the
  // general message, so the internal code does not reach the user.
  RunEditorJob(*job, [](Job&) { throw std::runtime_error("EDITOR_RECT"); });
  EXPECT_EQ(MessageOf(job->future.get()), "EDITOR_FAILED 编辑器参数、安装资源或窗口状态无效");
  auto pjob = std::make_shared<Job>("portal.open", "{}");
  // The same holds for the portal: the precise code "PORTAL_HOST_INVALID" is folded into
  // "PORTAL_INVALID".
  RunPortalJob(*pjob, [](std::string_view, std::string) -> std::string { throw HostError("PORTAL_HOST_INVALID"); });
  EXPECT_EQ(MessageOf(pjob->future.get()), "PORTAL_INVALID 用户中心地址、会话或显示区域无效，请重新打开该订阅。");
}

// The worker's time-out races the UI thread's answer: whichever wins, the
// worker gets exactly one well-formed reply, an editor answer that won
// stands, and a portal job the UI thread dequeues after the time-out is
// never executed.
TEST(Jobs, TimeOutRacesTheAnswer) {
  for (int round = 0; round < 200; ++round) {
    QueuedWindow w;
    auto wait = std::chrono::microseconds(round * 5);
    std::string editor_reply, portal_reply;
    // The worker writes its reply into a local of this round. It may be read only after the join,
    // which also keeps the reference valid.
    std::thread editor_worker([&] {
      editor_reply = InvokeEditorJob(w, "editor.read", "{}", std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    });
    // The UI thread: the job, then (when the worker gave up) its clean-up.
    auto [m, job] = w.Take();
    ASSERT_EQ(m, kEditorJobMessage);
    // Stays false in two cases: the job was already answered, so the handler never ran, or it ran
    // and `Deliver` lost to the time-out.
    bool delivered = false;
    RunEditorJob(*job, [&](Job& j) { delivered = j.Deliver(WebSuccessReply(json{{"round", round}})); });
    // After the join the worker has made all its posts, so the queue length below is final.
    editor_worker.join();
    EXPECT_EQ(MessageOf(editor_reply), delivered ? "ok" : "EDITOR_FAILED 编辑器未在限时内响应，请重试");
    // A worker that stopped waiting posts the clean-up even when the answer
    // then won the exchange; one that lost the exchange always does.
    if (!delivered) {
      ASSERT_EQ(w.Queued(), 1u);
    }
    // Takes the clean-up off the queue if there is one, so that the portal half starts with an
    // empty queue and its first message is its own job.
    if (w.Queued() == 1) {
      EXPECT_EQ(w.Take().first, kEditorJobTimeoutMessage);
    }

    std::atomic<bool> executed{false};
    std::thread portal_worker([&] {
      portal_reply = InvokePortalJob(w, "portal.read", "{}", std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    });
    auto [pm, pjob] = w.Take();
    ASSERT_EQ(pm, kPortalJobMessage);
    // Read before the job is run, because only then does it prove something: if it is already true
    // the handler must not run. If it is false, the worker may still give up a moment later, and
    // both endings are allowed.
    bool gave_up_before = pjob->answered.load();
    RunPortalJob(*pjob, [&](std::string_view, std::string) {
      executed = true;
      return WebSuccessReply(json::object());
    });
    portal_worker.join();
    if (gave_up_before) {
      EXPECT_FALSE(executed.load());
    }
    auto text = MessageOf(portal_reply);
    EXPECT_TRUE(text == "ok" || text == "PORTAL_TIMEOUT 用户中心未响应，请稍后重试。") << text;
    // A success can only have come from the handler. The reverse does not hold: the handler may
    // have run and still lost to the time-out.
    if (text == "ok") {
      EXPECT_TRUE(executed.load());
    }
    // The portal posts no clean-up, whichever side won.
    EXPECT_EQ(w.Queued(), 0u);
  }
}

}  // namespace
}  // namespace zarvo::webwindows
