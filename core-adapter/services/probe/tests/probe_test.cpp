#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core-adapter/services/probe/endpoints.h"
#include "core-adapter/services/probe/request.h"
#include "engine/common/net/tcp.h"
#include "engine/component/ca/ca.h"
#include "lib/tls/ssl/x509.h"
#include "tests/support/coro.h"
#include "tests/support/dirs.h"
#include "tests/support/mem_conn.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/service_fixture.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter::probe {
namespace {

TEST(MetadataForURL, HostAndPortByScheme) {
  struct Case {
    std::string url, remote;
  } cases[] = {
      {"https://echo.test/ip", "echo.test:443"},
      {"http://echo.test/ip", "echo.test:80"},
      {"ftp://echo.test/", "echo.test:80"},
      {"https://echo.test:8443/x?y", "echo.test:8443"},
      {"https://[2001:db8::1]/ip", "[2001:db8::1]:443"},
      {"http://203.0.113.9:81/", "203.0.113.9:81"},
  };
  for (const auto& c : cases) {
    auto md = metadataForURL(c.url);
    ASSERT_TRUE(md) << c.url;
    EXPECT_EQ((*md)->RemoteAddress(), c.remote) << c.url;
  }
  // A literal address is the destination IP, never a host name.
  auto literal = metadataForURL("https://[::ffff:203.0.113.9]/");
  ASSERT_TRUE(literal);
  EXPECT_TRUE((*literal)->Host.empty());
  EXPECT_EQ((*literal)->RemoteAddress(), "203.0.113.9:443");
  EXPECT_FALSE(metadataForURL("http://echo.test:port/"));
  EXPECT_FALSE(metadataForURL("::"));
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Exchange {
  std::string written;
  int status = 0;
  std::string location;
  Result<std::string> body = std::string();
  bool closed = false;
};

Exchange exchange(std::string wire, std::string agent, size_t limit = 4096,
                  size_t piece = testing::MemConn::kWhole) {
  return testing::Await([](std::string wire, std::string agent, size_t limit,
                           size_t piece) -> Task<Exchange> {
    auto conn = std::make_shared<testing::MemConn>(testing::TestRuntime().ExecutorAt(0), bytes(wire), piece);
    Exchange out;
    {
      auto trip = requestThroughConnWithUserAgent(async::Context::Background(), conn,
                                                  "http://echo.test:8080/ip?x=1", "GET", agent);
      auto resp = co_await std::move(trip);
      if (!resp) {
        out.body = Fail(std::move(resp.error()));
      } else {
        out.status = resp->StatusCode;
        out.location = resp->Get("location");
        auto reading = readBoundedBody(resp->Body, limit);
        out.body = co_await std::move(reading);
      }
    }
    out.written.assign(conn->out.begin(), conn->out.end());
    out.closed = conn->closed();
    co_return out;
  }(std::move(wire), std::move(agent), limit, piece));
}

std::string answer(int status, const std::string& body, std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

TEST(RequestThroughConn, OneRequestOverTheGivenStream) {
  auto got = exchange(answer(200, "203.0.113.9\n"), "Zarvo/egress-check");
  ASSERT_TRUE(got.body) << got.body.error().Text();
  EXPECT_EQ(*got.body, "203.0.113.9\n");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.written.starts_with("GET /ip?x=1 HTTP/1.1\r\n")) << got.written;
  EXPECT_NE(got.written.find("Host: echo.test:8080\r\n"), std::string::npos) << got.written;
  EXPECT_NE(got.written.find("User-Agent: Zarvo/egress-check\r\n"), std::string::npos);
  // No compression is asked for.
  EXPECT_EQ(got.written.find("Accept-Encoding"), std::string::npos);
  EXPECT_TRUE(got.closed);

  auto plain = exchange(answer(200, "x"), "");
  EXPECT_EQ(plain.written.find("User-Agent"), std::string::npos) << plain.written;
}

TEST(RequestThroughConn, RedirectIsTheAnswer) {
  auto got = exchange(answer(302, "", "Location: http://other.test/\r\n"), "");
  ASSERT_TRUE(got.body);
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.location, "http://other.test/");
  // Only the one request went out.
  EXPECT_EQ(got.written.find("other.test"), std::string::npos);
}

TEST(ReadBoundedBody, LimitIsInclusive) {
  struct Case {
    size_t size, limit;
    bool chunked;
    std::string error;
  } cases[] = {
      {4096, 4096, false, ""},
      {4097, 4096, false, "响应超过4KiB"},
      {4097, 4096, true, "响应超过4KiB"},
      {0, 4096, false, ""},
      {65536, 65536, true, ""},
      {65537, 65536, false, "响应超过65536字节"},
  };
  for (const auto& c : cases) {
    const std::string body(c.size, 'a');
    std::string wire = answer(200, body);
    if (c.chunked) {
      char len[32];
      std::snprintf(len, sizeof len, "%zx", c.size);
      wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(len) + "\r\n" + body +
             "\r\n0\r\n\r\n";
    }
    auto got = exchange(wire, "", c.limit, 1000);
    if (c.error.empty()) {
      ASSERT_TRUE(got.body) << c.size << ": " << got.body.error().Text();
      EXPECT_EQ(got.body->size(), c.size);
    } else {
      ASSERT_FALSE(got.body) << c.size;
      EXPECT_EQ(got.body.error().Text(), c.error);
    }
  }
  // A body cut short is the read error, not a short success.
  auto cut = exchange("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "");
  EXPECT_FALSE(cut.body);
}

// https over a real stream to the scripted fixture: refused with the
// unknown-authority kind until the engine's trust store holds its CA, read
// after that, with the stream closed either way.
TEST(RequestThroughConn, HttpsWithTheEngineTrustStore) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  testing::TempDir dir;
  const std::string cert = dir.File("echo.pem"), key = dir.File("echo.key");
  ASSERT_EQ(
      testing::ShellOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                           key + " -out " + cert +
                           " -days 2 -subj /CN=echo.test -addext subjectAltName=IP:127.0.0.1 "
                           "2>/dev/null && echo made"),
      "made\n");
  const std::string root = std::string(testing::TestDataDir()) + "/../../../..";
  auto fixture = testing::StartServiceFixture(
      root, dir.path(), R"({"routes":[{"path":"/ip","body":"203.0.113.9\n"}]})", cert, key);
  ASSERT_TRUE(fixture) << "the fixture did not start";
  const std::string url = "https://127.0.0.1:" + std::to_string(fixture->port) + "/ip";
  auto get = [&]() {
    return testing::Await([](uint16_t port, std::string url) -> Task<Result<std::string>> {
      auto dial = net::DialTcp(netip::AddrPort(netip::Addr::V4({127, 0, 0, 1}), port));
      auto conn = co_await std::move(dial);
      if (!conn) co_return Fail(std::move(conn.error()));
      auto trip = requestThroughConnWithUserAgent(async::Context::Background(), *conn, url, "GET", "");
      auto resp = co_await std::move(trip);
      if (!resp) co_return Fail(std::move(resp.error()));
      auto reading = readBoundedBody(resp->Body);
      co_return co_await std::move(reading);
    }(fixture->port, url));
  };
  auto refused = get();
  ASSERT_FALSE(refused);
  const auto* kind = As<ssl::CertificateError>(refused.error());
  ASSERT_NE(kind, nullptr) << refused.error().Text();
  EXPECT_EQ(kind->kind, ssl::CertificateError::Kind::UnknownAuthority);

