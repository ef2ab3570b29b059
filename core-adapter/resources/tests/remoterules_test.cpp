// Remote rule sets: the request rules as tables, the routes over dial
// seams with small limits, and real fetches from one nginx (plain on
// 127.0.0.1, a second host on 127.0.0.2 that logs what it was sent, TLS
// with HTTP/2 on 127.0.0.3, all on one port chosen at run time) and
// through tinyproxy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core-adapter/engine.h"
#include "core-adapter/resources/presetrules.h"
#include "core-adapter/resources/remoterules.h"
#include "core-adapter/resources/ruledownload.h"
#include "core-adapter/settings/profile_normalize.h"
#include "core-adapter/tests/core_test_support.h"
#include "core-adapter/subscription/dial.h"
#include "core-adapter/subscription/proxy.h"
#include "engine/common/async/timeout.h"
#include "engine/common/value/json.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter::resources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty, so a comparison fails with a readable difference.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole file. The stream is a temporary, so the bytes are flushed and the file closed
// before the next statement, when nginx or the core may read it. The folder has to exist.
void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Empty on success, so a table can hold the expected error as plain text.
std::string ErrorText(const Result<url::URL>& r) { return r ? "" : r.error().Text(); }

// Each address is either kept, perhaps rewritten, or refused with one common text; `want` holds
// whichever applies.
TEST(RemoteRuleAddress, Rule) {
  const std::string bad = "请填写有效的 HTTP 或 HTTPS 规则文件地址";
  const std::string base = "https://example.com/";
  struct Row {
    std::string in, want;  // want: the address as kept, or the error
  };
  // The limit counts the whole address: the base has 20 characters, so 4076 more are accepted and
  // 4077 refused. The part after "#" is dropped and the user part stays. A GitHub page address
  // turns into its raw form only over https, on the default port or 443, with an owner and a file
  // after the branch; the host is compared without regard to case but keeps its spelling.
  const std::vector<Row> rows = {
      {base + std::string(4096 - base.size(), 'a'), base + std::string(4096 - base.size(), 'a')},
      {base + std::string(4097 - base.size(), 'a'), bad},
      {"ftp://example.com/r.txt", bad},
      {"https:///r.txt", bad},
      {"https://example.com/a\\b", bad},
      {"https://example.com/a\x7f", bad},
      {"https://example.com/a\xc2\x85", bad},
      {"https://example.com/r.txt#part", "https://example.com/r.txt"},
      {"https://u:p@example.com/r.txt", "https://u:p@example.com/r.txt"},
      {"https://GitHub.com/o/r/blob/main/dir/list.txt", "https://GitHub.com/o/r/raw/main/dir/list.txt"},
      {"https://github.com:443/o/r/blob/main/list.txt", "https://github.com:443/o/r/raw/main/list.txt"},
      {"https://github.com/o/r/blob/main", "https://github.com/o/r/blob/main"},
      {"https://github.com:8443/o/r/blob/main/list.txt", "https://github.com:8443/o/r/blob/main/list.txt"},
      {"http://github.com/o/r/blob/main/list.txt", "http://github.com/o/r/blob/main/list.txt"},
      {"https://github.com//r/blob/main/list.txt", "https://github.com//r/blob/main/list.txt"},
  };
  for (const auto& row : rows) {
    auto u = remoteRuleURL(row.in);
    EXPECT_EQ(u ? u->String() : ErrorText(u), row.want) << row.in;
  }
}

// Turns a row's JSON into the mapping the rule takes. Broken test input is reported here and goes
// on as an empty mapping, so it cannot crash the table.
value::Mapping Headers(const std::string& json) {
  auto v = value::ParseJSON(json);
  EXPECT_TRUE(v && v->IsMapping()) << json;
  return v ? v->AsMapping() : value::Mapping();
}

// Builds `n` headers with distinct names, so that only the count can be refused: Many(2) is
// {"x-0":"v","x-1":"v"}.
std::string Many(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("\"x-") + std::to_string(i) + "\":\"v\"";
  return out + "}";
}

// The header rule has several error texts, so each row also shows which check speaks for which
// input.
TEST(RemoteRuleHeaders, Rule) {
  const std::string entry = "远程规则请求头名称、数量或内容无效";
  const std::string transport = "远程规则请求头包含专用于传输层的字段";
  struct Row {
    std::string json, want;  // want: "" for accepted
  };
  // The edges come in pairs: 32 and 33 headers, names of 128 and 129 characters. The size limit
  // counts name and value together: "x-big" has 5 characters, so a value of 16379 reaches 16384
  // exactly and one more is too long. A tab may stand in a value; a line feed or DEL may not.
  // Names that differ only in case are duplicates.
  const std::vector<Row> rows = {
      {Many(32), ""},
      {Many(33), "远程规则最多设置 32 个请求头"},
      {R"({"Authorization":"Bearer t","Cookie":["a=1","b=2"]})", ""},
      {R"({"X-Tab":"a\tb"})", ""},
      {R"({"x-n":1})", "远程规则请求头需要文本内容"},
      {R"({"x-n":["a",1]})", "远程规则请求头需要文本内容"},
      {R"({"x-n":[]})", entry},
      {R"({"x,n":"v"})", entry},
      {R"({"x n":"v"})", entry},
      {R"({"":"v"})", entry},
      {"{\"" + std::string(129, 'a') + "\":\"v\"}", entry},
      {"{\"" + std::string(128, 'a') + "\":\"v\"}", ""},
      {R"({"x-a":"1","X-A":"2"})", entry},
      {R"({"x-a":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"]})", entry},
      {R"({"Host":"h"})", transport},
      {R"({"PROXY-AUTHORIZATION":"Basic x"})", transport},
      {R"({"Transfer-Encoding":"chunked"})", transport},
      {R"({"x-lf":"a\nb"})", "远程规则请求头包含无效字符"},
      {R"({"x-del":"a\u007fb"})", "远程规则请求头包含无效字符"},
      {"{\"x-big\":\"" + std::string(16384 - 5, 'v') + "\"}", ""},
      {"{\"x-big\":\"" + std::string(16384 - 4, 'v') + "\"}", "远程规则请求头过长"},
  };
  for (const auto& row : rows) {
    // Long rows are cut to 80 characters in the failure message only.
    auto h = remoteRuleHeaders(Headers(row.json));
    EXPECT_EQ(h ? "" : h.error().Text(), row.want) << row.json.substr(0, 80);
  }
  // Accepted headers are keyed in lower case and keep the order of their values; the canonical
  // spelling comes from the separate function checked below.
  auto h = remoteRuleHeaders(Headers(R"({"X-Custom":["a","b"]})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (RuleHeaderMap{{"x-custom", {"a", "b"}}}));
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"x-custom-NAME", "X-Custom-Name"}, {"user-agent", "User-Agent"}, {"www-authenticate", "Www-Authenticate"}})
    EXPECT_EQ(canonicalRuleHeaderName(in), want);
}

// The text is a parameter of the coroutine and so lives in its frame. FailingDial's lambda is an
// ordinary function that calls this one: if the lambda were the coroutine itself, its captured
// text could be gone once the lambda is destroyed.
Task<Result<net::ConnPtr>> FailWith(std::string text) { co_return Fail(Error(std::move(text))); }
subscription::DialFunc FailingDial(std::string text) {
  return [text](async::Context, std::string, std::string) { return FailWith(text); };
}

