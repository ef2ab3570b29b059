#include "engine/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "engine/transport/socks5/tests/script_conn.h"

namespace zarvo::socks5 {
namespace {

using testing::RunSync;
using testing::ScriptConn;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

netip::AddrPort Local7890() { return {netip::Addr::V4Loopback(), 7890}; }
const Bytes kReply7890 = {5, 0, 0, 1, 127, 0, 0, 1, 0x1E, 0xD2};

TEST(Socks5Addr, ParseAddr) {
  std::string name11 = "example.org";  // 11 bytes
  EXPECT_EQ(ParseAddr(name11 + ":443").bytes(), Cat({{3, 11}, Str(name11), {1, 187}}));
  EXPECT_EQ(ParseAddr("[::ffff:1.2.3.4]:80").bytes(), (Bytes{1, 1, 2, 3, 4, 0, 80}));
  EXPECT_EQ(ParseAddr("1.2.3.4:0").bytes(), (Bytes{1, 1, 2, 3, 4, 0, 0}));
  auto v6 = ParseAddr("[2001:db8::1]:65535");
  ASSERT_EQ(v6.size(), 19u);
  EXPECT_EQ(v6.bytes()[0], kAtypIPv6);
  EXPECT_EQ(v6.String(), "[2001:db8::1]:65535");
  // A zone makes the literal a name.
  EXPECT_EQ(ParseAddr("[fe80::1%eth0]:80").bytes()[0], kAtypDomainName);

  for (const char* bad : {"example.org:70000", "example.org", "example.org:", "a:b:80", "example.org:-1",
                          "[::1:80", "h:8x"})
    EXPECT_TRUE(ParseAddr(bad).empty()) << bad;
  EXPECT_TRUE(ParseAddr(std::string(256, 'a') + ":80").empty());
  auto longest = ParseAddr(std::string(255, 'a') + ":80");
  EXPECT_EQ(longest.size(), kMaxAddrLen);
  EXPECT_EQ(longest.String(), std::string(255, 'a') + ":80");
}

TEST(Socks5Addr, BuildersAndPrinters) {
  auto mapped = *netip::ParseAddr("::ffff:1.2.3.4");
  Addr a = AddrFromStdAddrPort(mapped, 80);
  ASSERT_EQ(a.size(), 19u);
  EXPECT_EQ(a.bytes()[0], kAtypIPv6);
  EXPECT_EQ(a.String(), "1.2.3.4:80");  // mapped prints dotted, no brackets
  EXPECT_EQ(AddrFromStdAddrPort(netip::Addr::V4({9, 8, 7, 6}), 1).bytes(), (Bytes{1, 9, 8, 7, 6, 0, 1}));
  EXPECT_EQ(AddrFromStdAddrPort(netip::Addr(), 5).bytes(), Cat({{4}, Bytes(16, 0), {0, 5}}));
  EXPECT_EQ(AddrFromStdAddrPort(*netip::ParseAddr("fe80::1%eth0"), 5).size(), 19u);

  EXPECT_EQ(ParseAddrToSocksAddr({mapped, 80}).bytes(), (Bytes{1, 1, 2, 3, 4, 0, 80}));
  EXPECT_EQ(ParseAddrToSocksAddr({netip::Addr::V6Loopback(), 80}).size(), 19u);
  EXPECT_TRUE(ParseAddrToSocksAddr({}).empty());

  EXPECT_EQ(AddrString(Bytes{9, 1, 2}), ":");
  EXPECT_EQ(AddrString(Bytes{}), ":");
  EXPECT_EQ(AddrString(Bytes{1, 1, 2}), ":");  // too short
  EXPECT_EQ(ParseAddr("[::1]:53").UDPAddr(), netip::AddrPort(netip::Addr::V6Loopback(), 53));
  EXPECT_FALSE(ParseAddr("host:53").UDPAddr());
  EXPECT_FALSE(Addr().UDPAddr());
}

// The SOCKS form is a codec of the destination type: encoding and decoding
// meet again, except where the form has no room (a zone, the mapped form).
TEST(Socks5Addr, DestinationCodec) {
  using netip::Destination;
  auto ip = [](const char* s) { return *netip::ParseAddr(s); };
  Bytes v6loop = Cat({{4}, Bytes(15, 0), {1}, {0, 53}});
  Bytes fe80 = Cat({{4, 0xfe, 0x80}, Bytes(13, 0), {1}, {0, 5}});
  struct Case {
    Destination in;
    Bytes wire;
    Destination back;
  } cases[] = {
      {Destination(ip("1.2.3.4"), 80), {1, 1, 2, 3, 4, 0, 80}, Destination(ip("1.2.3.4"), 80)},
      {Destination(ip("::ffff:1.2.3.4"), 80), {1, 1, 2, 3, 4, 0, 80}, Destination(ip("1.2.3.4"), 80)},
      {Destination(ip("::1"), 53), v6loop, Destination(ip("::1"), 53)},
      {Destination(ip("fe80::1%eth0"), 5), fe80, Destination(ip("fe80::1"), 5)},
      {Destination::Name("example.org", 443), Cat({{3, 11}, Str("example.org"), {1, 187}}),
       Destination::Name("example.org", 443)},
      // A name stays a name, even one that reads as an IP.
      {Destination::Name("1.2.3.4", 80), Cat({{3, 7}, Str("1.2.3.4"), {0, 80}}), Destination::Name("1.2.3.4", 80)},
      {Destination::Name("", 80), {3, 0, 0, 80}, Destination::Name("", 80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.ToString());
    Addr a = AddrFromDestination(c.in);
    EXPECT_EQ(a.bytes(), c.wire);
    auto back = a.Destination();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.back);
    EXPECT_EQ(back->IsIP(), c.back.IsIP());
  }
  EXPECT_TRUE(AddrFromDestination(Destination::Name(std::string(256, 'n'), 1)).empty());
  EXPECT_EQ(AddrFromDestination(Destination::Name(std::string(255, 'n'), 1)).size(), kMaxAddrLen);
  for (const Bytes& bad : {Bytes{}, Bytes{1, 1, 2}, Bytes{3, 5, 'a', 0, 1}, Bytes{4, 0}, Bytes{2, 1, 2, 3, 4, 0, 1}})
    EXPECT_FALSE(AddrDestination(bad));
}

TEST(Socks5Addr, SplitAddr) {
  Bytes v4{1, 1, 2, 3, 4, 0, 80, 0xAA};
  EXPECT_EQ(SplitAddr(v4).size(), 7u);
  EXPECT_EQ(SplitAddr(v4).data(), v4.data());  // a view, not a copy
  Bytes name = Cat({{3, 3}, Str("abc"), {0, 1}});
  EXPECT_EQ(SplitAddr(name).size(), 7u);
  for (const Bytes& bad : {Bytes{}, Bytes{2, 1, 2, 3, 4, 0, 80}, Bytes{3}, Bytes{3, 5, 'a'}, Bytes{1, 1, 2, 3, 4, 0},
                           Bytes{4, 0, 0}})
    EXPECT_TRUE(SplitAddr(bad).empty());
}

TEST(Socks5Addr, ReadAddr) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto run = [&](Bytes in, size_t bufsize) {
    auto c = std::make_shared<ScriptConn>(std::move(in), Local7890(), ex);
    c->set_max_read(1);
    auto buf = std::make_shared<Bytes>(bufsize);
    auto r = RunSync(io, ReadAddr(c, *buf));
    return std::make_tuple(r ? Bytes(r->begin(), r->end()) : Bytes{}, r ? std::optional<Error>() : r.error(),
                           c->consumed());
  };
  Bytes name = Cat({{3, 3}, Str("abc"), {0, 1}, {0xEE}});
  auto [a, e, used] = run(name, kMaxAddrLen);
  EXPECT_FALSE(e);
  EXPECT_EQ(a, Bytes(name.begin(), name.end() - 1));
  EXPECT_EQ(used, 7u);  // nothing past the address

