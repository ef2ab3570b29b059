#include <gtest/gtest.h>

#include "core-adapter/preview/config.h"
#include "core-adapter/preview/dns.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/value/yaml.h"
#include "engine/component/resolver/resolver.h"
#include "tests/support/coro.h"

namespace zarvo::coreadapter::preview {
namespace {

constexpr std::string_view kSuffix = "；请连接后使用正常测速";

value::Mapping yaml(std::string_view text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v && v->IsMapping()) << text;
  return v && v->IsMapping() ? v->AsMapping() : value::Mapping();
}

std::string code(const Error& e) {
  const auto* api = protocol::AsAPIError(e);
  return api ? api->code : "";
}

// A stand-in for the profile's DNS: it records the lookups it was asked
// and answers 192.0.2.1 for A.
struct fakeDNS {
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  previewDNSLookupMaker maker() const {
    return [asked = asked](const value::Mapping&) -> Result<previewLookup> {
      return previewLookup([asked](async::Context, std::string network,
                                   std::string host) -> async::Task<Result<std::vector<netip::Addr>>> {
        asked->push_back(network + " " + host);
        co_return std::vector<netip::Addr>{*netip::ParseAddr("192.0.2.1")};
      });
    };
  }
};

TEST(PreviewNode, RefusalsInOrder) {
  struct row {
    const char* doc;
    const char* code;
    std::string message;  // empty: accepted
  };
  const std::string S(kSuffix);
  const row rows[] = {
      {"proxies: [1]", "INVALID_CONFIG", "proxies 必须由节点对象组成"},
      // the walk covers the whole list, even past the match
      {"proxies: [{name: n, type: ss, server: 1.1.1.1, port: 1}, 2]", "INVALID_CONFIG", "proxies 必须由节点对象组成"},
      {"proxies: [{name: n, type: ss, server: 1.1.1.1, port: 1}]\nproxy-providers: {p: {type: inline, payload: "
       "[{name: n, type: ss, server: 1.1.1.1, port: 1}]}}",
       "INVALID_CONFIG", "独立测速不能使用重名节点"},
      {"proxies: [{name: m}]", "NODE_NOT_FOUND", "该节点不在当前订阅的静态节点中"},
      {"proxies: []\nproxy-providers: {p: {type: http, url: 'http://127.0.0.1/'}}", "PREVIEW_UNSUPPORTED",
       "该节点不在订阅静态节点中，独立测速不会下载或复用 provider" + S},
      {"proxy-providers: {p: {type: inline, override: {udp: true}, payload: [{name: n, type: ss, server: 1.1.1.1, "
       "port: 1}]}}",
       "PREVIEW_UNSUPPORTED", "该 inline provider 依赖节点 override，独立测速暂不能等价应用" + S},
      {"proxy-providers: {p: {type: inline, payload: [{name: n, type: ss, server: 1.1.1.1, port: 1}]}}", "", ""},
      {"proxies: [{name: n, type: ss, skip_cert_verify: true, skip-cert-verify: false}]", "INVALID_CONFIG",
       "节点包含同一参数的多个别名，无法确定独立测速语义"},
      {"proxies: [{name: n, type: SS, server: 1.1.1.1, port: 1}]", "PREVIEW_UNSUPPORTED",
       "该协议暂不支持无监听的独立测速" + S},
      {"proxies: [{name: n, server: 1.1.1.1, port: 1}]", "PREVIEW_UNSUPPORTED", "该协议暂不支持无监听的独立测速" + S},
      {"proxies: [{name: n, type: hysteria2, ports: '1000-2000', server: 1.1.1.1, port: 1}]", "PREVIEW_UNSUPPORTED",
       "独立测速暂不创建 Hysteria2 端口跳跃会话" + S},
      {"proxies: [{name: n, type: hysteria2, realm-opts: {Enable: true}, server: 1.1.1.1, port: 1}]",
       "PREVIEW_UNSUPPORTED", "独立测速暂不创建 Hysteria2 Realm/STUN 会话" + S},
      {"proxies: [{name: n, type: hysteria2, realm-opts: {enable: true, Enable: false}}]", "INVALID_CONFIG",
       "节点包含同一参数的多个别名，无法确定独立测速语义"},
      // the first of the seventeen keys wins
      {"proxies: [{name: n, type: ss, private-key: x, Routing_Mark: 3, server: 1.1.1.1, port: 1}]",
       "PREVIEW_UNSUPPORTED", "节点依赖 routing-mark，独立测速不能安全保留其连接语义" + S},
      {"proxies: [{name: n, type: ss, tfo: false, plugin: '', server: 1.1.1.1, port: 1}]", "", ""},
      {"proxies: [{name: n, type: vmess, network: udp, server: 1.1.1.1, port: 1}]", "PREVIEW_UNSUPPORTED",
       "该节点传输 udp 暂不支持独立测速" + S},
      {"proxies: [{name: n, type: tuic, network: udp, server: 1.1.1.1, port: 1}]", "", ""},
      {"global-ua: zarvo\nproxies: [{name: n, type: vmess, network: ws, server: 1.1.1.1, port: 1}]",
       "PREVIEW_UNSUPPORTED", "WebSocket 依赖全局 User-Agent，独立测速暂不能等价覆盖" + S},
      {"proxies: [{name: n, type: vmess, network: ws, server: 1.1.1.1, port: 1}]", "", ""},
      {"proxies: [{name: n, type: ss, smux: {Enabled: true}, server: 1.1.1.1, port: 1}]", "PREVIEW_UNSUPPORTED",
       "独立测速暂不创建额外 smux 连接池" + S},
      {"tls: {certificate: x}\nproxies: [{name: n, type: ss, server: 1.1.1.1, port: 1}]", "PREVIEW_UNSUPPORTED",
       "该配置依赖全局 TLS 证书设置" + S},
      {"proxies: [{name: n, type: ss, server: '  ', port: 1}]", "INVALID_CONFIG", "节点 server 无效"},
      {"proxies: [{name: n, type: ss, server: \"a\\rb\", port: 1}]", "INVALID_CONFIG", "节点 server 无效"},
      {"proxies: [{name: n, type: ss, server: 7, port: 1}]", "INVALID_CONFIG", "节点 server 无效"},
      {"proxies: [{name: n, type: ss, server: 1.1.1.1, port: '443'}]", "INVALID_CONFIG",
       "节点 port 必须为 1～65535 的整数"},
      {"proxies: [{name: n, type: ss, server: 1.1.1.1, port: 0}]", "INVALID_CONFIG", "节点 port 必须为 1～65535 的整数"},
      {"proxies: [{name: n, type: ss, server: 1.1.1.1, port: 65536}]", "INVALID_CONFIG",
       "节点 port 必须为 1～65535 的整数"},
      {"proxies: [{name: n, type: ss, server: 1.1.1.1, port: 1e10}]", "INVALID_CONFIG",
       "节点 port 必须为 1～65535 的整数"},
      {"hosts: {a.example: 1.1.1.1}\nproxies: [{name: n, type: ss, server: 1.1.1.1, port: 1}]", "PREVIEW_UNSUPPORTED",
       "该配置依赖 hosts 映射，独立测速暂不替换或绕过 hosts" + S},
      {"proxies: [{name: n, type: ss, server: 1.1.1.1, port: 1, ip-version: null}]", "INVALID_CONFIG",
       "节点 ip-version 必须为字符串"},
      {"proxies: [{name: n, type: ss, server: 1.1.1.1, port: 1, ip-version: v5}]", "INVALID_CONFIG",
       "不支持的节点 ip-version"},
      {"ipv6: false\nproxies: [{name: n, type: ss, server: 1.1.1.1, port: 1, ip-version: IPv6}]", "PREVIEW_UNSUPPORTED",
       "当前配置关闭 IPv6，但节点要求仅 IPv6" + S},
      {"proxies: [{name: n, type: tuic, server: a.example, ip: 7, port: 1}]", "INVALID_CONFIG", "TUIC ip 必须为字面 IP"},
      {"proxies: [{name: n, type: tuic, server: 1.1.1.1, ip: b.example, port: 1}]", "PREVIEW_UNSUPPORTED",
       "独立测速暂不处理 TUIC ip 字段的额外域名解析" + S},
  };
  fakeDNS dns;
  for (const auto& r : rows) {
    auto node = previewNodeFromConfig(yaml(r.doc), "n", dns.maker());
    if (r.message.empty()) {
      EXPECT_TRUE(node) << r.doc << ": " << (node ? "" : node.error().Text());
      continue;
    }
    ASSERT_FALSE(node) << r.doc;
    EXPECT_EQ(code(node.error()), r.code) << r.doc;
    EXPECT_EQ(node.error().Text(), r.message) << r.doc;
    const auto* api = protocol::AsAPIError(node.error());
    EXPECT_TRUE(api && !api->retryable) << r.doc;
  }
}

TEST(PreviewNode, NetworkFamilyAndCanonicalKeys) {
  struct row {
    const char* top;
    const char* version;  // nullptr: absent
    const char* network;
  };
  const row rows[] = {
      {"", nullptr, "tcp"},
      {"ipv6: false\n", nullptr, "tcp4"},
      {"", "''", "tcp"},
      {"", "Dual", "tcp"},
      {"", "ipv4", "tcp4"},
      {"", "IPv6", "tcp6"},
      {"", "ipv4-prefer", "tcp4-prefer"},
      {"", "IPv6-Prefer", "tcp6-prefer"},
      {"ipv6: false\n", "IPv6-Prefer", "tcp4"},
      {"ipv6: false\n", "ipv4-prefer", "tcp4"},
      {"ipv6: true\n", "ipv6", "tcp6"},
  };
  for (const auto& r : rows) {
    std::string doc = std::string(r.top) + "proxies: [{name: n, type: ss, Skip_Cert_Verify: true, server: 1.1.1.1, port: 1";
    if (r.version) doc += std::string(", ip-version: ") + r.version;
    doc += "}]";
    auto node = previewNodeFromConfig(yaml(doc), "n", fakeDNS().maker());
    ASSERT_TRUE(node) << doc << ": " << node.error().Text();
    EXPECT_EQ(node->network, r.network) << doc;
    EXPECT_FALSE(node->resolve) << doc;
    const auto* skip = node->mapping.Find(std::string_view("skip-cert-verify"));
    EXPECT_TRUE(skip && skip->IsBool() && skip->AsBool()) << doc;
  }
}

TEST(PreviewNode, EntryResolverNeedsAndFamilies) {
  fakeDNS dns;
  // A literal TUIC ip needs no resolver; neither does a chained node.
  for (const char* doc : {"proxies: [{name: n, type: tuic, server: a.example, ip: '::1', port: 1}]",
                          "proxies: [{name: n, type: ss, server: a.example, port: 1, dialer-proxy: x}]"}) {
    auto node = previewNodeFromConfig(yaml(doc), "n", dns.maker());
    ASSERT_TRUE(node) << doc;
    EXPECT_FALSE(node->resolve) << doc;
  }
  // A domain entry whose DNS cannot be reproduced fails with the DNS
  // refusal, though the node itself passes.
  auto refused = previewNodeFromConfig(
      yaml("dns: {nameserver: ['udp://1.1.1.1#proxy']}\nproxies: [{name: n, type: ss, server: a.example, port: 1}]"),
      "n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "域名入口依赖 DNS nameserver 分组或额外参数，独立测速暂不能等价解析；请连接后测速");

  // IPv6 off in the profile's DNS: "ip6" is the engine's own error and "ip"
  // asks A only; a diagnosis' own lookups keep the family.
  auto node = previewNodeFromConfig(yaml("proxies: [{name: n, type: ss, server: A.example, port: 1}]"), "n",
                                    dns.maker());
  ASSERT_TRUE(node && node->resolve);
  auto& resolve = *node->resolve;
  auto ctx = async::Context::Background();
  auto six = testing::Await(resolve(ctx, "ip6", "a.example"));
  ASSERT_FALSE(six);
  EXPECT_TRUE(Is(six.error(), resolver::ErrIPv6Disabled()));
  EXPECT_TRUE(testing::Await(resolve(ctx, "ip", "a.example")));
  auto diag = async::WithValue(ctx, previewDiagnosticDNSLookupKey, true);
  EXPECT_TRUE(testing::Await(resolve(diag, "ip6", "a.example")));
  EXPECT_EQ(*dns.asked, (std::vector<std::string>{"ip4 a.example", "ip6 a.example"}));

  // A diagnosis' answers for the same entry key are used without DNS.
  previewDiagnosisAnswers answers{.host = "a.example", .families = {}, .errors = {}};
  answers.families[0] = {*netip::ParseAddr("192.0.2.7")};
  auto cached = async::WithValue(ctx, previewDiagnosisAnswersKey, answers);
  auto got = testing::Await(resolve(cached, "ip", "A.example."));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<netip::Addr>{*netip::ParseAddr("192.0.2.7")}));
  EXPECT_EQ(dns.asked->size(), 2u);

