// Our client against our handler in the engine's HTTP server on loopback,
// every mode over HTTP/1.1 and cleartext HTTP/2; the handler's answers to
// curl.
#include <gtest/gtest.h>

#include "engine/transport/xhttp/tests/support.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::xhttp {
namespace {

using testutil::Bytes;
using testutil::Pattern;
using zarvo::testing::Await;

Task<void> EchoRounds(std::shared_ptr<Client> client, uint16_t port) {
  auto bg = async::Context::Background();
  auto c = co_await client->Dial(bg);
  CO_ASSERT_OK(c);
  const size_t sizes[] = {1, 300, 16384, 70000, 300000};
  int seed = 0;
  for (size_t n : sizes) {
    const Bytes out = Pattern(++seed, n);
    auto w = co_await (*c)->Write(out);
    CO_ASSERT_OK(w);
    Bytes in(n);
    auto r = co_await net::ReadFull(*c, in);
    CO_ASSERT_OK(r);
    CO_ASSERT_TRUE(in == out);
  }
  CO_ASSERT_EQ((*c)->RemoteAddr().port(), port);
  (*c)->Close();
  Bytes b(10);
  auto after = co_await (*c)->Read(b);
  CO_ASSERT_FALSE(after);
}

TEST(XHTTPLoop, EveryModeOverHTTP1AndH2c) {
  for (std::string alpn : {"http/1.1", "h2"}) {
    for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(alpn + " " + mode);
      Config server;
      server.Path = "/x";
      testutil::Served srv(server);
      auto cfg = std::make_shared<Config>();
      cfg->Path = "/x";
      cfg->Mode = mode;
      cfg->Host = "127.0.0.1:" + std::to_string(srv.Port());
      cfg->ScMinPostsIntervalMs = "1";
      auto client = Client::New(cfg, testutil::MakerFor(srv.Port(), alpn), nullptr, false);
      ASSERT_TRUE(client) << client.error().Text();
      Await(EchoRounds(*client, srv.Port()));
      EXPECT_FALSE((*client)->Close());
    }
  }
}

// Every mode over HTTP/3, with and without reuse settings (many XHTTP
// connections then share one QUIC connection).
TEST(XHTTPLoop, EveryModeOverH3) {
  for (bool reuse : {false, true}) {
    for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(mode + (reuse ? " reuse" : ""));
      Config server;
      server.Path = "/x";
      testutil::ServedH3 srv(server);
      auto cfg = std::make_shared<Config>();
      cfg->Path = "/x";
      cfg->Mode = mode;
      cfg->Host = "xhttp.test";
      cfg->ScMinPostsIntervalMs = "1";
      if (reuse) cfg->Reuse = std::make_shared<ReuseConfig>();
      auto client = Client::New(cfg, testutil::MakerFor(srv.Port(), "h3"), nullptr, false);
      ASSERT_TRUE(client) << client.error().Text();
      Await(EchoRounds(*client, srv.Port()));
      Await(EchoRounds(*client, srv.Port()));
      EXPECT_FALSE((*client)->Close());
    }
  }
}

// Uploads over HTTP/3, the download over cleartext HTTP/2 to the same
// handler on TCP (download settings with a transport of their own), and
// the other way round.
TEST(XHTTPLoop, H3AndH2Directions) {
  Config server;
  server.Path = "/x";
  testutil::ServedH3 srv(server);
  for (bool h3Up : {true, false}) {
    for (std::string mode : {"stream-up", "packet-up"}) {
      SCOPED_TRACE(mode + (h3Up ? " up h3" : " down h3"));
      auto cfg = std::make_shared<Config>();
      cfg->Path = "/x";
      cfg->Mode = mode;
      cfg->Host = "xhttp.test";
      cfg->ScMinPostsIntervalMs = "1";
      cfg->DownloadConfig = std::make_shared<Config>(*cfg);
      auto h3 = testutil::MakerFor(srv.Port(), "h3");
      auto h2 = testutil::MakerFor(srv.TcpPort(), "h2");
      auto client = Client::New(cfg, h3Up ? h3 : h2, h3Up ? h2 : h3, false);
      ASSERT_TRUE(client) << client.error().Text();
      Await(EchoRounds(*client, h3Up ? srv.TcpPort() : srv.Port()));
      EXPECT_FALSE((*client)->Close());
    }
  }
}