  auto [a2, e2, used2] = run({1, 1, 2, 3, 4, 0, 80}, kMaxAddrLen - 1);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Text(), "short buffer");
  EXPECT_EQ(used2, 0u);

  auto [a3, e3, used3] = run({2, 1, 2, 3, 4, 0, 80}, kMaxAddrLen);
  ASSERT_TRUE(e3);
  EXPECT_TRUE(Is(*e3, ErrAddressNotSupported()));
  EXPECT_EQ(e3->Text(), "SOCKS error: 8");

  auto [a4, e4, used4] = run({4, 0, 0, 0}, kMaxAddrLen);
  ASSERT_TRUE(e4);
  EXPECT_TRUE(Is(*e4, errs::UnexpectedEOF()));

  auto c = std::make_shared<ScriptConn>(Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187, 9},
                                        Local7890(), ex);
  auto r0 = RunSync(io, ReadAddr0(c));
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->String(), "[::1]:443");
  EXPECT_EQ(c->consumed(), 19u);
}

struct ServerCase {
  const char* name;
  Bytes in;
  AuthenticatorPtr auth;
  Bytes want_out;
  const char* want_err;  // nullptr: success
  std::string want_user;
  uint8_t want_cmd;
  std::string want_target;
};

TEST(Socks5Server, HandshakeTable) {
  auto users = auth::NewAuthenticator({{"alice", "s3cret"}, {"bob", "pw"}});
  Bytes connect_v4 = {5, 1, 0, 1, 10, 0, 0, 1, 0, 80};
  Bytes auth_ok = Cat({{1, 5}, Str("alice"), {6}, Str("s3cret")});
  std::vector<ServerCase> cases = {
      {"no auth connect", Cat({{5, 1, 0}, connect_v4}), nullptr, Cat({{5, 0}, kReply7890}), nullptr, "", 1,
       "10.0.0.1:80"},
      {"greeting version 4 is handled as 5", Cat({{4, 1, 0}, connect_v4}), nullptr, Cat({{5, 0}, kReply7890}),
       nullptr, "", 1, "10.0.0.1:80"},
      {"udp associate replies with our own address", Cat({{5, 1, 0}, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}), nullptr,
       Cat({{5, 0}, kReply7890}), nullptr, "", 3, "0.0.0.0:0"},
      {"only user/pass offered to an open server: any login passes",
       Cat({{5, 1, 2}, {1, 3}, Str("eve"), {1}, Str("x"), connect_v4}), nullptr, Cat({{5, 2, 1, 0}, kReply7890}),
       nullptr, "eve", 1, "10.0.0.1:80"},
      {"no-auth offer to a server with users still must log in", Cat({{5, 1, 0}, auth_ok, connect_v4}), users,
       Cat({{5, 2, 1, 0}, kReply7890}), nullptr, "alice", 1, "10.0.0.1:80"},
      {"wrong password", Cat({{5, 1, 2}, {1, 5}, Str("alice"), {6}, Str("S3cret")}), users, {5, 2, 1, 1},
       "auth failed", "alice", 0, ""},
      {"unknown user", Cat({{5, 1, 2}, {1, 3}, Str("eve"), {2}, Str("pw")}), users, {5, 2, 1, 1}, "auth failed",
       "eve", 0, ""},
      {"empty user name", Cat({{5, 1, 2}, {1, 0}}), users, {5, 2, 1, 1}, "auth failed", "", 0, ""},
      {"empty password", Cat({{5, 1, 2}, {1, 3}, Str("bob"), {0}}), users, {5, 2, 1, 1}, "auth failed", "bob", 0,
       ""},
      {"bind is not supported and gets no reply", Cat({{5, 1, 0}, {5, 2, 0, 1, 1, 2, 3, 4, 0, 1}}), nullptr,
       {5, 0}, "SOCKS error: 7", "", 2, "1.2.3.4:1"},
      {"unknown command", Cat({{5, 1, 0}, {5, 9, 0, 1, 1, 2, 3, 4, 0, 1}}), nullptr, {5, 0}, "SOCKS error: 7", "",
       9, "1.2.3.4:1"},
      {"address type 2", Cat({{5, 1, 0}, {5, 1, 0, 2, 1, 2, 3, 4, 0, 1}}), nullptr, {5, 0}, "SOCKS error: 8", "",
       1, ""},
      {"domain target", Cat({{5, 2, 0, 2}, {5, 1, 0, 3, 4}, Str("a.io"), {1, 0}}), nullptr,
       Cat({{5, 0}, kReply7890}), nullptr, "", 1, "a.io:256"},
      {"stream ends in the greeting", {5, 3, 0}, nullptr, {}, "unexpected EOF", "", 0, ""},
      {"stream ends before the request", {5, 1, 0}, nullptr, {5, 0}, "EOF", "", 0, ""},
      {"stream ends in the password", Cat({{5, 1, 2}, {1, 3}, Str("bob"), {5}, Str("ab")}), users, {5, 2},
       "unexpected EOF", "bob", 0, ""},
  };
  boost::asio::io_context io;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = std::make_shared<ScriptConn>(tc.in, Local7890(), io.get_executor());
    auto r = RunSync(io, ServerHandshake(c, tc.auth));
    EXPECT_EQ(c->written(), tc.want_out);
    if (tc.want_err) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->Text(), tc.want_err);
    } else {
      EXPECT_FALSE(r.err) << (r.err ? r.err->Text() : "");
    }
    EXPECT_EQ(r.user, tc.want_user);
    EXPECT_EQ(r.command, tc.want_cmd);
    if (!tc.want_target.empty()) {
      EXPECT_EQ(r.target.String(), tc.want_target);
    }
  }
}