// A dial that never answers: it ends with its context.
subscription::DialFunc SilentDial() {
  // Captures nothing, and takes the context by value, so the suspended coroutine depends on
  // nothing outside its frame.
  return [](async::Context ctx, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    // The hour is far beyond every limit used here. The sleep ends with the context's error, which
    // is handed on so that the route is reported as timed out; "woke" would mean that no limit had
    // cut it off.
    auto waited = co_await async::Sleep(ctx, std::chrono::hours(1));
    if (waited) co_return Fail(Error("woke"));
    co_return Fail(std::move(waited.error()));
  };
}

// Checks only the plan, that is labels, order and limits; nothing is downloaded.
TEST(RemoteRuleRoutes, LabelsLimitsAndTheCurrentConnection) {
  RuleNetwork net;
  // The default total is exactly the sum of the three routes: 7 + 8 + 9 seconds.
  EXPECT_EQ(net.overallLimit, 24s);
  auto published = [](async::Context, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    co_return Fail(Error("tunnel"));
  };
  struct Row {
    bool allow, handle;
    std::vector<std::string> want;
  };
  // The current connection is offered only when the caller allows it and a tunnel dial exists;
  // either one missing leaves the first two routes.
  for (const Row& row : std::vector<Row>{{true, true, {"直连:7", "系统代理:8", "当前连接:9"}},
                                         {false, true, {"直连:7", "系统代理:8"}},
                                         {true, false, {"直连:7", "系统代理:8"}}}) {
    // Refers to `row`, which is fine because the function is replaced on each turn before it is
    // used again.
    net.tunnel = [&]() -> std::optional<subscription::DialFunc> {
      if (!row.handle) return std::nullopt;
      return subscription::DialFunc(published);
    };
    std::vector<std::string> got;
    for (const auto& r : remoteRuleRoutes(net, row.allow))
      got.push_back(r.label + ":" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(r.limit).count()));
    // The two flags are printed on failure to tell the rows apart.
    EXPECT_EQ(got, row.want) << row.allow << row.handle;
  }
}

// Hands the body through unchanged under a fixed type and format, so a test compares exactly the
// bytes that were transferred.
RuleContentCheck AcceptAll() {
  return [](std::string body) -> Result<normalizedRemoteRule> { return normalizedRemoteRule{"domain", "text", std::move(body)}; };
}

// Runs one download to its end on the test's thread. The fixed user agent is what the log
// comparisons look for; `roots` is needed only for https addresses.
Result<normalizedRemoteRule> Download(std::vector<RuleRoute> routes, std::chrono::nanoseconds overall, const std::string& u,
                                RuleContentCheck check = AcceptAll(), RuleHeaderMap headers = {},
                                ssl::CertPoolPtr roots = nullptr) {
  auto target = url::Parse(u);
  EXPECT_TRUE(target) << u;
  return downloadRemoteRuleBlocking(std::move(routes), overall, *target, std::move(headers), "zarvo-test/1",
                                    std::move(roots), std::move(check));
}

