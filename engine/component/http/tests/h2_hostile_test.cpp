// Hostile HTTP/2 frames against both halves: our server answers a
// misbehaving client with the right GOAWAY or RST_STREAM and goes on (or
// ends the connection); our client fails the stream or the connection
// cleanly when a server misbehaves.
#include <gtest/gtest.h>

#include <optional>

#include "engine/common/net/tcp.h"
#include "engine/component/http/h2client.h"
#include "engine/component/http/server.h"
#include "tests/support/coro.h"

namespace zarvo::http {
namespace {

using testing::Await;

// Plays hand-built HTTP/2 frames over loopback TCP, so each half of the implementation meets input
// that a correct peer would not send. In the server test a plain socket writes the preface and one
// case's frames, gathers bytes until the connection ends, and Parse reduces them to the GOAWAY,
// resets and DATA that the case is checked against. The client test turns the roles round: a
// scripted listener sends a canned reply, and the real client has to come back with an error.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Writes the nine-byte frame header (24-bit length, type, flags, 32-bit stream id, big-endian) and
// then the payload. Nothing is validated, which is what lets the cases build malformed frames.
// Each cast keeps the low byte only: a payload of 20000 bytes gets the length bytes 00 4E 20.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(stream >> s);
  f += payload;
  return f;
}

// What one connection's output boils down to. A later GOAWAY replaces an earlier one, resets keep
// their order of arrival, and DATA of different streams would run together, so a case should use
// one stream.
struct Seen {
  std::optional<uint32_t> goaway;                  // its error code
  std::vector<std::pair<uint32_t, uint32_t>> rst;  // stream, code
  std::string data;                                // DATA payloads
};

// The caller must make sure that at + 4 bytes exist. The cast to uint8_t matters: where char is
// signed, a byte such as 0xff would otherwise widen to all ones and overwrite the bytes already
// shifted in.
uint32_t Be32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Walks the frames front to back and stops at the first incomplete one, so a cut-off tail is
// ignored. Types it doesn't know are skipped by their length.
Seen Parse(std::string_view out) {
  Seen s;
  while (out.size() >= 9) {
    size_t n = (static_cast<uint8_t>(out[0]) << 16) | (static_cast<uint8_t>(out[1]) << 8) |
               static_cast<uint8_t>(out[2]);
    if (out.size() < 9 + n) break;
    uint8_t type = out[3];
    // The top bit of the stream field is reserved and not part of the id.
    uint32_t stream = Be32(out, 5) & 0x7fffffff;
    std::string_view p = out.substr(9, n);
    // A GOAWAY payload starts with the last stream id, so the error code sits at offset 4; the
    // length test keeps Be32 inside the payload.
    if (type == 0x7 && n >= 8) s.goaway = Be32(p, 4);
    if (type == 0x3 && n == 4) s.rst.emplace_back(stream, Be32(p, 0));
    if (type == 0x0) s.data.append(p);
    out.remove_prefix(9 + n);
  }
  return s;
}

// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> Answer(ServerRequest& req, ResponseWriter& w) {
  std::vector<uint8_t> buf(1024);
  // Drains the body before answering; the first read without a result ends the loop.
  while (co_await req.ReadBody(buf)) {
  }
  const std::string body = "ok " + req.Path;
  (void)co_await w.Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// A request for "/x" (HPACK: :method GET, :scheme http, :path from the
// static table's "/" replaced by a literal, :authority a).
const std::string kGetX = std::string(
    "\x82\x86\x44\x02/x\x41\x01"
    "a",
    9);

// One server takes all the cases in turn, each on a connection of its own. The well-formed request
// comes last, so it also shows that the earlier connections did not stop the server from serving.
TEST(H2Hostile, ServerAnswersBadFrames) {
  auto ex = testing::TestRuntime().ExecutorAt(1);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::Listener> listener(std::move(*l));
  ServerOptions o;
  // Low enough that the 300-byte header value alone exceeds it, while the short request of kGetX
  // still fits.
  o.maxHeaderBytes = 200;
  Server srv(Answer, o);
  async::Spawn(ex, srv.Serve(listener));

  // An empty SETTINGS frame is valid and has to follow the preface. Cases that start with it get
  // past the connection setup, so the frame after it is what fails.
  const std::string settings = Frame(0x4, 0, 0, "");
  struct Case {
    const char* name;
    std::string frames;
    std::optional<uint32_t> goaway;   // expected GOAWAY code
    std::optional<uint32_t> rstCode;  // expected RST_STREAM code on stream 1
    std::string data;                 // expected response body
  };
  // Flags 0x5 are END_STREAM and END_HEADERS, making each request a single frame. The five-byte
  // SETTINGS fails because its length must be a multiple of 6. In the oversized header, the length
  // bytes 7f ad 01 mean 127 + 45 + 128 = 300, matching the string that follows.
  const Case cases[] = {
      {"settings of a bad size", Frame(0x4, 0, 0, "12345"), 6, {}, ""},
      {"data on stream 0", settings + Frame(0x0, 0, 0, "x"), 1, {}, ""},
      {"broken header block", settings + Frame(0x1, 0x5, 1, "\xff\xff\xff\xff\xff"), 9, {}, ""},
      {"headers over the size limit",
       settings + Frame(0x1, 0x5, 1, kGetX + "\x40\x01z\x7f\xad\x01" + std::string(300, 'v')),
       {},
       0x2,
       ""},
      {"request without :path",
       settings + Frame(0x1, 0x5, 1,
                        std::string("\x82\x86\x41\x01"
                                    "a",
                                    5)),
       {},
       0x1,
       ""},
      {"a good request still answered", settings + Frame(0x1, 0x5, 1, kGetX), {}, {}, "ok /x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Await([&]() -> Task<std::string> {
      auto conn = co_await net::DialTcp(listener->Addr());
      // The empty string still fails the case, since each one expects a GOAWAY, a reset or a body.
      if (!conn) co_return std::string();
      std::string in = std::string(kPreface) + c.frames;
      (void)co_await (*conn)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
      // Half-close: the server finishes what it started and ends.
      (void)co_await (*conn)->CloseWrite();
      std::string got;
      std::vector<uint8_t> buf(4096);
      // Reads until the connection ends or breaks, keeping what came before, so this relies on the
      // server closing its side.
      for (;;) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      co_return got;
    }());
    Seen s = Parse(out);
    // An unset code means "not checked", not "must be absent"; the body, in contrast, is compared
    // in every case.
    if (c.goaway) {
      EXPECT_EQ(s.goaway, c.goaway);
    }
    if (c.rstCode) {
      ASSERT_FALSE(s.rst.empty());
      EXPECT_EQ(s.rst[0].first, 1u);
      EXPECT_EQ(s.rst[0].second, *c.rstCode);
    }
    EXPECT_EQ(s.data, c.data);
  }
  srv.Close();
}

