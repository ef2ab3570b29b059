// The WebSocket transport against itself and against scripted peers on
// loopback: the client's request shapes (early data, HTTP-upgrade, fast
// open, Host), the frame layout byte by byte, hostile frames and upgrade
// answers, the server half's early data and failures, cancellation and the
// early-data connection's life.
#include <gtest/gtest.h>

#include <charconv>
#include <mutex>
#include <thread>

#include "engine/common/async/context.h"
#include "engine/common/buf/buf.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/websocket.h"
#include "engine/common/text/encoding.h"
#include "engine/component/ca/ca.h"
#include "engine/component/http/h2client.h"
#include "engine/log/log.h"
#include "engine/transport/vmess/tests/ws_support.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/x509.h"
#include "tests/support/coro.h"

namespace zarvo::vmess {
namespace {

using namespace testutil;
using ::zarvo::testing::Await;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& ch : s) {
    x = x * 1664525 + 1013904223;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

std::string HeaderOf(const SeenRequest& s, std::string_view name) {
  for (const auto& [k, v] : s.headers)
    if (k == http::CanonicalHeaderKey(name)) return v;
  return {};
}

// Client and server halves against each other: the request the server saw
// and the payload echoed back.
struct ShapeCase {
  std::string name;
  std::string path;
  HeaderSet headers;
  bool upgrade = false, fast_open = false;
  size_t first = 100;  // bytes of the first write
  std::string want_target;
  size_t want_early = 0;  // bytes carried in Sec-WebSocket-Protocol
  std::string want_host = "ws.example";
  std::string host = "ws.example";  // the configured host
};

TEST(Websocket, RequestShapesAndEcho) {
  const std::vector<ShapeCase> cases = {
      {.name = "plain", .path = "/ws", .want_target = "/ws"},
      {.name = "no slash", .path = "ws", .want_target = "/ws"},
      {.name = "empty path", .path = "", .want_target = "/"},
      {.name = "query kept", .path = "/ws?a=1", .want_target = "/ws?a=1"},
      {.name = "ed short write",
       .path = "/ws?ed=2048",
       .first = 100,
       .want_target = "/ws",
       .want_early = 100},
      {.name = "ed long write",
       .path = "/ws?ed=2048",
       .first = 5000,
       .want_target = "/ws",
       .want_early = 2048},
      {.name = "ed not decimal", .path = "/ws?ed=abc", .want_target = "/ws?ed=abc"},
      {.name = "ed with other query",
       .path = "/ws?x=1&ed=16",
       .first = 40,
       .want_target = "/ws?x=1",
       .want_early = 16},
      {.name = "host header",
       .path = "/",
       .headers = {{"Host", {"cdn.example"}}, {"X-Extra", {"1"}}},
       .want_target = "/",
       .want_host = "cdn.example"},
      {.name = "IPv6 host",
       .path = "/",
       .want_target = "/",
       .want_host = "[2001:db8::1]",
       .host = "2001:db8::1"},
      {.name = "http upgrade", .path = "/up", .upgrade = true, .want_target = "/up"},
      {.name = "http upgrade fast open",
       .path = "/up",
       .upgrade = true,
       .fast_open = true,
       .want_target = "/up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([&]() -> Task<void> {
      std::function<Task<void>(ConnPtr)> handler = Echo;
      auto server = co_await UpgradeServer::Start(handler);
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), server->Port()});
      CO_ASSERT_OK(tcp);
      WebsocketConfig cfg{.Host = c.host, .Port = "443", .Path = c.path, .Headers = c.headers};
      cfg.V2rayHttpUpgrade = c.upgrade;
      cfg.V2rayHttpUpgradeFastOpen = c.fast_open;
      auto ctx = async::Context::Background();
      auto ws = co_await StreamWebsocketConn(ctx, *tcp, cfg);
      CO_ASSERT_OK(ws);
      CO_ASSERT_EQ((*ws)->NeedHandshake(), c.want_early > 0);
      const std::string payload = Pattern(c.first, 7);
      auto w = co_await (*ws)->Write(Bytes(payload));
      CO_ASSERT_OK(w);
      CO_ASSERT_EQ(*w, payload.size());
      CO_ASSERT_FALSE((*ws)->NeedHandshake());
      std::string back = co_await ReadN(*ws, payload.size());
      EXPECT_EQ(back, payload);
      const SeenRequest seen = server->seen->Get();
      EXPECT_EQ(seen.target, c.want_target);
      EXPECT_EQ(seen.error, "");
      // One Host line, the configured one.
      EXPECT_EQ(seen.head.find("Host: " + c.want_host + "\r\n"), seen.head.rfind("Host: "));
      EXPECT_NE(seen.head.find("Host: " + c.want_host + "\r\n"), std::string::npos);
      EXPECT_EQ(HeaderOf(seen, "Sec-WebSocket-Key").empty(), c.upgrade);
      EXPECT_EQ(HeaderOf(seen, "Sec-WebSocket-Version").empty(), c.upgrade);
      const std::string proto = HeaderOf(seen, "Sec-WebSocket-Protocol");
      if (c.want_early) {
        auto early = text::RawURLEncoding.DecodeString(proto);
        CO_ASSERT_OK(early);
        EXPECT_EQ(*early, payload.substr(0, c.want_early));
      } else {
        EXPECT_EQ(proto, "");
      }
      (*ws)->Close();
    }());
  }
}

