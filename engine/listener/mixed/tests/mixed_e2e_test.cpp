// The mixed port with real clients: curl as HTTP proxy client (absolute
// form and CONNECT), SOCKS4, SOCKS4a, SOCKS5 and SOCKS5 with names, to
// nginx through a tunnel that sends everything DIRECT.
#include <gtest/gtest.h>

#include "engine/listener/mixed/mixed.h"
#include "engine/listener/shell/tests/fixture.h"

namespace zarvo::mixed {
namespace {

using namespace zarvo::listenertest;

class MixedE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("curl")) return;
    nginx_ = new Nginx();
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
  }

  static inline Nginx* nginx_ = nullptr;
  Pipeline p_;
};

TEST_F(MixedE2E, EveryProtocolOnOnePort) {
  auto l = New("127.0.0.1:0", p_.rec, {});
  ASSERT_TRUE(l) << l.error().Text();
  const std::string addr = (*l)->Address();
  EXPECT_EQ((*l)->RawAddress(), "127.0.0.1:0");
  struct Case {
    std::vector<std::string> args;
    constant::Type type;
    std::string host;  // the flow's destination name, empty for an address
  };
  const std::string np = std::to_string(nginx_->port);
  const std::vector<Case> cases = {
      {{"-x", "http://" + addr, nginx_->Url()}, constant::Type::HTTP, ""},
      {{"-p", "-x", "http://" + addr, nginx_->Url("site.test")}, constant::Type::HTTPS, "site.test"},
      {{"--socks4", addr, nginx_->Url()}, constant::Type::SOCKS4, ""},
      {{"--socks4a", addr, nginx_->Url("site.test")}, constant::Type::SOCKS4, "site.test"},
      {{"--socks5", addr, nginx_->Url()}, constant::Type::SOCKS5, ""},
      {{"--socks5-hostname", addr, nginx_->Url("site.test")}, constant::Type::SOCKS5, "site.test"},
  };
  for (const auto& c : cases) {
    p_.rec->Clear();
    auto r = pipeline::Curl(c.args);
    EXPECT_EQ(r.exit, 0) << c.args[0];
    EXPECT_EQ(r.out, kBody) << c.args[0];
    auto flows = p_.rec->Tcp();
    ASSERT_EQ(flows.size(), 1u) << c.args[0];
    const auto& m = flows[0];
    EXPECT_EQ(m.Type, c.type) << c.args[0];
    EXPECT_EQ(m.InName, "DEFAULT-MIXED");
    EXPECT_EQ(m.Host, c.host) << c.args[0];
    EXPECT_EQ(m.DstPort, nginx_->port);
    EXPECT_EQ(m.SrcIP, pipeline::ClientIP());
    EXPECT_EQ(m.InPort, (*l)->Addr().port());
  }
  (void)(*l)->Close();
}

}  // namespace
}  // namespace zarvo::mixed