  ASSERT_TRUE(ca::AddCertificate(testing::ShellOutput("cat " + cert)));
  auto read = get();
  ca::ResetCertificate();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "203.0.113.9\n");
}

// The trace's moments, in the order they came, as one line each.
struct TraceLog {
  std::vector<std::string> lines;
  RequestTrace Trace() {
    return RequestTrace{
        .TLSHandshakeStart = [this] { lines.push_back("tls start"); },
        .TLSHandshakeDone =
            [this](const ssl::ConnectionState* st, const Error* err) {
              lines.push_back(err ? "tls error" : "tls " + std::to_string(st->Version) + " " + st->NegotiatedProtocol);
            },
        .WroteRequest = [this](const Error* err) { lines.push_back(err ? "wrote error" : "wrote"); },
        .GotFirstResponseByte = [this] { lines.push_back("first byte"); },
    };
  }
};

TEST(RequestThroughConn, TraceMomentsOverPlainHTTP) {
  TraceLog log;
  auto got = testing::Await([](TraceLog* log) -> Task<Result<int>> {
    auto wire = answer(204, "");
    auto conn = std::make_shared<testing::MemConn>(testing::TestRuntime().ExecutorAt(0), bytes(wire));
    auto ctx = withTargetRequest(async::Context::Background(), log->Trace());
    auto trip = requestThroughConnWithUserAgent(ctx, conn, "http://echo.test/", "HEAD", "");
    auto resp = co_await std::move(trip);
    if (!resp) co_return Fail(std::move(resp.error()));
    co_return resp->StatusCode;
  }(&log));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, 204);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"wrote", "first byte"}));
}