// Early data set in the record without a header name rides in the path
// (for servers that read it there; our server half takes it from the header
// only, so just the rest of the write comes through as frames).
TEST(Websocket, EarlyDataInThePathWithoutAHeaderName) {
  Await([]() -> Task<void> {
    std::function<Task<void>(ConnPtr)> handler = Echo;
    auto server = co_await UpgradeServer::Start(handler);
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), server->Port()});
    CO_ASSERT_OK(tcp);
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/ws", .MaxEarlyData = 8};
    auto ctx = async::Context::Background();
    auto ws = co_await StreamWebsocketConn(ctx, *tcp, cfg);
    CO_ASSERT_OK(ws);
    CO_ASSERT_OK(co_await (*ws)->Write(Bytes("0123456789")));
    EXPECT_EQ(co_await ReadN(*ws, 2), "89");
    const SeenRequest seen = server->seen->Get();
    EXPECT_EQ(seen.target, "/ws" + text::RawURLEncoding.EncodeToString(std::string_view("01234567")));
    EXPECT_EQ(HeaderOf(seen, "Sec-WebSocket-Protocol"), "");
    (*ws)->Close();
  }());
}

TEST(Websocket, EdIsConsumedOnlyWhenDecimal) {
  struct Case {
    std::string path, want_path;
    int want_max;
    std::string want_header;
  };
  const std::vector<Case> cases = {
      {"/ws?ed=2048", "/ws", 2048, "Sec-WebSocket-Protocol"},
      {"/ws?ed=abc", "/ws?ed=abc", 0, ""},
      {"/ws?ed=", "/ws?ed=", 0, ""},
      {"/ws?ed=-5", "/ws", -5, "Sec-WebSocket-Protocol"},
      {"/ws?ed=99999999999999", "/ws?ed=99999999999999", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = c.path};
    Await([&]() -> Task<void> {
      auto pair = co_await MakeTcpPair();
      if (c.want_max > 0) {
        auto ctx = async::Context::Background();
        auto ws = co_await StreamWebsocketConn(ctx, pair.a, cfg);
        CO_ASSERT_OK(ws);
        // Nothing is sent before the first write.
        (*ws)->Close();
        EXPECT_EQ(co_await ReadAll(pair.b), "");
      } else {
        // No early data: the handshake runs at once and fails on the
        // closed peer; the rewrite happened before any I/O.
        pair.b->Close();
        auto ctx = async::Context::Background();
        auto ws = co_await StreamWebsocketConn(ctx, pair.a, cfg);
        EXPECT_FALSE(ws);
      }
      pair.a->Close();
      pair.b->Close();
    }());
    EXPECT_EQ(cfg.Path, c.want_path);
    EXPECT_EQ(cfg.MaxEarlyData, c.want_max);
    EXPECT_EQ(cfg.EarlyDataHeaderName, c.want_header);
  }
}