  auto dual = previewNodeFromConfig(
      yaml("dns: {ipv6: true}\nproxies: [{name: n, type: ss, server: a.example, port: 1}]"), "n", dns.maker());
  ASSERT_TRUE(dual && dual->resolve);
  EXPECT_TRUE(testing::Await((*dual->resolve)(ctx, "ip", "a.example")));
  EXPECT_EQ(dns.asked->back(), "ip a.example");
}

TEST(PreviewDiagnosisAnswers, FamiliesAndErrors) {
  previewDiagnosisAnswers a{.host = "h", .families = {}, .errors = {}};
  a.families[1] = {*netip::ParseAddr("::1")};
  a.errors[0] = Error("a failed");
  auto ip4 = a.lookup("h", "ip4");
  ASSERT_FALSE(ip4);
  EXPECT_EQ(ip4.error().Text(), "a failed");
  EXPECT_TRUE(a.lookup("h", "ip6"));
  EXPECT_EQ(a.lookup("h", "ip")->size(), 1u);
  previewDiagnosisAnswers none{.host = "h", .families = {}, .errors = {}};
  auto missing = none.lookup("h", "ip6");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "入口 DNS 未返回该地址族的 IP");
}

TEST(PreviewConfigMemo, RendersOncePerKey) {
  previewConfigMemo memo;
  auto settings = settings::encodeSettings(settings::defaultSettings());
  ASSERT_TRUE(settings);
  auto ctx = async::Context::Background();
  const previewConfigOptions base{.config = "proxies:\n  - {name: n, type: ss, server: 1.1.1.1, port: 8388, "
                                            "cipher: aes-128-gcm, password: p}\n",
                                  .customOverride = ""};
  auto first = memo.prepare(ctx, *settings, {"1.1.1.1"}, base);
  ASSERT_TRUE(first) << first.error().Text();
  // Integers stay integers.
  auto node = previewNodeFromConfig((*first)->raw, "n");
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(node->mapping.Find(std::string_view("port"))->AsInt(), 8388);
  auto again = memo.prepare(ctx, *settings, {"1.1.1.1"}, base);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());

  auto changed = base;
  changed.config += "# another profile\n";
  auto profile = memo.prepare(ctx, *settings, {"1.1.1.1"}, changed);
  EXPECT_NE(profile->get(), first->get());
  auto dns = memo.prepare(ctx, *settings, {"1.1.1.1", "8.8.8.8"}, changed);
  EXPECT_NE(dns->get(), profile->get());
  auto overridden = changed;
  overridden.customOverride = "proxy-groups: []\n";
  auto o = memo.prepare(ctx, *settings, {"1.1.1.1", "8.8.8.8"}, overridden);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_NE(o->get(), dns->get());
  auto other = settings::defaultSettings();
  other.TestTimeout = 4000;
  auto otherJSON = settings::encodeSettings(other);
  auto s2 = memo.prepare(ctx, *otherJSON, {"1.1.1.1", "8.8.8.8"}, changed);
  ASSERT_TRUE(s2);
  EXPECT_NE(s2->get(), dns->get());

  // A rendering failure and an ended context leave the memo as it was.
  auto bad = changed;
  bad.config = "proxies: [";
  EXPECT_FALSE(memo.prepare(ctx, *otherJSON, {"1.1.1.1", "8.8.8.8"}, bad));
  auto [ended, cancel] = async::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(memo.prepare(ended, *otherJSON, {"1.1.1.1", "8.8.8.8"}, changed));
  EXPECT_EQ(memo.prepare(ctx, *otherJSON, {"1.1.1.1", "8.8.8.8"}, changed)->get(), s2->get());
  memo.drop();
  EXPECT_NE(memo.prepare(ctx, *otherJSON, {"1.1.1.1", "8.8.8.8"}, changed)->get(), s2->get());
}