TEST(Socks5Server, ErrorsMatchSharedValues) {
  boost::asio::io_context io;
  auto c = std::make_shared<ScriptConn>(Bytes{5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 1}, Local7890(),
                                        io.get_executor());
  auto r = RunSync(io, ServerHandshake(c, nullptr));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrCommandNotSupported()));
  ASSERT_NE(As<ReplyCode>(*r.err), nullptr);
  EXPECT_EQ(As<ReplyCode>(*r.err)->code, 7);
  // A connection without a usable local address cannot be answered.
  auto c2 = std::make_shared<ScriptConn>(Bytes{5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 1}, netip::AddrPort(),
                                         io.get_executor());
  auto r2 = RunSync(io, ServerHandshake(c2, nullptr));
  ASSERT_TRUE(r2.err);
  EXPECT_TRUE(Is(*r2.err, ErrAddressNotSupported()));
  EXPECT_EQ(c2->written(), (Bytes{5, 0}));
}

struct ClientCase {
  const char* name;
  std::optional<User> user;
  Bytes server;  // what the server sends
  Bytes want_out;
  const char* want_err;
  std::string want_bound;
};

TEST(Socks5Client, HandshakeTable) {
  Addr target = ParseAddr("example.org:443");
  Bytes req = Cat({{5, 1, 0}, target.bytes()});
  Bytes bound = {5, 0, 0, 1, 10, 1, 2, 3, 0x1F, 0x90};
  User alice{"alice", "pw"};
  Bytes login = Cat({{1, 5}, Str("alice"), {2}, Str("pw")});
  std::vector<ClientCase> cases = {
      {"no auth", std::nullopt, Cat({{5, 0}, bound}), Cat({{5, 1, 0}, req}), nullptr, "10.1.2.3:8080"},
      {"user/pass", alice, Cat({{5, 2}, {1, 0}, bound}), Cat({{5, 1, 2}, login, req}), nullptr, "10.1.2.3:8080"},
      {"bad version", std::nullopt, {4, 0}, {5, 1, 0}, "SOCKS version error", ""},
      {"server wants a login we lack", std::nullopt, {5, 2}, {5, 1, 0}, "auth failed", ""},
      {"login rejected", alice, {5, 2, 1, 1}, Cat({{5, 1, 2}, login}), "rejected username/password", ""},
      {"no acceptable method", alice, {5, 0xFF}, {5, 1, 2}, "SOCKS need auth", ""},
      {"bad bound address type", std::nullopt, Cat({{5, 0}, {5, 0, 0, 7}}), Cat({{5, 1, 0}, req}),
       "SOCKS error: 8", ""},
      {"name too long", User{std::string(256, 'u'), "p"}, {}, {}, "username or password too long", ""},
  };
  boost::asio::io_context io;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = std::make_shared<ScriptConn>(tc.server, Local7890(), io.get_executor());
    auto r = RunSync(io, ClientHandshake(c, target, kCmdConnect, tc.user));
    EXPECT_EQ(c->written(), tc.want_out);
    if (tc.want_err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), tc.want_err);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->String(), tc.want_bound);
    }
  }
}

