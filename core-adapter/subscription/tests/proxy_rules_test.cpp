// The system-proxy rules: which entry of a Windows proxy list a URL takes,
// the bypass list, the proxy URL check, the Linux environment form, and the
// time budgets of the direct dial and the roads of its uplink dial.
#include <gtest/gtest.h>

#include <map>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/subscription/dial.h"
#include "core-adapter/subscription/proxy.h"
#include "engine/component/resolver/resolver.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::subscription {
namespace {

using namespace std::chrono_literals;

std::string ProxyFor(std::string_view target, std::string_view list, std::string_view bypass) {
  auto u = url::Parse(target);
  EXPECT_TRUE(u) << target;
  auto p = windowsSubscriptionProxyURL(*u, list, bypass);
  return p ? p->String() : "direct";
}

TEST(SubscriptionProxy, ListAndBypassRules) {
  struct Case {
    std::string target, list, bypass, want;
  };
  const std::vector<Case> cases{
      // A lone address is an http proxy for both schemes.
      {"http://sub.example/x", "10.0.0.1:8080", "", "http://10.0.0.1:8080"},
      {"https://sub.example/x", "10.0.0.1:8080", "", "http://10.0.0.1:8080"},
      // Keyed entries: the target's scheme wins, with http in front.
      {"https://sub.example/", "http=h:1;https=s:2;socks=k:3", "", "http://s:2"},
      {"http://sub.example/", "http=h:1;https=s:2;socks=k:3", "", "http://h:1"},
      {"https://sub.example/", "socks=k:3", "", "socks5://k:3"},
      {"HTTPS://sub.example/", "HTTPS=s:2", "", "http://s:2"},
      // ftp entries are never chosen; an ftp entry first does not block a
      // later keyless one.
      {"http://sub.example/", "ftp=f:21", "", "direct"},
      {"http://sub.example/", "ftp=f:21 plain:3128", "", "http://plain:3128"},
      // Unusable entries are skipped: path, query, bad scheme, no host.
      {"http://sub.example/", "http://p:1/path;https=s:2", "", "direct"},
      {"http://sub.example/", "ftp://p:1;socks5h://s:9", "", "socks5h://s:9"},
      {"http://sub.example/", "http=;  ;;", "", "direct"},
      {"http://sub.example/", "http://p:1?q", "", "direct"},
      // Bypass: wildcard suffix, <local>, scheme and port prefixes, brackets.
      {"http://a.corp.example/", "p:1", "*.corp.example", "direct"},
      {"http://corp.example/", "p:1", "*.corp.example", "http://p:1"},
      {"http://intranet/", "p:1", "<local>", "direct"},
      {"http://intra.net/", "p:1", "<local>", "http://p:1"},
      {"http://sub.example/", "p:1", "https://sub.example", "http://p:1"},
      {"https://sub.example/", "p:1", "https://sub.example", "direct"},
      {"http://sub.example/", "p:1", "sub.example:80", "direct"},
      {"http://sub.example:8080/", "p:1", "sub.example:80", "http://p:1"},
      {"https://sub.example/", "p:1", "sub.example:443", "direct"},
      {"http://[2001:db8::1]/", "p:1", "[2001:db8::1]", "direct"},
      {"http://Sub.Example./", "p:1", "SUB.example", "direct"},
      {"http://s1.example/", "p:1", "s?.example", "direct"},
      {"http://s1.example/", "p:1", "s[0-9].example", "direct"},
      // The shell pattern: "*" spans dots, "?" is one character, classes
      // negate with "^", "\\" escapes, a malformed entry matches nothing.
      {"http://a.b.example/", "p:1", "*.example", "direct"},
      {"http://a.b.example/", "p:1", "*", "direct"},
      {"http://a.b.example/", "p:1", "a*b*example", "direct"},
      {"http://a.b.example/", "p:1", "*b*c*", "http://p:1"},
      {"http://s1.example/", "p:1", "s??.example", "http://p:1"},
      {"http://s1.example/", "p:1", "s[^0-9].example", "http://p:1"},
      {"http://sx.example/", "p:1", "s[^0-9].example", "direct"},
      {"http://sx.example/", "p:1", "s[a-cx].example", "direct"},
      {"http://s1.example/", "p:1", "\\s1.example", "direct"},
      {"http://s1.example/", "p:1", "s[0-.example", "http://p:1"},
      {"http://s1.example/", "p:1", "s[].example", "http://p:1"},
      // Loopback targets go direct unless the list switches that off.
      {"http://127.0.0.1:8080/", "p:1", "", "direct"},
      {"http://localhost/", "p:1", "", "direct"},
      {"http://[::1]/", "p:1", "", "direct"},
      {"http://127.0.0.1:8080/", "p:1", "<-loopback>", "http://p:1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProxyFor(c.target, c.list, c.bypass), c.want)
        << c.target << " | " << c.list << " | " << c.bypass;
}

TEST(SubscriptionProxy, ProxyURLCheck) {
  for (const char* good : {"http://p:1", "https://p", "socks5://p:1080", "socks5h://[::1]:1080"})
    EXPECT_TRUE(subscriptionProxyURL(good)) << good;
  for (const char* bad :
       {"ftp://p:1", "http://", "http://p:1/", "http://p:1?x", "http://p:1#f", "p:1", "http:opaque"})
    EXPECT_FALSE(subscriptionProxyURL(bad)) << bad;
}

TEST(SubscriptionProxy, LinuxEnvironmentForm) {
  auto u = url::Parse("https://sub.example/x");
  ASSERT_TRUE(u);
  auto env_of = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  };
  auto pick = [&](std::string_view list, std::map<std::string, std::string> vars) {
    auto p = linuxSystemProxy(*u, list, env_of(std::move(vars)));
    return p ? p->String() : "direct";
  };
  // The request's list wins over the environment.
  EXPECT_EQ(pick("https=r:1", {{"https_proxy", "http://e:2"}}), "http://r:1");
  EXPECT_EQ(pick("", {{"https_proxy", "http://e:2"}, {"http_proxy", "http://h:3"}}), "http://e:2");
  EXPECT_EQ(pick("", {{"HTTPS_PROXY", "http://E:2"}}), "http://E:2");
  EXPECT_EQ(pick("", {{"http_proxy", "http://h:3"}}), "direct");
  EXPECT_EQ(pick("", {{"all_proxy", "socks5h://s:9"}}), "socks5h://s:9");
  EXPECT_EQ(pick("", {{"https_proxy", "http://e:2"}, {"no_proxy", "other.example,sub.example"}}), "direct");
  // A path-carrying value is unusable, as in a list.
  EXPECT_EQ(pick("", {{"https_proxy", "http://e:2/"}}), "direct");
  EXPECT_EQ(pick("", {}), "direct");
}

TEST(SubscriptionDial, TimeBudgets) {
  EXPECT_EQ(lookupBudget(std::nullopt, 1), 2500ms);
  EXPECT_EQ(lookupBudget(9s, 2), 2500ms);
  EXPECT_EQ(lookupBudget(3s, 2), 1s);
  EXPECT_LE(lookupBudget(-1s, 1).count(), 0);
  EXPECT_EQ(attemptBudget(std::nullopt, 3), 3s);
  EXPECT_EQ(attemptBudget(2400ms, 3), 800ms);
  EXPECT_EQ(attemptBudget(300ms, 3), 250ms);
  EXPECT_EQ(attemptBudget(60s, 2), 3s);
  EXPECT_EQ(attemptBudget(100ms, 1), 3s);
}

std::string CodeOf(const Error& err) {
  const protocol::APIError* api = protocol::AsAPIError(err);
  return api ? api->code + (api->retryable ? " retryable" : "") : "none: " + err.Text();
}

// Without a default route there is no uplink: a loopback target still
// dials plainly, anything else (also with the virtual adapter up, where the
// direct dial goes over the uplink only) gets SUBSCRIPTION_NO_NETWORK. The
// interfaces are asked for nothing else.
TEST(SubscriptionDial, UplinkWithoutNetworks) {
  zarvo::testing::TempDir dir;
  uint16_t port = 0;
  auto page = zarvo::testing::StartNginx(dir.path(), dir.path(), &port);
  ASSERT_TRUE(page) << "nginx did not start";
  UplinkNetworks none;
  int asked = 0;
  none.interfaces = [&asked] {
    ++asked;
    return std::vector<std::string>{};
  };
  none.dnsServers = [](const std::string&) -> std::vector<std::string> {
    ADD_FAILURE() << "no interface, no servers to ask";
    return {};
  };
  const std::string p = std::to_string(port);
  for (const std::string& local : {"127.0.0.1:" + p, "LocalHost.:" + p, "[::ffff:127.0.0.1]:" + p}) {
    auto c = zarvo::testing::Await(subscriptionUplinkDial(async::Context::Background(), "tcp", local, none));
    ASSERT_TRUE(c) << local << ": " << c.error().Text();
    (*c)->Close();
    // The direct dial's own loopback road (the adapter down).
    auto d = zarvo::testing::Await(
        subscriptionDirectDial(async::Context::Background(), "tcp", local, DirectDialOptions{{}, none}));
    ASSERT_TRUE(d) << local << ": " << d.error().Text();
    (*d)->Close();
  }
  EXPECT_EQ(asked, 0);
  auto far = zarvo::testing::Await(
      subscriptionUplinkDial(async::Context::Background(), "tcp", "192.0.2.1:80", none));
  ASSERT_FALSE(far);
  EXPECT_EQ(CodeOf(far.error()), "SUBSCRIPTION_NO_NETWORK retryable");
  EXPECT_EQ(far.error().Text(), "没有可用于直连订阅的物理网络");

  DirectDialOptions tun{[] { return true; }, none};
  auto over =
      zarvo::testing::Await(subscriptionDirectDial(async::Context::Background(), "tcp", "192.0.2.1:80", tun));
  ASSERT_FALSE(over);
  EXPECT_EQ(CodeOf(over.error()), "SUBSCRIPTION_NO_NETWORK retryable");
  EXPECT_EQ(asked, 2);
}

Task<Result<net::ConnPtr>> RefusedDial() { co_return Fail(Error("refused by the test")); }

// The uplink lookup asks port 53 of the IP entries only, in order, through
// the dial it is given; a failing dial's error is the last server's error,
// and with nothing to ask it is SUBSCRIPTION_NO_DNS.
TEST(SubscriptionDial, UplinkLookupServers) {
  std::vector<std::string> dialled;
  DialFunc refuse = [&dialled](async::Context, std::string network, std::string address) {
    dialled.push_back(network + " " + address);
    return RefusedDial();
  };
  auto lookup = [&](std::vector<std::string> servers) {
    return zarvo::testing::Await(
        subscriptionUplinkDNS(async::Context::Background(), "ip4", "sub.test", std::move(servers), refuse));
  };
  auto nothing = lookup({"dns.example", "", "10.0.0.300"});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(CodeOf(nothing.error()), "SUBSCRIPTION_NO_DNS retryable");
  EXPECT_EQ(nothing.error().Text(), "物理网络没有提供可用的 DNS 解析结果");
  EXPECT_TRUE(dialled.empty());

  auto failed = lookup({"dns.example", "192.0.2.53", "2001:db8::53"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("refused by the test"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(dialled, (std::vector<std::string>{"udp 192.0.2.53:53", "udp [2001:db8::53]:53"}));
}

}  // namespace
}  // namespace zarvo::coreadapter::subscription
