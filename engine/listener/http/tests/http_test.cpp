// The HTTP proxy inbound: exact answers of its own, authentication, the
// header rules, keep-alive, and real clients (curl to nginx, plain and
// HTTPS, through CONNECT, with TLS in front and client certificates).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/common/text/encoding.h"
#include "engine/listener/http/http.h"
#include "engine/listener/shell/tests/fixture.h"

namespace zarvo::lhttp {
namespace {

using namespace zarvo::listenertest;

TEST(Headers, Rules) {
  Fields h = {{"Connection", "keep-alive, X-Drop"}, {"X-Drop", "1"},       {"Proxy-Connection", "keep-alive"},
              {"TE", "trailers"},                  {"Upgrade", "h2c"},     {"Proxy-Authorization", "Basic eA=="},
              {"Keep", "yes"},                     {"Transfer-Encoding", "chunked"}};
  EXPECT_FALSE(IsUpgradeRequest(h));
  RemoveHopByHopHeaders(h);
  EXPECT_EQ(h, (Fields{{"Keep", "yes"}}));

  EXPECT_TRUE(IsUpgradeRequest({{"Connection", "keep-alive, upgrade"}}));
  Fields p = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Proxy-Authorization", "x"}};
  RemoveProxyHeaders(p);
  EXPECT_EQ(p, (Fields{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}));

  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com:80"), "example.com");
  EXPECT_EQ(RemoveExtraHTTPHostPort("[2001:db8::1]:80"), "[2001:db8::1]");
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com:8080"), "example.com:8080");
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com"), "example.com");

  EXPECT_EQ(ParseBasicProxyAuthorization({{"Proxy-Authorization", "basic dTpw"}}), "dTpw");
  EXPECT_EQ(ParseBasicProxyAuthorization({{"Proxy-Authorization", "Bearer x"}}), "");
  auto up = DecodeBasicProxyAuthorization("dTpwOnE=");  // u:p:q
  ASSERT_TRUE(up);
  EXPECT_EQ(up->first, "u");
  EXPECT_EQ(up->second, "p:q");
  auto nocolon = DecodeBasicProxyAuthorization("dXNlcg==");
  ASSERT_FALSE(nocolon);
  EXPECT_EQ(nocolon.error().Text(), "invalid login");

  auto t = ParseTarget("http://user@example.com:8080/a?b#c");
  EXPECT_EQ(t.scheme, "http");
  EXPECT_EQ(t.host, "example.com:8080");
  EXPECT_EQ(t.path, "/a?b");
  EXPECT_EQ(ParseTarget("/path").scheme, "");
  EXPECT_EQ(ParseTarget("http://example.com").path, "/");
}

std::string Basic(const std::string& userpass) {
  return "Basic " + text::StdEncoding.EncodeToString(userpass);
}

class HttpServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("curl") ||
        !zarvo::testing::FindProgram("openssl"))
      return;
    nginx_ = new Nginx();
    MakeCerts(nginx_->dir.path());
    const auto& d = nginx_->dir.path();
    tlsPort_ = zarvo::testing::FreeTcpPort();
    davPort_ = zarvo::testing::FreeTcpPort();
    std::ofstream(d + "/big") << std::string(3 << 20, 'z');
    std::filesystem::create_directories(d + "/up");
    if (!nginx_->Start("  server {\n    listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\n    ssl_certificate " +
                       d + "/server.crt;\n    ssl_certificate_key " + d +
                       "/server.key;\n    location / { return 200 \"zarvo inbound\\n\"; }\n  }\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(davPort_) + ";\n    root " + d +
                       ";\n    location /up/ { dav_methods PUT; client_max_body_size 16m; }\n  }\n")) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  // A CA, a server certificate for 127.0.0.1 and site.test, a client one.
  static void MakeCerts(const std::string& d) {
    const std::string q = " >/dev/null 2>&1";
    std::system(("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca" + q).c_str());
    std::system(("cd " + d + " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=site.test" + q).c_str());
    std::ofstream(d + "/san.ext") << "subjectAltName=IP:127.0.0.1,DNS:site.test\nextendedKeyUsage=serverAuth\n";
    std::system(("cd " + d + " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile san.ext" + q).c_str());
    std::system(("cd " + d + " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client" + q).c_str());
    std::ofstream(d + "/client.ext") << "extendedKeyUsage=clientAuth\n";
    std::system(("cd " + d + " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2 -extfile client.ext" + q).c_str());
    std::system(("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 -subj /CN=other" + q).c_str());
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
  }
  void TearDown() override {
    if (l_) (void)l_->Close();
  }
  shell::ListenerPtr Start(lconfig::AuthServer cfg) {
    cfg.Listen = "127.0.0.1:0";
    if (!cfg.AuthStore) cfg.AuthStore = lconfig::NilAuthStore();
    auto l = NewWithConfig(nullptr, p_.rec, {}, cfg);
    EXPECT_TRUE(l) << l.error().Text();
    if (l) l_ = *l;
    return l ? *l : nullptr;
  }
  std::string Proxy(const std::string& scheme = "http") const { return scheme + "://" + l_->Address(); }
  std::string Dir(const std::string& f) const { return nginx_->dir.File(f); }
  // Files outside the safe paths are refused: the server takes inline PEM.
  std::string Pem(const std::string& f) const {
    std::ifstream in(Dir(f));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline Nginx* nginx_ = nullptr;
  static inline uint16_t tlsPort_ = 0;
  static inline uint16_t davPort_ = 0;  // stores PUT bodies under /up/
  Pipeline p_;
  shell::ListenerPtr l_;
};

TEST_F(HttpServer, OwnAnswers) {
  auto store = lconfig::NewAuthStore(auth::NewAuthenticator({{"alice", "secret"}}));
  lconfig::AuthServer cfg;
  cfg.AuthStore = store;
  Start(cfg);
  const uint16_t port = l_->Addr().port();
  const std::string target = "127.0.0.1:" + std::to_string(nginx_->port);
  struct Case {
    std::string name, request, head;
  };
  const std::vector<Case> cases = {
      {"no credentials", "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"wrong password", "GET http://" + target + "/ HTTP/1.0\r\nProxy-Authorization: " + Basic("alice:x") + "\r\n\r\n",
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"no colon", "GET http://" + target + "/ HTTP/1.1\r\nProxy-Authorization: " + Basic("alice") + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"origin form", "GET / HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: basic " +
                          text::StdEncoding.EncodeToString("alice:secret") + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"connect 1.1", "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: " + Basic("alice:secret") + "\r\n\r\n",
       "HTTP/1.1 200 Connection established\r\n\r\n"},
      {"connect 1.0", "CONNECT " + target + " HTTP/1.0\r\nProxy-Authorization: " + Basic("alice:secret") + "\r\n\r\n",
       "HTTP/1.0 200 Connection established\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient cl(port);
    cl.Send(c.request);
    EXPECT_EQ(cl.ReadHead(), c.head) << c.name;
  }
  // With keep-alive, a refused request leaves the connection open for a
  // retry, which then goes through; the next request without credentials
  // is served (the connection is trusted) with an empty in-user.
  ASSERT_TRUE(WaitUntil([&] { return p_.rec->TcpCount() == 2; }));  // the two CONNECT flows
  p_.rec->Clear();
  RawClient cl(port);
  const std::string get = "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: keep-alive\r\n";
  cl.Send(get + "\r\n");
  EXPECT_EQ(cl.ReadHead(),
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n"
            "Connection: keep-alive\r\nKeep-Alive: timeout=4\r\nProxy-Connection: keep-alive\r\n\r\n");
  cl.Send(get + "Proxy-Authorization: " + Basic("alice:secret") + "\r\n\r\n");
  auto head = cl.ReadHead();
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Proxy-Connection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << head;
  EXPECT_EQ(cl.Read(std::string(kBody).size()), B(kBody));
  cl.Send(get + "\r\n");
  head = cl.ReadHead();
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_EQ(cl.Read(std::string(kBody).size()), B(kBody));
  auto flows = p_.rec->Tcp();
  ASSERT_GE(flows.size(), 1u);
  EXPECT_EQ(flows[0].InUser, "alice");
  EXPECT_EQ(flows[0].Type, constant::Type::HTTP);
  EXPECT_EQ(flows[0].InName, "DEFAULT-HTTP");
  // The user changed: the pooled connection is not reused.
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[1].InUser, "");
}

// A head larger than the limit closes the connection; one that browsers
// send (dozens of KiB of cookies) passes.
TEST_F(HttpServer, HeadLimit) {
  Start({});
  const std::string url = nginx_->Url();
  RawClient ok(l_->Addr().port());
  ok.Send("GET " + url + " HTTP/1.1\r\nCookie: " + std::string(48 * 1024, 'c') + "\r\n\r\n");
  // nginx itself refuses a head that large; what matters is that it got it.
  EXPECT_TRUE(ok.ReadHead().starts_with("HTTP/1.1 "));
  RawClient big(l_->Addr().port());
  big.Send("GET " + url + " HTTP/1.1\r\nCookie: " + std::string(80 * 1024, 'c') + "\r\n\r\n");
  EXPECT_EQ(big.ReadHead(), "");
}

TEST_F(HttpServer, CurlClients) {
  Start({});
  const std::string https = "https://127.0.0.1:" + std::to_string(tlsPort_) + "/";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    constant::Type type;
  };
  const std::vector<Case> cases = {
      {{"-x", Proxy(), nginx_->Url()}, kBody, constant::Type::HTTP},
      {{"-x", Proxy(), "--proxy-user", "bob:pw", nginx_->Url("site.test")}, kBody, constant::Type::HTTP},
      {{"-p", "-x", Proxy(), nginx_->Url()}, kBody, constant::Type::HTTPS},
      {{"-x", Proxy(), "--cacert", Dir("ca.crt"), https}, kBody, constant::Type::HTTPS},
      {{"-x", Proxy(), nginx_->Url("127.0.0.1", "/redirect")}, "", constant::Type::HTTP},
      {{"-x", Proxy(), "-o", "/dev/null", "-w", "%{size_download}", nginx_->Url("127.0.0.1", "/big")},
       std::to_string(3 << 20), constant::Type::HTTP},
  };
  for (const auto& c : cases) {
    p_.rec->Clear();
    auto r = pipeline::Curl(c.args);
    EXPECT_EQ(r.exit, 0) << c.args.back();
    if (c.args.back().ends_with("/redirect")) {
      auto head = pipeline::Curl({"-x", Proxy(), "-D", "-", "-o", "/dev/null", c.args.back()});
      EXPECT_NE(head.out.find("302"), std::string::npos);  // not followed
    } else {
      EXPECT_EQ(r.out, c.out) << c.args.back();
    }
    auto flows = p_.rec->Tcp();
    ASSERT_FALSE(flows.empty());
    EXPECT_EQ(flows[0].Type, c.type);
    if (c.args[2] == "--proxy-user") {
      EXPECT_EQ(flows[0].InUser, "bob");  // no users: any name is taken
    }
  }
}