// A reply with a failure code fails the handshake with that code, and the
// bound address after it is not read.
TEST(Socks5Client, FailureReplyFailsTheHandshake) {
  Addr target = ParseAddr("10.0.0.1:80");
  Bytes req = Cat({{5, 1, 0}, {5, 1, 0}, target.bytes()});
  boost::asio::io_context io;
  for (uint8_t code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF}) {
    SCOPED_TRACE(int{code});
    auto c = std::make_shared<ScriptConn>(Cat({{5, 0}, {5, code, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}}), Local7890(),
                                          io.get_executor());
    auto r = RunSync(io, ClientHandshake(c, target, kCmdConnect, std::nullopt));
    EXPECT_EQ(c->written(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("SOCKS error: {}", code));
    ASSERT_NE(As<ReplyCode>(r.error()), nullptr);
    EXPECT_EQ(As<ReplyCode>(r.error())->code, code);
    EXPECT_EQ(c->consumed(), 5u);
  }
  // The shared values keep their identity.
  auto c7 = std::make_shared<ScriptConn>(Bytes{5, 0, 5, 7, 0}, Local7890(), io.get_executor());
  auto r7 = RunSync(io, ClientHandshake(c7, target, kCmdConnect, std::nullopt));
  ASSERT_FALSE(r7);
  EXPECT_TRUE(Is(r7.error(), ErrCommandNotSupported()));
}