TEST(PreviewDNS, Endpoints) {
  struct row {
    const char* server;
    const char* network;  // nullptr: refused with detail
    const char* address;
    const char* name;
  };
  const row rows[] = {
      {"1.1.1.1", "udp", "1.1.1.1:53", "1.1.1.1"},
      {"tls://1.1.1.1", "tcp-tls", "1.1.1.1:853", "1.1.1.1"},
      {"[::1]", "udp", "[::1]:53", "::1"},
      {"::1", "udp", "[::1]:53", "::1"},
      {"tcp://[::1]:5353", "tcp", "[::1]:5353", "::1"},
      {"dns.example:5353#DIRECT", "udp", "dns.example:5353", "dns.example"},
      {"system", "system", "", ""},
      {"system://", "system", "", ""},
      {"https://dns.example/dns-query?x=1", "https", "https://dns.example/dns-query?x=1", "dns.example"},
      {"https://127.0.0.1:8443/dns-query", "https", "https://127.0.0.1:8443/dns-query", "127.0.0.1"},
      {"", nullptr, "nameserver 地址格式", nullptr},
      {"1.1.1.1\n", nullptr, "nameserver 地址格式", nullptr},
      {"1.1.1.1#proxy", nullptr, "nameserver 分组或额外参数", nullptr},
      {"https://u:p@h/dns-query", nullptr, "nameserver 地址或凭据", nullptr},
      {"https:///dns-query", nullptr, "nameserver 地址或凭据", nullptr},
      {"https://h:99999/dns-query", nullptr, "DoH 端口", nullptr},
      {"HTTPS://h/dns-query", nullptr, "nameserver 协议", nullptr},
      {"quic://1.1.1.1", nullptr, "nameserver 协议", nullptr},
      {"udp://h?x", nullptr, "nameserver 额外参数", nullptr},
      {"udp://h?", nullptr, "nameserver 额外参数", nullptr},
      {"tls://h/p", nullptr, "nameserver 额外参数", nullptr},
      {"h/p", nullptr, "nameserver 协议或额外参数", nullptr},
      {"a:b:c", nullptr, "nameserver 地址或端口", nullptr},
      {"[::1]:99999", nullptr, "nameserver 端口", nullptr},
      {"h:0", nullptr, "nameserver 端口", nullptr},
      {"a b", nullptr, "nameserver 主机名", nullptr},
  };
  for (const auto& r : rows) {
    auto e = previewDNSEndpoints(value::Sequence{value::Value(r.server)});
    if (!r.network) {
      ASSERT_FALSE(e) << r.server;
      EXPECT_EQ(e.error().Text(), previewDNSRefusal(r.address).Text()) << r.server;
      EXPECT_EQ(code(e.error()), "PREVIEW_UNSUPPORTED");
      continue;
    }
    ASSERT_TRUE(e) << r.server << ": " << e.error().Text();
    ASSERT_EQ(e->size(), 1u);
    EXPECT_EQ((*e)[0], (previewDNSEndpoint{r.network, r.address, r.name})) << r.server;
    // an accepted endpoint written out again is accepted again
    if ((*e)[0].network != "system") {
      std::string again = (*e)[0].network == "https" ? (*e)[0].address
                          : (*e)[0].network == "tcp-tls" ? "tls://" + (*e)[0].address
                                                          : (*e)[0].network + "://" + (*e)[0].address;
      auto twice = previewDNSEndpoints(value::Sequence{value::Value(again)});
      ASSERT_TRUE(twice) << again;
      EXPECT_EQ((*twice)[0], (*e)[0]) << again;
    }
  }
  EXPECT_FALSE(previewDNSEndpoints(value::Sequence{value::Value(int64_t{53})}));
}