// curl uploading with "Expect: 100-continue" to nginx, which asks for the
// body with 100 Continue once it reads it: the upload goes through whole.
TEST_F(HttpServer, CurlUploadExpectingContinue) {
  Start({});
  const std::string body = std::string(2 << 20, 'u') + "end";
  std::ofstream(Dir("upload")) << body;
  const std::string url = "http://127.0.0.1:" + std::to_string(davPort_) + "/up/f";
  auto r = pipeline::Curl({"-x", Proxy(), "-H", "Expect: 100-continue", "-T", Dir("upload"), "-D", "-", "-o",
                           "/dev/null", url});
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 100 Continue\r\n")) << r.out;
  EXPECT_NE(r.out.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << r.out;
  std::ifstream stored(Dir("up/f"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), body);
}

// TLS in front: curl's --proxy https:// with the proxy's CA, and the
// client-certificate policies.
TEST_F(HttpServer, TlsInFront) {
  struct Case {
    std::string name, type, authCert;
    bool sendCert;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"plain TLS", "", "", false, true},
      {"implied require-and-verify, no certificate", "", "ca.crt", false, false},
      {"implied require-and-verify", "", "ca.crt", true, true},
      {"request", "request", "", false, true},
      {"require-any without one", "require-any", "", false, false},
      {"verify-if-given, none given", "verify-if-given", "ca.crt", false, true},
      {"verify-if-given", "verify-if-given", "ca.crt", true, true},
      {"require-and-verify, foreign CA", "require-and-verify", "other.crt", true, false},
  };
  for (const auto& c : cases) {
    lconfig::AuthServer cfg;
    cfg.Certificate = Pem("server.crt");
    cfg.PrivateKey = Pem("server.key");
    cfg.ClientAuthType = c.type;
    cfg.ClientAuthCert = c.authCert.empty() ? "" : Pem(c.authCert);
    ASSERT_TRUE(Start(cfg)) << c.name;
    std::vector<std::string> args = {"--proxy", "https://site.test:" + std::to_string(l_->Addr().port()),
                                     "--proxy-cacert", Dir("ca.crt"), "--resolve",
                                     "site.test:" + std::to_string(l_->Addr().port()) + ":127.0.0.1"};
    if (c.sendCert) {
      args.insert(args.end(), {"--proxy-cert", Dir("client.crt"), "--proxy-key", Dir("client.key")});
    }
    args.push_back(nginx_->Url());
    auto r = pipeline::Curl(args);
    EXPECT_EQ(r.exit == 0 && r.out == kBody, c.passes) << c.name << " exit " << r.exit;
    (void)l_->Close();
    l_.reset();
  }
}

