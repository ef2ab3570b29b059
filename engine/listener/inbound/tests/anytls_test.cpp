// The anytls entry through the listener parser: the server record field
// for field, an entry without users, and Equal.
#include "engine/listener/inbound/anytls.h"

#include <gtest/gtest.h>

#include "engine/common/value/yaml.h"

namespace zarvo::linbound {
namespace {

Result<std::shared_ptr<AnyTLS>> ParseAnyTLSEntry(const std::string& extra) {
  auto v = value::ParseYAML("name: at\ntype: anytls\n" + extra);
  if (!v) return Fail(v.error());
  auto l = ParseListener(v->AsMapping());
  if (!l) return Fail(l.error());
  return std::dynamic_pointer_cast<AnyTLS>(*l);
}

TEST(AnyTLSEntry, ParsesIntoTheServerRecord) {
  auto t = ParseAnyTLSEntry(
      "port: 8443\nusers: {a: p1, b: p2}\ncertificate: c\nprivate-key: k\nclient-auth-type: request\n"
      "ech-key: e\nallow-insecure: true\npadding-scheme: \"stop=1\"\n");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(*t);
  const sing_anytls::AnyTLSServer& s = (*t)->Server();
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Listen, "0.0.0.0:8443");
  EXPECT_EQ(s.Users, (std::map<std::string, std::string>{{"a", "p1"}, {"b", "p2"}}));
  EXPECT_EQ(s.Certificate, "c");
  EXPECT_EQ(s.PrivateKey, "k");
  EXPECT_EQ(s.ClientAuthType, "request");
  EXPECT_EQ(s.EchKey, "e");
  EXPECT_TRUE(s.AllowInsecure);
  EXPECT_EQ(s.PaddingScheme, "stop=1");

  // No users and allow-insecure: built; the server decides when it starts.
  auto bare = ParseAnyTLSEntry("port: 1\nallow-insecure: true\n");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_TRUE((*bare)->Server().Users.empty());
}

TEST(AnyTLSEntry, EqualComparesRecords) {
  auto cfg = [](const std::string& extra) {
    auto t = ParseAnyTLSEntry("users: {u: p}\n" + extra);
    EXPECT_TRUE(t) << extra;
    return (*t)->Config();
  };
  EXPECT_TRUE(cfg("padding-scheme: a")->Equal(*cfg("padding-scheme: a\nlisten: 0.0.0.0")));
  EXPECT_FALSE(cfg("padding-scheme: a")->Equal(*cfg("padding-scheme: b")));
  EXPECT_FALSE(cfg("")->Equal(*cfg("allow-insecure: true")));
}

}  // namespace
}  // namespace zarvo::linbound