// Download settings: the download GET goes to a second server config's
// path (the same listener here) while the uploads go to the first.
TEST(XHTTPLoop, DownloadSettingsAndReuse) {
  Config server;
  server.Path = "/x";
  testutil::Served srv(server);
  for (std::string mode : {"stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    auto cfg = std::make_shared<Config>();
    cfg->Path = "/x";
    cfg->Mode = mode;
    cfg->Host = "127.0.0.1";
    cfg->Reuse = std::make_shared<ReuseConfig>();
    auto down = std::make_shared<Config>(*cfg);
    down->Reuse = std::make_shared<ReuseConfig>();
    cfg->DownloadConfig = down;
    auto client =
        Client::New(cfg, testutil::MakerFor(srv.Port(), "h2"), testutil::MakerFor(srv.Port(), "h2"), false);
    ASSERT_TRUE(client) << client.error().Text();
    Await(EchoRounds(*client, srv.Port()));
    Await(EchoRounds(*client, srv.Port()));
    EXPECT_FALSE((*client)->Close());
  }
}

// The handler's answers to shapes the client never sends.
TEST(XHTTPLoop, AnswerTable) {
  ZARVO_REQUIRE_PROGRAM("curl");
  Config server;
  server.Path = "/x";
  server.Mode = "packet-up";
  server.ScMaxEachPostBytes = "10";
  testutil::Served srv(server);
  const std::string pad = "?x_padding=" + std::string(200, 'X');
  const struct {
    const char* name;
    std::string args;
    std::string want;
  } cases[] = {
      {"wrong path", "/y/abc" + pad, "404 404 page not found"},
      {"no padding", "/x/abc/0 -X POST", "400 invalid xpadding"},
      {"short padding", "/x/abc/0?x_padding=XX -X POST", "400 invalid xpadding"},
      {"padding in the referer",
       "/x/abc/0 -X POST -H 'Referer: http://h/?x_padding=" + std::string(150, 'X') + "'", "200 "},
      {"packet", "/x/abc/1" + pad + " -X POST --data-binary hello", "200 "},
      {"seq not a number", "/x/abc/one" + pad + " -X POST", "400 invalid xhttp seq"},
      {"body too large", "/x/abc/2" + pad + " -X POST --data-binary 01234567890", "413 body too large"},
      {"upload without seq in packet-up", "/x/abc" + pad + " -X POST", "404 404 page not found"},
      {"GET without session", "/x/" + pad, "404 404 page not found"},
      {"--http2-prior-knowledge", "/x/abc/3" + pad + " --http2-prior-knowledge -X POST --data-binary hi",
       "200 "},
  };
  zarvo::testing::TempDir dir;
  const std::string body = dir.File("body");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = zarvo::testing::ShellOutput(
        "curl -sS --max-time 20 -w '%{http_code} ' -o " + body + " '" + srv.Base() +
        c.args.substr(0, c.args.find(' ')) + "'" +
        (c.args.find(' ') == std::string::npos ? std::string() : c.args.substr(c.args.find(' '))) + "; cat " +
        body);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, c.want);
  }
  // OPTIONS: the cross-origin headers and the padding header, nothing else.
  std::string head = zarvo::testing::ShellOutput(
      "curl -sS --max-time 20 -i -X OPTIONS -H 'Origin: http://o' '" + srv.Base() + "/x/abc' | tr -d '\\r'");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Access-Control-Allow-Origin: http://o"), std::string::npos) << head;
  EXPECT_NE(head.find("Access-Control-Allow-Methods: *"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Padding: XXXXXXXXXX"), std::string::npos) << head;
}

// Packet-up answers: an empty payload gets "Cache-Control: no-store", a
// full one does not. A session whose download never comes is dropped
// after the session time-out: a push waiting on its full queue then fails,
// and a later upload for the id starts a new session.
TEST(XHTTPLoop, PacketAnswersAndSessionReaping) {
  ZARVO_REQUIRE_PROGRAM("curl");
  Config server;
  server.Path = "/x";
  server.ScMaxBufferedPosts = "1";
  ServerOptions opts;
  // Long enough for the pushes before the waiting one to come in.
  opts.sessionTimeout = std::chrono::seconds(5);
  testutil::Served srv(server, testutil::Echo, opts);
  const std::string pad = "?x_padding=" + std::string(200, 'X');
  auto post = [&](const std::string& path, const std::string& data) {
    std::string out = zarvo::testing::ShellOutput("curl -sS --max-time 20 -i -X POST --data-binary '" + data +
                                                  "' '" + srv.Base() + path + pad + "' | tr -d '\\r'");
    return out;
  };
  std::string empty = post("/x/e/0", "");
  EXPECT_NE(empty.find("HTTP/1.1 200"), std::string::npos) << empty;
  EXPECT_NE(empty.find("Cache-Control: no-store"), std::string::npos) << empty;
  std::string full = post("/x/e/1", "hello");
  EXPECT_NE(full.find("HTTP/1.1 200"), std::string::npos) << full;
  EXPECT_EQ(full.find("Cache-Control"), std::string::npos) << full;
  // Two waiting payloads with a limit of 1: the next push waits until the
  // session is dropped.
  EXPECT_NE(post("/x/abc/5", "x").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(post("/x/abc/6", "x").find("HTTP/1.1 200"), std::string::npos);
  std::string waited = post("/x/abc/7", "x");
  EXPECT_NE(waited.find("HTTP/1.1 500"), std::string::npos) << waited;
  EXPECT_NE(waited.find("io: read/write on closed pipe"), std::string::npos) << waited;
  EXPECT_NE(post("/x/abc/9", "x").find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::xhttp