// A pooled upstream connection that stays idle past the limit (shortened
// here; nginx would keep it for 75 s) is closed, its flow ends, and the
// client connection goes on with a new one.
TEST_F(HttpServer, IdleUpstreamIsClosedAfterItsLimit) {
  Start({});
  const std::string target = "127.0.0.1:" + std::to_string(nginx_->port);
  const std::string get = "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: keep-alive\r\n\r\n";
  const auto saved = SetUpstreamIdleTimeoutForTest(std::chrono::milliseconds(200));
  RawClient cl(l_->Addr().port());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    cl.Send(B(get));
    auto head = cl.ReadHead();
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_EQ(cl.Read(std::string(kBody).size()), B(kBody));
    EXPECT_TRUE(WaitUntil([&] { return p_.manager.Size() == 0; }));
  }
  EXPECT_EQ(p_.rec->TcpCount(), 2u);  // no reuse after the idle end
  SetUpstreamIdleTimeoutForTest(saved);
}

// An origin that takes the TCP connection but never answers the TLS
// handshake gets a 502 once the handshake limit runs out (shortened here;
// without the limit the request would wait for ever).
TEST_F(HttpServer, UpstreamTlsHandshakeIsBounded) {
  Start({});
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // never accepted: the kernel completes the TCP handshake
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const auto saved = SetUpstreamTLSHandshakeTimeoutForTest(std::chrono::milliseconds(200));
  RawClient cl(l_->Addr().port());
  cl.Send(B("GET https://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  EXPECT_EQ(cl.ReadHead(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(cl.ClosedByPeer());
  SetUpstreamTLSHandshakeTimeoutForTest(saved);
  ::close(silent);
}

TEST_F(HttpServer, StartFailures) {
  struct Case {
    std::string name;
    lconfig::AuthServer cfg;
    std::string error;  // prefix
  };
  lconfig::AuthServer verify;
  verify.Certificate = Pem("server.crt");
  verify.PrivateKey = Pem("server.key");
  verify.ClientAuthType = "verify-if-given";
  lconfig::AuthServer reality;
  reality.Reality.PrivateKey = "key";
  lconfig::AuthServer realityCert = reality;
  realityCert.Certificate = Pem("server.crt");
  realityCert.PrivateKey = Pem("server.key");
  lconfig::AuthServer realityAuth = reality;
  realityAuth.ClientAuthType = "request";
  lconfig::AuthServer ech = verify;
  ech.ClientAuthType = "";
  ech.EchKey = "x";
  const std::vector<Case> cases = {
      {"verify-if-given without authorities", verify, ""},
      {"reality with certificate", realityCert, "certificate is unavailable in reality"},
      {"reality with client auth", realityAuth, "client-auth is unavailable in reality"},
      {"reality with a bad key", reality, "invalid private key"},
      {"ech keys that do not load", ech, "parse ECH keys failed"},
  };
  for (const auto& c : cases) {
    auto cfg = c.cfg;
    const uint16_t port = zarvo::testing::FreeTcpPort();
    cfg.Listen = "127.0.0.1:" + std::to_string(port);
    cfg.AuthStore = lconfig::NilAuthStore();
    auto l = NewWithConfig(nullptr, p_.rec, {}, cfg);
    ASSERT_FALSE(l) << c.name;
    EXPECT_TRUE(l.error().Text().starts_with(c.error)) << c.name << ": " << l.error().Text();
    // The address is free again.
    auto again = New(cfg.Listen, p_.rec, {});
    EXPECT_TRUE(again) << c.name;
    if (again) (void)(*again)->Close();
  }
  // Only one half of the pair: no TLS, and no error.
  lconfig::AuthServer half;
  half.Certificate = Pem("server.crt");
  ASSERT_TRUE(Start(half));
  auto r = pipeline::Curl({"-x", Proxy(), nginx_->Url()});
  EXPECT_EQ(r.out, kBody);
}

}  // namespace
}  // namespace zarvo::lhttp