// nginx with TLS and HTTP/2: a marked request offers h2 and the trace sees
// all four moments; an unmarked one stays on HTTP/1.1 (its access log says
// which); an untrusted certificate ends the trace at the TLS step.
TEST(RequestThroughConn, TargetRequestOffersHTTP2AndTraces) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("openssl");
  testing::TempDir dir;
  const std::string cert = dir.File("site.pem"), key = dir.File("site.key");
  ASSERT_EQ(
      testing::ShellOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                           key + " -out " + cert +
                           " -days 2 -subj /CN=site.test -addext subjectAltName=IP:127.0.0.1 "
                           "2>/dev/null && echo made"),
      "made\n");
  uint16_t port = 0;
  auto nginx = testing::StartNginxServers(
      dir.path(),
      [&](uint16_t p) {
        return "log_format proto '$server_protocol';\n"
               "server { listen 127.0.0.1:" +
               std::to_string(p) + " ssl http2; ssl_protocols TLSv1.3; ssl_certificate " + cert + "; ssl_certificate_key " + key +
               "; access_log " + dir.File("access.log") + " proto; location / { return 301 /moved; } }";
      },
      &port);
  ASSERT_TRUE(nginx) << "nginx did not start";
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto head = [&](TraceLog* log) {
    return testing::Await([](uint16_t port, std::string url, TraceLog* log) -> Task<Result<int>> {
      auto dial = net::DialTcp(netip::AddrPort(netip::Addr::V4({127, 0, 0, 1}), port));
      auto conn = co_await std::move(dial);
      if (!conn) co_return Fail(std::move(conn.error()));
      auto ctx = async::Context::Background();
      if (log) ctx = withTargetRequest(ctx, log->Trace());
      auto trip = requestThroughConnWithUserAgent(ctx, *conn, url, "HEAD", "");
      auto resp = co_await std::move(trip);
      if (!resp) co_return Fail(std::move(resp.error()));
      co_return resp->StatusCode;
    }(port, url, log));
  };
  TraceLog refused;
  auto untrusted = head(&refused);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(As<ssl::CertificateError>(untrusted.error()), nullptr) << untrusted.error().Text();
  EXPECT_EQ(refused.lines, (std::vector<std::string>{"tls start", "tls error"}));

  ASSERT_TRUE(ca::AddCertificate(testing::ShellOutput("cat " + cert)));
  TraceLog marked;
  auto h2 = head(&marked);
  auto h1 = head(nullptr);
  ca::ResetCertificate();
  ASSERT_TRUE(h2) << h2.error().Text();
  ASSERT_TRUE(h1) << h1.error().Text();
  EXPECT_EQ(*h2, 301);
  EXPECT_EQ(*h1, 301);
  EXPECT_EQ(marked.lines, (std::vector<std::string>{"tls start", "tls 772 h2", "wrote", "first byte"}));
  nginx.reset();
  EXPECT_EQ(testing::ShellOutput("cat " + dir.File("access.log")), "HTTP/2.0\nHTTP/1.1\n");
}