TEST(Websocket, FrameLayoutIsByteExact) {
  struct Case {
    size_t n;
    std::vector<uint8_t> want_len;  // second byte without mask bit, then the extended length
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {125, {125}},
      {126, {126, 0x00, 0x7e}},
      {65535, {126, 0xff, 0xff}},
      {65536, {127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (bool client : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (client ? "client " : "server ") << c.n);
      Await([&]() -> Task<void> {
        auto pair = co_await MakeTcpPair();
        auto ws = NewWebsocketConn(pair.a, client);
        CO_ASSERT_EQ(ws->FrontHeadroom(), kMaxFrameHeader);
        const std::string payload = Pattern(c.n, 3);
        auto b = buf::Buffer::NewWithHeadroom(ws->FrontHeadroom(), c.n, 0);
        if (c.n) std::memcpy(b.Extend(c.n).data(), payload.data(), c.n);
        auto w = co_await ws->WriteBuffer(std::move(b));
        CO_ASSERT_OK(w);
        const size_t hlen = 1 + c.want_len.size() + (client ? 4 : 0);
        std::string wire = co_await ReadN(pair.b, hlen + c.n);
        CO_ASSERT_EQ(wire.size(), hlen + c.n);
        EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x82);
        EXPECT_EQ(static_cast<uint8_t>(wire[1]) & 0x80, client ? 0x80 : 0);
        std::vector<uint8_t> len = {static_cast<uint8_t>(wire[1] & 0x7f)};
        for (size_t i = 2; i < 1 + c.want_len.size(); ++i) len.push_back(static_cast<uint8_t>(wire[i]));
        EXPECT_EQ(len, c.want_len);
        std::string body = wire.substr(hlen);
        if (client) {
          uint32_t key = 0;
          for (int i = 0; i < 4; ++i) key |= uint32_t{static_cast<uint8_t>(wire[hlen - 4 + i])} << (8 * i);
          net::MaskWebSocket(key, std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
        }
        EXPECT_TRUE(body == payload);
        // A plain write makes the same frame.
        auto w2 = co_await ws->Write(Bytes(payload));
        CO_ASSERT_OK(w2);
        std::string wire2 = co_await ReadN(pair.b, hlen + c.n);
        EXPECT_EQ(wire2.substr(0, 1 + c.want_len.size()), wire.substr(0, 1 + c.want_len.size()));
        pair.a->Close();
        pair.b->Close();
      }());
    }
  }
}

std::string Frame(uint8_t b0, std::string_view payload, std::optional<uint32_t> mask = std::nullopt,
                  std::optional<uint64_t> claimed = std::nullopt) {
  std::array<uint8_t, kMaxFrameHeader> h{};
  size_t n = detail::PutFrameHeader(h, claimed.value_or(payload.size()), mask);
  h[0] = b0;
  std::string out(reinterpret_cast<char*>(h.data()), n);
  std::string body(payload);
  if (mask) net::MaskWebSocket(*mask, std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
  return out + body;
}

TEST(Websocket, HostileAndOddFrames) {
  struct Case {
    std::string name;
    bool client;              // side of the reader
    std::string in;           // what the peer sends, then it ends the stream
    size_t chunk;             // read size
    std::string want;         // payload read before the stream ended
    std::string want_err;     // how the stream ended
    std::string want_answer;  // control frames sent back (unmasked view: opcode byte + payload)
  };
  const std::string big(126, 'p');
  const std::vector<Case> cases = {
      {"text is data", true, Frame(0x81, "abc"), 64, "abc", "EOF", ""},
      {"reads cross frames", true, Frame(0x82, "ab") + Frame(0x82, "cd"), 64, "abcd", "EOF", ""},
      {"continuation joins", true, Frame(0x02, "ab") + Frame(0x80, "cd"), 64, "abcd", "EOF", ""},
      {"reserved opcode skipped", true, Frame(0x83, "xx") + Frame(0x82, "y"), 64, "y", "EOF", ""},
      {"skipped message's continuation skipped", true, Frame(0x03, "x") + Frame(0x80, "z") + Frame(0x82, "k"),
       64, "k", "EOF", ""},
      {"empty frames", true, Frame(0x82, "") + Frame(0x82, "a") + Frame(0x82, ""), 64, "a", "EOF", ""},
      {"ping answered", true, Frame(0x89, "hi") + Frame(0x82, "z"), 64, "z", "EOF",
       "\x8a"
       "hi"},
      {"ping between data frames", true, Frame(0x82, "ab") + Frame(0x89, "p") + Frame(0x82, "cd"), 64, "abcd",
       "EOF",
       "\x8a"
       "p"},
      {"pong ignored", true, Frame(0x8a, "hi") + Frame(0x82, "z"), 64, "z", "EOF", ""},
      {"close answered", true, Frame(0x82, "a") + Frame(0x88, "\x03\xe8") + Frame(0x82, "late"), 64, "a",
       "EOF", std::string("\x88\x03\xe8", 3)},
      {"control too long", true, Frame(0x89, big), 64, "",
       "protocol error: control frame payload limit exceeded", ""},
      {"control fragmented", true, Frame(0x09, "x"), 64, "", "protocol error: control frame is not final",
       ""},
      {"8-byte length then end", true, Frame(0x82, "abc", std::nullopt, uint64_t{1} << 62), 64, "abc",
       "unexpected EOF", ""},
      {"huge skipped frame then end", true, Frame(0x83, "abc", std::nullopt, uint64_t{1} << 62), 64, "",
       "unexpected EOF", ""},
      {"truncated header", true, std::string("\x82\x7e\x00", 3), 64, "", "unexpected EOF", ""},
      {"truncated mask", true, std::string("\x82\x85\x01\x02", 4), 64, "", "unexpected EOF", ""},
      {"cut inside payload", true, Frame(0x82, "abc", std::nullopt, 10), 64, "abc", "unexpected EOF", ""},
      {"masked frame, byte reads", false, Frame(0x82, "hello world", 0xa1b2c3d4u), 1, "hello world", "EOF",
       ""},
      {"masked frame, odd reads", false, Frame(0x82, "hello world", 0x01020304u) + Frame(0x82, "!", 7u), 3,
       "hello world!", "EOF", ""},
      {"masked ping answered unmasked", false, Frame(0x89, "p", 0x55aa55aau), 64, "", "EOF",
       "\x8a"
       "p"},
      // The server answers a client's Close when its own half ends.
      {"close waits for the server's end", false,
       Frame(0x82, "a", 0x01020304u) + Frame(0x88, "\x03\xe8", 0x05060708u), 64, "a", "EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([&]() -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto ws = NewWebsocketConn(pair.a, c.client);
      auto w = co_await pair.b->Write(Bytes(c.in));
      CO_ASSERT_OK(w);
      (void)co_await pair.b->CloseWrite();
      auto [got, err] = co_await ReadUntilError(ws, c.chunk);
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(err, c.want_err);
      // What went back: control answers only.
      pair.a->Close();
      std::string back = co_await ReadAll(pair.b);
      std::string seen;
      for (size_t off = 0; off + 2 <= back.size();) {
        const uint8_t b0 = back[off], b1 = back[off + 1];
        size_t len = b1 & 0x7f, hl = 2 + ((b1 & 0x80) ? 4 : 0);
        std::string body = back.substr(off + hl, len);
        if (b1 & 0x80) {
          uint32_t key = 0;
          for (int i = 0; i < 4; ++i) key |= uint32_t{static_cast<uint8_t>(back[off + 2 + i])} << (8 * i);
          net::MaskWebSocket(key, std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
        }
        EXPECT_EQ(bool(b1 & 0x80), c.client) << "client frames are masked, server frames not";
        seen += static_cast<char>(b0) + body;
        off += hl + len;
      }
      EXPECT_EQ(seen, c.want_answer);
      pair.b->Close();
    }());
  }
}

// Remembers the write deadlines set on it.
class DeadlineRecorder final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Result<void> SetWriteDeadline(net::Deadline d) override {
    std::lock_guard lk(mu);
    set.push_back(d);
    return conn_->SetWriteDeadline(d);
  }
  std::mutex mu;
  std::vector<net::Deadline> set;
};

TEST(Websocket, CloseSendsNormalClosureUnderAWriteDeadline) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto rec = std::make_shared<DeadlineRecorder>(pair.a);
    auto ws = NewWebsocketConn(rec, false);
    const auto before = std::chrono::steady_clock::now();
    ws->Close();
    EXPECT_EQ(co_await ReadAll(pair.b), std::string("\x88\x02\x03\xe8", 4));
    const auto after = std::chrono::steady_clock::now();
    std::lock_guard lk(rec->mu);
    CO_ASSERT_EQ(rec->set.size(), 1u);
    CO_ASSERT_TRUE(rec->set[0].has_value());
    EXPECT_GE(*rec->set[0], before + std::chrono::seconds(5));
    EXPECT_LE(*rec->set[0], after + std::chrono::seconds(5));
    pair.b->Close();
  }());
}