namespace zarvo::lhttp {
namespace {

using namespace zarvo::listenertest;

// A tiny origin on 127.0.0.1 run by threads: one behaviour per path.
class Origin {
 public:
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::promise<std::string> request;     // the head of the last request
  std::promise<void> aborted;            // a held exchange saw its connection end
  std::promise<size_t> leftover;         // bytes that followed a refused request's head
  std::promise<void> release;            // lets /drip send the rest of its body

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Handle(c); });
    }
  }
  static size_t ContentLength(const std::string& head) {
    auto i = head.find("Content-Length: ");
    return i == std::string::npos ? 0 : std::stoul(head.substr(i + 16));
  }
  void Handle(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    try {
      request.set_value(head);
    } catch (...) {
    }
    auto send = [c](const std::string& s) { (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    if (head.starts_with("GET /hold ")) {
      // Never answers; tells when the proxy gives the exchange up.
      if (::recv(c, &ch, 1, 0) <= 0) aborted.set_value();
    } else if (head.starts_with("GET /hop ")) {
      send("HTTP/1.1 200 OK\r\nConnection: X-Hop\r\nX-Hop: 1\r\nX-Kept: 1\r\nContent-Length: 2\r\n\r\nok");
    } else if (head.starts_with("POST /continue ") || head.starts_with("POST /slow ")) {
      // /continue asks for the body with 100 Continue (whether or not the
      // request expects it); /slow only waits for it. Both echo it.
      if (head.starts_with("POST /continue ")) send("HTTP/1.1 100 Continue\r\n\r\n");
      std::string body;
      const size_t want = ContentLength(head);
      while (body.size() < want && ::recv(c, &ch, 1, 0) == 1) body.push_back(ch);
      send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body);
    } else if (head.starts_with("POST /refuse ")) {
      // A final answer at once, without reading the body; then counts what
      // still arrives until the connection ends.
      send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\nno");
      size_t more = 0;
      while (::recv(c, &ch, 1, 0) == 1) ++more;
      leftover.set_value(more);
    } else if (head.starts_with("GET /drip ")) {
      // Half the body, then the rest once the test says so.
      send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhello");
      release.get_future().wait();
      send("world");
    } else if (head.starts_with("GET /hints ")) {
      send("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
      send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    } else if (head.starts_with("GET /ws ")) {
      send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) send(std::string(buf, n));
    }
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

class HttpOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = New("127.0.0.1:0", p_.rec, {inbound::WithInName("h")});
    ASSERT_TRUE(l);
    l_ = *l;
  }
  void TearDown() override { (void)l_->Close(); }
  Pipeline p_;
  shell::ListenerPtr l_;
  Origin origin_;
};

