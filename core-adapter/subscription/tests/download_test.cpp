// Subscription downloads against nginx on loopback (plain and TLS with a
// test certificate), directly and through tinyproxy and dante as system
// proxies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/subscription/download.h"
#include "core-adapter/subscription/proxy.h"
#include "engine/common/value/json.h"
#include "lib/tls/ssl/x509.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter::subscription {
namespace {

constexpr size_t kTenMiB = 10 * 1024 * 1024;

struct Outcome {
  bool ok = false;
  DownloadReply reply;
  std::string code, message;
};

class SubscriptionDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    dir_ = new zarvo::testing::TempDir();
    const std::string d = dir_->path();
    if (!zarvo::testing::MakeTestCertificate(d, "localhost")) return;
    std::ofstream(d + "/ten", std::ios::binary) << std::string(kTenMiB, 'a');
    std::ofstream(d + "/tenplus", std::ios::binary) << std::string(kTenMiB + 1, 'a');
    std::ofstream(d + "/ff", std::ios::binary) << "proxies: \xff\n";
    plain_ = zarvo::testing::FreeTcpPort();
    tls_ = zarvo::testing::FreeTcpPort();
    const std::string plain = "http://127.0.0.1:" + std::to_string(plain_);
    std::string locations =
        "    location = /doc { add_header Profile-Title \"my profile\"; add_header Subscription-Userinfo "
        "\"upload=1\"; add_header X-Other other; add_header Content-Disposition \"attachment\"; "
        "return 200 \"proxies: []\\n\"; }\n"
        "    location = /head { return 200 "
        "\"$http_user_agent|$http_sec_app_name|$http_accept|$http_referer\"; }\n"
        "    location = /ten { alias " +
        d +
        "/ten; }\n"
        "    location = /tenplus { alias " +
        d +
        "/tenplus; }\n"
        "    location = /ff { alias " +
        d +
        "/ff; }\n"
        "    location = /self { return 302 /self; }\n"
        "    location = /bare { return 302; }\n"
        "    location = /down { return 302 " +
        plain +
        "/doc; }\n"
        "    location = /chain0 { return 200 \"end\\n\"; }\n";
    for (int k = 1; k <= 6; ++k)
      locations += "    location = /chain" + std::to_string(k) + " { return 302 /chain" +
                   std::to_string(k - 1) + "; }\n";
    const std::string servers =
        "  server {\n    listen 127.0.0.1:" + std::to_string(plain_) + ";\n" + locations +
        "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(tls_) + " ssl;\n    ssl_certificate " + d +
        "/localhost.crt;\n    ssl_certificate_key " + d + "/localhost.key;\n" + locations + "  }\n";
    std::ofstream(d + "/nginx.conf") << zarvo::testing::NginxConfig(d, servers);
    if (auto p = zarvo::testing::Peer::Start(
            {"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d + "/nginx.out"))
      nginx_ = new zarvo::testing::Peer(std::move(*p));
    if (!nginx_ || !zarvo::testing::WaitForTcpPort(plain_) || !zarvo::testing::WaitForTcpPort(tls_)) return;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(ready_) << "nginx did not start";
    roots_ = std::make_shared<ssl::CertPool>();
    std::ifstream f(dir_->path() + "/localhost.crt");
    std::string pem((std::istreambuf_iterator<char>(f)), {});
    ASSERT_TRUE(roots_->AppendCertsFromPEM(pem));
  }

  static std::string Plain(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(plain_) + std::string(path);
  }
  static std::string Tls(std::string_view path) {
    return "https://localhost:" + std::to_string(tls_) + std::string(path);
  }

  Routes MakeRoutes() const {
    Routes r;
    r.dial = [](async::Context ctx, std::string network, std::string address) {
      return subscriptionDirectDial(std::move(ctx), std::move(network), std::move(address));
    };
    r.roots = roots_;
    // The environment of these tests lets loopback targets use the proxy.
    r.systemProxy = immediateSystemProxy(
        [](const url::URL& target, const DownloadOptions& o) -> Result<std::optional<url::URL>> {
          return linuxSystemProxy(target, "", [&o](std::string_view name) {
            if (name == "all_proxy") return o.systemProxy;
            if (name == "no_proxy") return std::string("<-loopback>");
            return std::string();
          });
        });
    return r;
  }
  Outcome Get(const std::string& u, const std::string& more = "") const {
    std::string payload = "{\"url\":" + value::QuoteJSON(u) + ",\"route\":\"direct\"" + more + "}";
    auto r = subscriptionDownload(payload, MakeRoutes());
    Outcome o;
    o.ok = static_cast<bool>(r);
    if (r) {
      o.reply = std::move(*r);
    } else if (const protocol::APIError* api = protocol::AsAPIError(r.error())) {
      o.code = api->code;
      o.message = api->message;
    } else {
      o.message = r.error().Text();
    }
    return o;
  }

  static inline zarvo::testing::TempDir* dir_ = nullptr;
  static inline zarvo::testing::Peer* nginx_ = nullptr;
  static inline uint16_t plain_ = 0, tls_ = 0;
  static inline bool ready_ = false;
  ssl::CertPoolPtr roots_;
};

TEST_F(SubscriptionDownload, DocumentHeadersAndRequest) {
  for (const std::string& u : {Plain("/doc"), Tls("/doc")}) {
    Outcome o = Get(u, ",\"userAgent\":\"zarvo-test/1\"");
    ASSERT_TRUE(o.ok) << u << ": " << o.code << " " << o.message;
    EXPECT_EQ(o.reply.status, 200);
    EXPECT_EQ(o.reply.text, "proxies: []\n");
    // Only the profile headers, in their listed order, first value.
    const std::vector<std::pair<std::string, std::string>> want{{"profile-title", "my profile"},
                                                                {"subscription-userinfo", "upload=1"},
                                                                {"content-disposition", "attachment"}};
    EXPECT_EQ(o.reply.headers, want) << u;
    EXPECT_EQ(downloadReplyJSON(o.reply).find("x-other"), std::string::npos);
  }
  Outcome head = Get(Plain("/head"), ",\"userAgent\":\"zarvo-test/1\"");
  EXPECT_EQ(head.reply.text,
            "zarvo-test/1|zarvo|application/yaml,text/yaml,text/plain,application/octet-stream|");
  // An empty user agent sends no line at all.
  EXPECT_EQ(Get(Plain("/head")).reply.text,
            "|zarvo|application/yaml,text/yaml,text/plain,application/octet-stream|");
}

TEST_F(SubscriptionDownload, RefusedRequests) {
  struct Case {
    std::string payload, code, message;
  };
  const std::string url = value::QuoteJSON(Plain("/doc"));
  const std::string bad = "订阅请求参数无效";
  const std::vector<Case> cases{
      {"{\"url\":" + url + ",\"route\":\"direct\",\"timeout\":-1}", "INVALID_REQUEST",
       "订阅超时时间超出允许范围"},
      {"{\"url\":" + url + ",\"route\":\"direct\",\"timeout\":2147483648}", "INVALID_REQUEST",
       "订阅超时时间超出允许范围"},
      {"{\"url\":\"ftp://127.0.0.1/doc\",\"route\":\"direct\"}", "INVALID_REQUEST", bad},
      {"{\"url\":\"http://user:pw@127.0.0.1/doc\",\"route\":\"direct\"}", "INVALID_REQUEST", bad},
      {"{\"url\":\"http:///doc\",\"route\":\"direct\"}", "INVALID_REQUEST", bad},
      {"{\"url\":" + url + ",\"route\":\"direct\",\"userAgent\":\"" + std::string(513, 'u') + "\"}",
       "INVALID_REQUEST", bad},
      // A line break in the user agent would write headers of the caller's
      // making into the request.
      {"{\"url\":" + url + ",\"route\":\"direct\",\"userAgent\":\"ua\\r\\nX-Injected: 1\"}",
       "INVALID_REQUEST", bad},
      {"{\"url\":" + url + ",\"route\":\"direct\",\"userAgent\":\"ua\\nGET / HTTP/1.1\"}", "INVALID_REQUEST",
       bad},
      {"{\"url\":" + url + ",\"route\":\"direct\",\"userAgent\":\"ua\\u0000\"}", "INVALID_REQUEST", bad},
      {"{\"url\":" + url + ",\"route\":\"Direct\"}", "", "更新订阅失败"},
  };
  for (const Case& c : cases) {
    auto r = subscriptionDownload(c.payload, MakeRoutes());
    ASSERT_FALSE(r) << c.payload.substr(0, 120);
    const protocol::APIError* api = protocol::AsAPIError(r.error());
    EXPECT_EQ(api ? api->code : "", c.code) << c.payload.substr(0, 120);
    EXPECT_EQ(r.error().Text(), c.message) << c.payload.substr(0, 120);
  }
  auto typed = subscriptionDownload("{\"url\":" + url + ",\"timeout\":\"5\"}", MakeRoutes());
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().Text().find("cannot unmarshal string"), std::string::npos) << typed.error().Text();
  // A tab is no line break; 512 bytes are allowed.
  EXPECT_TRUE(Get(Plain("/doc"), ",\"userAgent\":\"a\\tb\"").ok);
  EXPECT_TRUE(Get(Plain("/doc"), ",\"userAgent\":\"" + std::string(512, 'u') + "\"").ok);
}

TEST_F(SubscriptionDownload, RedirectsAndAnswers) {
  struct Case {
    std::string url;
    int status;  // 0: an error with code
    std::string code;
  };
  const std::vector<Case> cases{
      {Plain("/chain5"), 200, ""},
      {Plain("/chain6"), 0, "SUBSCRIPTION_REDIRECT"},
      {Plain("/self"), 0, "SUBSCRIPTION_REDIRECT"},
      {Tls("/chain5"), 200, ""},
      {Tls("/down"), 0, "SUBSCRIPTION_REDIRECT"},
      {Plain("/missing"), 404, ""},
      {Plain("/bare"), 302, ""},
      {Plain("/ten"), 200, ""},
      {Plain("/tenplus"), 0, "CONTENT_TOO_LARGE"},
      {Plain("/ff"), 0, "SUBSCRIPTION_ENCODING"},
      // Nobody listens there.
      {"http://127.0.0.1:" + std::to_string(zarvo::testing::FreeTcpPort()) + "/", 0, "SUBSCRIPTION_NETWORK"},
  };
  for (const Case& c : cases) {
    Outcome o = Get(c.url, ",\"timeout\":20000");
    if (c.status == 0) {
      EXPECT_FALSE(o.ok) << c.url;
      EXPECT_EQ(o.code, c.code) << c.url << " " << o.message;
      continue;
    }
    ASSERT_TRUE(o.ok) << c.url << ": " << o.code << " " << o.message;
    EXPECT_EQ(o.reply.status, c.status) << c.url;
    EXPECT_EQ(o.reply.text.has_value(), c.status == 200) << c.url;
    if (c.url.ends_with("/ten")) {
      EXPECT_EQ(o.reply.text->size(), kTenMiB);
    }
  }
  // A certificate nobody vouches for.
  Routes untrusted = MakeRoutes();
  untrusted.roots = std::make_shared<ssl::CertPool>();
  auto r =
      subscriptionDownload("{\"url\":" + value::QuoteJSON(Tls("/doc")) + ",\"route\":\"direct\"}", untrusted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "TLS 证书验证失败");
}

TEST_F(SubscriptionDownload, SystemProxyRoute) {
  ZARVO_REQUIRE_PROGRAM("tinyproxy");
  ZARVO_REQUIRE_PROGRAM("danted");
  zarvo::testing::TempDir peers;
  const uint16_t tiny_port = zarvo::testing::FreeTcpPort();
  std::ofstream(peers.File("tinyproxy.conf"))
      << "Port " << tiny_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Info\n";
  auto tiny = zarvo::testing::Peer::Start({"tinyproxy", "-d", "-c", peers.File("tinyproxy.conf")},
                                          peers.File("tinyproxy.out"));
  ASSERT_TRUE(tiny && zarvo::testing::WaitForTcpPort(tiny_port));
  uint16_t dante_port = 0;
  auto dante = zarvo::testing::StartDante(peers.path(), &dante_port);
  ASSERT_TRUE(dante);

  auto via = [&](const std::string& proxy, const std::string& u) {
    return Get(u, ",\"route\":\"system-proxy\",\"systemProxy\":" + value::QuoteJSON(proxy));
  };
  const std::string http_proxy = "http://127.0.0.1:" + std::to_string(tiny_port);
  const std::string socks_proxy = "socks5h://127.0.0.1:" + std::to_string(dante_port);
  for (const std::string& proxy : {http_proxy, socks_proxy}) {
    for (const std::string& u : {Plain("/doc"), Tls("/doc")}) {
      Outcome o = via(proxy, u);
      ASSERT_TRUE(o.ok) << proxy << " " << u << ": " << o.code << " " << o.message;
      EXPECT_EQ(o.reply.text, "proxies: []\n") << proxy << " " << u;
    }
    // A redirect is answered, not followed; a downgrade is refused.
    Outcome hop = via(proxy, Plain("/chain1"));
    ASSERT_TRUE(hop.ok) << hop.code << " " << hop.message;
    EXPECT_EQ(hop.reply.status, 302);
    EXPECT_EQ(hop.reply.redirect, Plain("/chain0"));
    EXPECT_FALSE(hop.reply.text);
    EXPECT_EQ(via(proxy, Tls("/down")).code, "SUBSCRIPTION_REDIRECT");
  }
  // The proxy is really on the road: one that is not there fails.
  const std::string gone = "http://127.0.0.1:" + std::to_string(zarvo::testing::FreeTcpPort());
  EXPECT_EQ(via(gone, Plain("/doc")).code, "SUBSCRIPTION_NETWORK");
  // No proxy for the URL.
  EXPECT_EQ(via("", Plain("/doc")).code, "SUBSCRIPTION_NO_SYSTEM_PROXY");
  EXPECT_EQ(via("ftp://127.0.0.1:21", Plain("/doc")).code, "SUBSCRIPTION_NO_SYSTEM_PROXY");
}

// A server that answers one request with canned bytes and closes.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char b;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &b, 1, 0) == 1) head.push_back(b);
      size_t off = 0;
      while (off < answer.size()) {
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(SubscriptionDownload, ServersThatMisbehave) {
  struct Case {
    const char* what;
    std::string answer, code;
  };
  const std::vector<Case> cases{
      {"a length it does not keep", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
       "SUBSCRIPTION_NETWORK"},
      {"chunks cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "SUBSCRIPTION_NETWORK"},
      {"a head of 2 MiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n",
       "SUBSCRIPTION_NETWORK"},
      {"no HTTP at all", "SSH-2.0-OpenSSH\r\n\r\n", "SUBSCRIPTION_NETWORK"},
      {"chunks whole", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", ""},
      {"a body up to the close", "HTTP/1.1 200 OK\r\n\r\nabc", ""},
  };
  for (const Case& c : cases) {
    CannedServer server(c.answer);
    Outcome o = Get(server.Url());
    EXPECT_EQ(o.code, c.code) << c.what << ": " << o.message;
    if (c.code.empty()) {
      EXPECT_EQ(o.reply.text, "abc") << c.what;
    }
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::subscription