TEST(ServiceEndpoints, FileReplacesEntriesOrNothing) {
  ServiceEndpoints t;
  EXPECT_EQ(t.EchoIPv4(), "https://api-ipv4.ip.sb/ip");
  EXPECT_EQ(t.URL(kQualityIpApiCom, "/json/"), "http://ip-api.com/json/");
  EXPECT_EQ(t.MetadataBase(), "https://api.ipquery.io/");
  EXPECT_TRUE(t.NetflixCdnToken().empty());

  ASSERT_TRUE(t.Apply(R"({"egressEchoIPv4":"http://127.0.0.1:8080/","identMe":"https://ident.test:4443",
                          "netflixCdnToken":"abcdefghijABCDEFGHIJ0123456789xy"})"));
  EXPECT_EQ(t.EchoIPv4(), "http://127.0.0.1:8080/ip");
  EXPECT_EQ(t.Origin(kQualityIdentMe), "https://ident.test:4443");
  EXPECT_EQ(t.NetflixCdnToken(), "abcdefghijABCDEFGHIJ0123456789xy");

  const char* bad[] = {
      R"({"egressEchoIPv4":"http://u:p@127.0.0.1/"})",               // user information
      R"({"egressEchoIPv4":"ftp://127.0.0.1/"})",                    // scheme
      R"({"egressEchoIPv4":"http://127.0.0.1/ip"})",                 // a path
      R"({"egressEchoIPv4":"http://127.0.0.1/?a=b"})",               // a query
      R"({"egressEchoIPv4":"http:///"})",                            // no host
      R"({"egressEchoIPv4":"http://127.0.0.1","nope":"http://x"})",  // unknown name
      R"({"egressEchoIPv4":1})",
      R"({"netflixCdnToken":"short"})",
      R"({"disneyClientToken":"a.b"})",
      R"(["http://127.0.0.1"])",
      R"({"egressEchoIPv4":"http://127.0.0.1"} {})",
  };
  for (const char* text : bad) {
    ServiceEndpoints fresh;
    EXPECT_FALSE(fresh.Apply(text)) << text;
    // Nothing of a refused file is kept.
    EXPECT_EQ(fresh.EchoIPv4(), "https://api-ipv4.ip.sb/ip") << text;
  }
}

TEST(ServiceEndpoints, LoadWarnsOnceAndKeepsDefaults) {
  const auto dir = std::filesystem::temp_directory_path() / ("endpoints-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> warnings;
  auto warn = [&](std::string_view w) { warnings.emplace_back(w); };

  EXPECT_EQ(loadServiceEndpoints(dir.string(), warn).EchoIPv4(), "https://api-ipv4.ip.sb/ip");
  EXPECT_TRUE(warnings.empty());

  std::ofstream(dir / kServiceEndpointsFile) << R"({"egressEchoIPv4":"http://127.0.0.1:9"})";
  EXPECT_EQ(loadServiceEndpoints(dir.string(), warn).EchoIPv4(), "http://127.0.0.1:9/ip");
  EXPECT_TRUE(warnings.empty());

  std::ofstream(dir / kServiceEndpointsFile) << R"({"egressEchoIPv4":"http://127.0.0.1:9",)";
  EXPECT_EQ(loadServiceEndpoints(dir.string(), warn).EchoIPv4(), "https://api-ipv4.ip.sb/ip");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("service-endpoints.json"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarvo::coreadapter::probe