// Fields named by Connection go, both ways.
TEST_F(HttpOrigin, ConnectionNamedFieldsRemovedBothWays) {
  RawClient c(l_->Addr().port());
  c.Send("GET " + origin_.Url("/hop") + " HTTP/1.1\r\nConnection: X-Req\r\nX-Req: 1\r\nX-Other: 2\r\n\r\n");
  auto head = c.ReadHead();
  EXPECT_EQ(head.find("X-Hop"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Kept: 1"), std::string::npos) << head;
  EXPECT_EQ(c.Read(2), B("ok"));
  auto sent = origin_.request.get_future().get();
  EXPECT_EQ(sent.find("X-Req"), std::string::npos) << sent;
  EXPECT_NE(sent.find("X-Other: 2"), std::string::npos) << sent;
  EXPECT_TRUE(sent.starts_with("GET /hop HTTP/1.1\r\n")) << sent;
}

// A client that goes away while the origin is still answering ends the
// upstream exchange.
TEST_F(HttpOrigin, ClientGoneAbortsTheExchange) {
  auto aborted = origin_.aborted.get_future();
  {
    RawClient c(l_->Addr().port());
    c.Send("GET " + origin_.Url("/hold") + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    (void)origin_.request.get_future().get();  // the exchange is under way
  }
  EXPECT_EQ(aborted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// An upgrade is passed through and, on 101, becomes a two-way relay.
TEST_F(HttpOrigin, UpgradeRelays) {
  RawClient c(l_->Addr().port());
  c.Send("GET " + origin_.Url("/ws") +
         " HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nProxy-Authorization: x\r\n\r\n");
  auto head = c.ReadHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  auto sent = origin_.request.get_future().get();
  EXPECT_NE(sent.find("Upgrade: websocket"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Connection: keep-alive, Upgrade"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos) << sent;
  c.Send("ping");
  EXPECT_EQ(c.Read(4), B("ping"));
}

// A body is passed on as it arrives, not held back until a chunk fills or
// the body ends (a stream, a slow download).
TEST_F(HttpOrigin, BodyPassedOnAsItArrives) {
  RawClient c(l_->Addr().port());
  c.Send("GET " + origin_.Url("/drip") + " HTTP/1.1\r\n\r\n");
  auto head = c.ReadHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(c.Read(5), B("hello"));
  origin_.release.set_value();
  EXPECT_EQ(c.Read(5), B("world"));
}

// A request that expects 100 Continue: its body goes upstream only once
// the origin asks for it (or the wait runs out), interim answers never reach
// the client as the answer, and an origin's early final answer leaves the
// body out and closes the client connection after it.
TEST_F(HttpOrigin, ExpectContinue) {
  const std::string expect = "Content-Length: 5\r\nExpect: 100-continue\r\nProxy-Connection: keep-alive\r\n\r\n";
  for (const std::string path : {"/continue", "/slow"}) {
    SCOPED_TRACE(path);
    RawClient c(l_->Addr().port());
    c.Send("POST " + origin_.Url(path) + " HTTP/1.1\r\n" + expect);
    // The client sends nothing more until it is asked to.
    EXPECT_EQ(c.ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("hello");
    auto head = c.ReadHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(c.Read(5), B("hello"));
    // Nothing stale is left on the connection: the next request is answered.
    c.Send("GET " + origin_.Url("/hints") + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    head = c.ReadHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(c.Read(2), B("ok"));
  }
  {
    SCOPED_TRACE("interim answers to requests that asked for none are passed over");
    RawClient c(l_->Addr().port());
    c.Send("POST " + origin_.Url("/continue") + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    auto head = c.ReadHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(c.Read(5), B("hello"));
    c.Close();
    RawClient h(l_->Addr().port());
    h.Send("GET " + origin_.Url("/hints") + " HTTP/1.1\r\n\r\n");
    head = h.ReadHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(h.Read(2), B("ok"));
  }
  {
    SCOPED_TRACE("a final answer first");
    RawClient c(l_->Addr().port());
    c.Send("POST " + origin_.Url("/refuse") + " HTTP/1.1\r\n" + expect);
    auto head = c.ReadHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(c.Read(2), B("no"));
    c.Send("hello");  // a client that sends its body anyway
    EXPECT_TRUE(c.ClosedByPeer());
    auto more = origin_.leftover.get_future();
    ASSERT_EQ(more.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(more.get(), 0u);  // the body never went upstream
  }
}

}  // namespace
}  // namespace zarvo::lhttp
