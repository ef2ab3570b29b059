// Which proxy carries an update package: the walk from the chosen group to
// a live proxy-protocol leaf, over stand-in proxies and groups.
#include <gtest/gtest.h>

#include "core-adapter/system/updater/update_route.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::coreadapter::updater {
namespace {

using constant::AdapterType;

// A node or a group whose member is named by `member` (looked up when the
// walk asks).
class Node : public zarvo::testing::StubProxy {
 public:
  Node(std::string name, AdapterType type, const ProxyByName* all = nullptr, std::string member = "",
       bool alive = true)
      : StubProxy(std::move(name)), type_(type), all_(all), member_(std::move(member)), alive_(alive) {}
  AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool touch) override {
    EXPECT_FALSE(touch);
    if (!all_) return nullptr;
    auto it = all_->find(member_);
    return it == all_->end() ? nullptr : it->second;
  }
  bool AliveForTestUrl(const std::string& url) const override {
    EXPECT_EQ(url, "https://test.example/204");
    return alive_;
  }

 private:
  AdapterType type_;
  const ProxyByName* all_;
  std::string member_;
  bool alive_;
};

class Walk : public ::testing::Test {
 protected:
  void Group(const std::string& name, const std::string& member, AdapterType t = AdapterType::Selector) {
    all_[name] = std::make_shared<Node>(name, t, &all_, member);
  }
  void Leaf(const std::string& name, AdapterType t, bool alive = true) {
    all_[name] = std::make_shared<Node>(name, t, nullptr, "", alive);
  }
  std::string Pick(std::string_view mode, std::string_view group) {
    auto md = metadataForURL("https://localhost:8443/p.tar.gz");
    EXPECT_TRUE(md);
    auto p = selectedUpdateProxy(all_, mode, group, "https://test.example/204", **md);
    return p ? p->Name() : "direct";
  }
  ProxyByName all_;
};

TEST_F(Walk, FromTheChosenGroupToALiveNode) {
  Leaf("ss", AdapterType::Shadowsocks);
  Leaf("dead", AdapterType::Trojan, /*alive=*/false);
  Leaf("DIRECT", AdapterType::Direct);
  Group("Proxy", "ss");
  Group("Inner", "ss", AdapterType::URLTest);
  Group("Outer", "Inner", AdapterType::Fallback);
  Group("ToDead", "dead");
  Group("ToDirect", "DIRECT");
  Group("GLOBAL", "ToDirect");
  Group("CycleA", "CycleB");
  Group("CycleB", "CycleA");
  Group("Missing", "nobody");

  EXPECT_EQ(Pick("rule", "Proxy"), "ss");
  EXPECT_EQ(Pick("rule", "Outer"), "ss");  // nested groups to the leaf
  EXPECT_EQ(Pick("rule", "ToDead"), "direct");
  EXPECT_EQ(Pick("rule", "ToDirect"), "direct");
  EXPECT_EQ(Pick("rule", "CycleA"), "direct");
  EXPECT_EQ(Pick("rule", "Missing"), "direct");
  // Global: what GLOBAL uses, whatever was chosen elsewhere.
  EXPECT_EQ(Pick("global", "Proxy"), "direct");
  all_.erase("GLOBAL");
  Group("GLOBAL", "Outer");
  EXPECT_EQ(Pick("global", "ToDirect"), "ss");
  // No choice, or a node named as the group: the smallest group name
  // ("CycleA") decides.
  EXPECT_EQ(Pick("rule", ""), "direct");
  EXPECT_EQ(Pick("rule", "ss"), "direct");
  all_.erase("CycleA");
  all_.erase("CycleB");
  // Now "GLOBAL" is the smallest (a stand-in, not the engine's own group).
  EXPECT_EQ(Pick("rule", ""), "ss");
}

TEST_F(Walk, OnlyProxyProtocolsCount) {
  for (AdapterType t : {AdapterType::Reject, AdapterType::RejectDrop, AdapterType::Compatible,
                        AdapterType::Pass, AdapterType::PassRule, AdapterType::Rematch, AdapterType::Dns}) {
    all_.clear();
    Leaf("x", t);
    Group("Proxy", "x");
    EXPECT_EQ(Pick("rule", "Proxy"), "direct") << constant::String(t);
  }
  for (AdapterType t : {AdapterType::Socks5, AdapterType::Vless, AdapterType::GostRelay}) {
    all_.clear();
    Leaf("x", t);
    Group("Proxy", "x");
    EXPECT_EQ(Pick("rule", "Proxy"), "x") << constant::String(t);
  }
}

TEST(UpdateRouteMetadata, PortsAndHosts) {
  const std::pair<const char*, std::string> cases[] = {
      {"https://u.example/p", "u.example:443"},       {"http://u.example/p", "u.example:80"},
      {"https://u.example:8443/p", "u.example:8443"}, {"https://[2001:db8::1]/p", "[2001:db8::1]:443"},
      {"https://127.0.0.1:9/p", "127.0.0.1:9"},
  };
  for (const auto& [url, want] : cases) {
    auto md = metadataForURL(url);
    ASSERT_TRUE(md) << url;
    EXPECT_EQ((*md)->RemoteAddress(), want) << url;
  }
  EXPECT_FALSE(metadataForURL("https://u.example:port/"));
}

}  // namespace
}  // namespace zarvo::coreadapter::updater
