/*
 * Pins how a profile and the core settings become the final YAML configuration, by exact text,
 * hash and error message. normalizeConfigForPort renders a profile with only a mode, a LAN flag
 * and a port, while normalizeSettings also applies CoreSettings and returns text and hash.
 * settingsWithProfile reads overlay layers into a copy of the settings, and a later
 * normalizeSettings call merges and checks them, so some overlay errors appear only at that second
 * step. Expected texts are compared byte for byte, so a change in key order, quoting or defaults
 * shows up here.
 */
#include "core-adapter/settings/render.h"

#include <gtest/gtest.h>

#include "core-adapter/release/version.h"
#include "core-adapter/settings/overlay.h"
#include "core-adapter/settings/profile_normalize.h"
#include "core-adapter/settings/settings.h"
#include "core-adapter/settings/tests/settings_fixture.h"
#include "core-adapter/settings/tun_settings.h"
#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"

namespace zarvo::coreadapter::settings {
namespace {

using testing::kProfile;
using testing::Outcome;

std::string release_ua() { return release::DefaultUserAgent(); }

// The route exclusions with 192.168.128.0/17 kept inside the adapter: the
// IPv4 lines written out, the IPv6 ones as without fake-IP.
std::string exclusionsWith192() {
  std::string out;
  for (auto p : {"10.0.0.0/8", "127.0.0.0/8", "239.0.0.0/8", "172.16.0.0/12", "169.254.0.0/16", "192.168.0.0/17",
                 "224.0.0.0/24", "255.255.255.255/32"})
    out += std::string("    - ") + p + "\n";
  auto all = tunRouteExclusions(value::Value(value::Mapping()), true);
  for (const auto& p : *all)
    if (p.addr().Is6()) out += "    - " + p.ToString() + "\n";
  return out;
}

// Numbers are read as floats, the same form jsonNormalize produces, so tests hand the renderer
// 9000.0 where a user wrote 9000. The text must be a valid JSON object, because the parse result
// is used unchecked.
value::Mapping JSONMap(std::string_view text) {
  value::JSONReadOptions o;
  o.numbers_as_float = true;
  return value::ParseJSON(text, o)->AsMapping();
}

// The rendered configuration read back, for checks of single keys.
value::Value Rendered(std::string_view profile, const CoreSettings& s, bool lan = false, std::string_view mode = "") {
  // A failed render is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The caller then goes on with a null value.
  auto r = normalizeSettings(profile, mode, lan, 7890, s);
  EXPECT_TRUE(r) << Outcome(r);
  return r ? *value::ParseYAML(r->text) : value::Value();
}

TEST(RenderNormalize, ProfileErrors) {
  const std::string cfg = "INVALID_CONFIG ";
  std::string exact = "a: 1\n#";
  // The padding sits in a YAML comment, so the document still means a: 1 while its size is exactly
  // kMaxConfigBytes. One more byte in the table tips it over the limit.
  exact += std::string(kMaxConfigBytes - exact.size(), 'x');
  // Letters are allowed in a scope, as sub-1 shows in ProviderPaths, so this one can only fail for
  // its length.
  std::string scope129(129, 's');
  // Some neighbouring rows differ on purpose. A second document is refused even when it does not
  // parse, a null document gets another message than one holding only comments, and modes are
  // case-sensitive, so Rule fails. An empty rule scope is accepted, whereas the number 12 is not.
  struct Case {
    std::string profile;
    std::string mode;
    std::string want;
  } cases[] = {
      {"", "", cfg + "配置为空或超过 10MiB 上限"},
      {exact + "x", "", cfg + "配置为空或超过 10MiB 上限"},
      {exact, "", "ok"},
      {"a: 1\n---\nb: 2\n", "", cfg + "只允许一个 YAML 文档"},
      {"a: 1\n---\n: : [\n", "", cfg + "只允许一个 YAML 文档"},
      {"~\n", "", cfg + "配置必须为 YAML 对象"},
      {"- a\n- b\n", "", cfg + "YAML 格式错误：yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map[string]interface {}"},
      {"hello\n", "", cfg + "YAML 格式错误：yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into map[string]interface {}"},
      {"# only a comment\n   \n", "", cfg + "YAML 格式错误：EOF"},
      {"a: [1, 2\n", "", "prefix:" + cfg + "YAML 格式错误：yaml: "},
      {"a: 1\n", "Rule", "INVALID_MODE 模式仅支持 rule、global、direct"},
      {"proxy-providers: [1]\n", "", cfg + "proxy-providers 必须为 YAML 映射"},
      {"rule-providers: {r: 1}\n", "", cfg + "provider 必须为对象"},
      {"proxy-providers: {p: {type: file, path: ./p.yaml}}\n", "", "UNSUPPORTED_PROVIDER 首版不允许订阅读取本地 file provider"},
      {"rule-providers: {r: {type: http, x-zarvo-rule-scope: " + scope129 + "}}\n", "", cfg + "规则集缓存的订阅标识无效"},
      {"rule-providers: {r: {type: http, x-zarvo-rule-scope: a/b}}\n", "", cfg + "规则集缓存的订阅标识无效"},
      {"rule-providers: {r: {type: http, x-zarvo-rule-scope: 12}}\n", "", cfg + "规则集缓存的订阅标识无效"},
      {"rule-providers: {r: {type: http, x-zarvo-rule-scope: ''}}\n", "", "ok"},
  };
  for (const auto& c : cases) {
    std::string got = Outcome(normalizeConfigForPort(c.profile, c.mode, false, 7890));
    // Only the start of the syntax error is compared, because the rest is the YAML reader's own
    // wording. The 7 is the length of "prefix:".
    if (c.want.starts_with("prefix:")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(7))) << got;
    } else {
      // The message shows only the first 80 bytes, since two of the profiles are about 10 MiB
      // long.
      EXPECT_EQ(got, c.want) << c.profile.substr(0, 80);
    }
  }
}

