#include "engine/transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "engine/transport/socks5/tests/script_conn.h"

namespace zarvo::socks4 {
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

struct Case {
  const char* name;
  Bytes in;
  AuthenticatorPtr auth;
  Bytes want_out;
  const char* want_err;
  std::string want_target, want_user;
  uint8_t want_cmd;
};

TEST(Socks4Server, HandshakeTable) {
  auto users = auth::NewAuthenticator({{"open", ""}, {"locked", "pw"}});
  Bytes v4req = {4, 1, 0x1F, 0x90, 10, 0, 0, 7};
  Bytes v4a = {4, 1, 0, 80, 0, 0, 0, 1};
  std::vector<Case> cases = {
      {"plain", Cat({v4req, {0}}), nullptr, {0, 90, 0x1F, 0x90, 10, 0, 0, 7}, nullptr, "10.0.0.7:8080", "", 1},
      {"user id passes", Cat({v4req, Str("open"), {0}}), users, {0, 90, 0x1F, 0x90, 10, 0, 0, 7}, nullptr,
       "10.0.0.7:8080", "open", 1},
      {"user known only with a password is rejected", Cat({v4req, Str("locked"), {0}}), users,
       {0, 93, 0x1F, 0x90, 10, 0, 0, 7},
       "request rejected because the client program and identd report different user-ids", "10.0.0.7:8080",
       "locked", 1},
      {"socks4a name, reply echoes 0.0.0.1", Cat({v4a, {0}, Str("example.org"), {0}}), nullptr,
       {0, 90, 0, 80, 0, 0, 0, 1}, nullptr, "example.org:80", "", 1},
      {"socks4a empty name keeps the address", Cat({v4a, Str("u"), {0}, {0}}), nullptr, {0, 90, 0, 80, 0, 0, 0, 1},
       nullptr, "0.0.0.1:80", "u", 1},
      {"0.0.0.0 is not socks4a", Cat({{4, 1, 0, 80, 0, 0, 0, 0}, {0}, Str("ignored"), {0}}), nullptr,
       {0, 90, 0, 80, 0, 0, 0, 0}, nullptr, "0.0.0.0:80", "", 1},
      {"ipv6-looking name is bracketed", Cat({v4a, {0}, Str("::1"), {0}}), nullptr, {0, 90, 0, 80, 0, 0, 0, 1},
       nullptr, "[::1]:80", "", 1},
      {"version 5", {5, 1, 0, 80, 1, 2, 3, 4, 0}, nullptr, {}, "version code mismatched", "", "", 0},
      {"bind", {4, 2, 0, 80, 1, 2, 3, 4, 0}, nullptr, {}, "command not supported", "", "", 2},
      {"user id of 256 bytes", Cat({v4req, Bytes(256, 'u'), {0}}), nullptr, {0, 90, 0x1F, 0x90, 10, 0, 0, 7},
       nullptr, "10.0.0.7:8080", std::string(256, 'u'), 1},
      {"user id of 257 bytes", Cat({v4req, Bytes(257, 'u'), {0}}), nullptr, {}, "readUntilNull: data too long", "",
       "", 1},
      {"name of 257 bytes", Cat({v4a, {0}, Bytes(257, 'n'), {0}}), nullptr, {}, "readUntilNull: data too long", "",
       "", 1},
      {"short request", {4, 1, 0}, nullptr, {}, "unexpected EOF", "", "", 0},
      {"unterminated user id", Cat({v4req, Str("abc")}), nullptr, {}, "EOF", "", "", 1},
  };
  boost::asio::io_context io;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = std::make_shared<ScriptConn>(tc.in, netip::AddrPort(netip::Addr::V4Loopback(), 1080), io.get_executor());
    auto r = RunSync(io, ServerHandshake(c, tc.auth));
    EXPECT_EQ(c->written(), tc.want_out);
    if (tc.want_err) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->Text(), tc.want_err);
    } else {
      EXPECT_FALSE(r.err) << (r.err ? r.err->Text() : "");
    }
    EXPECT_EQ(r.target, tc.want_target);
    EXPECT_EQ(r.user, tc.want_user);
    EXPECT_EQ(r.command, tc.want_cmd);
  }
}

TEST(Socks4Server, ReadUntilNullLeavesTheRest) {
  boost::asio::io_context io;
  auto c = std::make_shared<ScriptConn>(Bytes{'a', 'b', 0, 'c'}, netip::AddrPort(), io.get_executor());
  auto r = RunSync(io, ReadUntilNull(c));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ab");
  EXPECT_EQ(c->consumed(), 3u);
  EXPECT_TRUE(IsReservedIP({0, 0, 0, 255}));
  EXPECT_FALSE(IsReservedIP({0, 0, 0, 0}));
  EXPECT_FALSE(IsReservedIP({0, 0, 1, 1}));
}

}  // namespace
}  // namespace zarvo::socks4
