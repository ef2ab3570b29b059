// The HTTP-header transport against a scripted peer on loopback: the shape
// of the made-up request, the skipped response head with the bytes behind
// it kept, and heads that never end.
#include <gtest/gtest.h>

#include <set>

#include "engine/transport/vmess/http.h"
#include "engine/transport/vmess/tests/ws_support.h"
#include "tests/support/coro.h"

namespace zarvo::vmess {
namespace {

using namespace testutil;
using ::zarvo::testing::Await;

TEST(HttpHeader, RequestShapes) {
  struct Case {
    std::string name;
    HTTPConfig cfg;
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"defaults",
       {.Host = "h.example"},
       "hello",
       "GET / HTTP/1.1\r\nHost: h.example\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: "
       "5\r\n\r\nhello"},
      {"method, path, headers",
       {.Method = "POST",
        .Host = "h.example",
        .Path = {"/a/b?x=1"},
        .Headers = {{"accept-encoding", {"gzip"}}, {"X-Empty", {}}, {"Connection", {"keep-alive"}}}},
       "hi",
       "POST /a/b?x=1 HTTP/1.1\r\nHost: h.example\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: "
       "2\r\nAccept-Encoding: gzip\r\nConnection: keep-alive\r\n\r\nhi"},
      {"host from headers, once",
       {.Host = "h.example", .Headers = {{"Host", {"cdn.example"}}, {"User-Agent", {"ua/1"}}}},
       "x",
       "GET / HTTP/1.1\r\nHost: cdn.example\r\nUser-Agent: ua/1\r\nContent-Length: 1\r\n\r\nx"},
      {"empty first write",
       {.Host = "h"},
       "",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Go-http-client/1.1\r\n\r\n"},
      {"value with line break",
       {.Host = "h", .Headers = {{"X-A", {"a\r\nInjected: 1"}}}},
       "",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Go-http-client/1.1\r\nX-A: a  Injected: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([&]() -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto conn = StreamHTTPConn(pair.a, c.cfg);
      auto w = co_await conn->Write(Bytes(c.payload));
      CO_ASSERT_OK(w);
      EXPECT_EQ(*w, c.payload.size());
      // Later writes go out unchanged.
      CO_ASSERT_OK(co_await conn->Write(Bytes("|raw")));
      conn->Close();
      EXPECT_EQ(co_await ReadAll(pair.b), c.want + "|raw");
      pair.b->Close();
    }());
  }
}

TEST(HttpHeader, ChoicesComeFromTheLists) {
  HTTPConfig cfg{.Host = "h", .Path = {"/1", "/2", "/3"}, .Headers = {{"Host", {"a", "b"}}}};
  std::set<std::string> lines;
  for (int i = 0; i < 60; ++i) {
    Await([&]() -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto conn = StreamHTTPConn(pair.a, cfg);
      CO_ASSERT_OK(co_await conn->Write(Bytes("x")));
      conn->Close();
      std::string req = co_await ReadAll(pair.b);
      lines.insert(req.substr(0, req.find("\r\nUser-Agent")));
      pair.b->Close();
    }());
  }
  // Every pick is one of the listed values (never the default Host).
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with("GET /1 ") || l.starts_with("GET /2 ") || l.starts_with("GET /3 ")) << l;
    EXPECT_TRUE(l.ends_with("Host: a") || l.ends_with("Host: b")) << l;
  }
}

TEST(HttpHeader, ResponseHeadIsSkipped) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // the peer's writes, then it ends
    std::string want;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"data in the same write", {"HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\nDATA"}, "DATA", "EOF"},
      {"head split, data later", {"HTTP/1.1 200 OK\r\nA: ", "b\r", "\n\r\n", "tail"}, "tail", "EOF"},
      {"LF only", {"HTTP/1.0 500 X\nA: b\n\nz"}, "z", "EOF"},
      {"status line not examined", {"whatever\r\n\r\nok"}, "ok", "EOF"},
      {"blank first line is the status line", {"\r\nA: b\r\n\r\nok"}, "ok", "EOF"},
      {"ends inside the head", {"HTTP/1.1 200 OK\r\nA: b"}, "", "unexpected EOF"},
      {"nothing", {}, "", "EOF"},
      {"endless head",
       {"HTTP/1.1 200 OK\r\n", std::string(40000, 'h'), std::string(40000, 'h')},
       "",
       "http header: response head too large"},
      {"just under the limit",
       {"HTTP/1.1 200 OK\r\nA: " + std::string(65000, 'v') + "\r\n\r\nafter"},
       "after",
       "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([&]() -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto conn = StreamHTTPConn(pair.a, {.Host = "h"});
      for (const auto& w : c.writes) CO_ASSERT_OK(co_await pair.b->Write(Bytes(w)));
      (void)co_await pair.b->CloseWrite();
      auto [got, err] = co_await ReadUntilError(conn, 3);
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(err, c.want_err);
      conn->Close();
      pair.b->Close();
    }());
  }
}

}  // namespace
}  // namespace zarvo::vmess
