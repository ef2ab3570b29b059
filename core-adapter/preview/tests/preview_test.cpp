#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "core-adapter/preview/config.h"
#include "core-adapter/preview/dns.h"
#include "core-adapter/preview/preview.h"
#include "core-adapter/preview/quic.h"
#include "core-adapter/preview/route.h"
#include "core-adapter/preview/standalone.h"
#include "core-adapter/diagnosis/run.h"
#include "core-adapter/dns/entry_dns.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/value/yaml.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/name.h"
#include "lib/dnsmsg/types.h"
#include "engine/component/ca/ca.h"
#include "tests/support/coro.h"
#include "tests/support/dirs.h"
#include "tests/support/mem_conn.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::preview {
namespace {

// The tail that each PREVIEW_UNSUPPORTED message in the refusal table ends with; the
// INVALID_CONFIG and NODE_NOT_FOUND messages there come without it, so a row shows which kind of
// refusal it expects.
constexpr std::string_view kSuffix = "；请连接后使用正常测速";

// A document that does not parse to a mapping is reported with its text, and the test goes on with
// an empty mapping instead of reading a value that is not there.
value::Mapping yaml(std::string_view text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v && v->IsMapping()) << text;
  return v && v->IsMapping() ? v->AsMapping() : value::Mapping();
}

// A plain error gives an empty code, so comparing it with an expected code fails with a readable
// message instead of a null dereference.
std::string code(const Error& e) {
  const auto* api = protocol::AsAPIError(e);
  return api ? api->code : "";
}

// A stand-in for the profile's DNS: it records the lookups it was asked
// and answers 192.0.2.1 for A.
async::Task<Result<std::vector<netip::Addr>>> fakeLookup(std::shared_ptr<std::vector<std::string>> asked,
                                                         std::string network, std::string host) {
  // The log line is the network, a space and the host, such as "ip4 a.example". The address is the
  // same whatever family was asked, so tests learn the family from this log and not from the
  // result.
  asked->push_back(network + " " + host);
  co_return std::vector<netip::Addr>{*netip::ParseAddr("192.0.2.1")};
}

// Stands in for the maker that turns a profile into a lookup. The log is shared by pointer, so it
// is filled by each lookup made from this object and stays valid when the object itself was a
// temporary, as in fakeDNS().maker().
struct fakeDNS {
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  previewDNSLookupMaker maker() const {
    // The profile is ignored here: the resulting lookup works even for a config without a dns
    // section, which keeps these tests about the node and not about nameserver choice.
    return [asked = asked](const value::Mapping&) -> Result<previewLookup> {
      return previewLookup([asked](async::Context, std::string network, std::string host) {
        return fakeLookup(asked, std::move(network), std::move(host));
      });
    };
  }
};

// Each document is given to previewNodeFromConfig for the node "n", and the first check that
// objects decides the code and text. Several rows break more than one rule on purpose, so moving a
// check ahead of another changes the expected message and fails the row.
TEST(PreviewNode, RefusalsInOrder) {
  struct row {
    const char* doc;
    const char* code;
    std::string message;  // empty: accepted
  };
  const std::string S(kSuffix);
  // Near pairs mark where a rule stops. network: udp is refused for vmess and accepted for tuic; a
  // ws transport is refused only with a global user agent; tfo: false and an empty plugin count as
  // not set. Key spelling is folded before the checks, so Routing_Mark is found as routing-mark,
  // and giving skip_cert_verify beside skip-cert-verify is an error even though the values could
  // be compared.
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
    // Rows with an empty message must pass. The error text is read only when there is an error,
    // because the stream expression is evaluated on failure as well.
    if (r.message.empty()) {
      EXPECT_TRUE(node) << r.doc << ": " << (node ? "" : node.error().Text());
      continue;
    }
    ASSERT_FALSE(node) << r.doc;
    EXPECT_EQ(code(node.error()), r.code) << r.doc;
    EXPECT_EQ(node.error().Text(), r.message) << r.doc;
    // A refusal depends on the profile alone, so asking again cannot help and the error must say
    // that it is not retryable.
    const auto* api = protocol::AsAPIError(node.error());
    EXPECT_TRUE(api && !api->retryable) << r.doc;
  }
}

// The entry's network comes from two settings: the profile's top-level ipv6 switch and the node's
// ip-version. With ipv6: false a mere preference for either family collapses to tcp4, while
// without it IPv6-Prefer becomes tcp6-prefer. Letter case in ip-version does not matter, and dual
// or an empty string means plain tcp.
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
    // Every document also carries Skip_Cert_Verify, so each row checks at the same time that the
    // returned mapping has the key in its canonical form skip-cert-verify with the value intact.
    std::string doc = std::string(r.top) + "proxies: [{name: n, type: ss, Skip_Cert_Verify: true, server: 1.1.1.1, port: 1";
    // A null version leaves the key out altogether, which is a different case from the row that
    // passes an explicit empty string.
    if (r.version) doc += std::string(", ip-version: ") + r.version;
    doc += "}]";
    auto node = previewNodeFromConfig(yaml(doc), "n", fakeDNS().maker());
    ASSERT_TRUE(node) << doc << ": " << node.error().Text();
    EXPECT_EQ(node->network, r.network) << doc;
    // The server is a literal address, so no lookup may be attached although a maker was supplied.
    EXPECT_FALSE(node->resolve) << doc;
    const auto* skip = node->mapping.Find(std::string_view("skip-cert-verify"));
    EXPECT_TRUE(skip && skip->IsBool() && skip->AsBool()) << doc;
  }
}

// Covers when a node gets a lookup at all and what that lookup does with the network it is asked
// for. The shared log is checked at the end of each part, because the fake gives the same address
// for all questions and the result alone would not show a wrong family.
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
  // The server is written A.example in the profile and asked for as a.example below, so names here
  // differ in case from the configured one.
  auto ctx = async::Context::Background();
  auto six = testing::Await(resolve(ctx, "ip6", "a.example"));
  ASSERT_FALSE(six);
  EXPECT_TRUE(Is(six.error(), resolver::ErrIPv6Disabled()));
  EXPECT_TRUE(testing::Await(resolve(ctx, "ip", "a.example")));
  auto diag = async::WithValue(ctx, previewDiagnosticDNSLookupKey, true);
  EXPECT_TRUE(testing::Await(resolve(diag, "ip6", "a.example")));
  // Three of the four possible effects show in two log lines: the refused ip6 question left no
  // trace, "ip" was narrowed to ip4, and the marked ip6 question passed through unchanged.
  EXPECT_EQ(*dns.asked, (std::vector<std::string>{"ip4 a.example", "ip6 a.example"}));

  // A diagnosis' answers for the same entry key are used without DNS.
  previewDiagnosisAnswers answers{.host = "a.example", .families = {}, .errors = {}};
  // Index 0 holds the IPv4 answers. Only the domain key has to match, which is why the lookup for
  // A.example. with a final dot finds the answers stored under a.example.
  answers.families[0] = {*netip::ParseAddr("192.0.2.7")};
  auto cached = async::WithValue(ctx, previewDiagnosisAnswersKey, answers);
  auto got = testing::Await(resolve(cached, "ip", "A.example."));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<netip::Addr>{*netip::ParseAddr("192.0.2.7")}));
  // Still two entries, so the answers in the context were used and the fake resolver was not
  // asked.
  EXPECT_EQ(dns.asked->size(), 2u);

  // With IPv6 on in the dns section, "ip" reaches the resolver as it is instead of being narrowed
  // to ip4.
  auto dual = previewNodeFromConfig(
      yaml("dns: {ipv6: true}\nproxies: [{name: n, type: ss, server: a.example, port: 1}]"), "n", dns.maker());
  ASSERT_TRUE(dual && dual->resolve);
  EXPECT_TRUE(testing::Await((*dual->resolve)(ctx, "ip", "a.example")));
  EXPECT_EQ(dns.asked->back(), "ip a.example");
}

// Index 0 is IPv4 and 1 is IPv6. A question for one family returns that family's stored error, but
// "ip" succeeds as long as either family has addresses: here the failed A answer does not hide
// ::1.
TEST(PreviewDiagnosisAnswers, FamiliesAndErrors) {
  previewDiagnosisAnswers a{.host = "h", .families = {}, .errors = {}};
  a.families[1] = {*netip::ParseAddr("::1")};
  a.errors[0] = Error("a failed");
  auto ip4 = a.lookup("h", "ip4");
  ASSERT_FALSE(ip4);
  EXPECT_EQ(ip4.error().Text(), "a failed");
  EXPECT_TRUE(a.lookup("h", "ip6"));
  EXPECT_EQ(a.lookup("h", "ip")->size(), 1u);
  // Neither addresses nor an error are stored for the family, so the lookup has to supply its own
  // message instead of returning an empty list as a success.
  previewDiagnosisAnswers none{.host = "h", .families = {}, .errors = {}};
  auto missing = none.lookup("h", "ip6");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "入口 DNS 未返回该地址族的 IP");
}

// The memo keeps a rendered config for its inputs: settings, system DNS list, profile text and
// override. Identity of the returned pointer tells a reuse from a new rendering. The results stay
// in local variables, so a new rendering cannot land at the address of an old one and look like a
// reuse.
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
  // The rendering passes through text and back, so the port is checked to come out as the integer
  // 8388 that the node check requires.
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(node->mapping.Find(std::string_view("port"))->AsInt(), 8388);
  auto again = memo.prepare(ctx, *settings, {"1.1.1.1"}, base);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());

  // From here each call changes one input against the result it is compared with: first the
  // profile, then the DNS list, then the override, and last the settings. A comment line added to
  // the profile is enough, so the key is the text and not its meaning.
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
  // The override is left out again, so this differs from the rendering held in dns by the settings
  // alone.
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
  // Both failed calls came after s2. Getting the same pointer back shows that neither the
  // unparsable profile nor the cancelled context replaced or cleared the stored rendering.
  EXPECT_EQ(memo.prepare(ctx, *otherJSON, {"1.1.1.1", "8.8.8.8"}, changed)->get(), s2->get());
  memo.drop();
  EXPECT_NE(memo.prepare(ctx, *otherJSON, {"1.1.1.1", "8.8.8.8"}, changed)->get(), s2->get());
}

// One nameserver string per row goes through previewDNSEndpoints. The address column has two uses:
// for an accepted row it is the endpoint's address, and where the network is null it is the detail
// that goes into the refusal text.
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
      // The expected text is built with previewDNSRefusal, so the table lists just the part that
      // differs between refusals.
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
  // A nameserver given as the number 53 is refused, since an entry has to be a string.
  EXPECT_FALSE(previewDNSEndpoints(value::Sequence{value::Value(int64_t{53})}));
}

