#include <gtest/gtest.h>

#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::httpmask {
namespace {

using zarvo::testing::Await;
using zarvo::testing::MemConn;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string S(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(SudokuHTTPMask, RandomHeadersHaveTheirShape) {
  std::mt19937_64 rng(12345);
  int posts = 0, xrw = 0, referer = 0;
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    std::string h = BuildRandomRequestHeader(rng, "example.com:8443", " /api/ ");
    ASSERT_TRUE(h.ends_with("\r\n\r\n"));
    ASSERT_EQ(h.find("\r\n\r\n"), h.size() - 4);
    EXPECT_NE(h.find("\r\nHost: example.com:8443\r\n"), std::string::npos);
    size_t sp = h.find(' ');
    std::string path = h.substr(sp + 1, h.find(' ', sp + 1) - sp - 1);
    ASSERT_TRUE(path.starts_with("/api/")) << path;
    EXPECT_TRUE(std::find(kPaths.begin(), kPaths.end(), path.substr(4)) != kPaths.end()) << path;
    if (h.starts_with("POST ")) {
      ++posts;
      auto cl = h.find("Content-Length: ");
      ASSERT_NE(cl, std::string::npos);
      long len = std::stol(h.substr(cl + 16));
      EXPECT_GE(len, 4096);
      EXPECT_LE(len, 10485760);
      EXPECT_NE(h.find("Content-Type: "), std::string::npos);
      xrw += h.find("X-Requested-With: XMLHttpRequest") != std::string::npos;
      if (h.find("Referer: ") != std::string::npos) {
        ++referer;
        EXPECT_NE(h.find("Referer: https://example.com/\r\n"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(h.starts_with("GET "));
      // Two Connection lines, keep-alive first.
      auto ka = h.find("Connection: keep-alive\r\n");
      auto up = h.find("Connection: Upgrade\r\n");
      ASSERT_NE(ka, std::string::npos);
      ASSERT_NE(up, std::string::npos);
      EXPECT_LT(ka, up);
      EXPECT_NE(h.find("Origin: https://example.com\r\n"), std::string::npos);
      auto key = h.find("Sec-WebSocket-Key: ");
      EXPECT_EQ(h.find("\r\n", key) - key - 19, 24u);
    }
  }
  // Fixed seed: the shares are those of the stated odds.
  EXPECT_NEAR(posts, n * 8 / 10, n / 20);
  EXPECT_NEAR(xrw, posts / 2, posts / 10);
  EXPECT_NEAR(referer, posts / 3, posts / 10);
  std::string plain = BuildRandomRequestHeader(rng, "host", "a/b");
  EXPECT_NE(plain.find(" /"), std::string::npos);
  EXPECT_EQ(plain.find("/a/"), std::string::npos);
}

TEST(SudokuHTTPMask, WriteIsOneWrite) {
  auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  ASSERT_TRUE(Await(WriteRandomRequestHeaderWithPathRoot(c, "h:1", "")));
  ASSERT_EQ(c->writes().size(), 1u);
  EXPECT_TRUE(LooksLikeHTTPRequestStart(std::span<const uint8_t>(c->out).first(4)));
}

TEST(SudokuHTTPMask, RequestStarts) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {{"GET ", true},  {"POST", true},  {"HEAD", true}, {"PUT ", true},
               {"OPTI", true},  {"PATC", true},  {"DELE", true}, {"get ", false},
               {"CONN", false}, {"TRAC", false}, {"GET", false}};
  for (const auto& c : cases) EXPECT_EQ(LooksLikeHTTPRequestStart(B(c.in)), c.want) << c.in;
}

struct Consumed {
  std::string bytes;
  std::string err;  // empty: none
  std::string rest;
};

Consumed Consume(std::string input, size_t max_read = 7) {
  auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), B(input), max_read);
  BufReader r(c, 4096);
  auto [bytes, err] = Await(ConsumeHeader(&r));
  auto rest = r.TakeBuffered();
  std::vector<uint8_t> more(1 << 16);
  for (;;) {
    auto n = Await(c->Read(more));
    if (!n) break;
    rest.insert(rest.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return {S(bytes), err ? err->Text() : "", S(rest)};
}

TEST(SudokuHTTPMask, ConsumeHeader) {
  std::string hdr = "POST /x HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string in, bytes, err, rest;
  } cases[] = {
      {hdr + "\x01\x02rest", hdr, "", "\x01\x02rest"},
      {"GET / HTTP/1.1\nA: b\n\nzz", "GET / HTTP/1.1\nA: b\n\n", "", "zz"},
      {"POSTX / HTTP/1.1\r\n\r\n", "POSTX / HTTP/1.1\r\n", "invalid method or garbage: POSTX / HTTP/1.1",
       "\r\n"},
      {"PUT / HTTP/1.1\r\nA: b\r\nC: d", "PUT / HTTP/1.1\r\nA: b\r\nC: d", "EOF", ""},
      {"", "", "EOF", ""},
  };
  for (const auto& c : cases) {
    auto got = Consume(c.in);
    EXPECT_EQ(got.bytes, c.bytes) << c.in;
    EXPECT_EQ(got.err, c.err) << c.in;
    EXPECT_EQ(got.rest, c.rest) << c.in;
  }
}

// A header dripping lines stops at the bound; a line longer than the
// buffer stops at the buffer. Every byte taken is handed back.
TEST(SudokuHTTPMask, ConsumeHeaderIsBounded) {
  std::string many = "POST / HTTP/1.1\r\n";
  while (many.size() < 100000) many += "X-Filler: 0123456789abcdef\r\n";
  auto got = Consume(many, 1 << 20);
  EXPECT_EQ(got.err, "http header too large");
  EXPECT_GT(got.bytes.size(), kMaxHeaderBytes);
  EXPECT_LT(got.bytes.size(), kMaxHeaderBytes + 64);
  EXPECT_EQ(got.bytes + got.rest, many);

  std::string longline = "POST / HTTP/1.1\r\nX: " + std::string(1 << 22, 'a') + "\r\n\r\n";
  auto g2 = Consume(longline, 1 << 20);
  EXPECT_EQ(g2.err, "bufio: buffer full");
  EXPECT_EQ(g2.bytes + g2.rest, longline);
}

TEST(SudokuHTTPMask, PathRootsAndModes) {
  EXPECT_EQ(NormalizePathRoot(" /api/ "), "/api");
  EXPECT_EQ(NormalizePathRoot("a/b"), "");
  EXPECT_EQ(NormalizePathRoot("caf\xc3\xa9"), "");
  EXPECT_EQ(JoinPathRoot("api", "/session"), "/api/session");
  EXPECT_EQ(JoinPathRoot("api", "session"), "/api/session");
  EXPECT_EQ(JoinPathRoot("api", ""), "/api");
  EXPECT_EQ(JoinPathRoot("", "/ws"), "/ws");
  struct Strip {
    const char* root;
    const char* path;
    const char* out;
    bool ok;
  } strips[] = {{"api", "/api/session", "/session", true},
                {"api", "/api", "", false},
                {"api", "/apis/x", "", false},
                {"", "/x", "/x", true}};
  for (const auto& s : strips) {
    auto [out, ok] = StripPathRoot(s.root, s.path);
    EXPECT_EQ(out, s.out) << s.path;
    EXPECT_EQ(ok, s.ok) << s.path;
  }
  EXPECT_EQ(NormalizeTunnelMode(" Stream "), "stream");
  EXPECT_EQ(NormalizeTunnelMode("WS"), "ws");
  EXPECT_EQ(NormalizeTunnelMode("legacy"), "legacy");
  EXPECT_EQ(NormalizeTunnelMode(""), "legacy");
  EXPECT_EQ(NormalizeTunnelMode("quic"), "legacy");
  EXPECT_EQ(TrimPortForHost("example.com:443"), "example.com");
  EXPECT_EQ(TrimPortForHost("[::1]:443"), "::1");
  EXPECT_EQ(TrimPortForHost("example.com"), "example.com");
  EXPECT_EQ(TrimPortForHost(":443"), ":443");
}

}  // namespace
}  // namespace zarvo::httpmask