// The client's half-close is a Close frame (status 1000) and then the FIN;
// it reads on, and the peer's Close frame ends the stream without a second
// one from us. The server half only half-closes the stream beneath.
TEST(Websocket, ClientCloseWriteSendsCloseFrameBeforeFin) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto ws = NewWebsocketConn(pair.a, true);
    CO_ASSERT_TRUE((co_await ws->CloseWrite()).has_value());
    const std::string sent = co_await ReadAll(pair.b);
    CO_ASSERT_EQ(sent.size(), 8u);  // FIN after one masked frame: 2 + 4 + 2
    const uint8_t* f = reinterpret_cast<const uint8_t*>(sent.data());
    EXPECT_EQ(f[0], 0x88);
    EXPECT_EQ(f[1], 0x82);
    EXPECT_EQ(f[6] ^ f[2], 0x03);
    EXPECT_EQ(f[7] ^ f[3], 0xe8);
    const std::string answer("\x82\x02ok\x88\x02\x03\xe8", 8);
    CO_ASSERT_TRUE((co_await pair.b->Write(
                        net::ConstBytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size())))
                       .has_value());
    pair.b->Close();
    EXPECT_EQ(co_await ReadAll(ws), "ok");

    auto spair = co_await MakeTcpPair();
    auto server = NewWebsocketConn(spair.a, false);
    CO_ASSERT_TRUE((co_await server->CloseWrite()).has_value());
    EXPECT_EQ(co_await ReadAll(spair.b), "");
    spair.b->Close();
  }());
}

// Our client and our server: the client's half-close ends the server's
// reads, and what the server sends after it still arrives, then the
// server's answering Close ends the client's reads.
TEST(Websocket, HalfCloseLeavesTheOtherDirection) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto client = NewWebsocketConn(pair.a, true);
    auto server = NewWebsocketConn(pair.b, false);
    CO_ASSERT_TRUE((co_await client->CloseWrite()).has_value());
    std::vector<uint8_t> buf(64);
    auto r = co_await server->Read(buf);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "EOF");
    const std::string late = "late";
    CO_ASSERT_TRUE(
        (co_await server->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(late.data()), late.size())))
            .has_value());
    CO_ASSERT_TRUE((co_await server->CloseWrite()).has_value());
    EXPECT_EQ(co_await ReadAll(client), "late");
    client->Close();
    server->Close();
  }());
}