TEST(RenderNormalize, ExactText) {
  // The profile sets keys that rendering has to take over. The secret, controller, listeners,
  // sniffer, authentication and interface name disappear, the other ports become 0, and mixed-port
  // becomes the 7897 passed in. The text 'off' under dns is replaced by a minimal section, and
  // 443.0 is written as 443.
  constexpr std::string_view profile =
      "mixed-port: 1\nport: 2\nsocks-port: 3\nexternal-controller: 0.0.0.0:9090\nsecret: s\nlisteners: [{name: x}]\n"
      "tun: {enable: true, device: t0}\nsniffer: {enable: true}\nauthentication: ['a:b']\ndns: 'off'\n"
      "interface-name: eth0\nproxies:\n- {name: a, type: ss, server: 1.2.3.4, port: 443.0}\n";
  auto text = normalizeConfigForPort(profile, "global", true, 7897);
  ASSERT_TRUE(text) << Outcome(text);
  EXPECT_EQ(*text,
            "allow-lan: true\n"
            "bind-address: '*'\n"
            "dns:\n"
            "  enable: true\n"
            "  listen: \"\"\n"
            "  nameserver:\n"
            "    - system\n"
            "geo-auto-update: false\n"
            "log-level: warning\n"
            "mixed-port: 7897\n"
            "mode: global\n"
            "ntp:\n"
            "  enable: false\n"
            "  write-to-system: false\n"
            "port: 0\n"
            "profile:\n"
            "  store-fake-ip: false\n"
            "  store-selected: false\n"
            "proxies:\n"
            "  - name: a\n"
            "    port: 443\n"
            "    server: 1.2.3.4\n"
            "    type: ss\n"
            "redir-port: 0\n"
            "socks-port: 0\n"
            "tproxy-port: 0\n"
            "tun:\n"
            "  enable: false\n");
  // An empty mode keeps the document's own, or gives rule.
  EXPECT_NE(normalizeConfigForPort("mode: direct\n", "", false, 1)->find("mode: direct\n"), std::string::npos);
  EXPECT_NE(normalizeConfigForPort("a: 1\n", "", false, 1)->find("mode: rule\n"), std::string::npos);
  // Without LAN access the bind address is loopback; the exact text above, rendered with LAN
  // access on, has '*' instead.
  EXPECT_NE(normalizeConfigForPort("a: 1\n", "", false, 1)->find("bind-address: 127.0.0.1\n"), std::string::npos);
}