TEST(Socks5UDP, DecodeEncode) {
  Bytes payload = Str("hello");
  Addr a = ParseAddr("1.2.3.4:53");
  auto pkt = EncodeUDPPacket(a, payload);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(*pkt, Cat({{0, 0, 0}, a.bytes(), payload}));
  auto d = DecodeUDPPacket(*pkt);
  ASSERT_TRUE(d);
  EXPECT_EQ(AddrString(d->addr), "1.2.3.4:53");
  EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), payload);
  EXPECT_EQ(d->payload.data(), pkt->data() + 10);  // no copy
  auto empty_payload = DecodeUDPPacket(Cat({{0, 0, 0}, a.bytes()}));
  ASSERT_TRUE(empty_payload);
  EXPECT_TRUE(empty_payload->payload.empty());

  struct {
    Bytes in;
    const char* err;
  } bad[] = {
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 1, 0, 1, 1, 2, 3, 4, 0, 1}, "reserved fields should be zero"},
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 1}, "discarding fragmented payload"},
      {Cat({{0, 0, 0, 3, 200}, Bytes(10, 'x')}), "failed to read UDP header"},
      {{0, 0, 0, 9, 1, 2}, "failed to read UDP header"},
  };
  for (auto& b : bad) {
    auto r = DecodeUDPPacket(b.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), b.err);
  }
  auto e = EncodeUDPPacket({}, payload);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "address is invalid");
}

}  // namespace
}  // namespace zarvo::socks5
