// The vless entry through the listener parser: the server record field for
// field, Equal, and what the server refuses when it starts, in order.
#include "engine/listener/inbound/vless.h"

#include <gtest/gtest.h>

#include "engine/common/value/yaml.h"
#include "tests/support/log_capture.h"

namespace zarvo::linbound {
namespace {

Result<std::shared_ptr<Vless>> ParseVlessEntry(const std::string& extra) {
  auto v = value::ParseYAML("name: vl\ntype: vless\n" + extra);
  if (!v) return Fail(v.error());
  auto l = ParseListener(v->AsMapping());
  if (!l) return Fail(l.error());
  return std::dynamic_pointer_cast<Vless>(*l);
}

TEST(VlessEntry, ParsesIntoTheServerRecord) {
  auto t = ParseVlessEntry(
      "port: 4433\nusers: [{username: a, uuid: u1, flow: xtls-rprx-vision}, {uuid: u2}]\ndecryption: none\n"
      "ws-path: /w\ngrpc-service-name: g\nxhttp-config: {path: /x, mode: packet-up, no-sse-header: true, "
      "sc-max-each-post-bytes: '1000'}\n"
      "certificate: c\nprivate-key: k\nallow-insecure: true\nmux-option: {padding: true}\n");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(*t);
  const sing_vless::VlessServer& s = (*t)->Server();
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Listen, "0.0.0.0:4433");
  ASSERT_EQ(s.Users.size(), 2u);
  EXPECT_EQ(s.Users[0].Username, "a");
  EXPECT_EQ(s.Users[0].Flow, "xtls-rprx-vision");
  EXPECT_EQ(s.Users[1].UUID, "u2");
  EXPECT_EQ(s.Decryption, "none");
  EXPECT_EQ(s.WsPath, "/w");
  EXPECT_EQ(s.GrpcServiceName, "g");
  EXPECT_EQ(s.XHTTPConfig.Path, "/x");
  EXPECT_EQ(s.XHTTPConfig.Mode, "packet-up");
  EXPECT_TRUE(s.XHTTPConfig.NoSSEHeader);
  EXPECT_EQ(s.XHTTPConfig.ScMaxEachPostBytes, "1000");
  EXPECT_EQ(s.Certificate, "c");
  EXPECT_TRUE(s.AllowInsecure);
  EXPECT_TRUE(s.MuxOption.Padding);

  auto missing = ParseVlessEntry("port: 1\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "'' has unset fields: users");
  auto empty = ParseVlessEntry("port: 1\nusers: []\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->Server().Users.empty());
}

TEST(VlessEntry, EqualComparesRecords) {
  auto cfg = [](const std::string& extra, const std::string& users = "[{uuid: u}]") {
    auto t = ParseVlessEntry("users: " + users + "\n" + extra);
    if (!t) ADD_FAILURE() << extra << ": " << t.error().Text();
    return t ? (*t)->Config() : nullptr;
  };
  EXPECT_TRUE(cfg("ws-path: /a")->Equal(*cfg("ws-path: /a\nlisten: 0.0.0.0")));
  EXPECT_FALSE(cfg("ws-path: /a")->Equal(*cfg("ws-path: /b")));
  EXPECT_FALSE(cfg("")->Equal(*cfg("xhttp-config: {host: h}")));
  EXPECT_FALSE(cfg("")->Equal(*cfg("", "[{uuid: u, flow: f}]")));
}

TEST(VlessEntry, StartRefusals) {
  const struct {
    std::string extra, want;
  } cases[] = {
      {"",
       "disallow using Vless without any "
       "certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure "
       "config"},
      {"decryption: none\n",
       "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/"
       "decryption/allow-insecure config"},
      // The mode is checked before the transport is looked for.
      {"allow-insecure: true\nxhttp-config: {mode: fast}\n", "unsupported xhttp mode"},
      {"allow-insecure: true\nxhttp-config: {mode: auto, x-padding-bytes: 9-1}\n",
       "invalid x-padding-bytes: invalid range: 9-1"},
      {"allow-insecure: true\nreality-config: {dest: d, private-key: k, short-id: [ab], server-names: [s]}\n",
       "decode private key: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto t = ParseVlessEntry("listen: 127.0.0.1\nport: 0\nusers: [{uuid: u}]\n" + c.extra);
    ASSERT_TRUE(t) << c.extra << t.error().Text();
    auto r = (*t)->Listen(nullptr);
    ASSERT_FALSE(r) << c.extra;
    EXPECT_EQ(r.error().Text(), c.want) << c.extra;
    EXPECT_EQ((*t)->Address(), "");
  }
  zarvo::testing::LogCapture log;
  auto ok = ParseVlessEntry("listen: 127.0.0.1\nport: 0\nusers: [{uuid: u}]\nallow-insecure: true\n");
  ASSERT_TRUE(ok);
  auto started = (*ok)->Listen(nullptr);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_TRUE(log.Has("Vless[vl] proxy listening at: " + (*ok)->Address()));
  EXPECT_TRUE((*ok)->Close());
}

}  // namespace
}  // namespace zarvo::linbound