// Scripted upgrade answers: accepted or refused with the right text, and
// bytes behind the head kept.
TEST(Websocket, UpgradeResponses) {
  struct Case {
    std::string name;
    std::string response;
    bool upgrade = false;
    bool debug = false;
    std::string want_err;  // "" = accepted
    std::string want_data;
  };
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::vector<Case> cases = {
      {"letter case",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: UPGRADE\r\nUpgrade: WebSocket\r\n\r\n"},
      {"LF only", "HTTP/1.1 101 Switching Protocols\nConnection: upgrade\nUpgrade: websocket\n\n"},
      {"frame behind head", ok + "\r\n" + Frame(0x82, "zz"), false, false, "", "zz"},
      {"raw bytes behind head", ok + "\r\nraw!", true, false, "", "raw!"},
      {"status 200", "HTTP/1.1 200 OK\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", false, false,
       "unexpected status: 200 OK"},
      {"no connection upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false,
       false, "unexpected status: 101 Switching Protocols"},
      {"upgrade to something else",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n", true, false,
       "unexpected status: 101 Switching Protocols"},
      {"garbage status line", "garbage\r\n\r\n", false, false, "malformed HTTP response \"garbage\""},
      {"bad status code", "HTTP/1.1 1x1 Hi\r\n\r\n", false, false, "malformed HTTP status code \"1x1\""},
      {"bad header line", "HTTP/1.1 101 S\r\nnocolon\r\n\r\n", false, false,
       "malformed MIME header line: nocolon"},
      {"endless head", "HTTP/1.1 101 S\r\n" + std::string(70000, 'a'), false, false,
       "websocket: upgrade response head too large"},
      {"ends before head", "HTTP/1.1 101", false, false, "unexpected EOF"},
      {"nothing at all", "", false, false, "EOF"},
      {"wrong accept passes at info", ok + "Sec-WebSocket-Accept: nope\r\n\r\n"},
      {"wrong accept length at debug", ok + "Sec-WebSocket-Accept: nope\r\n\r\n", false, true,
       "unexpected Sec-Websocket-Accept length: 4"},
      {"wrong accept at debug", ok + "Sec-WebSocket-Accept: " + std::string(28, 'A') + "\r\n\r\n", false,
       true, "unexpected Sec-Websocket-Accept"},
  };
  log::Logger debug_log(log::Logger::Options{.output = log::DiscardWriter()});
  debug_log.SetLevel(log::LogLevel::Debug);
  log::Logger info_log(log::Logger::Options{.output = log::DiscardWriter()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([&]() -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto peer = [](ConnPtr b, std::string response) -> Task<void> {
        auto br = net::BufferedConn::New(b);
        auto head = co_await detail::ReadHead(br, 1 << 20, Error("x"));
        if (head) (void)co_await b->Write(Bytes(response));
        (void)co_await b->CloseWrite();
      };
      async::Spawn(pair.b->GetExecutor(), peer(pair.b, c.response));
      WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/"};
      cfg.V2rayHttpUpgrade = c.upgrade;
      cfg.Logger = c.debug ? &debug_log : &info_log;
      auto ctx = async::Context::Background();
      auto ws = co_await StreamWebsocketConn(ctx, pair.a, cfg);
      if (!c.want_err.empty()) {
        CO_ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error().Text(), c.want_err);
      } else {
        CO_ASSERT_OK(ws);
        EXPECT_EQ(co_await ReadAll(*ws), c.want_data);
      }
      pair.a->Close();
      pair.b->Close();
    }());
  }
}

TEST(Websocket, FastOpenChecksAtFirstReadAndKeepsTheResult) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/"};
    cfg.V2rayHttpUpgrade = true;
    cfg.V2rayHttpUpgradeFastOpen = true;
    auto ctx = async::Context::Background();
    auto up = co_await StreamWebsocketConn(ctx, pair.a, cfg);
    CO_ASSERT_OK(up);
    // Returned before any answer; a write goes out behind the request.
    CO_ASSERT_OK(co_await (*up)->Write(Bytes("early")));
    auto br = net::BufferedConn::New(pair.b);
    auto head = co_await detail::ReadHead(br, 1 << 20, Error("x"));
    CO_ASSERT_OK(head);
    EXPECT_EQ(co_await ReadN(br, 5), "early");
    CO_ASSERT_OK(co_await pair.b->Write(Bytes("HTTP/1.1 403 Forbidden\r\n\r\n")));
    std::array<uint8_t, 8> buf{};
    auto r1 = co_await (*up)->Read(buf);
    CO_ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().Text(), "unexpected status: 403 Forbidden");
    auto r2 = co_await (*up)->Read(buf);
    CO_ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().Text(), "unexpected status: 403 Forbidden");
    pair.a->Close();
    pair.b->Close();
  }());
}

TEST(Websocket, ServerEarlyDataDecoding) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"aGk=", "hi"},
      {"aGk", "hi"},
      {"-_8", "\xfb\xff"},
      {"+/8=", "\xfb\xff"},
      {"+/8", "\xfb\xff"},
      {"chat", std::string("\x72\x16\xad", 3)},
      {"chat, superchat", std::nullopt},
      {"!!!!", std::nullopt},
      {"a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto d = detail::DecodeEarlyData(c.header);
    ASSERT_EQ(d.has_value(), c.want.has_value());
    if (d) {
      EXPECT_EQ(std::string(d->begin(), d->end()), *c.want);
    }
  }
}