TEST(H2Hostile, ClientFailsOnBadServers) {
  auto ex = testing::TestRuntime().ExecutorAt(1);
  struct Case {
    const char* name;
    std::string reply;  // what the server sends after our preface
  };
  const std::string settings = Frame(0x4, 0, 0, "");
  // The 20000-byte frame is above HTTP/2's default limit of 16384. The reset's payload needs its
  // explicit length of 4, because its leading zero byte would otherwise end the string at once.
  const Case cases[] = {
      {"not HTTP/2", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"broken header block", settings + Frame(0x1, 0x5, 1, "\xff\xff\xff\xff\xff")},
      {"data before headers", settings + Frame(0x0, 0x1, 1, "body")},
      {"oversized frame", settings + Frame(0x0, 0, 1, std::string(20000, 'x'))},
      {"reset", settings + Frame(0x3, 0, 1, std::string("\0\0\0\x02", 4))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    std::shared_ptr<net::Listener> listener(std::move(*l));
    // Captures nothing and takes its arguments by value, because the spawned coroutine can outlive
    // this lambda object; captures would dangle, while parameters live in the coroutine's own
    // frame.
    auto serve = [](std::shared_ptr<net::Listener> l, std::string reply) -> Task<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      std::vector<uint8_t> buf(4096);
      (void)co_await (*c)->Read(buf);
      (void)co_await (*c)->Write(
          net::ConstBytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      // Reads until the client gives up.
      while (co_await (*c)->Read(buf)) {
      }
      (*c)->Close();
    };
    async::Spawn(ex, serve(listener, c.reply));
    // Folds the outcome into a string: "ok" when a response head arrived, empty when no session
    // could be made. The error may surface in OpenStream or in ReadHead, depending on when the
    // client notices the bad bytes, and both count.
    auto err = Await([&]() -> Task<std::string> {
      auto tcp = co_await net::DialTcp(listener->Addr());
      if (!tcp) co_return "dial";
      auto cc = NewH2ClientConn(*tcp);
      if (!cc) co_return "";
      H2Request r;
      r.scheme = "http";
      r.authority = "a";
      r.endStream = true;
      auto ctx = async::Context::Background();
      auto s = co_await (*cc)->OpenStream(ctx, r);
      if (!s) co_return s.error().Text();
      auto head = co_await (*s)->ReadHead();
      (*cc)->Close();
      co_return head ? std::string("ok") : head.error().Text();
    }());
    EXPECT_NE(err, "ok");
    EXPECT_NE(err, "");
    listener->Close();
  }
}

}  // namespace
}  // namespace zarvo::http