// A provider's cache path is derived from its section, name and options, and replaces whatever
// path the profile gives. Two renders of the same provider therefore share one cache file, and a
// profile cannot choose where the file lies.
TEST(RenderNormalize, ProviderPaths) {
  auto doc = [](std::string_view profile) {
    auto text = normalizeConfigForPort(profile, "", false, 7890);
    EXPECT_TRUE(text) << Outcome(text);
    return *value::ParseYAML(*text);
  };
  auto path = [](const value::Value& d, const char* section, const char* name) {
    return d[section][name]["path"].AsString();
  };
  value::Value a = doc("proxy-providers: {p1: {type: http, url: 'https://example.com/sub', interval: 3600, path: ../../etc/x}}\n");
  // SHA-256 of "proxy-providers/p1/" + "interval: 3600\ntype: http\nurl: https://example.com/sub\n".
  EXPECT_EQ(path(a, "proxy-providers", "p1"), "providers/6109efd28574963676c77cd1.cache");
  // Key order and a user path do not matter; the name, the section and the
  // scope do; the managed mark does not.
  value::Value b = doc("proxy-providers: {p1: {url: 'https://example.com/sub', type: http, interval: 3600}, p2: {type: http, url: 'https://example.com/sub', interval: 3600}}\n");
  // Here p1 has its keys in another order and no path, yet gets the same file. p2 has the same
  // options as p1, so the next check fails if the name drops out of the hash.
  EXPECT_EQ(path(b, "proxy-providers", "p1"), path(a, "proxy-providers", "p1"));
  EXPECT_NE(path(b, "proxy-providers", "p2"), path(a, "proxy-providers", "p1"));
  value::Value r = doc("rule-providers: {r: {type: http, url: 'https://example.com/r'}, s: {type: http, url: 'https://example.com/r', x-zarvo-rule-scope: sub-1}, m: {type: http, url: 'https://example.com/r', x-zarvo-managed: true}}\n");
  value::Value r2 = doc("rule-providers: {m: {type: http, url: 'https://example.com/r'}}\n");
  EXPECT_NE(path(r, "rule-providers", "r"), path(r, "rule-providers", "s"));
  // Both documents define m with the same type and URL, and only the first carries
  // x-zarvo-managed. The mark is left out of the hash but stays in the rendered provider, as the
  // next check shows.
  EXPECT_EQ(path(r, "rule-providers", "m"), path(r2, "rule-providers", "m"));
  EXPECT_EQ(r["rule-providers"]["m"]["x-zarvo-managed"].AsBool(), true);
  EXPECT_EQ(r["rule-providers"]["s"]["x-zarvo-rule-scope"].AsString(), "sub-1");
}