// The server half with a hand-written client: early data comes first and is
// not echoed; undecodable early data is ignored; bytes that arrived with
// the request head are not lost.
TEST(Websocket, ServerHalfTakesEarlyDataAndBufferedBytes) {
  struct Case {
    std::string name;
    std::string protocol;  // Sec-WebSocket-Protocol value, "" for none
    bool websocket;        // key sent (framed), else HTTP-upgrade
    std::string want;
  };
  const std::vector<Case> cases = {
      {"framed, early data", "ZWFybHkt", true, "early-tail"},
      {"framed, garbage early data", "chat, superchat", true, "tail"},
      {"raw, early data", "ZWFybHkt", false, "early-tail"},
      {"raw, none", "", false, "tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([&]() -> Task<void> {
      auto got = std::make_shared<std::string>();
      auto done = std::make_shared<async::Notifier>();
      std::function<Task<void>(ConnPtr)> handler = [got, done](ConnPtr up) -> Task<void> {
        return [](ConnPtr up, std::shared_ptr<std::string> got,
                  std::shared_ptr<async::Notifier> done) -> Task<void> {
          *got = co_await ReadAll(up, 10);
          done->Notify();
          up->Close();
        }(std::move(up), got, done);
      };
      auto server = co_await UpgradeServer::Start(handler);
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), server->Port()});
      CO_ASSERT_OK(tcp);
      std::string req = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
      if (c.websocket) req += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
      if (!c.protocol.empty()) req += "Sec-WebSocket-Protocol: " + c.protocol + "\r\n";
      req += "\r\n";
      // The payload rides in the same write as the head.
      req += c.websocket ? Frame(0x82, "tail", 0x11223344u) : "tail";
      const uint64_t gen = done->Generation();
      CO_ASSERT_OK(co_await (*tcp)->Write(Bytes(req)));
      auto br = net::BufferedConn::New(*tcp);
      auto head = co_await detail::ReadHead(br, 1 << 20, Error("x"));
      CO_ASSERT_OK(head);
      EXPECT_EQ(head->find("Sec-WebSocket-Protocol"), std::string::npos);
      EXPECT_EQ(head->find("Sec-Websocket-Protocol"), std::string::npos);
      if (c.websocket) {
        EXPECT_NE(head->find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
      }
      (void)co_await (*tcp)->CloseWrite();
      if (done->Generation() == gen) co_await done->Wait(gen);
      EXPECT_EQ(*got, c.want);
      (*tcp)->Close();
    }());
  }
}

// The status an upgrade request gets over HTTP/1.1 on c, with the
// answer's Sec-WebSocket-Version header.
Task<Result<std::pair<int, std::string>>> H1Answer(ConnPtr c, const http::Header& headers) {
  std::string req = "GET /x HTTP/1.1\r\nHost: h\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (auto w = co_await c->Write(Bytes(req)); !w) co_return Fail(w.error());
  auto br = net::BufferedConn::New(c);
  auto head = co_await detail::ReadHead(br, 1 << 20, Error("too large"));
  if (!head) co_return Fail(head.error());
  const std::string_view h = *head;
  int status = 0;
  std::from_chars(h.data() + 9, h.data() + std::min<size_t>(h.size(), 12), status);
  std::string version;
  constexpr std::string_view kVersion = "\r\nSec-Websocket-Version: ";
  if (auto at = h.find(kVersion); at != std::string_view::npos) {
    const size_t from = at + kVersion.size();
    version = std::string(h.substr(from, h.find("\r\n", from) - from));
  }
  co_return std::pair{status, version};
}

// The same over HTTP/2 (h2c): the upgrade headers of HTTP/1.1 do not exist
// there, the WebSocket ones are sent.
Task<Result<std::pair<int, std::string>>> H2Answer(ConnPtr c, const http::Header& headers) {
  auto h2 = http::NewH2ClientConn(c);
  if (!h2) co_return Fail(h2.error());
  http::H2Request r;
  r.scheme = "http";
  r.authority = "h";
  r.path = "/x";
  r.endStream = true;
  for (const auto& [k, v] : headers)
    if (k != "Connection" && k != "Upgrade") r.header.emplace_back(k, v);
  auto ctx = async::Context::Background();
  auto st = co_await (*h2)->OpenStream(ctx, r);
  if (!st) co_return Fail(st.error());
  auto head = co_await (*st)->ReadHead();
  (*h2)->Close();
  if (!head) co_return Fail(head.error());
  std::string version;
  for (const auto& [k, v] : head->header)
    if (k == "sec-websocket-version") version = v;
  co_return std::pair{head->status, version};
}

