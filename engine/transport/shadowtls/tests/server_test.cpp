// The server's settings and hello parsers, and the client's session ID
// against the server's check.
#include <gtest/gtest.h>

#include "engine/transport/shadowtls/shadowtls.h"
#include "lib/tls/hello/presets.h"

namespace zarvo::shadowtls {
namespace {

namespace hello = tlsengine::hello;

// A ClientHello record from the engine's default hello for sni, its session
// ID made by the version 3 generator with password.
std::vector<uint8_t> HelloRecord(const std::string& sni, const std::string& password) {
  auto b = hello::BuildClientHello({hello::kDefaultClient, "", nullptr, nullptr}, {.server_name = sni});
  EXPECT_TRUE(b);
  b->hello.session_id.assign(32, 0);
  auto m = b->hello.Marshal();
  std::vector<uint8_t> sid(32);
  EXPECT_TRUE(GenerateSessionID(password)(m, sid));
  b->hello.session_id = sid;
  m = b->hello.Marshal();
  std::vector<uint8_t> rec = {22, 3, 1, static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  rec.insert(rec.end(), m.begin(), m.end());
  return rec;
}

// A hello record whose extensions are exactly `exts` (type, length, data
// written by the caller).
std::vector<uint8_t> RawHello(std::vector<uint8_t> exts, bool withExtensions = true) {
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 0x5a);
  body.push_back(32);
  body.insert(body.end(), 32, 0x33);
  body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0});
  if (withExtensions) {
    body.push_back(static_cast<uint8_t>(exts.size() >> 8));
    body.push_back(static_cast<uint8_t>(exts.size()));
    body.insert(body.end(), exts.begin(), exts.end());
  }
  std::vector<uint8_t> rec = {
      22, 3, 1, 0, 0, 1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  rec[3] = static_cast<uint8_t>((rec.size() - 5) >> 8);
  rec[4] = static_cast<uint8_t>(rec.size() - 5);
  return rec;
}

std::vector<uint8_t> SniExt(std::vector<uint8_t> list) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  d.insert(d.end(), list.begin(), list.end());
  std::vector<uint8_t> e = {0, 0, static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
  e.insert(e.end(), d.begin(), d.end());
  return e;
}

TEST(ShadowTLSServer, ExtractServerName) {
  struct Case {
    std::vector<uint8_t> rec;
    std::string want;  // the name, or the error text
    bool ok;
  };
  std::vector<uint8_t> notHandshake = RawHello(SniExt({0, 0, 1, 'a'}));
  notHandshake[0] = 23;
  for (const Case& c : std::vector<Case>{
           {RawHello(SniExt({0, 0, 10, 'c', 'o', 'v', 'e', 'r', '.', 't', 'e', 's', 't'})), "cover.test",
            true},
           // the first entry of type 0 with a name; others skipped
           {RawHello(SniExt({1, 0, 1, 'x', 0, 0, 0, 0, 0, 1, 'b'})), "b", true},
           {RawHello(SniExt({0, 0, 0})), "shadow-tls: ClientHello has no host name", false},
           {RawHello({}, false), "shadow-tls: ClientHello has no SNI", false},
           {RawHello({0, 10, 0, 0}), "shadow-tls: ClientHello has no SNI", false},
           {RawHello(SniExt({0, 0, 9, 'a'})), "unexpected EOF", false},  // entry overruns the list
           {notHandshake, "shadow-tls: invalid ClientHello", false},
           {{22, 3, 1, 0, 3, 1, 0, 0}, "shadow-tls: invalid ClientHello", false},
       }) {
    auto r = ExtractServerName(c.rec);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error().Text(), c.want);
  }
  // A hello cut at any length fails without reading past its end.
  auto full = HelloRecord("cover.test", "pw");
  ASSERT_EQ(ExtractServerName(full).value_or(""), "cover.test");
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    // The length fields still claim the whole hello.
    auto r = ExtractServerName(cut);
    EXPECT_FALSE(r) << n;
  }
}