TEST(RenderNormalize, HostileDocumentsFail) {
  // Billion laughs: ten levels of ten aliases each.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it ten times, so a1 stands for 100 scalars and a9 for 10^10,
  // from a text of well under a kilobyte. The reader has to count the copies instead of making
  // them all.
  for (int i = 1; i < 10; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(Outcome(normalizeConfigForPort(bomb, "", false, 7890)),
            "INVALID_CONFIG YAML 格式错误：yaml: document contains excessive aliasing");
  std::string deep = "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  auto d = normalizeConfigForPort(deep, "", false, 7890);
  ASSERT_FALSE(d);
  EXPECT_TRUE(testing::Describe(d.error()).starts_with("INVALID_CONFIG YAML 格式错误：")) << testing::Describe(d.error());
  std::string deepMap;
  for (int i = 0; i < 5000; ++i) deepMap += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  EXPECT_FALSE(normalizeConfigForPort(deepMap, "", false, 7890));
  // Few aliases of a large anchor, a megabyte of them: refused once the
  // copies pass the bound, long before memory runs out.
  std::string wide = "a: &a [";
  for (int i = 0; i < 1000; ++i) wide += i ? ",x" : "x";
  wide += "]\nb: [";
  // Each further alias takes three bytes, so a mebibyte holds about 350,000 of them. With 1,000
  // entries behind each, full expansion would make some 350 million values.
  for (int i = 0; wide.size() < 1024 * 1024; ++i) wide += i ? ",*a" : "*a";
  wide += "]\n";
  EXPECT_EQ(Outcome(normalizeConfigForPort(wide, "", false, 7890)),
            "INVALID_CONFIG YAML 格式错误：yaml: document contains excessive aliasing");
  // Aliases a profile really uses pass.
  std::string groups = "all: &all [";
  for (int i = 0; i < 500; ++i) groups += std::string(i ? "," : "") + "n" + std::to_string(i);
  groups += "]\nproxy-groups:\n";
  // The 100 groups repeat 500 names each, 50,000 copies in all, which must stay under the aliasing
  // bound.
  for (int i = 0; i < 100; ++i) groups += "  - {name: g" + std::to_string(i) + ", type: select, proxies: *all}\n";
  EXPECT_EQ(Outcome(normalizeConfigForPort(groups, "", false, 7890)), "ok");
  // Deep nesting the reader accepts renders, in the profile and in
  // a layer, without exhausting the stack.
  std::string nested = std::string(400, '[') + std::string(400, ']');
  // The layer is accepted although its hosts value is not a valid one, because that key is not
  // checked when the layer is read. The render below checks the merged result and refuses it.
  auto withLayer = settingsWithProfile("x-deep: " + nested + "\nhosts: {a.example: " + nested + "}\n", defaultSettings());
  EXPECT_EQ(Outcome(withLayer), "ok");
  EXPECT_EQ(Outcome(normalizeSettings("x-deep: " + nested + "\n", "", false, 7890, *withLayer)),
            "INVALID_SETTINGS 核心覆写字段格式或取值无效：hosts");
  // The same bomb as an overlay layer.
  EXPECT_EQ(Outcome(settingsWithProfile(bomb, defaultSettings())), "INVALID_CONFIG 每层覆写必须是 YAML 映射");
}

TEST(Render, ExactTextAndHash) {
  CoreSettings s = defaultSettings();
  s.LogLevel = "info";
  s.IPv6 = false;
  s.Ports.HTTP = 7891;
  // The value is given as a float, as it is after JSON, and must come out as 24 and not 24.0.
  s.Overrides->Set("geo-update-interval", value::Value(24.0));
  s.Overrides->Set("authentication", value::Value(value::Sequence{value::Value("u:p")}));
  s.DNS = JSONMap(R"({"nameserver":["223.5.5.5"],"enhanced-mode":"fake-ip","fake-ip-range":"192.168.128.0/17"})");
  s.Tun = JSONMap(R"({"mtu":9000,"stack":"system"})");
  constexpr std::string_view profile =
      "dns: {enable: false, ipv6: true, nameserver: [8.8.8.8], default-nameserver: [1.1.1.1]}\n"
      "proxies: []\nrules: ['MATCH,DIRECT']\n";
  auto r = normalizeSettings(profile, "rule", false, 7890, s);
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(r->text,
            "allow-lan: false\n"
            "authentication:\n"
            "  - u:p\n"
            "bind-address: 127.0.0.1\n"
            "dns:\n"
            "  default-nameserver:\n"
            "    - 1.1.1.1\n"
            "  enable: true\n"
            "  enhanced-mode: fake-ip\n"
            "  fake-ip-range: 192.168.128.0/17\n"
            "  ipv6: true\n"
            "  listen: 127.0.0.1:1053\n"
            "  nameserver:\n"
            "    - 223.5.5.5\n"
            "etag-support: false\n"
            "geo-auto-update: true\n"
            "geo-update-interval: 24\n"
            "geodata-loader: memconservative\n"
            "global-ua: " + release_ua() + "\n"
            "ipv6: false\n"
            "log-level: info\n"
            "mixed-port: 7890\n"
            "mode: rule\n"
            "ntp:\n"
            "  enable: false\n"
            "  write-to-system: false\n"
            "port: 7891\n"
            "profile:\n"
            "  store-fake-ip: false\n"
            "  store-selected: false\n"
            "proxies: []\n"
            "redir-port: 0\n"
            "rules:\n"
            "  - MATCH,DIRECT\n"
            "socks-port: 0\n"
            "tcp-concurrent: true\n"
            "tproxy-port: 0\n"
            "tun:\n"
            "  auto-detect-interface: true\n"
            "  auto-route: true\n"
            "  dns-hijack:\n"
            "    - any:53\n"
            "  enable: false\n"
            "  mtu: 9000\n"
            "  route-exclude-address:\n" +
                exclusionsWith192() +
                "  stack: system\n"
                "  strict-route: false\n"
                "unified-delay: true\n");
  EXPECT_EQ(r->hash, sha256Hex(r->text));
  // The expected text above takes the user agent from release_ua(), but this constant has it
  // hashed in. A new default user agent therefore changes the hash even when the text comparison
  // still passes, and the constant must then be computed again.
  EXPECT_EQ(r->hash, "6cfb951b54d4df5409ddf6c547eb9bc672774dd60a66fb7cb55910de2ea38f8c");
}

TEST(Render, SameInputsSameBytes) {
  CoreSettings a = defaultSettings();
  a.DNS = JSONMap(R"({"ipv6":true,"nameserver":["1.1.1.1"],"listen":"127.0.0.1:5353"})");
  a.Overrides = JSONMap(R"({"hosts":{"b.example":"10.0.0.2","a.example":"10.0.0.1"},"inbound-tfo":true})");
  // b starts as a copy, and then its DNS and overrides are rebuilt with the same entries in
  // another order, inside hosts as well. Equal output thus depends on keys being sorted at every
  // level.
  CoreSettings b = a;
  // The same entries in another order.
  b.DNS = JSONMap(R"({"listen":"127.0.0.1:5353","nameserver":["1.1.1.1"],"ipv6":true})");
  b.Overrides = JSONMap(R"({"inbound-tfo":true,"hosts":{"a.example":"10.0.0.1","b.example":"10.0.0.2"}})");
  constexpr std::string_view p1 = "rules: ['MATCH,DIRECT']\nproxies: []\ndns: {nameserver: [8.8.8.8], ipv6: false}\n";
  auto r1 = normalizeSettings(p1, "", false, 7890, a);
  auto r2 = normalizeSettings(p1, "", false, 7890, a);
  auto r3 = normalizeSettings(p1, "", false, 7890, b);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->text, r2->text);
  EXPECT_EQ(r1->text, r3->text);
  EXPECT_EQ(r1->hash, r3->hash);
  // A change of the log level alone changes the hash.
  CoreSettings c = a;
  c.LogLevel = "debug";
  EXPECT_NE(normalizeSettings(p1, "", false, 7890, c)->hash, r1->hash);
}