// A download that fails on every route reports one line per route, label first, in the order
// tried.
TEST(RemoteRuleRoutes, FailuresAreCombinedInOrderWithinTheLimits) {
  RuleNetwork net;
  net.direct = FailingDial("connection refused");
  // No proxy for this address is an answer, not a failure of the lookup; the route then reports
  // that none is configured.
  net.systemProxy = subscription::immediateSystemProxy(
      [](const url::URL&, const subscription::DownloadOptions&) -> Result<std::optional<url::URL>> {
        return std::nullopt;
      });
  net.tunnel = [] { return std::optional<subscription::DialFunc>(SilentDial()); };
  // Short enough to end the silent dial quickly, while the 10 seconds overall stay out of reach.
  // The time-out in the last line is thus the route's own.
  net.currentLimit = 50ms;
  auto r = Download(remoteRuleRoutes(net, true), 10s, "http://rules.test/r.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "直连：连接或协议错误\n系统代理：系统没有配置适用的代理\n当前连接：连接超时");
  // The combined error still lets a caller find a single route's cause by identity. No route
  // received a body, so there is no content error to find.
  EXPECT_TRUE(Is(r.error(), errNoSystemProxy()));
  EXPECT_FALSE(firstRemoteRuleContentError(r.error()));

  // One overall limit whatever the routes' own: every route ends with it.
  net.direct = SilentDial();
  net.systemProxy = subscription::immediateSystemProxy(
      [](const url::URL&, const subscription::DownloadOptions&) -> Result<std::optional<url::URL>> {
        return url::Parse("http://127.0.0.1:9").value();
      });
  // With an hour for each route, only the overall limit of 100 ms can end the download.
  net.directLimit = net.systemLimit = net.currentLimit = 1h;
  r = Download(remoteRuleRoutes(net, true), 100ms, "http://rules.test/r.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "直连：连接超时\n系统代理：连接超时\n当前连接：连接超时");

  // With no route at all there is no line to combine, so the error has a text of its own.
  r = Download({}, 1s, "http://rules.test/r.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "暂无可用于下载规则的网络");
}

// The lambda starts from one fixed record and lets `change` alter it, so a differing path can be
// put down to the one field that changed.
TEST(RemoteRuleCache, PathsFollowTheRecord) {
  auto path = [](std::function<void(remoteRuleRequest&)> change, RuleHeaderMap headers = {}) {
    remoteRuleRequest r;
    r.url = "https://rules.example/r.txt";
    r.name = "r";
    r.behavior = "domain";
    r.format = "text";
    r.interval = 3600;
    change(r);
    return r.cachePath(headers).value();
  };
  const std::string base = path([](remoteRuleRequest&) {});
  EXPECT_TRUE(base.starts_with("providers/") && base.ends_with(".cache")) << base;
  // The user agent is not part of the path: two requests that differ only there share a cache
  // file.
  EXPECT_EQ(path([](remoteRuleRequest& r) { r.userAgent = "other/1"; }), base);
  // Interval, headers, profile, format and type each lead to a file of their own. If one of them
  // dropped out of the path, two different providers would read the same cache.
  for (const auto& other : {path([](remoteRuleRequest& r) { r.interval = 60; }),
                            path([](remoteRuleRequest&) {}, {{"x-a", {"1"}}}),
                            path([](remoteRuleRequest& r) { r.profileId = "sub-1"; }),
                            path([](remoteRuleRequest& r) { r.format = "yaml"; }),
                            path([](remoteRuleRequest& r) { r.behavior = "classical"; })})
    EXPECT_NE(other, base);
  // A preset's file: the same name in built-in/, its scope never counted.
  const std::string preset = path([](remoteRuleRequest& r) {
    r.builtIn = true;
    r.profileId = "sub-1";
  });
  const std::string unscoped = path([](remoteRuleRequest& r) { r.builtIn = true; });
  // For a preset the profile is left out of the path, unlike for the ordinary set above, so all
  // profiles share one file per preset.
  EXPECT_EQ(preset, unscoped);
  EXPECT_EQ(fs::path(preset).parent_path().filename(), "built-in");
}

TEST(RemoteRuleCache, AtomicWrite) {
  testing::TempDir dir;
  const std::string path = dir.File("providers/built-in/x.cache");
  // The first write also has to create both missing folders, and the inner one must be open to its
  // owner alone.
  ASSERT_TRUE(writeRemoteRuleCache(path, "payload:\n  - 'a'\n"));
  EXPECT_EQ(ReadAll(path), "payload:\n  - 'a'\n");
  EXPECT_EQ(fs::status(dir.File("providers/built-in")).permissions() & fs::perms::all, fs::perms::owner_all);
  // The second write replaces the content completely, though the new text is shorter.
  ASSERT_TRUE(writeRemoteRuleCache(path, "b\n"));
  EXPECT_EQ(ReadAll(path), "b\n");
  // A folder in the target's place: the rename fails, the old folder
  // stays and no temporary file is left behind.
  fs::create_directories(dir.File("providers/taken.cache/inside"));
  EXPECT_FALSE(writeRemoteRuleCache(dir.File("providers/taken.cache"), "c\n"));
  // Walks the whole tree, so a leftover is found in whichever folder the write put it.
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".rule-update-")) << e.path();
}

// One nginx for the fetches: the three hosts of the header comment.
class RemoteRuleFetch : public ::testing::Test {
 protected:
  // Runs once per suite, since starting nginx and making a certificate is slow. The logs therefore
  // grow from test to test: a check has to use a path of its own, count the difference, or look at
  // the last line. RemoteRuleCore inherits this and gets its own server and folder.
  static void SetUpTestSuite() {
    site_ = new testing::TempDir();
    const std::string www = site_->File("www");
    fs::create_directories(www + "/auth");
    fs::create_directories(site_->File("nginx"));
    WriteAll(www + "/rule.txt", "example.com\n");
    WriteAll(www + "/auth/rule.txt", "secret.example\n");
    WriteAll(www + "/page.html", "<html></html>");
    WriteAll(www + "/empty.txt", "");
    WriteAll(www + "/max.txt", "");
    // Growing the empty file gives zero bytes of exactly the allowed size without writing 16 MiB;
    // over.txt is one byte longer.
    fs::resize_file(www + "/max.txt", kMaxRuleContentBytes);
    WriteAll(www + "/over.txt", "");
    fs::resize_file(www + "/over.txt", kMaxRuleContentBytes + 1);
    testing::ShellOutput("printf 'u:%s\\n' \"$(openssl passwd -apr1 pw)\" > " + site_->File("htpasswd"));
    const std::string tls = site_->File("tls");
    fs::create_directories(tls);
    testing::ShellOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=127.0.0.3 -addext subjectAltName=IP:127.0.0.3,IP:127.0.0.1 "
                         "-addext basicConstraints=critical,CA:TRUE -keyout " +
                         tls + "/key.pem -out " + tls + "/cert.pem 2>/dev/null");
    // A chain of redirects: /r1 leads to /rule.txt and each later one to its predecessor, so /r5
    // takes five jumps and /r6 six.
    std::string hops;
    for (int i = 1; i <= 6; ++i)
      hops += "    location = /r" + std::to_string(i) + " { return 302 " +
              (i == 1 ? std::string("/rule.txt") : "/r" + std::to_string(i - 1)) + "; }\n";
    auto peer = testing::StartNginxServers(
        site_->File("nginx"),
        [&](uint16_t port) {
          // The port is known only when the servers are started, so the configuration is built in
          // a callback. Redirects to another host or scheme need it in their address. The log
          // separates its fields with "|" and writes "-" for a header that was not sent; the tests
          // below rely on both.
          const std::string p = std::to_string(port);
          return "  types { text/plain txt; text/html html; }\n  charset utf-8;\n  charset_types text/html;\n"
                 "  log_format seen '$request_uri|$server_protocol|$http_user_agent|$http_accept|"
                 "$http_authorization|$http_referer|$http_x_custom';\n"
                 "  server {\n    listen 127.0.0.1:" + p + ";\n    root " + www + ";\n" + hops +
                 "    location /auth/ { auth_basic \"r\"; auth_basic_user_file " + site_->File("htpasswd") +
                 "; }\n    location = /away { return 302 http://127.0.0.2:" + p + "/rule.txt; }\n"
                 "    location = /near { return 302 http://127.0.0.1:" + p + "/rule.txt; }\n"
                 "    location = /drip.txt { alias " + www + "/max.txt; limit_rate 1k; }\n"
                 "    access_log " + site_->File("first.log") + " seen;\n  }\n"
                 "  server {\n    listen 127.0.0.2:" + p + ";\n    root " + www + ";\n    access_log " +
                 site_->File("second.log") + " seen;\n  }\n"
                 "  server {\n    listen 127.0.0.3:" + p + " ssl http2;\n    root " + www +
                 ";\n    ssl_certificate " + tls + "/cert.pem;\n    ssl_certificate_key " + tls +
                 "/key.pem;\n    location = /down { return 302 http://127.0.0.1:" + p + "/rule.txt; }\n" +
                 "    location = /up { return 302 https://127.0.0.3:" + p + "/rule.txt; }\n" +
                 "    access_log " + site_->File("tls.log") + " seen;\n  }\n";
        },
        &port_);
    // Left null when the start failed, because SetUp reports that for each test.
    if (peer) nginx_ = new testing::Peer(std::move(*peer));
    roots_ = std::make_shared<ssl::CertPool>();
    roots_->AppendCertsFromPEM(ReadAll(tls + "/cert.pem"));
  }
  static void TearDownTestSuite() {
    // The server goes before the folder that holds its files and logs. The pointers are cleared
    // because the next suite sets them again.
    delete nginx_;
    nginx_ = nullptr;
    delete site_;
    site_ = nullptr;
    roots_.reset();
  }
  void SetUp() override {
    // The program is asked for first, so a machine without nginx is told apart from an nginx that
    // would not start.
    ZARVO_REQUIRE_PROGRAM("nginx");
    ASSERT_TRUE(nginx_) << "nginx did not start";
  }
  // Hosts are told apart by the last number of the address; all of them share the one port.
  static std::string At(int host, const std::string& path, const std::string& scheme = "http") {
    return scheme + "://127.0.0." + std::to_string(host) + ":" + std::to_string(port_) + path;
  }
  static subscription::DialFunc Direct() {
    // Wraps the core's real direct dial in the form a route takes; the arguments are moved on.
    return [](async::Context ctx, std::string network, std::string address) {
      return subscription::subscriptionDirectDial(std::move(ctx), std::move(network), std::move(address));
    };
  }
  // A single route, so an error text has exactly one line and a refused body has nowhere else to
  // go.
  static std::vector<RuleRoute> DirectOnly() { return {{"直连", 7s, Direct(), nullptr}}; }
  // The lines a host's log holds for a path.
  static std::vector<std::string> Seen(const std::string& log, const std::string& path) {
    // Compares the whole request target up to the first "|", query included: "/rule.txt" does not
    // find "/rule.txt?via=proxy". A marker in the query thus gives a test log lines of its own.
    std::vector<std::string> out;
    std::ifstream in(site_->File(log));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(path + "|")) out.push_back(line);
    return out;
  }

  // Static because the suite's set-up runs before any test object exists.
  static inline testing::TempDir* site_ = nullptr;
  static inline testing::Peer* nginx_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline ssl::CertPoolPtr roots_;
};

