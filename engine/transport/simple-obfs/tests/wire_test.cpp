// The bytes each side puts on the wire, with a fixed environment.
#include <gtest/gtest.h>

#include <regex>

#include "engine/transport/simple-obfs/tests/obfs_support.h"

namespace zarvo::simpleobfs {
namespace {

using testutil::Hex;

std::string Counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", static_cast<unsigned>(i));
    s += b;
  }
  return s;
}

TEST(SimpleObfsWire, ClientHelloCarriesTicketAndName) {
  const Env env = testutil::FixedEnv();
  const std::string ticket = "abc";
  auto got = detail::MakeClientHello(testutil::Bytes(ticket), "x.com", 0x5F5E1000, env);
  auto want = Hex("160301 00dc 0100 00d8 0303 5f5e1000" + Counting(28) + "20" + Counting(32) +
                  "0038 c02c c030 009f cca9 cca8 ccaa c02b c02f 009e c024 c028 006b c023 c027 0067 c00a c014"
                  " 0039 c009 c013 0033 009d 009c 003d 003c 0035 002f 00ff"
                  "0100 0057"
                  "0023 0003 616263"
                  "0000 000a 0008 00 0005 782e636f6d"
                  "000b 0004 03010002"
                  "000a 000a 0008 001d 0017 0019 0018"
                  "000d 0020 001e 0601 0602 0603 0501 0502 0503 0401 0402 0403 0301 0302 0303 0201 0202 0203"
                  "0016 0000 0017 0000");
  EXPECT_EQ(got, want);
}

TEST(SimpleObfsWire, ServerHelloLayout) {
  const Env env = testutil::FixedEnv();
  const std::string data = "hello";
  auto got = detail::MakeServerHello(testutil::Bytes(data), 0x5F5E1000, env);
  auto want = Hex("160301 005b 02 000057 0303 5f5e1000" + Counting(28) + "20" + Counting(32) +
                  "cca8 00 0000 ff01000100 00170000 000b00020100"
                  "140303000101"
                  "160303 0005 68656c6c6f");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 96u + 6 + 5 + 5);
}

TEST(SimpleObfsWire, HTTPRequestHostNamesPortUnless80) {
  const Env env = testutil::FixedEnv();
  struct Case {
    std::string port, host;
  } cases[] = {{"80", "example.com"}, {"8080", "example.com:8080"}, {"443", "example.com:443"}};
  for (const auto& c : cases) {
    const std::string body = "payload";
    auto got = detail::MakeHTTPRequest(testutil::Bytes(body), "example.com", c.port, env);
    // Key: the URL-safe Base64 of bytes 0..15.
    EXPECT_EQ(got, "GET / HTTP/1.1\r\nHost: " + c.host +
                       "\r\nUser-Agent: curl/7.53.1\r\nContent-Length: 7\r\nConnection: Upgrade\r\n"
                       "Sec-Websocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\nUpgrade: websocket\r\n\r\npayload")
        << c.port;
  }
}

TEST(SimpleObfsWire, HTTPAnswer) {
  const Env env = testutil::FixedEnv();
  auto got = detail::MakeHTTPResponse(env);
  std::smatch m;
  const std::regex shape(
      "HTTP/1\\.1 101 Switching Protocols\r\nServer: nginx/1\\.7\\.3\r\n"
      "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
      "\\d\\d:\\d\\d:\\d\\d [A-Za-z+\\-0-9]+\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAECAwQFBgcICQoLDA0ODw==\r\n\r\n");
  EXPECT_TRUE(std::regex_match(got, m, shape)) << got;
}

TEST(SimpleObfsWire, RequestHeadParser) {
  struct Case {
    std::string in;
    bool complete, ok;
    std::string method, connection;
    size_t length;
  } cases[] = {
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 5\r\n\r\nhello", true, true, "GET",
       "Upgrade", 5},
      {"GET / HTTP/1.1\nconnection:  Upgrade \n\n", true, true, "GET", "Upgrade", 0},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nConnection: close\r\n\r\n", true, true, "GET", "Upgrade", 0},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n", false, true, "", "", 0},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", true, false, "", "", 0},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", true, false, "", "", 0},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, false, "", "", 0},
      {"GET /\r\n\r\n", true, false, "", "", 0},
      {"GET / SPDY/3\r\n\r\n", true, false, "", "", 0},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", true, false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = detail::ParseRequestHead(testutil::Bytes(c.in));
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    ASSERT_EQ(r->has_value(), c.complete) << c.in;
    if (!c.complete) continue;
    EXPECT_EQ((*r)->method, c.method);
    EXPECT_EQ((*r)->connection, c.connection);
    EXPECT_EQ((*r)->contentLength, c.length);
  }
}

}  // namespace
}  // namespace zarvo::simpleobfs