TEST(Render, SettingsWinOverTheProfile) {
  CoreSettings s = defaultSettings();
  // The default settings carry values for geo-auto-update and tcp-concurrent, which beat the
  // profile's false. They have none for ipv6 and find-process-mode, so the profile decides those.
  value::Value v = Rendered("geo-auto-update: false\nipv6: true\ntcp-concurrent: false\nfind-process-mode: always\n", s);
  EXPECT_EQ(v["geo-auto-update"].AsBool(), true);
  EXPECT_EQ(v["ipv6"].AsBool(), true) << "unset ipv6 keeps the profile's";
  EXPECT_EQ(v["tcp-concurrent"].AsBool(), true);
  EXPECT_EQ(v["find-process-mode"].AsString(), "always");
  s.IPv6 = false;
  // An unset setting differs from a false one: after the reset nothing is written over the
  // profile, and its own tcp-concurrent: false comes through.
  s.TCPConcurrent.reset();
  s.Overrides->Set("geo-auto-update", value::Value(false));
  v = Rendered("geo-auto-update: true\nipv6: true\ntcp-concurrent: false\n", s);
  EXPECT_EQ(v["geo-auto-update"].AsBool(), false);
  EXPECT_EQ(v["ipv6"].AsBool(), false);
  EXPECT_EQ(v["tcp-concurrent"].AsBool(), false);
  // Overrides replace whole values, no deep merge.
  s.Overrides->Set("hosts", value::Value(value::Mapping{{"a.example", "10.0.0.1"}}));
  v = Rendered("hosts: {b.example: 10.0.0.2}\n", s);
  EXPECT_EQ(v["hosts"].size(), 1u);
  EXPECT_EQ(v["hosts"]["a.example"].AsString(), "10.0.0.1");
}