TEST(ShadowTLSServer, VerifyClientHello) {
  std::vector<User> users = {{"bob", "b"}, {"alice", "a"}, {"carol", "a"}};
  auto rec = HelloRecord("cover.test", "a");
  auto r = VerifyClientHello(rec, users);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 1u);  // the first of two users sharing the password

  struct Case {
    std::vector<uint8_t> rec;
    std::string error;
  };
  auto flipped = rec;
  flipped.back() ^= 1;  // one bit outside the session ID
  auto wrongType = rec;
  wrongType[5] = 2;
  auto shortSid = rec;
  shortSid[43] = 31;
  for (const Case& c : std::vector<Case>{
           {flipped, "shadow-tls: ClientHello HMAC mismatch"},
           {wrongType, "shadow-tls: unexpected ClientHello record"},
           {shortSid, "shadow-tls: unexpected session ID length"},
           {std::vector<uint8_t>(rec.begin(), rec.begin() + 75), "unexpected EOF"},
       }) {
    auto v = VerifyClientHello(c.rec, users);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.error);
  }
}

TEST(ShadowTLSServer, GenerateSessionIDRefusesShortInput) {
  std::vector<uint8_t> m(70), s(32);
  auto r = GenerateSessionID("pw")(m, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "shadow-tls: unexpected ClientHello length");
  std::vector<uint8_t> m71(71), s31(31);
  EXPECT_FALSE(GenerateSessionID("pw")(m71, s31));
  EXPECT_TRUE(GenerateSessionID("pw")(m71, s));
}

TEST(ShadowTLSServer, NewServerConfigChecks) {
  DialFunc dial = [](Context, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    co_return Fail(Error("unused"));
  };
  HandshakeConfig good{"127.0.0.1:443", dial}, none{};
  std::vector<User> users = {{"u", "p"}};
  struct Case {
    int version;
    std::vector<User> users;
    HandshakeConfig def;
    std::map<std::string, HandshakeConfig> perName;
    int wildcard;
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {4, users, good, {}, 0, "shadow-tls: unknown protocol version: 4"},
           {0, users, good, {}, 0, "shadow-tls: unknown protocol version: 0"},
           {3, {}, good, {}, 0, "shadow-tls: at least one user is required"},
           {3, users, good, {}, 3, "shadow-tls: invalid wildcard SNI mode"},
           {3, users, none, {}, 2, ""},
           {3, users, none, {}, 0, "shadow-tls: missing default handshake information"},
           {2, users, none, {}, 2, "shadow-tls: missing default handshake information"},
           {2, {}, good, {{"", good}}, 0, "shadow-tls: invalid handshake for server name \"\""},
           {2,
            {},
            good,
            {{"a.test", HandshakeConfig{"", dial}}},
            0,
            "shadow-tls: invalid handshake for server name \"a.test\""},
           {1, {}, good, {}, 0, ""},
       }) {
    auto r = NewServerConfig(c.version, "pw", c.users, c.def, c.perName, false, c.wildcard);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.version << " " << c.wildcard;
  }
}

TEST(ShadowTLSServer, VersionsAndWildcardWords) {
  EXPECT_EQ(NewConfig("p", 0)->Version, 2);
  for (int v : {4, -1}) {
    auto r = NewConfig("p", v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "shadow-tls: unknown protocol version: " + std::to_string(v));
  }
  auto c = Client::New(0, "p", false, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "shadow-tls: unknown protocol version: 0");
  EXPECT_EQ(ParseWildcardSNI("all"), WildcardSNI::All);
  EXPECT_EQ(ParseWildcardSNI("authed"), WildcardSNI::Authed);
  EXPECT_EQ(ParseWildcardSNI("ALL"), WildcardSNI::Off);
  EXPECT_EQ(ParseWildcardSNI(""), WildcardSNI::Off);
}

TEST(ShadowTLSServer, WildcardDialableNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"www.example.com", true},
                                         {"cover.test.", true},
                                         {"a-b.c_d.example", true},
                                         {"localhost", false},
                                         {"intranet", false},
                                         {"127.0.0.1", false},
                                         {"10.1", false},
                                         {"::1", false},
                                         {"[::1]", false},
                                         {"fe80::1%eth0", false},
                                         {"a..b", false},
                                         {"-a.b", false},
                                         {"a.b:80", false},
                                         {"", false}})
    EXPECT_EQ(IsDialableWildcardName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace zarvo::shadowtls