// Each row is one real fetch over the direct route, compared by its body or its error text.
TEST_F(RemoteRuleFetch, StatusTypeSizeRedirectsAndAuthentication) {
  const std::string size = "下载的规则集为空或超过 16 MiB";
  struct Row {
    std::string url, want;  // want: the body, or "error:" and the text
    RuleHeaderMap headers;
  };
  // Five redirects are followed and the sixth is refused, as is any step from https down to http.
  // The HTML page is refused by its type even with a charset behind it. The last two rows show
  // that an Authorization header of the request takes the place of the user part in the address:
  // the same address that worked now gets 401.
  const std::vector<Row> rows = {
      {At(1, "/rule.txt"), "example.com\n"},
      {At(1, "/r5"), "example.com\n"},
      {At(1, "/r6"), "error:规则文件重定向不安全或跳转次数过多"},
      {At(3, "/down", "https"), "error:规则文件重定向不安全或跳转次数过多"},
      {At(3, "/rule.txt", "https"), "example.com\n"},
      {At(1, "/page.html"), "error:服务器返回的是网页，请使用规则文件的原始下载地址"},
      {At(1, "/empty.txt"), "error:" + size},
      {At(1, "/over.txt"), "error:" + size},
      {At(1, "/missing.txt"), "error:服务器返回 HTTP 404"},
      {At(1, "/auth/rule.txt"), "error:服务器返回 HTTP 401"},
      {"http://u:pw@127.0.0.1:" + std::to_string(port_) + "/auth/rule.txt", "secret.example\n"},
      {"http://u:pw@127.0.0.1:" + std::to_string(port_) + "/auth/rule.txt", "error:服务器返回 HTTP 401",
       {{"authorization", {"Basic bm9ib2R5Om5v"}}}},
  };
  for (const auto& row : rows) {
    auto r = Download(DirectOnly(), 24s, row.url, AcceptAll(), row.headers, roots_);
    std::string got = r ? r->content : "error:" + r.error().Text();
    // The table leaves out the route's label; it is put in front here, after cutting the six
    // characters of "error:".
    std::string want = row.want.starts_with("error:") ? "error:直连：" + row.want.substr(6) : row.want;
    EXPECT_EQ(got, want) << row.url;
    if (!r) {
      // The redirect cause has to be found for the redirect rows and for no other failure.
      EXPECT_EQ(Is(r.error(), errRemoteRuleRedirect()), row.want.find("重定向") != std::string::npos) << row.url;
    }
  }
  auto max = Download(DirectOnly(), 24s, At(1, "/max.txt"));
  ASSERT_TRUE(max) << max.error().Text();
  // Exactly the limit is still accepted, whereas over.txt with one byte more was refused above.
  EXPECT_EQ(max->content.size(), kMaxRuleContentBytes);
  // Through TLS the server chose HTTP/2, and the engine's client spoke it.
  EXPECT_FALSE(Seen("tls.log", "/rule.txt").empty());
  // The log line is the server's view of the protocol, so it proves HTTP/2 independently of the
  // client.
  EXPECT_NE(Seen("tls.log", "/rule.txt").front().find("|HTTP/2.0|"), std::string::npos);
}

// A body that trickles past the route's limit, and one shorter than its
// Content-Length (socat answers and closes): the route's line names the
// time-out and the broken transfer.
TEST_F(RemoteRuleFetch, SlowAndShortBodies) {
  // At 1 KiB per second the 16 MiB would take over four hours. The route's 300 ms must therefore
  // end a transfer that is still moving, not only one that stands still.
  auto r = Download({{"直连", 300ms, Direct(), nullptr}}, 24s, At(1, "/drip.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "直连：连接超时");

  ZARVO_REQUIRE_PROGRAM("socat");
  testing::TempDir log;
  std::unique_ptr<testing::Peer> peer;
  uint16_t port = 0;
  // Another process can take the free port before socat binds it, so a few ports are tried. An
  // answer on the port is not enough; the process itself must still be running. Its "fork" option
  // lets it outlive the connection that tests the port.
  for (int attempt = 0; attempt < 3 && !peer; ++attempt) {
    port = testing::FreeTcpPort();
    auto started = testing::Peer::Start(
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
         "SYSTEM:printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\nContent-Length: 100\\r\\n\\r\\nshort.example\\n'"},
        log.File("socat.log"));
    if (started && testing::WaitForTcpPort(port, std::chrono::seconds(5)) && started->Running())
      peer = std::make_unique<testing::Peer>(std::move(*started));
  }
  ASSERT_TRUE(peer) << "socat did not start";
  // The body has 14 of the 100 bytes announced. Accepting it would store a cut-off rule list as if
  // it were complete.
  r = Download(DirectOnly(), 24s, "http://127.0.0.1:" + std::to_string(port) + "/short.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "直连：连接或协议错误");
}

// nghttpd speaks only HTTP/2: the fetch must take the h2 the server picks.
TEST_F(RemoteRuleFetch, Http2OnlyServer) {
  ZARVO_REQUIRE_PROGRAM("nghttpd");
  testing::TempDir log;
  std::unique_ptr<testing::Peer> peer;
  uint16_t port = 0;
  // The same retry for a port lost between choosing and binding as for socat above.
  for (int attempt = 0; attempt < 3 && !peer; ++attempt) {
    port = testing::FreeTcpPort();
    auto started = testing::Peer::Start({"nghttpd", "-a", "127.0.0.1", "-d", site_->File("www"), std::to_string(port),
                                         site_->File("tls/key.pem"), site_->File("tls/cert.pem")},
                                        log.File("nghttpd.log"));
    if (started && testing::WaitForTcpPort(port, std::chrono::seconds(5)) && started->Running())
      peer = std::make_unique<testing::Peer>(std::move(*started));
  }
  ASSERT_TRUE(peer) << "nghttpd did not start";
  // Works with the suite's root because the certificate also names 127.0.0.1.
  auto r = Download(DirectOnly(), 24s, "https://127.0.0.1:" + std::to_string(port) + "/rule.txt", AcceptAll(), {},
                    roots_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->content, "example.com\n");
}

// The user part of the address and the custom headers belong to the host the user named; the logs
// of the two hosts show what each of them got.
TEST_F(RemoteRuleFetch, HeadersTravelOnlyToTheNamedAddress) {
  RuleHeaderMap headers{{"x-custom", {"mine"}}, {"referer", {"http://from.example/"}}};
  const std::string port = std::to_string(port_);
  // The named host itself gets everything but a Referer after a redirect;
  // another host only the User-Agent and Accept.
  auto same = Download(DirectOnly(), 24s, "http://u:pw@127.0.0.1:" + port + "/near", AcceptAll(), headers);
  // /near redirects to the same host and port, /away to the second host.
  ASSERT_TRUE(same) << same.error().Text();
  auto away = Download(DirectOnly(), 24s, "http://u:pw@127.0.0.1:" + port + "/away", AcceptAll(), headers);
  ASSERT_TRUE(away) << away.error().Text();
  const std::string accept = "application/yaml,text/yaml,text/plain,application/octet-stream,*/*;q=0.5";
  // Comparing the whole list also proves that /near was asked exactly once.
  EXPECT_EQ(Seen("first.log", "/near"),
            std::vector<std::string>{"/near|HTTP/1.1|zarvo-test/1|" + accept +
                                     "|Basic dTpwdw==|http://from.example/|mine"});
  // Other tests fetch this path too, so only the last line counts. It is the one after /near,
  // since /away ends on the other host. The credentials and x-custom are still there, the Referer
  // is gone.
  EXPECT_EQ(Seen("first.log", "/rule.txt").back(),
            "/rule.txt|HTTP/1.1|zarvo-test/1|" + accept + "|Basic dTpwdw==|-|mine");
  // Expects a single line, so no earlier test of the suite may ask the second host for plain
  // /rule.txt; the next test does, and comes after it.
  EXPECT_EQ(Seen("second.log", "/rule.txt"),
            std::vector<std::string>{"/rule.txt|HTTP/1.1|zarvo-test/1|" + accept + "|-|-|-"});
}

// A body that arrives but cannot be used must not end the download: the next route may get a
// better one.
TEST_F(RemoteRuleFetch, ContentErrorOnOneRouteTriesTheNextThroughTheSystemProxy) {
  ZARVO_REQUIRE_PROGRAM("tinyproxy");
  testing::TempDir pdir;
  uint16_t proxy_port = 0;
  auto proxy = testing::StartTinyproxy(pdir.path(), &proxy_port);
  ASSERT_TRUE(proxy) << "tinyproxy did not start";
  RuleNetwork net;
  net.direct = Direct();
  const std::string env_proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
  net.systemProxy = subscription::immediateSystemProxy(
      [env_proxy](const url::URL& target, const subscription::DownloadOptions&) -> Result<std::optional<url::URL>> {
        // The real lookup for Linux, fed with test values instead of the process environment. The
        // no_proxy value makes loopback addresses go through the proxy too, which this test needs
        // as its server is on 127.0.0.2.
        return subscription::linuxSystemProxy(target, "", [&](std::string_view name) -> std::string {
          if (name == "http_proxy" || name == "https_proxy") return env_proxy;
          if (name == "no_proxy") return "<-loopback>";
          return "";
        });
      });
  int calls = 0;
  RuleContentCheck once = [&](std::string body) -> Result<normalizedRemoteRule> {
    // Refuses the first body only, so the direct route fails on content and the proxied one
    // succeeds with the same file.
    if (++calls == 1) return Fail(Error("规则集没有可用规则"));
    return normalizedRemoteRule{"domain", "text", std::move(body)};
  };
  auto r = Download(remoteRuleRoutes(net, false), 24s, At(2, "/rule.txt?via=proxy"), once);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(calls, 2);
  // Two requests reached the server, one directly and one through tinyproxy, whose own log
  // confirms the second.
  EXPECT_EQ(Seen("second.log", "/rule.txt?via=proxy").size(), 2u);
  EXPECT_NE(ReadAll(pdir.File("tinyproxy.log")).find("/rule.txt?via=proxy"), std::string::npos)
      << ReadAll(pdir.File("tinyproxy.log"));

  // Unusable on both routes: both lines, and the content error is found by
  // its type, not by its text.
  RuleContentCheck never = [](std::string) -> Result<normalizedRemoteRule> { return Fail(Error("规则集没有可用规则")); };
  r = Download(remoteRuleRoutes(net, false), 24s, At(2, "/rule.txt"), never);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "直连：规则集没有可用规则\n系统代理：规则集没有可用规则");
  // The route labels are part of the combined text; the cause found here is the bare content
  // error.
  auto cause = firstRemoteRuleContentError(r.error());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->Text(), "规则集没有可用规则");
}