TEST(PreviewDNS, ServerChoice) {
  struct row {
    const char* dns;
    const char* refusal;  // nullptr: accepted
    const char* primary;  // first primary address
    bool bootstrap;
  };
  const row rows[] = {
      {"{}", nullptr, "", false},
      {"{nameserver: [1.1.1.1]}", nullptr, "1.1.1.1:53", false},
      {"{proxy-server-nameserver: ['tcp://127.0.0.1'], nameserver: [x#y]}", nullptr, "127.0.0.1:53", false},
      {"{nameserver: ['https://dns.example/dns-query']}", nullptr, "https://dns.example/dns-query", false},
      {"{nameserver: ['https://dns.example/dns-query'], default-nameserver: [127.0.0.1, system]}", nullptr,
       "https://dns.example/dns-query", true},
      // a bootstrap is read only when a server is named
      {"{nameserver: [1.1.1.1], default-nameserver: [boot.example]}", nullptr, "1.1.1.1:53", false},
      {"{nameserver: [dns.example], default-nameserver: [boot.example]}",
       "域名入口依赖 DNS default-nameserver 递归域名引导，独立测速暂不能等价解析；请连接后测速", nullptr, false},
      {"{nameserver: [dns.example], default-nameserver: 1.1.1.1}",
       "域名入口依赖 DNS default-nameserver 格式或上游数量，独立测速暂不能等价解析；请连接后测速", nullptr, false},
      {"{respect-rules: 'yes'}", "DNS respect-rules 必须为布尔值", nullptr, false},
      {"{respect-rules: true, nameserver: [1.1.1.1]}", "DNS 开启 respect-rules 时必须提供 proxy-server-nameserver",
       nullptr, false},
      {"{proxy-server-nameserver-policy: {a: 1.1.1.1}}",
       "域名入口依赖 DNS proxy-server-nameserver-policy，独立测速暂不能等价解析；请连接后测速", nullptr, false},
      {"{nameserver-policy: {a: 1.1.1.1}, fallback: [1.1.1.1]}",
       "域名入口依赖 DNS nameserver-policy，独立测速暂不能等价解析；请连接后测速", nullptr, false},
      {"{proxy-server-nameserver: [1.1.1.1], fallback: [8.8.8.8]}", nullptr, "1.1.1.1:53", false},
      {"{fallback-filter: {geoip: true}}", "域名入口依赖 DNS fallback-filter，独立测速暂不能等价解析；请连接后测速",
       nullptr, false},
      {"{proxy-server-nameserver: 1.1.1.1}",
       "域名入口依赖 DNS proxy-server-nameserver 格式或上游数量，独立测速暂不能等价解析；请连接后测速", nullptr, false},
  };
  for (const auto& r : rows) {
    auto s = choosePreviewDNSServers(yaml(std::string("dns: ") + r.dns));
    if (r.refusal) {
      ASSERT_FALSE(s) << r.dns;
      EXPECT_EQ(s.error().Text(), r.refusal) << r.dns;
      continue;
    }
    ASSERT_TRUE(s) << r.dns << ": " << s.error().Text();
    ASSERT_FALSE(s->primary.empty());
    EXPECT_EQ(s->primary[0].address, r.primary) << r.dns;
    EXPECT_EQ(s->bootstrap.has_value(), r.bootstrap) << r.dns;
  }
  // sixteen servers are accepted, seventeen refused
  for (size_t n : {16u, 17u}) {
    value::Sequence list(n, value::Value("127.0.0.1"));
    value::Mapping dns;
    dns.Set("nameserver", value::Value(list));
    value::Mapping cfg;
    cfg.Set("dns", value::Value(dns));
    EXPECT_EQ(choosePreviewDNSServers(cfg).has_value(), n == 16) << n;
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::preview