// Which requests the server half upgrades, in front of the engine's HTTP
// server over HTTP/1.1 and HTTP/2, and in a front that cannot take its
// connection over: only a GET with the upgrade headers is upgraded, and a
// take-over that cannot happen is answered 500, never 101 first.
TEST(Websocket, ServerHalfUpgradesOnlyUpgradeRequests) {
  enum class Front { kHttp1, kHttp2, kNoTakeOver };
  const http::Header upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  const std::pair<std::string, std::string> key{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      v13{"Sec-WebSocket-Version", "13"}, v8{"Sec-WebSocket-Version", "8"};
  struct Case {
    std::string name;
    Front front;
    http::Header headers;
    int status;
    std::string error;  // what the handler was told ("" when upgraded)
  };
  auto with = [&](std::initializer_list<std::pair<std::string, std::string>> ws) {
    http::Header h = upgrade;
    h.insert(h.end(), ws);
    return h;
  };
  const std::string noKey = "websocket: 'Sec-WebSocket-Key' header is not 16 bytes in Base64",
                    badVersion =
                        "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
                    noTakeOver = "invalid connection, maybe HTTP/2";
  const std::vector<Case> cases = {
      {"plain GET", Front::kHttp1, {}, 400, "websocket: 'upgrade' token not found in 'Connection' header"},
      {"no Upgrade header",
       Front::kHttp1,
       {{"Connection", "Upgrade"}, key, v13},
       400,
       "websocket: 'websocket' token not found in 'Upgrade' header"},
      // Without a key "Upgrade: websocket" is the HTTP-upgrade mode.
      {"missing key", Front::kHttp1, {{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}, v13}, 400, noKey},
      {"wrong version", Front::kHttp1, with({key, v8}), 426, badVersion},
      {"good upgrade", Front::kHttp1, with({key, v13}), 101, ""},
      {"HTTP-upgrade mode", Front::kHttp1, upgrade, 101, ""},
      {"refused take-over", Front::kNoTakeOver, with({key, v13}), 500, noTakeOver},
      {"plain GET", Front::kHttp2, {}, 400, noKey},
      {"missing key", Front::kHttp2, with({v13}), 400, noKey},
      {"wrong version", Front::kHttp2, with({key, v8}), 426, badVersion},
      {"good upgrade, refused take-over", Front::kHttp2, with({key, v13}), 500, noTakeOver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.front == Front::kHttp2 ? " over HTTP/2" : ""));
    Await([&]() -> Task<void> {
      std::shared_ptr<HttpUpgradeServer> engine;
      std::shared_ptr<Seen> seen;
      ConnPtr client;
      if (c.front == Front::kNoTakeOver) {
        auto pair = co_await MakeTcpPair();
        seen = std::make_shared<Seen>();
        async::Spawn(pair.b->GetExecutor(), ServeOne(pair.b, seen, Echo, /*hijackable=*/false));
        client = pair.a;
      } else {
        engine = co_await HttpUpgradeServer::Start(Echo);
        seen = engine->seen;
        auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), engine->Port()});
        CO_ASSERT_OK(tcp);
        client = *tcp;
      }
      Result<std::pair<int, std::string>> answer = Fail(Error("not asked"));
      if (c.front == Front::kHttp2)
        answer = co_await H2Answer(client, c.headers);
      else
        answer = co_await H1Answer(client, c.headers);
      CO_ASSERT_OK(answer);
      EXPECT_EQ(answer->first, c.status);
      EXPECT_EQ(answer->second, c.status == 426 ? "13" : "");
      client->Close();
      EXPECT_EQ(seen->Get().error, c.error);
    }());
  }
}

TEST(Websocket, CancelledHandshakeReportsTheContextError) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    // The peer reads the request, then the caller gives up.
    auto peer = [](ConnPtr b, async::CancelFunc cancel) -> Task<void> {
      auto br = net::BufferedConn::New(b);
      (void)co_await detail::ReadHead(br, 1 << 20, Error("x"));
      cancel();
      (void)co_await ReadAll(b);
    };
    async::Spawn(pair.b->GetExecutor(), peer(pair.b, cancel));
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/"};
    auto ws = co_await StreamWebsocketConn(ctx, pair.a, cfg);
    CO_ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().Text(), "context canceled");
    pair.b->Close();
  }());
}

TEST(Websocket, EarlyDataConnReadWaitsForTheFirstWrite) {
  Await([]() -> Task<void> {
    std::function<Task<void>(ConnPtr)> handler = Echo;
    auto server = co_await UpgradeServer::Start(handler);
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), server->Port()});
    CO_ASSERT_OK(tcp);
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/ws?ed=8"};
    auto ctx = async::Context::Background();
    auto ws = co_await StreamWebsocketConn(ctx, *tcp, cfg);
    CO_ASSERT_OK(ws);
    auto got = std::make_shared<std::string>();
    auto done = std::make_shared<async::Notifier>();
    const uint64_t gen = done->Generation();
    // The reader starts first and waits for the dial.
    async::Spawn(
        (*ws)->GetExecutor(),
        [](ConnPtr c, std::shared_ptr<std::string> got, std::shared_ptr<async::Notifier> done) -> Task<void> {
          *got = co_await ReadN(c, 20);
          done->Notify();
        }(*ws, got, done));
    CO_ASSERT_OK(co_await (*ws)->Write(Bytes("0123456789abcdefghij")));
    if (done->Generation() == gen) co_await done->Wait(gen);
    EXPECT_EQ(*got, "0123456789abcdefghij");
    (*ws)->Close();
  }());
}