// The core's DNS listener answers only this machine unless LAN access is on;
// an address the user gave stays.
TEST(Render, DNSListenFollowsLANAccess) {
  struct Case {
    std::optional<std::string> listen;
    bool lan;
    std::string want;
  } cases[] = {
      {std::nullopt, false, "127.0.0.1:1053"}, {std::nullopt, true, "0.0.0.0:1053"},
      {"", false, "127.0.0.1:1053"},           {"127.0.0.1:0", true, "127.0.0.1:0"},
      {"0.0.0.0:5353", false, "0.0.0.0:5353"}, {"[::1]:1053", true, "[::1]:1053"},
  };
  for (const auto& c : cases) {
    CoreSettings s = defaultSettings();
    if (c.listen) s.DNS = value::Mapping{{"listen", *c.listen}};
    value::Value v = Rendered(kProfile, s, c.lan);
    EXPECT_EQ(v["dns"]["listen"].AsString(), c.want) << c.listen.value_or("(none)") << " lan " << c.lan;
    EXPECT_EQ(v["allow-lan"].AsBool(), c.lan);
  }
}

TEST(Render, SizeLimitIsExact) {
  CoreSettings s = defaultSettings();
  auto base = normalizeSettings("x-pad: a\n", "", false, 7890, s);
  ASSERT_TRUE(base);
  // The base text already holds one letter of padding, hence the + 1. With a limit of 100 and a
  // base of 40, 61 letters give 39 + 61 = 100 bytes. This works only while each added letter adds
  // one byte, so the writer must not wrap long texts. The profile itself stays below the limit, so
  // the refusal concerns the final text.
  size_t pad = kMaxConfigBytes - base->text.size() + 1;
  auto at = normalizeSettings("x-pad: " + std::string(pad, 'a') + "\n", "", false, 7890, s);
  ASSERT_TRUE(at) << Outcome(at);
  EXPECT_EQ(at->text.size(), kMaxConfigBytes);
  auto over = normalizeSettings("x-pad: " + std::string(pad + 1, 'a') + "\n", "", false, 7890, s);
  EXPECT_EQ(Outcome(over), "INVALID_CONFIG 最终配置超过 10MiB 上限");
}

