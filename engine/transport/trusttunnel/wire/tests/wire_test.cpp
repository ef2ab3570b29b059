// The shared TrustTunnel forms: the CONNECT request of each flow kind, the
// Basic credential and its check, the 16-byte address form, and the UDP
// framing both ways (in place or in two writes, read back by the other
// end, and the malformed lengths that end a session).
#include "engine/transport/trusttunnel/wire/wire.h"

#include <gtest/gtest.h>

#include "engine/component/auth/auth.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::trusttunnel::wire {
namespace {

using zarvo::testing::Await;
using zarvo::testing::MemConn;

// A text that does not parse marks the test failed but does not stop it: the caller gets a default
// Destination, so no empty result is dereferenced.
netip::Destination Dest(std::string_view text) {
  auto d = netip::Destination::Parse(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : netip::Destination();
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The UDP and check rows pass a real target and the TCP user agent too, and neither may show up in
// the result, since those flows use fixed texts.
TEST(TrustTunnelWire, ConnectRequestPerFlow) {
  EXPECT_EQ(EngineUserAgent("1.10.0"), "windows harlun/1.10.0");
  const std::string auth = "Basic dXNlcjpwYTpzcw==";  // "user:pa:ss"
  const struct {
    Flow flow;
    std::string target;
    std::string host;
    std::string userAgent;
  } cases[] = {
      {Flow::kTCP, "example.com:443", "example.com:443", "windows harlun/1.10.0"},
      {Flow::kTCP, "[2001:db8::1]:80", "[2001:db8::1]:80", "windows harlun/1.10.0"},
      {Flow::kTCP, "192.0.2.1:22", "192.0.2.1:22", "windows harlun/1.10.0"},
      {Flow::kUDP, "192.0.2.1:53", "_udp2", "windows _udp2"},
      {Flow::kCheck, "192.0.2.1:53", "_check", "windows"},
  };
  for (const auto& c : cases) {
    auto r = BuildConnectRequest(c.flow, "[::1]:8443", Dest(c.target), "windows harlun/1.10.0", "user", "pa:ss");
    EXPECT_EQ(r.Method, "CONNECT");
    EXPECT_EQ(r.URL, "https://[::1]:8443");
    EXPECT_EQ(r.Host, c.host) << c.target;
    EXPECT_EQ(r.Headers, (Header{{"User-Agent", c.userAgent}, {"Proxy-Authorization", auth}})) << c.host;
  }
}

// Rows with ok false leave user and password empty, and the loop moves on before it would compare
// them.
TEST(TrustTunnelWire, BasicCredentialParsingAndCheck) {
  const struct {
    std::string value;
    bool ok;
    std::string user, password;
  } cases[] = {
      {"Basic dTpw", true, "u", "p"},
      {"basic dTpw", true, "u", "p"},
      {"bAsIc dTpw", true, "u", "p"},
      {"Basic dXNlcjpwYTpzcw==", true, "user", "pa:ss"},  // split at the first colon
      {"Basic OnA=", true, "", "p"},                     // ":p"
      {"BasicdTpw", false},                              // no blank after the word
      {"Basic", false},
      {"Basi", false},
      {"Basic ", false},         // decodes to nothing: no colon
      {"Basic dXNlcg==", false},  // "user": no colon
      {"Basic dTpwdw", false},    // "u:pw" without its padding
      {"Basic dTp*dw==", false},
      {"Bearer dTpw", false},
  };
  for (const auto& c : cases) {
    auto got = parseBasicAuth(c.value);
    // Fatal on a mismatch, because the lines below dereference got.
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(got->User, c.user) << c.value;
    EXPECT_EQ(got->Password, c.password) << c.value;
  }
  // Only the first colon splits, so a password may hold colons of its own; the non-ASCII name
  // shows that the base64 covers raw UTF-8 bytes.
  auto back = parseBasicAuth(BasicAuth("名前", "p:w=d"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->User, "名前");
  EXPECT_EQ(back->Password, "p:w=d");

  auto users = auth::NewAuthenticator({{"alice", "secret"}, {"bob", "other"}});
  EXPECT_EQ(Verify(users.get(), BasicAuth("alice", "secret")), std::optional<std::string>("alice"));
  EXPECT_EQ(Verify(users.get(), BasicAuth("bob", "other")), std::optional<std::string>("bob"));
  // In order: a wrong password, an unknown user, a password one letter short, base64 cut to 15
  // characters and so no longer a multiple of four, the right credential under another scheme
  // word, and an empty value.
  for (const std::string& bad : {BasicAuth("alice", "other"), BasicAuth("carol", "secret"),
                                 BasicAuth("alice", "secre"), std::string("Basic YWxpY2U6c2VjcmV"),
                                 std::string("Digest YWxpY2U6c2VjcmV0"), std::string()})
    EXPECT_FALSE(Verify(users.get(), bad)) << bad;
  // Without a table nobody is let in, not even with a credential the table above accepts.
  EXPECT_FALSE(Verify(nullptr, BasicAuth("alice", "secret")));
}

// Each address is encoded and compared byte for byte, then decoded from the expected bytes rather
// than from the encoder's output, so an error in one direction cannot hide one in the other.
TEST(TrustTunnelWire, SixteenByteAddressForm) {
  using A = std::array<uint8_t, 16>;
  const struct {
    std::string ip;
    A wire;
    // Differs from ip only in the last row: 0x0102 and 0x0304 are the bytes 1, 2, 3, 4, which read
    // as 1.2.3.4.
    std::string back;
  } cases[] = {
      {"10.0.0.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 1}, "10.0.0.1"},
      {"0.0.0.0", {}, "0.0.0.0"},
      {"0.0.0.2", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "0.0.0.2"},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {"::ffff:1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "::ffff:1.2.3.4"},
      {"2001:db8::1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      // IPv6 with the first 12 bytes zero reads as IPv4: the form cannot tell.
      {"::102:304", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto ip = netip::ParseAddr(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(buildPaddingIP(*ip), c.wire) << c.ip;
    EXPECT_EQ(parse16BytesIP(c.wire).ToString(), c.back) << c.ip;
  }
  EXPECT_TRUE(parse16BytesIP(A{}).Is4());
}

// One datagram written by one end and read back by the other.
struct FrameCase {
  bool toServer;
  std::string addr;
  // Free bytes in front of the payload; the header is framed in place when they are at least its
  // length.
  size_t frontRoom;
  std::string payload;
  // Write calls expected on the connection: 1 in place, 2 when the header goes out on its own.
  size_t writes;
};

TEST(TrustTunnelWire, DatagramsBothWays) {
  // 41 + 6 = 47 bytes: the row with exactly that room needs one write, the row with 46 needs two.
  const size_t clientHeader = kClientHeaderLen + 6;  // "harlun"
  const FrameCase cases[] = {
      {true, "192.0.2.1:53", clientHeader, "query", 1},
      {true, "192.0.2.1:53", clientHeader - 1, "query", 2},
      {true, "[2001:db8::5]:443", kClientFrontHeadroom, "", 1},
      {true, "[::1]:9", 0, "x", 2},
      {false, "192.0.2.1:53", kServerHeaderLen, "answer", 1},
      {false, "192.0.2.1:53", kServerHeaderLen - 1, "answer", 2},
      {false, "[::ffff:192.0.2.7]:80", kServerFrontHeadroom, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.toServer ? "to server " : "to client ") << c.addr << " room "
                                      << c.frontRoom);
    // The lambda captures nothing and takes its values as parameters: a coroutine copies
    // parameters into its frame, while captures live in the lambda object and would dangle if it
    // went away during a suspension.
    Await([](FrameCase c, netip::Destination to) -> net::Task<void> {
      auto out = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
      auto payload = buf::Buffer::NewWithHeadroom(c.frontRoom, c.payload.size(), 0);
      (void)payload.WriteString(c.payload);
      auto w = c.toServer ? WritePacketToServer(out, std::move(payload), to)
                          : WritePacketToClient(out, std::move(payload), to);
      auto wr = co_await std::move(w);
      CO_ASSERT_TRUE(wr.has_value());
      EXPECT_EQ(out->writes().size(), c.writes);

      const auto& wire = out->Written();
      const size_t header = c.toServer ? kClientHeaderLen + 6 : kServerHeaderLen;
      CO_ASSERT_EQ(wire.size(), header + c.payload.size());
      // The length field is big-endian and leaves out its own 4 bytes: "query" towards the server
      // gives 47 - 4 + 5 = 48, "answer" towards the client 40 - 4 + 6 = 42.
      const uint32_t length = uint32_t{wire[0]} << 24 | uint32_t{wire[1]} << 16 | uint32_t{wire[2]} << 8 | wire[3];
      EXPECT_EQ(length, header - 4 + c.payload.size());
      // The other half of the address pair is zero.
      const size_t zeroAt = c.toServer ? 4 : 22;
      // The 18 bytes are 16 of address and 2 of port: the source at 4 to 21 towards the server,
      // the destination at 22 to 39 towards the client.
      EXPECT_EQ(std::vector<uint8_t>(wire.begin() + zeroAt, wire.begin() + zeroAt + 18), std::vector<uint8_t>(18));
      if (c.toServer) {
        EXPECT_EQ(wire[40], 6);
        EXPECT_EQ(std::string(wire.begin() + 41, wire.begin() + 47), "harlun");
      }

      // Twice in a row, read in 3-byte pieces: the reader keeps in step.
      std::vector<uint8_t> twice = wire;
      // Pieces of 3 bytes split even the 4-byte length field, so the reader has to gather a header
      // over many reads.
      twice.insert(twice.end(), wire.begin(), wire.end());
      auto in = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), twice, 3);
      for (int i = 0; i < 2; ++i) {
        auto b = buf::NewSize(64);
        auto r = c.toServer ? ReadPacketFromClient(in, &b) : ReadPacketFromServer(in, &b);
        auto got = co_await std::move(r);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(netip::Destination(*got), to);
        EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), c.payload);
      }
      EXPECT_FALSE(in->closed());
    }(c, Dest(c.addr)));
  }

  // The exact bytes of 192.0.2.1:53 towards the server.
  Await([]() -> net::Task<void> {
    auto out = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
    auto w = WritePacketToServer(out, buf::Buffer::NewWithHeadroom(0, 0, 0), Dest("192.0.2.1:53"));
    auto wr = co_await std::move(w);
    CO_ASSERT_TRUE(wr.has_value());
    // Without payload the length is 47 - 4 = 43.
    std::vector<uint8_t> want = {0, 0, 0, 43};
    want.resize(4 + 18);
    want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 2, 1, 0, 0x35, 6});
    auto name = Bytes("harlun");
    want.insert(want.end(), name.begin(), name.end());
    EXPECT_EQ(out->Written(), want);
  }());

  // A name has no address form: nothing is written.
  Await([]() -> net::Task<void> {
    auto out = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
    auto named = netip::Destination::Name("example.com", 53);
    // Both buffers have room for either header, so the refusal comes from the address alone.
    auto ws = WritePacketToServer(out, buf::Buffer::NewWithHeadroom(64, 4, 0), named);
    auto rs = co_await std::move(ws);
    auto wc = WritePacketToClient(out, buf::Buffer::NewWithHeadroom(64, 4, 0), named);
    auto rc = co_await std::move(wc);
    for (const auto* r : {&rs, &rc}) {
      CO_ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().Text(), "only support IP");
    }
    EXPECT_TRUE(out->Written().empty());
  }());
}

// Headers with a given length field (and, towards the server, name length),
// followed by enough bytes for any payload they claim.
std::vector<uint8_t> Framed(uint32_t length, size_t header, size_t tail) {
  // Name and payload bytes are 'p' and header bytes zero. The length is written as given, even
  // when it disagrees with the bytes that follow, which is how the malformed rows are made.
  std::vector<uint8_t> v(header + tail, 'p');
  std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(header), 0);
  for (int i = 0; i < 4; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
  return v;
}
// tail counts the bytes after the name; the name itself is added here, so length and nameLen can
// contradict each other freely.
std::vector<uint8_t> ServerBound(uint32_t length, uint8_t nameLen, size_t tail) {
  auto v = Framed(length, kClientHeaderLen, nameLen + tail);
  v[40] = nameLen;
  return v;
}
std::vector<uint8_t> ClientBound(uint32_t length, size_t tail) {
  return Framed(length, kServerHeaderLen, tail);
}

// The smallest valid lengths are 36 towards the client (40 - 4) and 37 plus the name towards the
// server (41 - 4); the first rows sit on and just below them. A reader closes the connection when
// the length is invalid or the payload does not fit, and leaves it open when the stream itself
// ended.
TEST(TrustTunnelWire, MalformedDatagramsEndTheSession) {
  const struct {
    const char* what;
    bool toServer;
    std::vector<uint8_t> wire;
    // Free space of the buffer read into: 16 bytes in each row, so a payload of 16 fits and 17
    // does not.
    size_t room;
    std::string error;  // empty: read succeeds with that many payload bytes
    size_t payload;
    // Whether the reader itself has closed the connection by the time it returns.
    bool closed;
  } cases[] = {
      {"server length 36", false, ClientBound(36, 0), 16, "", 0, false},
      {"server length 35", false, ClientBound(35, 8), 16, "invalid udp length: 35", 0, true},
      {"client length 37 + name", true, ServerBound(37 + 6, 6, 0), 16, "", 0, false},
      {"client length 36 + name", true, ServerBound(36 + 6, 6, 8), 16, "invalid udp length: 42", 0, true},
      // Below the name's length: would wrap if subtracted first.
      {"client length 3, name 6", true, ServerBound(3, 6, 8), 16, "invalid udp length: 3", 0, true},
      {"client payload over the room", true, ServerBound(37 + 17, 0, 17), 16, "short buffer", 0, true},
      {"server payload over the room", false, ClientBound(36 + 17, 17), 16, "short buffer", 0, true},
      {"server payload of 4 GiB", false, ClientBound(0xffffffff, 4), 16, "short buffer", 0, true},
      {"client payload exactly the room", true, ServerBound(37 + 16, 0, 16), 16, "", 16, false},
      {"client stream ends in the payload", true, ServerBound(37 + 6 + 8, 6, 4), 16, "unexpected EOF", 0, false},
      {"server stream ends in the header", false, std::vector<uint8_t>(20), 16, "unexpected EOF", 0, false},
      {"empty stream", false, {}, 16, "EOF", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Await([](bool toServer, std::vector<uint8_t> wire, size_t room, std::string error, size_t payload,
             bool closed) -> net::Task<void> {
      auto in = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), wire);
      auto b = buf::NewSize(room);
      auto r = toServer ? ReadPacketFromClient(in, &b) : ReadPacketFromServer(in, &b);
      auto got = co_await std::move(r);
      if (error.empty()) {
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(b.Len(), payload);
      } else {
        CO_ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), error);
      }
      EXPECT_EQ(in->closed(), closed);
    }(c.toServer, c.wire, c.room, c.error, c.payload, c.closed));
  }
}

}  // namespace
}  // namespace zarvo::trusttunnel::wire