TEST(Websocket, EarlyDataConnClosedBeforeTheFirstWrite) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/ws?ed=8"};
    auto ctx = async::Context::Background();
    auto ws = co_await StreamWebsocketConn(ctx, pair.a, cfg);
    CO_ASSERT_OK(ws);
    auto err = std::make_shared<std::string>();
    auto done = std::make_shared<async::Notifier>();
    const uint64_t gen = done->Generation();
    async::Spawn(
        (*ws)->GetExecutor(),
        [](ConnPtr c, std::shared_ptr<std::string> err, std::shared_ptr<async::Notifier> done) -> Task<void> {
          std::array<uint8_t, 4> buf{};
          auto r = co_await c->Read(buf);
          *err = r ? "read data" : r.error().Text();
          done->Notify();
        }(*ws, err, done));
    (*ws)->Close();
    if (done->Generation() == gen) co_await done->Wait(gen);
    EXPECT_EQ(*err, "io: read/write on closed pipe");
    auto w = co_await (*ws)->Write(Bytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "io: read/write on closed pipe");
    // The stream beneath was closed and nothing was sent on it.
    EXPECT_EQ(co_await ReadAll(pair.b), "");
    pair.b->Close();
  }());
}

// The first write races a close from another thread while a reader waits
// (run under TSan too).
TEST(Websocket, EarlyDataConnFirstWriteRacesClose) {
  for (int round = 0; round < 20; ++round) {
    auto server = Await(UpgradeServer::Start(Echo));
    auto ws = Await([](uint16_t port) -> Task<ConnPtr> {
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/ws?ed=4"};
      auto ctx = async::Context::Background();
      auto ws = co_await StreamWebsocketConn(ctx, *tcp, cfg);
      co_return *ws;
    }(server->Port()));
    std::thread closer([ws] { ws->Close(); });
    Await([](ConnPtr ws) -> Task<void> {
      auto got = std::make_shared<std::string>();
      auto done = std::make_shared<async::Notifier>();
      const uint64_t gen = done->Generation();
      async::Spawn(ws->GetExecutor(),
                   [](ConnPtr c, std::shared_ptr<std::string> got,
                      std::shared_ptr<async::Notifier> done) -> Task<void> {
                     *got = co_await ReadAll(c);
                     done->Notify();
                   }(ws, got, done));
      auto w = co_await ws->Write(Bytes("abcdefgh"));
      if (w) {
        EXPECT_EQ(*w, 8u);
      }
      ws->Close();
      if (done->Generation() == gen) co_await done->Wait(gen);
      // Whichever came first, the reader ends and never sees foreign bytes.
      EXPECT_TRUE(*got == "" || std::string("abcdefgh").starts_with(*got)) << *got;
    }(ws));
    closer.join();
  }
}

// The transport's own TLS offers only "http/1.1", with the standard client
// and with a browser hello alike.
TEST(Websocket, OwnTlsOffersOnlyHttp11) {
  auto kp = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(kp);
  auto cert = ssl::X509KeyPair(kp->Certificate, kp->PrivateKey);
  ASSERT_TRUE(cert);
  struct Case {
    std::string fingerprint;
    std::vector<std::string> configured;  // the caller's ALPN list
    std::string want;                     // what the server (preferring h2) picked
  };
  const std::vector<Case> cases = {
      {"", {"http/1.1"}, "http/1.1"},
      {"chrome", {"http/1.1"}, "http/1.1"},
      {"firefox", {"h2", "http/1.1"}, "http/1.1"},  // the browser hello's list is forced
      {"", {"h2", "http/1.1"}, "h2"},               // the caller's own settings are used as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    auto server_cfg = std::make_shared<ssl::Config>();
    server_cfg->NextProtos = {"h2", "http/1.1"};
    server_cfg->Certificates = {*cert};
    Await([&]() -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto server = ssl::Server(pair.b, server_cfg);
      CO_ASSERT_OK(server);
      auto peer = [](ConnPtr s) -> Task<void> {
        auto br = net::BufferedConn::New(s);
        auto head = co_await detail::ReadHead(br, 1 << 20, Error("x"));
        if (head)
          (void)co_await s->Write(
              Bytes("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"));
      };
      async::Spawn(pair.b->GetExecutor(), peer(*server));
      WebsocketConfig cfg{.Host = "ws.test", .Port = "443", .Path = "/"};
      cfg.TLS = true;
      cfg.ClientFingerprint = c.fingerprint;
      // This peer's certificate is not trusted: verification off.
      cfg.TLSConfig = std::make_shared<tls::Config>();
      cfg.TLSConfig->NextProtos = c.configured;
      cfg.TLSConfig->InsecureSkipVerify = true;
      auto ctx = async::Context::Background();
      auto ws = co_await StreamWebsocketConn(ctx, pair.a, cfg);
      CO_ASSERT_OK(ws);
      EXPECT_EQ((*server)->State().NegotiatedProtocol, c.want);
      (*ws)->Close();
      (*server)->Close();
    }());
  }
}

}  // namespace
}  // namespace zarvo::vmess