TEST(RenderOverlay, Layers) {
  CoreSettings base = defaultSettings();
  // The stored socks port is set so that a layer with mixed-port 7892 clashes with the settings
  // and not with another key of the layer.
  base.Ports.Socks = 7892;
  const std::string cfg = "INVALID_CONFIG ";
  std::string five, four;
  for (int i = 0; i < 5; ++i) (i < 4 ? four : five) += "k" + std::to_string(i) + ": 1\n---\n";
  // Four layers are allowed and a fifth is refused. In the table, cutting the last four characters
  // of four removes its closing separator line, which leaves exactly four documents.
  five = four + "k4: 1\n";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {" \n\t", "ok"},
      {four + "k9: 1\n", cfg + "配置覆写层数超过上限"},
      {five, cfg + "配置覆写层数超过上限"},
      {four.substr(0, four.size() - 4), "ok"},
      {"mode: global\n", cfg + "字段 mode 由 Zarvo 的平台或连接设置管理"},
      {"allow-lan: true\nsecret: x\n", cfg + "字段 secret 由 Zarvo 的平台或连接设置管理"},
      {"listeners: []\n", cfg + "字段 listeners 由 Zarvo 的平台或连接设置管理"},
      {"mixed-port: '7891'\n", "INVALID_PORT mixed-port 需要整数"},
      {"mixed-port: 7892\n", "INVALID_PORT mixed 与 socks 不能使用同一个非零端口"},
      {"log-level: verbose\n", cfg + "log-level 的值无效"},
      {"dns: [1]\n", cfg + "dns 必须为 YAML 映射"},
      {"dns: {listen: 'dns.example:53'}\n", "INVALID_SETTINGS DNS listen：必须使用明确 IP 地址，不能使用域名"},
      {"tun: x\n", cfg + "tun 必须为 YAML 映射"},
      {"tun: {device: utun9}\n", cfg + "tun.device 由平台管理"},
      {"tun: {mtu: 100}\n", "INVALID_SETTINGS TUN 设置格式或取值无效：mtu"},
      {"- a\n", cfg + "每层覆写必须是 YAML 映射"},
      {"a: 1\n---\n~\n", cfg + "每层覆写必须是 YAML 映射"},
      {"a: [\n", cfg + "每层覆写必须是 YAML 映射"},
      {std::string(kMaxConfigBytes, ' ') + "a: 1", cfg + "自定义覆写超过 10MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(settingsWithProfile(c.text, base)), c.want) << c.text.substr(0, 60);

  auto s = settingsWithProfile("mixed-port: 7891\nlog-level: debug\ndns: {listen: '127.0.0.1:5300', ipv6: true}\n"
                               "tun: {auto-route: false, stack: mixed}\n",
                               base);
  ASSERT_TRUE(s) << Outcome(s);
  EXPECT_EQ(s->Ports.Mixed, 7891);
  // A port given in a layer also marks the ports as configured, as the layer's value has been
  // taken into the settings.
  EXPECT_TRUE(s->PortsConfigured);
  EXPECT_EQ(s->LogLevel, "debug");
  EXPECT_EQ((*s->DNS->Find(std::string_view("listen"))).AsString(), "127.0.0.1:5300");
  // The layer uses the YAML names, such as auto-route, while the settings hold autoRoute. Both tun
  // keys must arrive under the settings' own names.
  EXPECT_EQ(*value::ToJSON(value::Value(*s->Tun)), R"({"autoRoute":false,"stack":"mixed"})");
  ASSERT_TRUE(s->profile);
  EXPECT_EQ(s->profile->layers.size(), 1u);
  EXPECT_FALSE(base.profile) << "the input is not changed";
  // Blank overlay text is not an error; it yields settings without any layers.
  EXPECT_FALSE(settingsWithProfile(" ", base)->profile);
}

TEST(RenderOverlay, MergedAfterTheSettings) {
  CoreSettings base = defaultSettings();
  base.Overrides->Set("geo-update-interval", value::Value(12.0));
  constexpr std::string_view profile =
      "proxies: [{name: a, type: direct}]\ndns: {nameserver: [8.8.8.8], fallback: [1.1.1.1]}\nrules: ['MATCH,DIRECT']\n";
  // geo-update-interval is 12 in the settings, 48 in the first layer and 24 in the second, so the
  // result tells which source was applied last. The null for proxies asks for the key's removal.
  auto s = settingsWithProfile(
      "geo-update-interval: 48\nproxies: ~\n---\ngeo-update-interval: 24\n"
      "dns: {nameserver: [9.9.9.9]}\nproxy-providers: {p: {type: http, url: 'https://example.com/s', path: /etc/passwd}}\n",
      base);
  ASSERT_TRUE(s) << Outcome(s);
  value::Value v = Rendered(profile, *s);
  EXPECT_EQ(v["geo-update-interval"].AsInt(), 24) << "the later layer wins over the earlier, the settings and the default";
  EXPECT_TRUE(v["proxies"].IsNull());
  // Indexing gives null for a missing key too, so Find is needed to show that proxies was removed
  // and not written as null.
  EXPECT_FALSE(v.Find("proxies"));
  EXPECT_EQ(v["dns"]["nameserver"][0].AsString(), "9.9.9.9");
  // A mapping in a layer is merged into the profile's, so fallback survives next to the new
  // nameserver. Entries in Overrides behave differently and replace the whole value.
  EXPECT_EQ(v["dns"]["fallback"][0].AsString(), "1.1.1.1");
  // Provider paths are rewritten after the layers are merged, so the path given in a layer does
  // not reach the output either.
  EXPECT_TRUE(v["proxy-providers"]["p"]["path"].AsString().starts_with("providers/"));

  // Allowed keys are checked again after the merge.
  auto zero = settingsWithProfile("geo-update-interval: 0\n", base);
  // A layer with 0 is read without complaint, since the range of 1 to 8760 is applied only to the
  // merged configuration. Code that accepts an overlay must therefore also render it before
  // treating it as valid.
  ASSERT_TRUE(zero) << Outcome(zero);
  EXPECT_EQ(Outcome(normalizeSettings(profile, "", false, 7890, *zero)),
            "INVALID_SETTINGS 核心覆写字段格式或取值无效：geo-update-interval");
  auto file = settingsWithProfile("proxy-providers: {p: {type: file, path: /etc/passwd}}\n", base);
  EXPECT_EQ(Outcome(normalizeSettings(profile, "", false, 7890, *file)),
            "UNSUPPORTED_PROVIDER 首版不允许订阅读取本地 file provider");
}

}  // namespace
}  // namespace zarvo::coreadapter::settings