// The core's methods: one core object per test, its downloads direct only
// (no system proxy) and trusting the test CA.
class RemoteRuleCore : public RemoteRuleFetch {
 protected:
  // The base set-up comes first, because the network hook depends on the running server's
  // certificate.
  void SetUp() override {
    RemoteRuleFetch::SetUp();
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    // The hook changes the network the core would use. With no system proxy lookup, that route
    // stays in the list and reports that no proxy is configured, so a failed download still has
    // two lines.
    engine_.SetRemoteRuleNetworkForTest([](RuleNetwork& net) {
      net.roots = roots_;
      net.systemProxy = nullptr;
    });
  }
  // Stops a core that a test left running before the engine and its folder are destroyed.
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }
  testutil::CoreReply Call(std::string_view method, const std::string& payload) {
    return testutil::CallCore(engine_, method, payload);
  }
  // `more` is raw JSON and has to begin with a comma.
  static std::string Request(const std::string& url, const std::string& more = "") {
    return "{\"url\":" + value::QuoteJSON(url) + ",\"name\":\"r\"" + more + "}";
  }
  // Starts the core with a profile in which D is direct and R rejects, so the outbound alone tells
  // which rule matched. Returns an empty string on success, else the code and message.
  std::string Start(const std::string& providers, const std::string& rules) {
    const std::string profile = "proxies:\n  - {name: D, type: direct}\n  - {name: R, type: reject}\n" +
                                providers + "rules:\n" + rules;
    auto r = Call("core.start", "{\"config\":" + value::QuoteJSON(profile) + ",\"port\":" +
                                    std::to_string(testing::FreeTcpUdpPort()) +
                                    ",\"profileId\":\"p1\",\"revision\":\"r1\"}");
    return r.ok ? "" : r.code + " " + r.message;
  }
  // Asks which outbound a host would take. Profile and revision must be the ones Start used. An
  // error comes back as text, so a failed comparison shows the reason.
  std::string Trace(const std::string& host) {
    auto r = Call("core.rules.trace", "{\"revision\":\"r1\",\"profileId\":\"p1\",\"host\":" +
                                          value::QuoteJSON(host) + ",\"port\":80}");
    return r.ok && r.data["outbound"].IsString() ? r.data["outbound"].AsString() : r.code + " " + r.message;
  }

  // Declared before the engine, so it is destroyed after it and the data folder exists as long as
  // the engine does.
  testing::TempDir dir_;
  Engine engine_;
};

// Each row breaks one rule, and the text shows which check answered; the refusals other than the
// last never depend on what the server sends.
TEST_F(RemoteRuleCore, PrepareRuleChecksInOrder) {
  const std::string ok = At(1, "/rule.txt");
  const std::string bad = "规则名称、更新间隔或 User-Agent 无效";
  struct Row {
    std::string payload, want;  // want: "code message", or "" for a stored file
  };
  // 31536000 seconds are 365 days, and that value itself is allowed. A tab may stand in the user
  // agent, a line feed may not. Type and format have to be given together or both left to
  // detection. The built-in flag fails because "r" is no preset name. The last row gets as far as
  // the download and therefore has another code and one line per route.
  const std::vector<Row> rows = {
      {Request(ok, ",\"interval\":31536000"), ""},
      {Request(ok, ",\"interval\":31536001"), "INVALID_REMOTE_RULE " + bad},
      {Request(ok, ",\"interval\":-1"), "INVALID_REMOTE_RULE " + bad},
      {Request(ok, ",\"userAgent\":\"a\\tb\""), ""},
      {Request(ok, ",\"userAgent\":\"a\\nb\""), "INVALID_REMOTE_RULE " + bad},
      {Request(ok, ",\"profileId\":\"sub/1\""), "INVALID_REMOTE_RULE " + bad},
      {"{\"url\":" + value::QuoteJSON(ok) + ",\"name\":\"a,b\"}", "INVALID_REMOTE_RULE " + bad},
      {"{\"url\":" + value::QuoteJSON(ok) + ",\"name\":\"  \"}", "INVALID_REMOTE_RULE " + bad},
      {Request(ok, ",\"behavior\":\"domain\""), "INVALID_REMOTE_RULE 请同时选择规则类型和格式，或使用自动识别"},
      {Request(ok, ",\"behavior\":\"Domain\",\"format\":\"text\""), "INVALID_REMOTE_RULE 规则类型无效"},
      {Request(ok, ",\"behavior\":\"classical\",\"format\":\"hrs\""),
       "INVALID_REMOTE_RULE 规则格式无效，HRS 仅支持域名或 IP 网段"},
      {Request(ok, ",\"builtIn\":true"), "INVALID_REMOTE_RULE 内置规则集参数无效"},
      {Request("ftp://127.0.0.1/r"), "INVALID_REMOTE_RULE 请填写有效的 HTTP 或 HTTPS 规则文件地址"},
      {Request(ok, ",\"headers\":{\"Host\":\"x\"}"), "INVALID_REMOTE_RULE 远程规则请求头包含专用于传输层的字段"},
      {Request(At(1, "/page.html")), "REMOTE_RULE_DOWNLOAD_FAILED 直连：服务器返回的是网页，请使用规则文件的原始下载地址\n"
                                     "系统代理：系统没有配置适用的代理"},
  };
  for (const auto& row : rows) {
    auto r = Call("resources.prepareRule", row.payload);
    EXPECT_EQ(r.ok ? "" : r.code + " " + r.message, row.want) << row.payload;
  }
  // Content the normaliser refuses is the content error alone.
  auto r = Call("resources.prepareRule", Request(At(1, "/auth/rule.txt"), ",\"headers\":{\"Authorization\":\"Basic dTpwdw==\"}"));
  // The header alone opens the protected file, so it does reach the server.
  EXPECT_TRUE(r.ok) << r.code << " " << r.message;
  // These 16 MiB of zero bytes pass the size limit but are no rule list. The code differs from a
  // failed download, and the message names no route, because the file is at fault and not the
  // network.
  r = Call("resources.prepareRule", Request(At(1, "/max.txt")));
  EXPECT_EQ(r.code, "INVALID_REMOTE_RULE_CONTENT") << r.message;
  EXPECT_EQ(r.message.find("直连"), std::string::npos) << r.message;
}

