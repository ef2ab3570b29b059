// The trojan entry through the listener parser: the server record field
// for field, the ss-option passed on unchecked, and Equal.
#include "engine/listener/inbound/trojan.h"

#include <gtest/gtest.h>

#include "engine/common/value/yaml.h"

namespace zarvo::linbound {
namespace {

Result<std::shared_ptr<Trojan>> ParseTrojanEntry(const std::string& extra) {
  auto v = value::ParseYAML("name: tj\ntype: trojan\n" + extra);
  if (!v) return Fail(v.error());
  auto l = ParseListener(v->AsMapping());
  if (!l) return Fail(l.error());
  return std::dynamic_pointer_cast<Trojan>(*l);
}

TEST(TrojanEntry, ParsesIntoTheServerRecord) {
  auto t = ParseTrojanEntry(
      "port: 4433\nusers: [{username: a, password: p1}, {password: p2}]\nws-path: /w\ngrpc-service-name: g\n"
      "certificate: c\nprivate-key: k\nclient-auth-type: request\nech-key: e\nallow-insecure: true\n"
      "reality-config: {dest: d, private-key: rk, short-id: [ab], server-names: [s]}\nmux-option: {padding: "
      "true}\n"
      "ss-option: {enabled: true, method: made-up, password: sp}\n");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(*t);
  const sing_trojan::TrojanServer& s = (*t)->Server();
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Listen, "0.0.0.0:4433");
  ASSERT_EQ(s.Users.size(), 2u);
  EXPECT_EQ(s.Users[0].Username, "a");
  EXPECT_EQ(s.Users[1].Username, "");
  EXPECT_EQ(s.Users[1].Password, "p2");
  EXPECT_EQ(s.WsPath, "/w");
  EXPECT_EQ(s.GrpcServiceName, "g");
  EXPECT_EQ(s.Certificate, "c");
  EXPECT_EQ(s.PrivateKey, "k");
  EXPECT_EQ(s.ClientAuthType, "request");
  EXPECT_EQ(s.EchKey, "e");
  EXPECT_TRUE(s.AllowInsecure);
  EXPECT_EQ(s.RealityConfig.PrivateKey, "rk");
  EXPECT_EQ(s.RealityConfig.ShortID, std::vector<std::string>{"ab"});
  EXPECT_TRUE(s.MuxOption.Padding);
  // Not checked here: the server refuses a method it does not know.
  EXPECT_TRUE(s.TrojanSSOption.Enabled);
  EXPECT_EQ(s.TrojanSSOption.Method, "made-up");
  EXPECT_EQ(s.TrojanSSOption.Password, "sp");

  auto missing = ParseTrojanEntry("port: 1\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "'' has unset fields: users");
}

TEST(TrojanEntry, EqualComparesRecords) {
  auto cfg = [](const std::string& extra) {
    auto t = ParseTrojanEntry("users: [{password: p}]\n" + extra);
    EXPECT_TRUE(t) << extra;
    return (*t)->Config();
  };
  EXPECT_TRUE(cfg("ws-path: /a")->Equal(*cfg("ws-path: /a\nlisten: 0.0.0.0")));
  EXPECT_FALSE(cfg("ws-path: /a")->Equal(*cfg("ws-path: /b")));
  EXPECT_FALSE(cfg("")->Equal(*cfg("ss-option: {enabled: true, password: x}")));
}

}  // namespace
}  // namespace zarvo::linbound