// Checks which list becomes the primary one and when a bootstrap is attached. Only lists that are
// needed are read: with proxy-server-nameserver present, the nameserver list holding x#y would be
// refused but goes unread, and the same holds for fallback.
TEST(PreviewDNS, ServerChoice) {
  struct row {
    const char* dns;
    const char* refusal;  // nullptr: accepted
    const char* primary;  // first primary address
    bool bootstrap;
  };
  // An empty dns section gives the system resolver, whose address is empty. In the last rows a
  // list given as a plain string is refused by format, and respect-rules: 'yes' fails because a
  // quoted word is not a boolean.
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
  // Only the first primary endpoint is compared; how a server string is turned into an endpoint
  // has its own table above.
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
    // All entries are the same address, so the limit counts entries as written, duplicates
    // included.
    value::Sequence list(n, value::Value("127.0.0.1"));
    value::Mapping dns;
    dns.Set("nameserver", value::Value(list));
    value::Mapping cfg;
    cfg.Set("dns", value::Value(dns));
    EXPECT_EQ(choosePreviewDNSServers(cfg).has_value(), n == 16) << n;
  }
}

// ---- the lookup over stand-in upstreams ----------------------------------

netip::Addr ip(std::string_view s) { return *netip::ParseAddr(s); }

// The record type follows the address, so a caller cannot put an IPv6 address into an A record.
// The TTL matters only to the tests that read it back.
dnsmsg::RR addressRR(const std::string& name, const netip::Addr& a, uint32_t ttl = 60) {
  if (a.Is4()) return dnsmsg::RR::Make(name, ttl, dnsmsg::A{a});
  return dnsmsg::RR::Make(name, ttl, dnsmsg::AAAA{a});
}

// Upstreams by address: what each answers for A and AAAA, or stall (no
// answer until the exchange's context ends). Records what it was asked.
struct standIn {
  // The two families are planned apart, so one can stall while the other answers. A stalled
  // question ends only with its context, which is how the limits and the grace become visible.
  struct answers {
    std::vector<std::string> a, aaaa;
    bool stallA = false, stallAAAA = false;
    int rcode = dnsmsg::RcodeSuccess;
    uint32_t ttl = 60;
  };
  std::map<std::string, answers> upstreams;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  static async::Task<Result<dnsmsg::Msg>> exchange(std::map<std::string, answers> ups,
                                                   std::shared_ptr<std::vector<std::string>> log, async::Context ctx,
                                                   previewDNSEndpoint e, dnsmsg::Msg q) {
    const auto& question = q.question.at(0);
    const bool six = question.qtype == dnsmsg::TypeAAAA;
    log->push_back(e.address + (six ? " AAAA" : " A"));
    auto found = ups.find(e.address);
    // An address without a plan behaves like a closed port, so a test gets an upstream failure
    // just by naming an address it did not set up.
    if (found == ups.end()) co_return Fail(Error("connection refused"));
    const answers& up = found->second;
    if (six ? up.stallAAAA : up.stallA) {
      // Waits for the lookup to end this exchange by time-out, by the grace or by cancelling it,
      // and then reports the context's own error.
      co_await ctx.Wait();
      co_return Fail(*ctx.Err());
    }
    dnsmsg::Msg reply;
    dnsmsg::SetReply(reply, q);
    reply.rcode = up.rcode;
    for (const auto& a : six ? up.aaaa : up.a) reply.answer.push_back(addressRR(question.name, ip(a), up.ttl));
    co_return reply;
  }

  previewDNSTransport transport(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                std::chrono::milliseconds grace = std::chrono::seconds(30)) const {
    auto ups = upstreams;
    auto log = asked;
    previewDNSTransport t;
    t.primaryLimit = limit;
    t.aaaaGrace = grace;
    // Fails so that a lookup that falls back to the system resolver by mistake shows up as an
    // error and does not reach the machine's own DNS.
    t.system = [](async::Context, std::string, std::string) -> async::Task<Result<std::vector<netip::Addr>>> {
      co_return Fail(Error("no system resolver here"));
    };
    t.exchange = [ups, log](async::Context ctx, previewDNSEndpoint e, std::optional<previewLookup>, dnsmsg::Msg q) {
      return exchange(ups, log, std::move(ctx), std::move(e), std::move(q));
    };
    return t;
  }
};

previewDNSEndpoint udpAt(std::string address) {
  auto host = address.substr(0, address.rfind(':'));
  return {.network = "udp", .address = std::move(address), .name = std::move(host)};
}