// Preparing a rule set and starting a profile work out the cache path separately. If the two ever
// disagreed, the prepared file would lie unused and the provider would download again.
TEST_F(RemoteRuleCore, PreparedCacheIsTheFileTheEngineProviderReads) {
  auto r = Call("resources.prepareRule", Request(At(1, "/rule.txt"), ",\"interval\":3600"));
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  const std::string behavior = r.data["behavior"].AsString(), format = r.data["format"].AsString();
  EXPECT_EQ(behavior, "domain");
  // An ordinary set reports 0 although its file has a rule; the preset tests below get a real
  // count.
  EXPECT_EQ(r.data["count"].AsInt(), 0);
  // The profile names the same record with the detected pair: its provider
  // reads the cache (the server is never asked again) and its rule matches.
  const std::string record = "{type: http, url: '" + At(1, "/rule.txt") + "', behavior: " + behavior +
                             ", format: " + format + ", interval: 3600, size-limit: 16777216}";
  // The normalised profile shows the path the provider will use. Address, type, format and
  // interval must repeat the request, since they are part of that path.
  auto doc = settings::normalizeProfile("rule-providers: {r: " + record + "}\n", "", false, 7890);
  ASSERT_TRUE(doc);
  const std::string path = dir_.File(value::Value(std::move(*doc))["rule-providers"]["r"]["path"].AsString());
  ASSERT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), r.data["size"].AsInt());
  // Taken just before the start, as the log already holds requests from this and earlier tests. An
  // unchanged number afterwards proves that the cache was read.
  const size_t asked = Seen("first.log", "/rule.txt").size();
  ASSERT_EQ(Start("rule-providers:\n  r: " + record + "\n", "  - RULE-SET,r,R\n  - MATCH,D\n"), "");
  EXPECT_EQ(Trace("example.com"), "R");
  // A host outside the list falls through to MATCH, so the R above comes from the rule set.
  EXPECT_EQ(Trace("other.test"), "D");
  EXPECT_EQ(Seen("first.log", "/rule.txt").size(), asked);

  // Requests that differ only in the user agent share the file; another
  // interval is another file.
  auto again = Call("resources.prepareRule", Request(At(1, "/rule.txt"), ",\"interval\":3600,\"userAgent\":\"x/2\""));
  ASSERT_TRUE(again.ok);
  size_t files = 0;
  // Counts regular files only; a second path, or a temporary file left behind, would raise the
  // number.
  for (const auto& e : fs::recursive_directory_iterator(dir_.File("providers"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The answer has one row for each provider asked about, in the same order, which the indexes below
// rely on.
TEST_F(RemoteRuleCore, RuleStatusRows) {
  auto prepared = Call("resources.prepareRule", Request(At(1, "/rule.txt")));
  ASSERT_TRUE(prepared.ok) << prepared.message;
  // Status requests carry the pair the prepare detected.
  const std::string scoped = "{\"url\":" + value::QuoteJSON(At(1, "/rule.txt")) + ",\"name\":\"r\",\"behavior\":" +
                             value::QuoteJSON(prepared.data["behavior"].AsString()) + ",\"format\":" +
                             value::QuoteJSON(prepared.data["format"].AsString()) + "}";
  const std::string preset = "{\"url\":" + value::QuoteJSON(At(1, "/rule.txt")) +
                             ",\"name\":\"zarvo-preset-ads\",\"behavior\":\"domain\",\"format\":\"text\","
                             "\"builtIn\":true,\"fallback\":[\"a.test\",\"b.test\"]}";
  // Never prepared, so it has no cache: size 0 and no time, but still a row.
  const std::string missing = "{\"url\":" + value::QuoteJSON(At(1, "/other.txt")) + ",\"name\":\"o\"}";
  auto r = Call("resources.ruleStatus",
                "{\"profileId\":\"sub-1\",\"providers\":[" + scoped + "," + preset + "," + missing + "]}");
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  ASSERT_EQ(r.data.AsSequence().size(), 3u);
  const auto& rows = r.data.AsSequence();
  // The scoped request has only the unscoped cache: its size and time.
  EXPECT_EQ(rows[0]["id"].AsString(), "rule:r");
  EXPECT_EQ(rows[0]["size"].AsInt(), prepared.data["size"].AsInt());
  EXPECT_TRUE(rows[0].Find("updatedAt"));
  // The preset has no cache file either, so its count comes from the two fallback entries in the
  // request and its size is 0.
  EXPECT_EQ(rows[1]["count"].AsInt(), 2);
  EXPECT_EQ(rows[1]["size"].AsInt(), 0);
  EXPECT_EQ(rows[2]["size"].AsInt(), 0);
  EXPECT_FALSE(rows[2].Find("updatedAt"));
  EXPECT_EQ(rows[2]["vehicleType"].AsString(), "HTTP");

  std::string many = "{\"providers\":[";
  // Runs up to and including 160, which makes 161 entries, more than one query may hold.
  for (int i = 0; i <= 160; ++i) many += (i ? "," : "") + missing;
  r = Call("resources.ruleStatus", many + "]}");
  EXPECT_EQ(r.code + " " + r.message, "INVALID_REMOTE_RULE 无效的远程规则集状态查询");
  r = Call("resources.ruleStatus", "{\"providers\":[{\"url\":\"http://x.test/\",\"name\":\"h\",\"headers\":{\"x\":1}}]}");
  EXPECT_EQ(r.code + " " + r.message, "INVALID_REMOTE_RULE 无效的规则集请求头");
  // A single bad entry refuses the whole query, though the one before it is valid.
  r = Call("resources.ruleStatus", "{\"providers\":[" + missing +
                                       ",{\"url\":\"http://x.test/\",\"name\":\"zarvo-preset-X\",\"behavior\":"
                                       "\"domain\",\"format\":\"text\",\"builtIn\":true}]}");
  EXPECT_EQ(r.code + " " + r.message, "INVALID_REMOTE_RULE 内置规则集参数无效");
  // The profile id is checked even when there is no provider to look up.
  r = Call("resources.ruleStatus", "{\"profileId\":\"a b\",\"providers\":[]}");
  EXPECT_EQ(r.code + " " + r.message, "INVALID_REMOTE_RULE 无效的远程规则集状态查询");
}

// Follows one managed provider through refusal, first download, update and a scoped start. The
// steps build on each other: the request counts and the cache file carry over.
TEST_F(RemoteRuleCore, ManagedProviderDownloadsThroughItsVehicleAndRefreshes) {
  WriteAll(site_->File("www/managed.txt"), "managed.example\n");
  // The rendered profile's global-ua is the core's download user agent.
  ASSERT_TRUE(Call("settings.set", R"({"patch":{"subscriptionUserAgent":"zarvo-managed/1"}})").ok);
  // Left open on purpose: each Start below adds its own header and the closing braces.
  const std::string provider = "rule-providers:\n  m: {type: http, behavior: domain, format: text, url: '" +
                               At(1, "/managed.txt") + "', interval: 0, x-zarvo-managed: true";
  // A header the download would refuse fails the parse with the rule's text.
  std::string refused = Start(provider + ", header: {Host: [other.test]}}\n", "  - RULE-SET,m,R\n  - MATCH,D\n");
  EXPECT_EQ(refused, "INVALID_CONFIG Harlun 拒绝配置：远程规则请求头包含专用于传输层的字段");
  refused = Start(provider + ", header: {x-a: [\"a\\nb\"]}}\n", "  - RULE-SET,m,R\n  - MATCH,D\n");
  EXPECT_EQ(refused, "INVALID_CONFIG Harlun 拒绝配置：远程规则请求头包含无效字符");

  // Managed but inline, without a source: the engine's own inline provider.
  ASSERT_EQ(Start("rule-providers:\n  i: {type: inline, behavior: domain, payload: [inline.example], "
                  "x-zarvo-managed: true}\n",
                  "  - RULE-SET,i,R\n  - MATCH,D\n"),
            "");
  EXPECT_EQ(Trace("inline.example"), "R");
  engine_.Invoke("core.stop", "{}");

  ASSERT_EQ(Start(provider + ", header: {x-custom: [managed]}}\n", "  - RULE-SET,m,R\n  - MATCH,D\n"), "");
  EXPECT_EQ(Trace("managed.example"), "R");
  // One request so far, so the two refused starts never reached the server.
  ASSERT_EQ(Seen("first.log", "/managed.txt").size(), 1u);
  // The configuration's global-ua and the provider's own header.
  const std::string seen = Seen("first.log", "/managed.txt")[0];
  EXPECT_NE(seen.find("|zarvo-managed/1|"), std::string::npos) << seen;
  // x-custom is the last field of the log line, so everything from the last "|" on is its value.
  EXPECT_EQ(seen.substr(seen.rfind('|')), "|managed");

  // The server's file touched but unchanged: the update keeps the content
  // and moves the cache file's time (the fetcher's same-digest branch).
  std::string cache;
  for (const auto& e : fs::recursive_directory_iterator(dir_.File("providers")))
    if (e.is_regular_file()) cache = e.path().string();
  ASSERT_FALSE(cache.empty());
  const std::string before = ReadAll(cache);
  // Moves the time back an hour, so the change made by the update shows however coarse the file
  // times are.
  fs::last_write_time(cache, fs::last_write_time(cache) - 1h);
  fs::last_write_time(site_->File("www/managed.txt"), fs::file_time_type::clock::now());
  // Reads the time as the core lists it. The word "missing" stands for an absent row, which a
  // comparison would then show.
  auto listed = [&] {
    const auto reply = Call("resources.list", "{}");
    for (const auto& row : reply.data.AsSequence())
      if (row["id"].AsString() == "rule:m") return row["updatedAt"].AsString();
    return std::string("missing");
  };
  const std::string old_time = listed();
  auto u = Call("resources.update", "{\"id\":\"rule:m\"}");
  ASSERT_TRUE(u.ok) << u.code << " " << u.message;
  // The update did ask the server again; that the content is the same is found out after the
  // download.
  EXPECT_EQ(Seen("first.log", "/managed.txt").size(), 2u);
  EXPECT_EQ(ReadAll(cache), before);
  EXPECT_NE(listed(), old_time);
  EXPECT_EQ(Trace("managed.example"), "R");

  // Scoped to a subscription, the provider starts from the unscoped cache
  // (a second name of the same file) without asking the server.
  engine_.Invoke("core.stop", "{}");
  ASSERT_EQ(Start(provider + ", x-zarvo-rule-scope: sub-1, header: {x-custom: [managed]}}\n",
                  "  - RULE-SET,m,R\n  - MATCH,D\n"),
            "");
  EXPECT_EQ(Trace("managed.example"), "R");
  EXPECT_EQ(Seen("first.log", "/managed.txt").size(), 2u);
  // Two names for one file: the scoped path was linked to the existing cache and not filled by a
  // copy or a download.
  EXPECT_EQ(fs::hard_link_count(cache), 2u);
}

// The core's own proxy variables name tinyproxy: after the direct route got
// content the normaliser refuses, the system-proxy route asks it too.
TEST_F(RemoteRuleCore, SystemProxyRouteFromTheCoreEnvironment) {
  ZARVO_REQUIRE_PROGRAM("tinyproxy");
  testing::TempDir pdir;
  uint16_t proxy_port = 0;
  auto proxy = testing::StartTinyproxy(pdir.path(), &proxy_port);
  ASSERT_TRUE(proxy) << "tinyproxy did not start";
  // Served as plain text because of its name, so the check of the type lets it through and the
  // normaliser is the one to refuse it.
  WriteAll(site_->File("www/bad.txt"), "<html><body>login</body></html>\n");
  // Replaces the fixture's hook and leaves the system proxy lookup alone, so the core reads the
  // variables set below.
  engine_.SetRemoteRuleNetworkForTest([](RuleNetwork& net) { net.roots = roots_; });
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy_port);
  setenv("http_proxy", via.c_str(), 1);
  setenv("https_proxy", via.c_str(), 1);
  setenv("no_proxy", "<-loopback>", 1);
  auto r = Call("resources.prepareRule", Request(At(1, "/bad.txt?via=env")));
  // The variables belong to the whole process. They are removed before the first check, so later
  // tests do not inherit the proxy.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("no_proxy");
  EXPECT_EQ(r.code, "INVALID_REMOTE_RULE_CONTENT") << r.message;
  // One line for the direct request and one for the proxied; the marker in the query keeps other
  // tests' requests out.
  EXPECT_EQ(Seen("first.log", "/bad.txt?via=env").size(), 2u);
  EXPECT_NE(ReadAll(pdir.File("tinyproxy.log")).find("/bad.txt?via=env"), std::string::npos);
}

// A name only the running profile knows: the direct route cannot resolve
// it, the system-proxy route has none, the current connection reaches it.
TEST_F(RemoteRuleCore, CurrentConnectionRouteOnlyWhileRunning) {
  const std::string u = "http://rules.zarvo-test:" + std::to_string(port_) + "/rule.txt?route=current";
  auto r = Call("resources.prepareRule", Request(u));
  EXPECT_EQ(r.code, "REMOTE_RULE_DOWNLOAD_FAILED") << r.message;
  // While the core is stopped the third route is not even listed among the failures.
  EXPECT_EQ(r.message.find("当前连接"), std::string::npos) << r.message;
  // The hosts entry makes the name known inside the running core only.
  ASSERT_EQ(Start("hosts:\n  rules.zarvo-test: 127.0.0.1\n", "  - MATCH,D\n"), "");
  r = Call("resources.prepareRule", Request(u));
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  // A single request arrived, and it came over the third route: the other two cannot reach the
  // name.
  EXPECT_EQ(Seen("first.log", "/rule.txt?route=current").size(), 1u);
}

// A preset has three sources of content: the payload in the profile, a cache file read at the
// start, and a download that is swapped in while running. The test takes them in this order.
TEST_F(RemoteRuleCore, PresetsMatchTheirCacheAndTakeNewContentLive) {
  WriteAll(site_->File("www/preset.txt"), "fresh.example\nnewer.example\n");
  const std::string source = At(1, "/preset.txt");
  // `format` is inserted as it stands, so an empty one leaves the field out; a preset without a
  // format is refused.
  auto profile = [&](const std::string& format) {
    return "rule-providers:\n  zarvo-preset-ads: {type: inline, behavior: domain" + format +
           ", payload: [shipped.example], x-zarvo-builtin-source: '" + source + "'}\n";
  };
  const std::string rules = "  - RULE-SET,zarvo-preset-ads,R\n  - MATCH,D\n";
  EXPECT_EQ(Start(profile(""), rules), "INVALID_CONFIG Harlun 拒绝配置：内置规则集参数无效");

  // The preset's cache: missing, unusable, or without a rule, the shipped
  // payload serves.
  remoteRuleRequest req;
  req.url = source;
  req.name = "zarvo-preset-ads";
  req.behavior = "domain";
  req.format = "text";
  req.builtIn = true;
  // Built from the same fields the profile gives, so the files placed below lie exactly where the
  // core looks.
  const std::string cache = dir_.File(req.cachePath({}).value());
  EXPECT_NE(cache.find("/built-in/"), std::string::npos);
  fs::create_directories(fs::path(cache).parent_path());
  WriteAll(dir_.File("elsewhere.txt"), "fresh.example\n");
  // An empty string means no file, and the names in angle brackets stand for kinds of file. The
  // link points to a usable list, yet the shipped payload still has to answer: only a regular file
  // counts. Opening a pipe without a writer would block a plain read, so this row also shows that
  // the start does not hang.
  for (const std::string content : {"", "# nothing\n", "bad entry!\n", "<link>", "<folder>", "<fifo>"}) {
    // Removes whatever the last turn left; a link is removed itself, not its target.
    fs::remove_all(cache);
    if (content == "<link>") {
      fs::create_symlink(dir_.File("elsewhere.txt"), cache);
    } else if (content == "<folder>") {
      fs::create_directories(cache);
    } else if (content == "<fifo>") {
      ASSERT_EQ(mkfifo(cache.c_str(), 0600), 0);
    } else if (!content.empty()) {
      WriteAll(cache, content);
    }
    ASSERT_EQ(Start(profile(", format: text"), rules), "") << content;
    EXPECT_EQ(Trace("shipped.example"), "R") << content;
    engine_.Invoke("core.stop", "{}");
  }
  fs::remove_all(cache);
  ASSERT_EQ(Start(profile(", format: text"), rules), "");
  const std::string status = "{\"providers\":[{\"url\":" + value::QuoteJSON(source) +
                             ",\"name\":\"zarvo-preset-ads\",\"behavior\":\"domain\",\"format\":\"text\","
                             "\"builtIn\":true,\"fallback\":[\"a\",\"b\",\"c\"]}]}";
  // The running preset's own count, one shipped entry, wins over the three fallback entries of the
  // request.
  EXPECT_EQ(Call("resources.ruleStatus", status).data[size_t(0)]["count"].AsInt(), 1);

  // A download for a preset the profile does not use changes nothing.
  const std::string other = "{\"url\":" + value::QuoteJSON(source) +
                            ",\"name\":\"zarvo-preset-other\",\"behavior\":\"domain\",\"format\":\"text\","
                            "\"builtIn\":true}";
  auto r = Call("resources.prepareRule", other);
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  // The download succeeded and its file exists, but the running preset has another name and keeps
  // its content.
  EXPECT_EQ(Trace("fresh.example"), "D");

  // Its own: the running preset swaps without a reconnect.
  const std::string mine = "{\"url\":" + value::QuoteJSON(source) +
                           ",\"name\":\"zarvo-preset-ads\",\"behavior\":\"domain\",\"format\":\"text\","
                           "\"builtIn\":true}";
  r = Call("resources.prepareRule", mine);
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  EXPECT_EQ(r.data["count"].AsInt(), 2);
  // The new list replaces the shipped one and is not merged with it: the old host now falls
  // through to MATCH.
  EXPECT_EQ(Trace("fresh.example"), "R");
  EXPECT_EQ(Trace("shipped.example"), "D");
  EXPECT_EQ(Call("resources.ruleStatus", status).data[size_t(0)]["count"].AsInt(), 2);

  // The next parse reads the cache.
  engine_.Invoke("core.stop", "{}");
  ASSERT_EQ(Start(profile(", format: text"), rules), "");
  EXPECT_EQ(Trace("newer.example"), "R");
}

// Holds the first call inside its dial, so the second surely comes while it is under way; no
// sleeping or luck with timing is involved.
TEST_F(RemoteRuleCore, OnePrepareAtATimeForOnePreset) {
  std::promise<void> dialled, release;
  // A shared future, since the dial function is copied and each copy needs to wait on it.
  auto gate = release.get_future().share();
  // One flag for all copies of the dial function, so "first" means the first dial of the whole
  // test.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  engine_.SetRemoteRuleNetworkForTest([&, gate, entered](RuleNetwork& net) {
    net.systemProxy = nullptr;
    auto direct = net.direct;
    net.direct = [&dialled, gate, entered, direct](async::Context ctx, std::string network, std::string address) {
      // Only the first dial stops here. A second set_value on the promise would throw, and the
      // last call of the test has to pass without waiting.
      if (!entered->exchange(true)) {
        dialled.set_value();
        gate.wait();
      }
      return direct(std::move(ctx), std::move(network), std::move(address));
    };
  });
  const std::string mine = "{\"url\":" + value::QuoteJSON(At(1, "/rule.txt")) +
                           ",\"name\":\"zarvo-preset-ads\",\"behavior\":\"domain\",\"format\":\"text\","
                           "\"builtIn\":true}";
  // Needs a thread of its own, because the call blocks until `release` is set further down.
  auto first = std::async(std::launch::async, [&] { return Call("resources.prepareRule", mine); });
  dialled.get_future().wait();
  auto second = Call("resources.prepareRule", mine);
  EXPECT_EQ(second.code + " " + second.message, "RESOURCE_UPDATE_BUSY 该内置规则集正在更新");
  // Marked as retryable: the same request is fine once the other has ended, as the last check
  // shows.
  EXPECT_TRUE(second.retryable);
  release.set_value();
  // The refused call did not disturb the first, which ends normally and counts its one rule.
  auto done = first.get();
  EXPECT_TRUE(done.ok) << done.code << " " << done.message;
  EXPECT_EQ(done.data["count"].AsInt(), 1);
  // The mark went with the call.
  EXPECT_TRUE(Call("resources.prepareRule", mine).ok);
}

}  // namespace
}  // namespace zarvo::coreadapter::resources