// Two upstreams with overlapping answers are asked through lookups that differ in one setting at a
// time: primary or bootstrap, the network, a stalled endpoint, and the two limits. The second
// argument of newPreviewDNSLookup is true for a primary lookup and false for a bootstrap.
TEST(PreviewDNSLookup, FamiliesRangesAndEndings) {
  standIn s;
  s.upstreams["192.0.2.53:53"] = {.a = {"192.0.2.1", "198.18.0.5", "0.0.0.0"}, .aaaa = {"2001:db8::1"}};
  s.upstreams["192.0.2.54:53"] = {.a = {"192.0.2.2", "192.0.2.1"}, .aaaa = {}};
  const std::vector<previewDNSEndpoint> both = {udpAt("192.0.2.53:53"), udpAt("192.0.2.54:53")};
  auto ctx = async::Context::Background();

  // A primary lookup waits for every endpoint, A before AAAA, without
  // duplicates and without the fake-IP range.
  auto primary = newPreviewDNSLookup(both, true, std::nullopt, s.transport());
  auto got = testing::Await(primary(ctx, "ip", "a.example"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<netip::Addr>{ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::1")}));

  // The bootstrap keeps 198.18.0.0/15.
  auto boot = newPreviewDNSLookup({udpAt("192.0.2.53:53")}, false, std::nullopt, s.transport());
  got = testing::Await(boot(ctx, "ip4", "a.example"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<netip::Addr>{ip("192.0.2.1"), ip("198.18.0.5")}));

  // "ip4" never asks AAAA.
  s.asked->clear();
  auto four = newPreviewDNSLookup(both, true, std::nullopt, s.transport());
  ASSERT_TRUE(testing::Await(four(ctx, "ip4", "a.example")));
  EXPECT_EQ(std::count_if(s.asked->begin(), s.asked->end(), [](auto& q) { return q.ends_with("AAAA"); }), 0);

  // A bootstrap family ends at its first reply with addresses; a primary
  // one waits for the stalled endpoint until its time-out.
  standIn stall = s;
  stall.upstreams["192.0.2.54:53"].stallA = true;
  auto quick = newPreviewDNSLookup(both, false, std::nullopt, stall.transport());
  got = testing::Await(quick(ctx, "ip4", "a.example"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  // The limit of 20 ms ends the stalled exchange, and the addresses already heard are kept instead
  // of turning the whole lookup into a time-out.
  auto bounded = newPreviewDNSLookup(both, true, std::nullopt, stall.transport(std::chrono::milliseconds(20)));
  got = testing::Await(bounded(ctx, "ip4", "a.example"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<netip::Addr>{ip("192.0.2.1")}));

  // Once A has addresses, AAAA gets the grace and no more.
  standIn slowSix = s;
  slowSix.upstreams["192.0.2.53:53"].stallAAAA = true;
  // The limit of the lookup stays at 30 seconds here and only the grace is short, so the end after
  // about 10 ms must come from the grace.
  auto graced = newPreviewDNSLookup({udpAt("192.0.2.53:53")}, true, std::nullopt,
                                    slowSix.transport(std::chrono::seconds(30), std::chrono::milliseconds(10)));
  got = testing::Await(graced(ctx, "ip", "a.example"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<netip::Addr>{ip("192.0.2.1")}));
}

// Separates "the name has no usable address" from "the upstream failed". Both must come back as a
// resolver::DNSError carrying the asked name, because callers look for that type to tell a missing
// name from a broken server.
TEST(PreviewDNSLookup, NothingUsable) {
  standIn s;
  s.upstreams["192.0.2.53:53"] = {.a = {}, .aaaa = {}, .rcode = dnsmsg::RcodeNameError};
  // An answer made up only of fake-range addresses counts as empty once it is filtered, so this
  // upstream and the name error beside it together end in notFound.
  s.upstreams["192.0.2.54:53"] = {.a = {"198.18.0.9"}, .aaaa = {}};
  auto ctx = async::Context::Background();
  auto lookup = newPreviewDNSLookup({udpAt("192.0.2.53:53"), udpAt("192.0.2.54:53")}, true, std::nullopt,
                                    s.transport());
  auto got = testing::Await(lookup(ctx, "ip4", "a.example"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "独立入口 DNS 没有返回有效地址");
  const auto* dnsErr = As<resolver::DNSError>(got.error());
  ASSERT_TRUE(dnsErr);
  EXPECT_TRUE(dnsErr->notFound);
  EXPECT_EQ(dnsErr->name, "a.example");

  // The last upstream error is the answer's text.
  auto failing = newPreviewDNSLookup({udpAt("192.0.2.55:53")}, true, std::nullopt, s.transport());
  got = testing::Await(failing(ctx, "ip4", "a.example"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "connection refused");
  ASSERT_TRUE(As<resolver::DNSError>(got.error()));
  EXPECT_EQ(As<resolver::DNSError>(got.error())->name, "a.example");
}

// The budget travels in the context and limits how many exchanges are under way at once, here two.
// Each token is a function that gives its place back when called.
TEST(PreviewDNSBudget, TokensAreSharedAndReleasedOnce) {
  auto budget = std::make_shared<previewDNSBudget>(2);
  auto ctx = async::WithValue(async::Context::Background(), previewDNSBudgetKey, budget);
  auto first = testing::Await(acquirePreviewDNS(ctx));
  auto second = testing::Await(acquirePreviewDNS(ctx));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(budget->held(), 2u);
  // A third waits: its context ends first.
  auto [bounded, cancel] = async::WithTimeout(ctx, std::chrono::milliseconds(10));
  // Both places are taken, so the wait can end only through the 10 ms time-out, and the failed
  // attempt must leave the count as it was.
  EXPECT_FALSE(testing::Await(acquirePreviewDNS(bounded)));
  (*first)();
  (*first)();
  // The same token was released twice, yet the count fell only from 2 to 1. Counting the second
  // call would free the place that the other token still holds.
  EXPECT_EQ(budget->held(), 1u);
  auto third = testing::Await(acquirePreviewDNS(ctx));
  ASSERT_TRUE(third);
  EXPECT_EQ(budget->held(), 2u);
  // Without a budget nothing is counted.
  auto free = testing::Await(acquirePreviewDNS(async::Context::Background()));
  // The context has no budget, so taking and releasing this token must both succeed and leave the
  // count of 2 untouched.
  ASSERT_TRUE(free);
  (*free)();
  EXPECT_EQ(budget->held(), 2u);
}

// Each row starts from a correct reply and changes one field, so a refusal can be put down to that
// field. The name is compared without regard to case, as DNS names are.
TEST(PreviewDoH, ReplyMatchesQuery) {
  dnsmsg::Msg query;
  dnsmsg::SetQuestion(query, "a.example.", dnsmsg::TypeA);
  auto reply = [&] {
    dnsmsg::Msg r;
    dnsmsg::SetReply(r, query);
    return r;
  };
  struct row {
    const char* what;
    std::function<void(dnsmsg::Msg&)> change;
    bool ok;
  };
  const row rows[] = {
      {"as asked", [](dnsmsg::Msg&) {}, true},
      {"name in other case", [](dnsmsg::Msg& m) { m.question[0].name = "A.Example."; }, true},
      {"no response flag", [](dnsmsg::Msg& m) { m.response = false; }, false},
      {"truncated", [](dnsmsg::Msg& m) { m.truncated = true; }, false},
      {"other id", [](dnsmsg::Msg& m) { m.id ^= 1; }, false},
      {"other type", [](dnsmsg::Msg& m) { m.question[0].qtype = dnsmsg::TypeAAAA; }, false},
      {"other name", [](dnsmsg::Msg& m) { m.question[0].name = "b.example."; }, false},
      {"no question", [](dnsmsg::Msg& m) { m.question.clear(); }, false},
  };
  for (const auto& r : rows) {
    auto m = reply();
    r.change(m);
    // The check takes bytes, so the changed message is packed first and the row also covers the
    // parsing in between.
    auto wire = dnsmsg::Pack(m);
    ASSERT_TRUE(wire);
    auto got = checkPreviewDoHReply(query, *wire);
    EXPECT_EQ(got.has_value(), r.ok) << r.what;
    // The second condition keeps error() from being read on a result that unexpectedly succeeded;
    // that mistake was already reported on the line before.
    if (!r.ok && !got) {
      EXPECT_EQ(got.error().Text(), "DoH 应答与请求不匹配") << r.what;
    }
  }
  // Three bytes are shorter than the 12-byte DNS header, so this fails as a message before any
  // field can be compared.
  const std::vector<uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(checkPreviewDoHReply(query, junk));
}

// The profile's nameserver is dnsmasq: over UDP (a truncated answer asked
// again over TCP) and over TCP, and with IPv6 off no AAAA query leaves.
TEST(PreviewDNSLookup, ThroughDnsmasq) {
  // Without the program the test cannot run, so this requirement comes before anything is created.
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  testing::TempDir dir;
  // The server writes each question to this file, which is the evidence used at the end for what
  // really left the lookup.
  std::vector<std::string> options = {"--log-queries", "--log-facility=" + dir.File("queries.log"),
                                      "--address=/small.test/192.0.2.10"};
  // More A records than a 512-byte UDP answer holds.
  for (int i = 1; i <= 60; ++i) options.push_back("--host-record=big.test,10.0.0." + std::to_string(i));
  uint16_t port = 0;
  auto dns = testing::StartDnsmasq(options, &port);
  if (!dns) ZARVO_SKIP_OR_FAIL_IN_CI("dnsmasq did not start");
  const std::string server = "127.0.0.1:" + std::to_string(port);
  auto ctx = async::Context::Background();
  for (const char* scheme : {"udp://", "tcp://"}) {
    // The profile has no ipv6 setting in its dns section, which leaves AAAA off. That makes the
    // "ip" question below an A question.
    auto cfg = yaml(std::string("dns: {nameserver: ['") + scheme + server +
                    "']}\nproxies: [{name: n, type: ss, server: small.test, port: 1}]");
    auto node = previewNodeFromConfig(cfg, "n");
    ASSERT_TRUE(node && node->resolve) << scheme;
    auto got = testing::Await((*node->resolve)(ctx, "ip", "small.test"));
    ASSERT_TRUE(got) << scheme << got.error().Text();
    EXPECT_EQ(*got, (std::vector<netip::Addr>{ip("192.0.2.10")})) << scheme;
    auto big = testing::Await((*node->resolve)(ctx, "ip4", "big.test"));
    ASSERT_TRUE(big) << scheme << big.error().Text();
    EXPECT_EQ(big->size(), 60u) << scheme;
  }
  // Stopped before the log is read, so the server writes nothing more to the file while it is
  // being searched.
  dns->Stop();
  std::stringstream log;
  log << std::ifstream(dir.File("queries.log")).rdbuf();
  EXPECT_NE(log.str().find("query[A] small.test"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("query[A] big.test"), std::string::npos) << log.str();
  // Checked over the whole log, so it covers both schemes and both names at once.
  EXPECT_EQ(log.str().find("query[AAAA]"), std::string::npos) << log.str();
}

// ---- routes ----------------------------------------------------------------

TEST(PreviewRoute, Chains) {
  struct row {
    const char* proxies;
    const char* name;
    const char* error;  // nullptr: accepted
    size_t hops;
  };
  // A hysteria2 node is accepted alone but refused as the front of another node, since the chain
  // would then need a QUIC session. A loop is found whether a node names itself or two nodes name
  // each other, and a front that is not a string has its own message.
  const row rows[] = {
      {"[{name: a, type: ss, server: 1.1.1.1, port: 1, dialer-proxy: a}]", "a", "链式节点的前置代理存在循环引用", 0},
      {"[{name: a, type: ss, server: 1.1.1.1, port: 1, dialer-proxy: b}, {name: b, type: ss, server: 1.1.1.2, port: "
       "1, dialer-proxy: a}]",
       "a", "链式节点的前置代理存在循环引用", 0},
      {"[{name: a, type: ss, server: 1.1.1.1, port: 1, dialer-proxy: gone}]", "a", "前置代理不在静态节点中，请连接后测速",
       0},
      {"[{name: a, type: ss, server: 1.1.1.1, port: 1}]", "gone", "该节点不在当前订阅的静态节点中", 0},
      {"[{name: a, type: ss, server: 1.1.1.1, port: 1, dialer-proxy: [b]}]", "a", "前置代理必须为节点名称", 0},
      {"[{name: a, type: ss, server: 1.1.1.1, port: 1, dialer-proxy: h}, {name: h, type: hysteria2, server: 1.1.1.2, "
       "port: 1}]",
       "a", "该链路需要独立的 QUIC 会话，请连接后测速", 0},
      {"[{name: h, type: hysteria2, server: 1.1.1.2, port: 1}]", "h", nullptr, 0},
      {"[{name: t, type: trojan, server: 1.1.1.1, port: 1, dialer-proxy: m}, {name: m, type: ss, server: 1.1.1.2, "
       "port: 1, dialer-proxy: e}, {name: e, type: ss, server: 1.1.1.3, port: 1}]",
       "t", nullptr, 2},
  };
  for (const auto& r : rows) {
    auto route = previewRouteFromConfig(yaml(std::string("proxies: ") + r.proxies), r.name, fakeDNS().maker());
    if (r.error) {
      ASSERT_FALSE(route) << r.proxies;
      EXPECT_EQ(route.error().Text(), r.error) << r.proxies;
      continue;
    }
    ASSERT_TRUE(route) << r.proxies << ": " << route.error().Text();
    EXPECT_EQ(route->hops.size(), r.hops);
    // Only the longest chain can show the order; the names tell the entry and the two hops apart.
    if (r.hops == 2) {
      EXPECT_EQ(route->entry.Find(std::string_view("name"))->AsString(), "e");
      EXPECT_EQ(route->hops[0].Find(std::string_view("name"))->AsString(), "m");
      EXPECT_EQ(route->hops[1].Find(std::string_view("name"))->AsString(), "t");
    }
  }
}

// A stand-in network for the race: per address "ok" (connects at once),
// "fail", "hang" (until cancelled) or "gate" (waits for release()), and a
// manual clock for the stagger and hold timers.
struct raceBench : std::enable_shared_from_this<raceBench> {
  // Guards the plain fields below, which are touched by the test thread and by coroutines on the
  // runtime's threads.
  std::mutex mu;
  // Wakes the blocked test thread when an attempt starts or a timer is armed; the notifier at the
  // end wakes the coroutines in the other direction.
  std::condition_variable cv;
  std::map<std::string, std::string> plan;
  std::map<std::string, std::string> released;  // address -> "ok" or "fail"
  std::vector<std::string> started;
  std::map<std::string, std::shared_ptr<testing::MemConn>> made;
  // Moves only through advance(), so a timer's length is exact however slowly the machine runs.
  std::chrono::nanoseconds now{0};
  size_t sleepers = 0;  // timers armed so far
  async::Notifier tick;

  // A static function that takes the bench as a shared pointer, so an attempt still suspended
  // after its race was decided keeps the bench alive.
  static async::Task<Result<net::ConnPtr>> dialOn(std::shared_ptr<raceBench> self, async::Context ctx,
                                                  std::string address) {
    std::string how;
    {
      std::lock_guard lk(self->mu);
      // The start is noted before the plan is acted on, so an attempt that hangs or fails is still
      // counted as started.
      self->started.push_back(address);
      how = self->plan.at(address);
    }
    self->cv.notify_all();
    for (;;) {
      // Reading the generation ahead of the state closes the gap in which release() could change
      // the plan and notify before this coroutine waits.
      const uint64_t gen = self->tick.Generation();
      if (how == "gate") {
        std::lock_guard lk(self->mu);
        // A released gate takes on the outcome it was given and falls through to the checks below.
        // Anything else, "hang" included, goes on waiting until the context ends.
        if (self->released.count(address)) how = self->released[address];
      }
      if (how == "ok") {
        // The connection is built before the lock is taken, because asking for the executor is a
        // co_await and the mutex must not be held across one.
        auto c = std::make_shared<testing::MemConn>(co_await boost::asio::this_coro::executor);
        {
          std::lock_guard lk(self->mu);
          self->made[address] = c;
        }
        co_return net::ConnPtr(c);
      }
      if (how == "fail") co_return Fail(Error("refused " + address));
      if (ctx.Done()) co_return Fail(*ctx.Err());
      // Registered anew on each pass and dropped at its end. It turns the end of the context into
      // a notification, so a cancelled race does not leave this attempt asleep.
      auto reg = ctx.OnDone([n = self->tick] { n.Notify(); });
      if (!co_await self->tick.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }
  // Sleeps until the manual clock reaches the deadline, which is fixed when the sleep begins. An
  // advance made before that would not count towards it, hence the helper that waits for a timer.
  static async::Task<Result<void>> sleepOn(std::shared_ptr<raceBench> self, async::Context ctx,
                                           std::chrono::nanoseconds d) {
    std::chrono::nanoseconds until;
    {
      std::lock_guard lk(self->mu);
      until = self->now + d;
      // Counts timers armed so far and does not go down when one ends, so it says that a timer was
      // set and not how many are running.
      ++self->sleepers;
    }
    self->cv.notify_all();
    for (;;) {
      const uint64_t gen = self->tick.Generation();
      {
        std::lock_guard lk(self->mu);
        // The comparison includes the deadline itself, so advancing by exactly the length of the
        // sleep is enough.
        if (self->now >= until) co_return Result<void>{};
      }
      if (ctx.Done()) co_return Fail(*ctx.Err());
      auto reg = ctx.OnDone([n = self->tick] { n.Notify(); });
      if (!co_await self->tick.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }
  // shared_from_this works only on an object owned by a shared_ptr, so the tests create each bench
  // with make_shared even where it is used as a local.
  previewDialFunc dial() {
    return [self = shared_from_this()](async::Context ctx, std::string, std::string address) {
      return dialOn(self, std::move(ctx), std::move(address));
    };
  }
  // Only the sleep is replaced; the lengths keep their defaults, which is where the 250 ms and 300
  // ms in the tests come from.
  previewRaceTimings timings() {
    previewRaceTimings t;
    t.sleep = [self = shared_from_this()](async::Context ctx, std::chrono::nanoseconds d) {
      return sleepOn(self, std::move(ctx), d);
    };
    return t;
  }
  void advance(std::chrono::milliseconds d) {
    {
      std::lock_guard lk(mu);
      now += d;
    }
    // Notified after the lock is released, so a coroutine that wakes at once does not run into a
    // mutex still held here.
    tick.Notify();
  }
  void release(const std::string& address, std::string how) {
    {
      std::lock_guard lk(mu);
      released[address] = std::move(how);
    }
    tick.Notify();
  }
  // The 60 seconds are a guard against a hang and not a delay: the wait returns as soon as enough
  // attempts have started.
  void awaitStarted(size_t n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return started.size() >= n; }));
  }
  // The clock moves only once the race's timer is armed.
  void awaitTimer() {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return sleepers >= 1; }));
  }
  std::vector<std::string> startedNow() {
    std::lock_guard lk(mu);
    return started;
  }
  // Starts the race on a runtime thread and gives back a future, which leaves the test thread free
  // to move the clock and open gates while the race is still running.
  std::future<Result<net::ConnPtr>> race(std::vector<std::string> addrs, int preferred, bool concurrent) {
    std::vector<netip::Addr> ips;
    for (const auto& a : addrs) ips.push_back(ip(a));
    auto done = std::make_shared<std::promise<Result<net::ConnPtr>>>();
    auto future = done->get_future();
    // The lambda has no captures and gets all it needs as parameters. Those are copied into the
    // coroutine's frame, whereas captures would be gone once this function returns and the lambda
    // with it.
    auto task = [](std::vector<netip::Addr> ips, previewDialFunc d, previewRaceTimings t, int preferred,
                   bool concurrent, std::shared_ptr<std::promise<Result<net::ConnPtr>>> done) -> async::Task<void> {
      auto op = dialPreviewAddresses(async::Context::Background(), std::move(ips), "443", std::move(d), preferred,
                                     concurrent, false, std::move(t));
      done->set_value(co_await std::move(op));
    };
    async::Spawn(testing::TestRuntime().ExecutorAt(0), task(std::move(ips), dial(), timings(), preferred, concurrent, done));
    return future;
  }
  // An address that did not connect gives false as well, since there was no connection to close.
  bool closed(const std::string& address) {
    std::lock_guard lk(mu);
    return made.count(address) && made[address]->closed();
  }
};

// Lets a test compare the winner with the connection the bench made for an address; a failed race
// gives null, which matches none of them.
net::Conn* raw(const Result<net::ConnPtr>& r) { return r ? r->get() : nullptr; }

TEST(PreviewRace, StaggerAndInterleave) {
  // Without tcp-concurrent: the second address starts after the stagger,
  // and its success is the answer while the first still hangs.
  {
    auto bp = std::make_shared<raceBench>();
    raceBench& b = *bp;
    // The third address would connect at once, so if it were started too early it would appear in
    // the list checked below.
    b.plan = {{"192.0.2.1:443", "hang"}, {"[2001:db8::1]:443", "ok"}, {"192.0.2.2:443", "ok"}};
    auto result = b.race({"192.0.2.1", "192.0.2.2", "2001:db8::1"}, 0, false);
    b.awaitStarted(1);
    b.awaitTimer();
    EXPECT_EQ(b.startedNow().size(), 1u);
    // 249 ms and 1 ms add up to exactly the default stagger of 250 ms.
    b.advance(std::chrono::milliseconds(249));
    b.advance(std::chrono::milliseconds(1));
    auto got = result.get();
    ASSERT_TRUE(got) << got.error().Text();
    // families interleaved from the first address' family
    EXPECT_EQ(b.startedNow(), (std::vector<std::string>{"192.0.2.1:443", "[2001:db8::1]:443"}));
    EXPECT_EQ(raw(got), b.made["[2001:db8::1]:443"].get());
  }
  // A failure starts the next address at once; all failing gives the last
  // error.
  {
    auto bp = std::make_shared<raceBench>();
    raceBench& b = *bp;
    b.plan = {{"192.0.2.1:443", "fail"}, {"192.0.2.2:443", "fail"}};
    // The clock is not moved in this part, so the second address can have been started only by the
    // failure of the first and not by the stagger.
    auto got = b.race({"192.0.2.1", "192.0.2.2"}, 0, false).get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "refused 192.0.2.2:443");
  }
  auto nonep = std::make_shared<raceBench>();
  raceBench& none = *nonep;
  // No address means no attempt and no timer, so the race has to fail by itself instead of waiting
  // for a result that cannot come.
  auto empty = testing::Await(dialPreviewAddresses(async::Context::Background(), {}, "443", none.dial(), 0, false,
                                                   false, none.timings()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "没有可用入口地址");
}

// IPv6 is preferred and IPv4 connects first. The row decides how the hold ends: a preferred
// success replaces the held connection, a preferred failure hands it out early, and a passed hold
// hands it out while the other attempt is still going.
TEST(PreviewRace, ConcurrentFamilyHold) {
  const std::string four = "192.0.2.1:443", six = "[2001:db8::1]:443";
  struct row {
    const char* what;
    const char* sixEnds;  // "ok", "fail" or nullptr (the hold passes)
    bool sixWins;
  };
  const row rows[] = {{"IPv6 success after the held IPv4 one", "ok", true},
                      {"IPv6 failure releases the held IPv4 one", "fail", false},
                      {"the hold passes", nullptr, false}};
  for (const auto& r : rows) {
    auto bp = std::make_shared<raceBench>();
    raceBench& b = *bp;
    // The IPv6 attempt waits at its gate, so the order "IPv4 first" is fixed by the plan and not
    // by timing.
    b.plan = {{four, "ok"}, {six, "gate"}};
    auto result = b.race({"192.0.2.1", "2001:db8::1"}, 6, true);
    // Both attempts start with no time passed, which is what the concurrent setting changes
    // against the staggered race.
    b.awaitStarted(2);
    // the IPv4 success is held while IPv6 is out
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << r.what;
    if (r.sixEnds) {
      b.release(six, r.sixEnds);
    } else {
      // The hold is armed after the IPv4 success. Moving the clock earlier would set the deadline
      // 300 ms after the new time, and the race would then wait for good.
      b.awaitTimer();
      b.advance(std::chrono::milliseconds(300));
    }
    auto got = result.get();
    ASSERT_TRUE(got) << r.what << ": " << got.error().Text();
    EXPECT_EQ(raw(got), b.made[r.sixWins ? six : four].get()) << r.what;
    // If IPv6 wins, the held IPv4 connection must be closed by the race, because the caller does
    // not get to see it; if IPv4 wins, it must still be open.
    EXPECT_EQ(b.closed(four), r.sixWins) << r.what;
    if (!r.sixEnds) {
      // the IPv6 attempt still out is cancelled; had it connected late, it
      // would close its own socket
      b.release(six, "ok");
    }
  }
}

// Walks one dialer through its life: what it refuses, what it resolves, how it counts open
// connections, and what is left after close(). The refusals come first and start no dial that
// could succeed.
TEST(PreviewDialer, RefusalsFamilyFilterAndClose) {
  auto bp = std::make_shared<raceBench>();
  raceBench& b = *bp;
  b.plan = {{"192.0.2.1:443", "ok"}, {"192.0.2.2:443", "ok"}};
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  fakeDNS dns;
  auto lookup = dns.maker()(value::Mapping());
  auto d = std::make_shared<previewDialer>(ctx, "tcp4", *lookup, false, false, b.dial(), b.timings());
  // Only a stream may be opened through DialContext; the refusal depends on the network name, as
  // the address itself is in the plan.
  auto udp = testing::Await(d->DialContext(ctx, "udp", "192.0.2.1:443"));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "独立测速不创建 UDP 或其他监听");
  // The dialer was made for tcp4, so the IPv6 literal is filtered out and the race is left with an
  // empty list. That is why the message is the race's own.
  auto six = testing::Await(d->DialContext(ctx, "tcp", "[2001:db8::1]:443"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().Text(), "没有可用入口地址");
  // A name needs a lookup and this dialer has none, so the failure comes before any socket.
  auto noResolver = std::make_shared<previewDialer>(ctx, "tcp", std::nullopt, false, false, b.dial(), b.timings());
  auto unresolved = testing::Await(noResolver->DialContext(ctx, "tcp", "a.example:443"));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Text(), "独立测速缺少节点入口解析器");

  // A name is resolved for A only; the sockets are the dialer's until closed.
  auto first = testing::Await(d->DialContext(ctx, "tcp", "a.example:443"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(dns.asked->back(), "ip4 a.example");
  auto second = testing::Await(d->DialContext(ctx, "tcp", "192.0.2.2:443"));
  ASSERT_TRUE(second);
  EXPECT_EQ(d->openConnections(), 2u);
  (*second)->Close();
  // Closing a connection that was handed out removes it from the dialer's books, so a long-lived
  // dialer does not collect entries for finished connections.
  EXPECT_EQ(d->openConnections(), 1u);
  d->close();
  EXPECT_TRUE(b.closed("192.0.2.1:443"));
  EXPECT_EQ(d->openConnections(), 0u);
  // The address is planned as reachable, so only the closed state of the dialer can make this
  // fail.
  auto after = testing::Await(d->DialContext(ctx, "tcp", "192.0.2.2:443"));
  ASSERT_FALSE(after);
  cancel();
}

// close() on one thread while dials finish on the engine's: no socket the
// dialer handed out or refused stays open.
TEST(PreviewDialer, CloseAgainstDialsOnOtherThreads) {
  // How close() and the dials interleave is left to the scheduler, so several rounds are run to
  // meet more of the possible orders.
  for (int round = 0; round < 20; ++round) {
    auto bp = std::make_shared<raceBench>();
    for (int i = 1; i <= 8; ++i) bp->plan["192.0.2." + std::to_string(i) + ":443"] = "ok";
    auto d = std::make_shared<previewDialer>(async::Context::Background(), "tcp", std::nullopt, false, false,
                                             bp->dial(), bp->timings());
    std::vector<std::future<Result<net::ConnPtr>>> dials;
    for (int i = 1; i <= 8; ++i) {
      auto done = std::make_shared<std::promise<Result<net::ConnPtr>>>();
      dials.push_back(done->get_future());
      auto task = [](previewDialerPtr d, std::string address,
                     std::shared_ptr<std::promise<Result<net::ConnPtr>>> done) -> async::Task<void> {
        auto op = d->DialContext(async::Context::Background(), "tcp", std::move(address));
        done->set_value(co_await std::move(op));
      };
      // Each dial goes to an executor picked by its number, so with more than one in the runtime
      // the dials finish on different threads.
      async::Spawn(testing::TestRuntime().ExecutorAt(static_cast<size_t>(i) % testing::TestRuntime().Size()),
                   task(d, "192.0.2." + std::to_string(i) + ":443", done));
    }
    // May run before, between or after the dials. A dial that registers its connection first is
    // closed by this call, and one that comes later has to be refused and close its own socket.
    d->close();
    // Waits until all dials have ended either way. Only then is the set of connections complete
    // and the check below meaningful.
    for (auto& f : dials) (void)f.get();
    // Closing a second time must be harmless, whatever state the first call left behind.
    d->close();
    EXPECT_EQ(d->openConnections(), 0u);
    std::lock_guard lk(bp->mu);
    for (const auto& [address, conn] : bp->made) EXPECT_TRUE(conn->closed()) << address;
  }
}

// Gives the order in which previewError looks at its inputs: a stale or cancelled operation hides
// everything else, an API error keeps its own code, a deadline counts whether it comes from the
// context or from the run, and the rest is a plain failure.
TEST(PreviewError, Codes) {
  const Error api = protocol::NewAPIError("NODE_NOT_FOUND", "x");
  const Error plain("connection refused");
  const Error deadline = errs::ContextDeadline();
  struct row {
    const char* what;
    bool stale;
    std::optional<Error> ctx;
    // Points to one of the errors above, or is null when the run itself succeeded; a stale success
    // must still end as an error.
    const Error* err;
    const char* code;  // nullptr: success
  };
  const row rows[] = {
      {"stale success", true, std::nullopt, nullptr, "STALE_OPERATION"},
      {"cancelled", false, errs::Canceled(), &plain, "STALE_OPERATION"},
      {"stale refusal", true, std::nullopt, &api, "STALE_OPERATION"},
      {"refusal", false, std::nullopt, &api, "NODE_NOT_FOUND"},
      {"deadline of the preview", false, deadline, &plain, "DELAY_TIMEOUT"},
      {"deadline of the run", false, std::nullopt, &deadline, "DELAY_TIMEOUT"},
      {"other failure", false, std::nullopt, &plain, "DELAY_FAILED"},
      {"success", false, std::nullopt, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    auto got = previewError(r.stale, r.ctx, r.err, "hk");
    if (!r.code) {
      EXPECT_FALSE(got) << r.what;
      continue;
    }
    ASSERT_TRUE(got) << r.what;
    EXPECT_EQ(code(*got), r.code) << r.what;
  }
  EXPECT_EQ(previewError(false, std::nullopt, &deadline, "hk")->Text(), "节点 hk 独立测速超时");
  const auto failed = previewError(false, std::nullopt, &plain, "hk");
  // The text between the two checked ends is left open, so only the node's name at the front and
  // the cause at the back are fixed.
  EXPECT_TRUE(failed->Text().starts_with("节点 hk 独立测速失败（")) << failed->Text();
  EXPECT_TRUE(failed->Text().ends_with("）：connection refused")) << failed->Text();
  // Unlike a refusal of the profile, a failed run may work the next time, so it is marked as
  // retryable.
  EXPECT_TRUE(protocol::AsAPIError(*failed)->retryable);
}

// DNS over HTTPS against a scripted python3 server whose certificate the
// engine's pool trusts: the reply check, the status, the size cap, and no
// redirects followed.
TEST(PreviewDoH, ThroughAScriptedServer) {
  ZARVO_REQUIRE_PROGRAM("python3");
  ZARVO_REQUIRE_PROGRAM("openssl");
  testing::TempDir dir;
  const std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                           key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::stringstream pem;
  pem << std::ifstream(cert).rdbuf();
  // The certificate signs itself, so the handshake can succeed only after it has been added to the
  // engine's pool.
  ASSERT_TRUE(ca::AddCertificate(pem.str()));
  auto server = testing::Peer::Start({"python3", std::string(testing::TestDataDir()) + "/doh_server.py", cert, key,
                                      dir.File("port")},
                                     dir.File("doh.log"));
  ASSERT_TRUE(server);
  uint16_t port = 0;
  // The server picks its own port and writes it to this file, so the test waits for the file
  // before building any URL.
  ASSERT_TRUE(testing::AwaitPortFile(dir.File("port"), *server, &port));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  dnsmsg::Msg query;
  dnsmsg::SetQuestion(query, "a.example.", dnsmsg::TypeA);
  struct row {
    const char* path;
    const char* error;  // nullptr: the answer
  };
  // The path selects what the server does. A redirect is reported as a status like any other,
  // which shows that it was not followed, and the size limit has a message of its own.
  const row rows[] = {{"/ok", nullptr},
                      {"/status", "DoH 返回 HTTP 500"},
                      {"/big", "DoH 应答超过 DNS 消息上限"},
                      {"/wrong-id", "DoH 应答与请求不匹配"},
                      {"/redirect", "DoH 返回 HTTP 302"}};
  for (const auto& r : rows) {
    // The name is the literal address, so these rows need no bootstrap and the missing one passed
    // below does not matter.
    previewDNSEndpoint e{.network = "https", .address = base + r.path, .name = "127.0.0.1"};
    auto got = testing::Await(exchangePreviewDNS(async::Context::Background(), e, std::nullopt, query));
    if (r.error) {
      ASSERT_FALSE(got) << r.path;
      EXPECT_EQ(got.error().Text(), r.error) << r.path;
      continue;
    }
    ASSERT_TRUE(got) << r.path << ": " << got.error().Text();
    EXPECT_EQ(coredns::entryMessageAddresses(&*got), (std::vector<netip::Addr>{ip("192.0.2.77")}));
  }
  // A DoH host by name needs a bootstrap.
  previewDNSEndpoint named{.network = "https", .address = "https://doh.test:" + std::to_string(port) + "/ok",
                           .name = "doh.test"};
  // The same server and the working path are used, so only the host name without a bootstrap can
  // be the reason for the refusal.
  auto refused = testing::Await(exchangePreviewDNS(async::Context::Background(), named, std::nullopt, query));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), previewDNSRefusal("DoH 域名引导").Text());
  // Takes the test's certificate out of the pool again, so later tests do not start with it
  // trusted.
  ca::ResetCertificate();
}

// ---- the stand-alone diagnosis' DNS -------------------------------------------

diagnosis::Clock fixedClock() {
  // A clock that stands still gives each event the same time, so what a run reports does not
  // depend on when the test runs.
  return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767000000)); };
}

diagnosis::NodeDiagnosis runningReport() {
  return diagnosis::NodeDiagnosis{.name = "n", .type = "", .status = "running"};
}

// Gives the first step with the id, or null. The pointer goes into the report that was passed in,
// so the report has to stay alive while it is used.
const diagnosis::DiagnosisStep* stepOf(const diagnosis::NodeDiagnosis& d, std::string_view id) {
  for (const auto& s : d.steps)
    if (s.id == id) return &s;
  return nullptr;
}

// Answers in a fixed order: every label once in `servers`, the sources of
// an address in answer order, the lowest TTL, a resolver entry even for an
// empty answer, and one running step per answer that held addresses.
TEST(PreviewDNSDiagnostic, CollectsAnswersInOrder) {
  diagnosis::diagnosisRun run(runningReport(), fixedClock());
  previewDNSDiagnostic c("Entry.Example.", &run, fixedClock());
  // The host was given with capitals and a final dot and is stored as a domain key.
  EXPECT_EQ(c.host(), "entry.example");
  const previewDNSEndpoint udp{.network = "udp", .address = "192.0.2.53:53", .name = "192.0.2.53"};
  const previewDNSEndpoint tls{.network = "tcp-tls", .address = "192.0.2.54:853", .name = "192.0.2.54"};
  const previewDNSEndpoint doh{.network = "https", .address = "https://u:p@doh.example/dns-query", .name = "doh.example"};
  const previewDNSEndpoint sys{.network = "system", .address = "", .name = ""};
  // Five calls in a fixed order. The first two share an address with different TTLs, the third is
  // for another name, the fourth holds no address, and the last comes without a TTL.
  c.answer("entry.example.", "A", 0, {ip("1.2.3.4")}, udp, {{"1.2.3.4", 300}});
  c.answer("ENTRY.example", "A", 1, {ip("1.2.3.4"), ip("::ffff:1.2.3.5")}, tls, {{"1.2.3.4", 60}});
  c.answer("hop.example", "A", 0, {ip("9.9.9.9")}, udp, {{"9.9.9.9", 5}});  // another name
  c.answer("entry.example", "AAAA", 2, {}, doh, {});
  c.answer("entry.example", "A", 3, {ip("1.2.3.6")}, sys, {});

  const auto got = c.read();
  EXPECT_EQ(got.servers, (std::vector<std::string>{"udp://192.0.2.53:53", "tls://192.0.2.54:853",
                                                   "https://doh.example", "system"}));
  EXPECT_EQ(got.sources.at("1.2.3.4"), (std::vector<std::string>{"udp://192.0.2.53:53", "tls://192.0.2.54:853"}));
  EXPECT_EQ(got.sources.at("1.2.3.5"), (std::vector<std::string>{"tls://192.0.2.54:853"}));
  EXPECT_FALSE(got.sources.contains("9.9.9.9"));
  EXPECT_EQ(got.ttl, (std::map<std::string, uint32_t>{{"1.2.3.4", 60}}));
  using key = coredns::diagnosisResolverKey;
  // Each resolver keeps the value it gave itself, 300 here, although the overall TTL fell to 60.
  EXPECT_EQ(got.byResolver.at(key{"udp://192.0.2.53:53", 0}).at("1.2.3.4"), 300u);
  EXPECT_EQ(got.byResolver.at(key{"tls://192.0.2.54:853", 1}).at("1.2.3.4"), 60u);
  EXPECT_FALSE(got.byResolver.at(key{"tls://192.0.2.54:853", 1}).at("1.2.3.5").has_value());
  EXPECT_TRUE(got.byResolver.at(key{"https://doh.example", 2}).empty());
  // Four and not five: the answer for the other name made no entry, while the empty one did.
  EXPECT_EQ(got.byResolver.size(), 4u);

  auto report = run.progress();
  ASSERT_TRUE(report);
  const auto* step = stepOf(*report, "entry_dns");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->status, "running");
  EXPECT_EQ(step->source, "resolver");
  EXPECT_EQ(step->message, "A 应答来自 system");
  // The DoH server is listed although its empty answer made no step, because the step of the last
  // answer carries all servers heard so far.
  EXPECT_EQ(step->upstreams, got.servers);
  std::vector<std::string> events;
  for (const auto& e : step->events) events.push_back(e.message);
  // Three events for five calls. Repeated records of one step id add their events to the same
  // step, while its message is that of the latest record.
  EXPECT_EQ(events, (std::vector<std::string>{"A 应答来自 udp://192.0.2.53:53", "A 应答来自 tls://192.0.2.54:853",
                                              "A 应答来自 system"}));
}

// A stand-in entry resolver: per family its answer or error; it notes
// whether the diagnosis' own lookup mark was set.
struct familyResolver {
  Result<std::vector<std::string>> a = std::vector<std::string>{};
  Result<std::vector<std::string>> aaaa = std::vector<std::string>{};
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  static async::Task<Result<std::vector<netip::Addr>>> answer(Result<std::vector<std::string>> r,
                                                              std::shared_ptr<std::vector<std::string>> asked,
                                                              async::Context ctx, std::string network) {
    const bool* marked = ctx.Value(previewDiagnosticDNSLookupKey);
    // Notes the network and whether the mark was present, such as "ip6 marked", because the
    // profile's lookup lets IPv6 through only with it.
    asked->push_back(network + (marked && *marked ? " marked" : ""));
    if (!r) co_return Fail(r.error());
    std::vector<netip::Addr> out;
    for (const auto& s : *r) out.push_back(ip(s));
    co_return out;
  }
  previewLookup lookup() const {
    // Any network other than ip6 gets the A answer, so a wrong "ip" question would still succeed
    // and is caught only by the log.
    return [a = a, aaaa = aaaa, asked = asked](async::Context ctx, std::string network, std::string) {
      return answer(network == "ip6" ? aaaa : a, asked, std::move(ctx), network);
    };
  }
};

// Runs the diagnosis' entry resolution over one planned result per family and compares three views
// of it: the returned step, the step recorded in the run, and the answers left in the context.
TEST(PreviewDiagnosisDNS, ResolutionStepAndAnswers) {
  const Error timedOut("i/o timeout");
  const Error missing = resolver::NewDNSError("no such host", "entry.example", true);
  struct row {
    const char* what;
    familyResolver r;
    std::vector<std::string> addresses;  // of the step
    std::vector<std::string> failed;
    const char* error;  // nullptr: the step is "ok"
  };
  const row rows[] = {
      {"both families, unusable ones left out",
       {.a = std::vector<std::string>{"192.0.2.1", "198.18.0.7", "::ffff:192.0.2.2", "0.0.0.0", "192.0.2.1"},
        .aaaa = std::vector<std::string>{"2001:db8::1", "192.0.2.9", "::"}},
       {"192.0.2.1", "192.0.2.2", "2001:db8::1"},
       {},
       nullptr},
      {"no A, AAAA timed out", {.a = std::vector<std::string>{}, .aaaa = Fail(timedOut)}, {}, {"AAAA"},
       "入口 DNS 未返回可用 IP"},
      {"a name error is no failed type", {.a = Fail(missing), .aaaa = std::vector<std::string>{"2001:db8::2"}},
       {"2001:db8::2"}, {}, nullptr},
  };
  for (const auto& r : rows) {
    diagnosis::diagnosisRun run(runningReport(), fixedClock());
    auto got =
        testing::Await(resolvePreviewDiagnosisDNS(async::Context::Background(), r.r.lookup(), "entry.example.", &run));
    std::vector<std::string> asked = *r.r.asked;
    // Both families are asked at the same time, so the order of the log is not fixed and is sorted
    // before the comparison.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"ip4 marked", "ip6 marked"})) << r.what;
    ASSERT_TRUE(got.step) << r.what;
    EXPECT_EQ(got.step->addresses, r.addresses) << r.what;
    ASSERT_TRUE(got.step->resolution) << r.what;
    // The name was given with a final dot, and the report shows it without one.
    EXPECT_EQ(got.step->resolution->Domain, "entry.example") << r.what;
    EXPECT_EQ(got.step->resolution->Addresses, r.addresses) << r.what;
    EXPECT_EQ(got.step->resolution->FailedTypes, r.failed) << r.what;
    const auto report = run.progress();
    ASSERT_TRUE(report);
    const auto* recorded = stepOf(*report, "entry_dns");
    ASSERT_NE(recorded, nullptr) << r.what;
    if (r.error) {
      ASSERT_TRUE(got.err) << r.what;
      EXPECT_EQ(got.err->Text(), r.error) << r.what;
      EXPECT_EQ(got.step->status, "error") << r.what;
      EXPECT_EQ(got.step->message, r.error) << r.what;
      EXPECT_TRUE(got.step->entryAddressUnavailable) << r.what;
      EXPECT_EQ(recorded->status, "error") << r.what;
      // After an error no answers are in the context, so the checks below apply only to a
      // successful step.
      continue;
    }
    ASSERT_FALSE(got.err) << r.what;
    EXPECT_EQ(got.step->status, "ok") << r.what;
    EXPECT_EQ(got.step->message, "已完成入口 DNS 解析") << r.what;
    EXPECT_EQ(recorded->status, "ok") << r.what;
    // The answers travel in the context for the dials that follow.
    const auto* answers = got.ctx.Value(previewDiagnosisAnswersKey);
    ASSERT_NE(answers, nullptr) << r.what;
    auto all = answers->lookup("entry.example", "ip");
    ASSERT_TRUE(all) << r.what;
    // All usable addresses of both families come back for "ip", so the dials that follow see the
    // same list as the report.
    EXPECT_EQ(all->size(), r.addresses.size()) << r.what;
  }

  // What the collector heard goes into the resolution, for visible
  // addresses only.
  diagnosis::diagnosisRun run(runningReport(), fixedClock());
  auto collector = std::make_shared<previewDNSDiagnostic>("entry.example", &run, fixedClock());
  const previewDNSEndpoint udp{.network = "udp", .address = "192.0.2.53:53", .name = "192.0.2.53"};
  // The collector hears the fake-range address as well, because it does no filtering of addresses
  // itself; the resolution has to leave it out.
  collector->answer("entry.example", "A", 0, {ip("192.0.2.1"), ip("198.18.0.7")}, udp,
                    {{"192.0.2.1", 30}, {"198.18.0.7", 30}});
  auto ctx = async::WithValue(async::Context::Background(), previewDNSDiagnosticKey, collector);
  familyResolver fr{.a = std::vector<std::string>{"192.0.2.1", "198.18.0.7"}, .aaaa = std::vector<std::string>{}};
  auto got = testing::Await(resolvePreviewDiagnosisDNS(ctx, fr.lookup(), "entry.example", &run));
  ASSERT_TRUE(got.step && got.step->resolution);
  const auto& res = *got.step->resolution;
  EXPECT_EQ(res.Upstreams, (std::map<std::string, std::vector<std::string>>{{"192.0.2.1", {"udp://192.0.2.53:53"}}}));
  EXPECT_EQ(res.TTL, (std::map<std::string, uint32_t>{{"192.0.2.1", 30}}));
  ASSERT_EQ(res.Resolvers.size(), 1u);
  EXPECT_EQ(res.Resolvers[0].Upstream, "udp://192.0.2.53:53");
  ASSERT_EQ(res.Resolvers[0].Answers.size(), 1u);
  EXPECT_EQ(res.Resolvers[0].Answers[0].Address, "192.0.2.1");

  // Without an entry resolver (a literal entry) nothing is recorded.
  diagnosis::diagnosisRun quiet(runningReport(), fixedClock());
  // The context still carries the collector, so it is the missing lookup alone that keeps the run
  // without a step.
  auto none = testing::Await(resolvePreviewDiagnosisDNS(ctx, std::nullopt, "192.0.2.1", &quiet));
  EXPECT_FALSE(none.step);
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(quiet.progress()->steps.empty());
}

// The profile's lookup hands a diagnosis every reply for its entry, and
// gives AAAA no grace there: an AAAA answer that comes only after A was
// heard still counts.
struct replyGate {
  std::mutex mu;
  bool open = false;
  // The waiting exchange sleeps on this; the flag itself is read under the mutex.
  async::Notifier opened;
};

// A: at once; AAAA: once the gate is open.
async::Task<Result<dnsmsg::Msg>> gatedExchange(std::shared_ptr<replyGate> g, async::Context ctx, dnsmsg::Msg q) {
  const bool six = q.question.at(0).qtype == dnsmsg::TypeAAAA;
  // Lets the end of the context wake the AAAA exchange as well, so a lookup that gives up does not
  // leave it waiting at the gate.
  auto reg = ctx.OnDone([n = g->opened] { n.Notify(); });
  for (;;) {
    const uint64_t gen = g->opened.Generation();
    {
      std::lock_guard lk(g->mu);
      // The A question does not look at the gate and leaves the loop on the first pass.
      if (!six || g->open) break;
    }
    if (ctx.Done()) co_return Fail(ctx.Err().value_or(errs::Canceled()));
    const bool woke = co_await g->opened.Wait(gen);
    if (!woke) co_return Fail(ctx.Err().value_or(errs::Canceled()));
  }
  dnsmsg::Msg reply;
  dnsmsg::SetReply(reply, q);
  reply.answer.push_back(addressRR(q.question.at(0).name, ip(six ? "2001:db8::1" : "192.0.2.1"), 40));
  co_return reply;
}

// Builds a circle on purpose: AAAA answers only after the run has recorded the A answer, and that
// happens only if the lookup passes each reply to the collector as it arrives. A lookup that
// reported at the end would not get the second address.
TEST(PreviewDNSLookup, DiagnosisHearsEveryReply) {
  auto g = std::make_shared<replyGate>();
  auto exchange = [g](async::Context ctx, previewDNSEndpoint, std::optional<previewLookup>, dnsmsg::Msg q) {
    return gatedExchange(g, std::move(ctx), std::move(q));
  };
  previewDNSTransport t;
  t.primaryLimit = std::chrono::seconds(30);
  // With a grace of zero a normal lookup would drop AAAA as soon as A has addresses. The IPv6
  // address in the result shows that the grace is not applied while a collector is listening.
  t.aaaaGrace = std::chrono::milliseconds(0);
  t.exchange = exchange;
  // The run calls this with each recorded step, from inside the lookup's own report, so it does no
  // more than open the gate.
  diagnosis::diagnosisRun run(runningReport(), fixedClock(), [g](const diagnosis::DiagnosisStep& s) {
    // A was heard: only now may AAAA answer.
    if (s.message.starts_with("A 应答来自")) {
      {
        std::lock_guard lk(g->mu);
        g->open = true;
      }
      g->opened.Notify();
    }
  });
  auto collector = std::make_shared<previewDNSDiagnostic>("entry.example", &run, fixedClock());
  auto ctx = async::WithValue(async::Context::Background(), previewDNSDiagnosticKey, collector);
  auto lookup = newPreviewDNSLookup({udpAt("192.0.2.53:53")}, true, std::nullopt, t);
  auto got = testing::Await(lookup(ctx, "ip", "entry.example"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<netip::Addr>{ip("192.0.2.1"), ip("2001:db8::1")}));
  const auto c = collector->read();
  EXPECT_EQ(c.servers, (std::vector<std::string>{"udp://192.0.2.53:53"}));
  // Both records were made with a TTL of 40, so the value has travelled from the reply through the
  // lookup into the collector.
  EXPECT_EQ(c.ttl, (std::map<std::string, uint32_t>{{"192.0.2.1", 40}, {"2001:db8::1", 40}}));
  const auto report = run.progress();
  ASSERT_TRUE(report);
  const auto* step = stepOf(*report, "entry_dns");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->events.size(), 2u);
  // A lookup of another name (a hop's server) is not the diagnosis'.
  auto other = testing::Await(lookup(ctx, "ip4", "hop.example"));
  ASSERT_TRUE(other);
  // The two addresses of entry.example are still the only ones, although the same context and
  // collector were used for the hop.
  EXPECT_EQ(collector->read().sources.size(), 2u);
}

// ---- QUIC candidates --------------------------------------------------------------

TEST(PreviewQUIC, AddressesInRaceOrder) {
  const auto list = [](std::initializer_list<const char*> l) {
    std::vector<netip::Addr> out;
    for (const char* s : l) out.push_back(ip(s));
    return out;
  };
  struct row {
    const char* network;
    std::vector<netip::Addr> in, out;  // out empty: not found
  };
  const auto answers = list({"2001:db8::1", "192.0.2.1", "192.0.2.2"});
  const row rows[] = {
      {"tcp", answers, list({"2001:db8::1", "192.0.2.1", "192.0.2.2"})},
      {"tcp4-prefer", answers, list({"192.0.2.1", "2001:db8::1", "192.0.2.2"})},
      {"tcp6-prefer", list({"192.0.2.1", "192.0.2.2", "2001:db8::1"}), list({"2001:db8::1", "192.0.2.1", "192.0.2.2"})},
      {"tcp4", answers, list({"192.0.2.1", "192.0.2.2"})},
      {"tcp", list({"::ffff:192.0.2.1", "192.0.2.1", "2001:db8::1"}), list({"192.0.2.1", "2001:db8::1"})},
      {"tcp6", list({"192.0.2.1", "::ffff:192.0.2.2"}), {}},
  };
  for (const auto& r : rows) {
    auto got = orderPreviewQUICAddresses(r.in, r.network, "q.example");
    if (r.out.empty()) {
      ASSERT_FALSE(got) << r.network;
      EXPECT_EQ(got.error().Text(), "独立入口解析未提供可用地址");
      ASSERT_TRUE(As<resolver::DNSError>(got.error()));
      EXPECT_TRUE(As<resolver::DNSError>(got.error())->notFound);
      continue;
    }
    ASSERT_TRUE(got) << r.network << ": " << got.error().Text();
    EXPECT_EQ(*got, r.out) << r.network;
  }

  // Where the addresses come from, and the refusals.
  fakeDNS dns;
  auto lookup = *dns.maker()(value::Mapping());
  auto ctx = async::Context::Background();
  struct source {
    const char* node;
    const char* network;
    bool resolver;
    // The column has two uses, told apart by the code: with an empty code it is the one question
    // expected in the log, otherwise it is the message of the refusal.
    const char* asked;  // the resolver's question, or the refusal's text
    const char* code;   // "" when it succeeds
  };
  const source sources[] = {
      {"{type: hysteria2, server: q.example, port: 443}", "tcp4", true, "ip4 q.example", ""},
      {"{type: hysteria2, server: q.example, port: 443}", "tcp6-prefer", true, "ip q.example", ""},
      {"{type: tuic, server: q.example, ip: 192.0.2.5, port: 443}", "tcp", false, "", ""},
      {"{type: tuic, server: q.example, ip: [1], port: 443}", "tcp", true, "TUIC ip 必须为字面 IP", "INVALID_CONFIG"},
      {"{type: tuic, server: q.example, ip: other.example, port: 443}", "tcp", true,
       "独立测速暂不处理 TUIC ip 字段的额外域名解析", "PREVIEW_UNSUPPORTED"},
      {"{type: hysteria2, server: q.example, port: 443}", "tcp", false, "缺少独立节点入口解析器", "PREVIEW_UNSUPPORTED"},
  };
  for (const auto& s : sources) {
    // The log is shared by all rows, so it is emptied to make the comparison below cover this row
    // alone.
    dns.asked->clear();
    std::optional<previewLookup> resolve;
    if (s.resolver) resolve = lookup;
    auto got = testing::Await(previewQUICAddresses(ctx, yaml(s.node), s.network, resolve));
    if (*s.code) {
      ASSERT_FALSE(got) << s.node;
      EXPECT_EQ(code(got.error()), s.code) << s.node;
      EXPECT_EQ(protocol::AsAPIError(got.error())->message, s.asked) << s.node;
      continue;
    }
    ASSERT_TRUE(got) << s.node << ": " << got.error().Text();
    if (s.resolver) {
      EXPECT_EQ(*dns.asked, (std::vector<std::string>{s.asked})) << s.node;
      EXPECT_EQ(*got, list({"192.0.2.1"})) << s.node;
    } else {
      // The node has a literal ip beside its server name, so that address is used and the name is
      // not looked up.
      EXPECT_TRUE(dns.asked->empty()) << s.node;
      EXPECT_EQ(*got, list({"192.0.2.5"})) << s.node;
    }
  }
}

// The stagger between candidates shrinks when little time is left, so that later ones get a turn
// before the deadline.
TEST(PreviewQUIC, StaggerInterval) {
  using ms = std::chrono::milliseconds;
  struct row {
    std::optional<std::chrono::nanoseconds> left;
    size_t n;
    std::chrono::nanoseconds want;
  };
  // 60 ms left for four candidates gives 10 ms instead of 300. 5 ms left and a deadline already 5
  // ms past both end at the floor of 1 ms, while no deadline, plenty of time or a single candidate
  // keep the full 300 ms.
  const row rows[] = {
      {std::nullopt, 4, ms(300)}, {ms(2000), 4, ms(300)}, {ms(60), 4, ms(10)},
      {ms(5), 4, ms(1)},          {ms(-5), 3, ms(1)},     {ms(2000), 1, ms(300)},
  };
  for (const auto& r : rows)
    EXPECT_EQ(previewQUICInterval(r.left, r.n, ms(300)), r.want) << (r.left ? r.left->count() : -1) << " " << r.n;
}

// Stand-in attempts by address: "ok" (its address' last byte as value),
// "fail", "hang" (until the race cancels it) or "throw"; the bench's manual
// clock drives the ticks.
struct quicBench {
  // Reuses the race bench for its clock, timers and list of starts; its own plan of dials stays
  // empty because the attempts here are not dials.
  std::shared_ptr<raceBench> clock = std::make_shared<raceBench>();
  std::map<std::string, std::string> plan;
  // Names of the hanging attempts that have finished, written after their context ended. It shows
  // whether the race waited for them.
  std::shared_ptr<std::vector<std::string>> ended = std::make_shared<std::vector<std::string>>();

  static async::Task<previewResult<int>> attemptOn(std::shared_ptr<raceBench> b, std::string how,
                                                   std::shared_ptr<std::vector<std::string>> ended,
                                                   async::Context ctx, netip::Addr a) {
    const std::string name = a.ToString();
    {
      std::lock_guard lk(b->mu);
      b->started.push_back(name);
    }
    b->cv.notify_all();
    // Thrown after the start was noted and before any wait, so it comes out of the attempt itself
    // and not out of the clock.
    if (how == "throw") throw std::runtime_error("boom");
    if (how == "hang") {
      for (;;) {
        const uint64_t gen = b->tick.Generation();
        if (ctx.Done()) break;
        auto reg = ctx.OnDone([n = b->tick] { n.Notify(); });
        const bool woke = co_await b->tick.Wait(gen);
        if (!woke) break;
      }
      {
        std::lock_guard lk(b->mu);
        ended->push_back(name);
      }
      // Each outcome has a value of its own, -1 for cancelled and -2 for refused, so a test can
      // tell whose result the race returned even when there is an error.
      co_return previewResult<int>{.value = -1, .err = ctx.Err().value_or(errs::Canceled())};
    }
    if (how == "fail") co_return previewResult<int>{.value = -2, .err = Error("refused " + name)};
    co_return previewResult<int>{.value = a.As4()[3], .err = std::nullopt};
  }

  std::future<previewResult<int>> race(std::vector<std::string> addrs) {
    std::vector<netip::Addr> ips;
    for (const auto& a : addrs) ips.push_back(ip(a));
    // The plan is copied into the attempt, so the coroutines do not depend on the bench object,
    // which is a plain local in the tests.
    previewQUICAttempt<int> attempt = [b = clock, plan = plan, ended = ended](async::Context c, netip::Addr a) {
      return attemptOn(b, plan.at(a.ToString()), ended, std::move(c), a);
    };
    previewQUICRaceTimings t{.stagger = std::chrono::milliseconds(300), .sleep = clock->timings().sleep};
    auto done = std::make_shared<std::promise<previewResult<int>>>();
    auto future = done->get_future();
    auto task = [](std::vector<netip::Addr> ips, previewQUICAttempt<int> attempt, previewQUICRaceTimings t,
                   std::shared_ptr<std::promise<previewResult<int>>> done) -> async::Task<void> {
      auto op = racePreviewQUIC<int>(async::Context::Background(), std::move(ips), std::move(attempt), std::move(t));
      done->set_value(co_await std::move(op));
    };
    async::Spawn(testing::TestRuntime().ExecutorAt(0), task(std::move(ips), std::move(attempt), t, done));
    return future;
  }
};

TEST(PreviewQUIC, RaceStaggerFailuresAndWinner) {
  // One address: started at once, its failure is the answer.
  {
    quicBench q;
    q.plan = {{"192.0.2.1", "fail"}};
    auto got = q.race({"192.0.2.1"}).get();
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->Text(), "refused 192.0.2.1");
    // The value of the failed attempt comes back together with its error, so a caller can still
    // use a report that describes the failure.
    EXPECT_EQ(got.value, -2);
  }
  // A failure starts the next at once, without a tick; the success wins.
  {
    quicBench q;
    q.plan = {{"192.0.2.1", "fail"}, {"192.0.2.2", "ok"}, {"192.0.2.3", "ok"}};
    auto got = q.race({"192.0.2.1", "192.0.2.2", "192.0.2.3"}).get();
    ASSERT_FALSE(got.err) << got.err->Text();
    EXPECT_EQ(got.value, 2);
    // The third address is missing from the list although it would have succeeded, since the
    // second one decided the race before its turn.
    EXPECT_EQ(q.clock->startedNow(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  }
  // The next one waits for the tick; the winner returns only once the
  // hanging one was cancelled and has ended.
  {
    quicBench q;
    q.plan = {{"192.0.2.1", "hang"}, {"192.0.2.2", "ok"}};
    auto result = q.race({"192.0.2.1", "192.0.2.2"});
    q.clock->awaitStarted(1);
    q.clock->awaitTimer();
    EXPECT_EQ(q.clock->startedNow().size(), 1u);
    // Exactly the stagger given to this race. Before it, only the first candidate was running, and
    // that one does not end by itself.
    q.clock->advance(std::chrono::milliseconds(300));
    auto got = result.get();
    ASSERT_FALSE(got.err) << got.err->Text();
    EXPECT_EQ(got.value, 2);
    std::lock_guard lk(q.clock->mu);
    // The entry is already there when the result arrives. Attempts hold sockets and write into
    // reports, so none may still be running once the race has returned.
    EXPECT_EQ(*q.ended, (std::vector<std::string>{"192.0.2.1"}));
  }
  // A first success before the first tick starts nobody else.
  {
    quicBench q;
    q.plan = {{"192.0.2.1", "ok"}, {"192.0.2.2", "ok"}};
    auto got = q.race({"192.0.2.1", "192.0.2.2"}).get();
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.value, 1);
    EXPECT_EQ(q.clock->startedNow(), (std::vector<std::string>{"192.0.2.1"}));
  }
  // An attempt that throws is a refusal, and the race goes on.
  {
    quicBench q;
    q.plan = {{"192.0.2.1", "throw"}};
    auto got = q.race({"192.0.2.1"}).get();
    ASSERT_TRUE(got.err);
    // The exception does not leave the race; it becomes an API error with a message of its own,
    // and the text of the exception is not shown.
    EXPECT_EQ(code(*got.err), "PREVIEW_UNSUPPORTED");
    EXPECT_EQ(protocol::AsAPIError(*got.err)->message, "QUIC 协议构造发生内部异常，本节点未完成测速");
  }
}

// A connection that says where it is connected to.
class remoteConn final : public net::TransparentWrapper {
 public:
  // Passes traffic to the wrapped connection and changes only the reported remote address, which
  // the in-memory connection could not give as the target.
  remoteConn(net::ConnPtr c, netip::AddrPort remote) : TransparentWrapper(std::move(c)), remote_(remote) {}
  netip::AddrPort RemoteAddr() const override { return remote_; }

 private:
  netip::AddrPort remote_;
};

// Turns a connection that already exists into the task a dial function has to return.
async::Task<Result<net::ConnPtr>> readyConn(net::ConnPtr c) { co_return c; }

// The dialer's QUIC mode: one destination only, datagrams from the
// placeholder, the first send and reply traced once.
TEST(PreviewQUIC, CandidateSockets) {
  auto ex = testing::TestRuntime().ExecutorAt(0);
  // Eight bytes handed out four at a time, so the two reads below each get one chunk, like two
  // datagrams.
  auto wire = std::make_shared<testing::MemConn>(ex, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, 4);
  auto asked = std::make_shared<std::vector<std::string>>();
  const auto target = *netip::ParseAddrPort("192.0.2.7:8443");
  previewDialFunc dial = [wire, asked, target](async::Context, std::string network, std::string address) {
    // The log shows which network and address the dialer really connects to, which differs from
    // what the outbound asks for.
    asked->push_back(network + " " + address);
    return readyConn(std::make_shared<remoteConn>(wire, target));
  };
  auto ctx = async::Context::Background();
  auto d = std::make_shared<previewDialer>(ctx, "tcp4", std::nullopt, false, false, dial);
  // The outbound is built to talk to this loopback address on the target's port; the dialer
  // replaces it with the target and names it as the sender of replies.
  const auto placeholder = *netip::ParseAddrPort("127.0.0.1:8443");
  const std::string refusal = "独立测速不允许额外 UDP 目的地或入站监听";
  // QUIC mode is not on yet, so even the right placeholder is refused.
  auto plain = testing::Await(d->ListenPacket(ctx, "udp", "", placeholder));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), refusal);

  auto tick = std::make_shared<int64_t>(0);
  diagnosis::Clock now = [tick] {
    // Moves 10 ms forward with each reading, so two events do not share a time and a delay between
    // them is above zero.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767000000000 + 10 * ++*tick));
  };
  diagnosis::diagnosisRun run(runningReport(), now);
  auto trace = std::make_shared<previewUDPTrace>();
  trace->run = &run;
  trace->now = now;
  auto responses = std::make_shared<std::vector<int64_t>>();
  // Keeps the time between the first send and the first reply; the number of entries is what shows
  // that it was called once.
  trace->response = [responses](previewUDPTrace::Time sent, previewUDPTrace::Time reply) {
    responses->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(reply - sent).count());
  };
  d->quicMode(target, trace);
  struct ask {
    const char* network;
    const char* local;
    const char* remote;
  };
  // Each request differs from an allowed one in a single point: another port, the real target
  // instead of the placeholder, the other family, and a fixed local address. The target itself is
  // refused because the outbound is not supposed to know it.
  for (const ask& a : {ask{"udp", "", "127.0.0.1:9999"}, ask{"udp", "", "192.0.2.7:8443"},
                       ask{"udp6", "", "127.0.0.1:8443"}, ask{"udp", "127.0.0.1:0", "127.0.0.1:8443"}}) {
    auto r = testing::Await(d->ListenPacket(ctx, a.network, a.local, *netip::ParseAddrPort(a.remote)));
    ASSERT_FALSE(r) << a.network << " " << a.local << " " << a.remote;
    EXPECT_EQ(r.error().Text(), refusal);
  }
  // The refusals were decided before dialing, so no socket was opened for them.
  EXPECT_TRUE(asked->empty());

  auto pc = testing::Await(d->ListenPacket(ctx, "udp4", "", placeholder));
  ASSERT_TRUE(pc) << pc.error().Text();
  // Asked as udp4 with the placeholder, dialed as udp with the target.
  EXPECT_EQ(*asked, (std::vector<std::string>{"udp 192.0.2.7:8443"}));
  const std::vector<uint8_t> hello = {9, 9};
  auto elsewhere = testing::Await((*pc)->WriteTo(hello, *netip::ParseAddrPort("127.0.0.1:9")));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Text(), "独立测速拒绝向其他 UDP 对端发送数据");
  // The refused datagram was not written and did not count as the first send, so the trace does
  // not start with it.
  EXPECT_TRUE(wire->writes().empty());
  EXPECT_FALSE(trace->sentAt());

  ASSERT_TRUE(testing::Await((*pc)->WriteTo(hello, placeholder)));
  ASSERT_TRUE(testing::Await((*pc)->WriteTo(hello, placeholder)));
  // Both datagrams went out, while the trace keeps just the first as the time of sending.
  EXPECT_EQ(wire->writes().size(), 2u);
  ASSERT_TRUE(trace->sentAt());
  std::vector<uint8_t> buf(16);
  for (int i = 0; i < 2; ++i) {
    auto got = testing::Await((*pc)->ReadFrom(buf));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size, 4u);
    // The reply comes from the target but is shown as coming from the placeholder, because the
    // outbound expects its answers from the address it sent to.
    EXPECT_EQ(got->from.ToAddrPort(), placeholder);
  }
  // The first reply only: once the response, once the note.
  EXPECT_EQ(responses->size(), 1u);
  ASSERT_TRUE(trace->replyPeer());
  // The trace keeps the real peer, so the report can name the address that answered.
  EXPECT_EQ(*trace->replyPeer(), target);
  const auto report = run.progress();
  ASSERT_TRUE(report);
  const auto* step = stepOf(*report, "entry_connect");
  ASSERT_NE(step, nullptr);
  std::vector<std::string> notes;
  for (const auto& e : step->events) notes.push_back(e.status + " " + e.message);
  // One note for the opened socket and one for the first reply; the second read added none.
  EXPECT_EQ(notes, (std::vector<std::string>{"running 已建立本地 UDP 套接字，等待入口返回首个数据报",
                                             "ok 该 UDP 入口已返回首个数据报"}));
  EXPECT_TRUE(step->delayMs.has_value());

  // Closing the dialer closes its sockets; none is made afterwards.
  d->close();
  EXPECT_TRUE(wire->closed());
  // The same request succeeded before, so it is the closed dialer that refuses it now.
  EXPECT_FALSE(testing::Await(d->ListenPacket(ctx, "udp", "", placeholder)));
}

}  // namespace
}  // namespace zarvo::coreadapter::preview
