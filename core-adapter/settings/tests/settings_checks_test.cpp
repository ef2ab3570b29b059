// The override allow-list, the DNS overrides and the TUN settings: tables of
// JSON inputs and the exact outcome.
#include <gtest/gtest.h>

#include "core-adapter/settings/dns_settings.h"
#include "core-adapter/settings/overrides.h"
#include "core-adapter/settings/tests/settings_fixture.h"
#include "core-adapter/settings/tun_settings.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::settings {
namespace {

using testing::Outcome;

// The cleaning functions take an optional mapping, so this returns one. A table row that is not a
// JSON object is recorded as a test failure and passed on as no settings.
std::optional<value::Mapping> MaybeJSONMap(std::string_view text) {
  value::JSONReadOptions o;
  o.numbers_as_float = true;
  auto v = value::ParseJSON(text, o);
  EXPECT_TRUE(v && v->IsMapping()) << text;
  return v && v->IsMapping() ? std::optional<value::Mapping>(v->AsMapping()) : std::nullopt;
}

// Folds the three outcomes of a cleaning function into one text that a table can hold: the error's
// code and message, "none" when nothing is left to store, or the cleaned mapping as JSON.
template <class F>
std::string Clean(F clean, std::string_view json) {
  auto r = clean(MaybeJSONMap(json));
  if (!r) return testing::Describe(r.error());
  if (!*r) return "none";
  value::JSONWriteOptions o;
  // The keys are sorted for the comparison, so the tables do not depend on the order in which a
  // cleaning function leaves them.
  o.sort_keys = true;
  return *value::ToJSON(value::Value(**r), o);
}

struct Case {
  std::string in;
  std::string want;  // the cleaned JSON, "none", or "CODE message"
};

TEST(SettingsOverrides, AllowListTable) {
  const std::string bad = "INVALID_SETTINGS 核心覆写字段格式或取值无效：";
  const std::string refused = "INVALID_SETTINGS 不支持的核心覆写字段：";
  // With the "u:" in front this is 4,097 characters long. It has the user:password form that is
  // accepted further down, so only its length can make it fail.
  std::string longAuth = "u:" + std::string(4095, 'p');
  std::string manyAuth = "[";
  // Each entry is valid by itself; the list is refused because it has 4,097 of them.
  for (int i = 0; i < 4097; ++i) manyAuth += std::string(i ? "," : "") + "\"a:b\"";
  manyAuth += "]";
  // An unknown key is refused even when its value is empty, as "tun":null shows, while an allowed
  // key with an empty value is dropped without being checked. Dropping applies to the top level
  // only: the empty list under hosts for c.example is kept. For ntp, the ranges of port and
  // interval hold even with enable false. Numbers given as texts and enum values in another case
  // are refused, not converted.
  const Case cases[] = {
      {R"({})", "none"},
      {R"({"proxies":[]})", refused + "proxies"},
      {R"({"rules":[]})", refused + "rules"},
      {R"({"dns":{}})", refused + "dns"},
      {R"({"tun":null})", refused + "tun"},
      {R"({"mixed-port":7890})", refused + "mixed-port"},
      {R"({"external-controller":"x"})", refused + "external-controller"},
      {R"({"hosts":{},"geodata-loader":"  ","authentication":[]})", "none"},
      {R"({"geo-update-interval":0})", bad + "geo-update-interval"},
      {R"({"geo-update-interval":8761})", bad + "geo-update-interval"},
      {R"({"geo-update-interval":72.5})", bad + "geo-update-interval"},
      {R"({"geo-update-interval":"72"})", bad + "geo-update-interval"},
      {R"({"geo-update-interval":1})", R"({"geo-update-interval":1})"},
      {R"({"geo-update-interval":72})", R"({"geo-update-interval":72})"},
      {R"({"geo-update-interval":8760})", R"({"geo-update-interval":8760})"},
      {R"({"keep-alive-idle":-1})", bad + "keep-alive-idle"},
      {R"({"keep-alive-idle":86401})", bad + "keep-alive-idle"},
      {R"({"keep-alive-idle":0,"keep-alive-interval":86400})", R"({"keep-alive-idle":0,"keep-alive-interval":86400})"},
      {R"({"etag-support":"false"})", bad + "etag-support"},
      {R"({"etag-support":false,"inbound-tfo":true})", R"({"etag-support":false,"inbound-tfo":true})"},
      {R"({"geodata-loader":"Standard"})", bad + "geodata-loader"},
      {R"({"geosite-matcher":"mph"})", R"({"geosite-matcher":"mph"})"},
      {R"({"ntp":{"write-to-system":true}})", bad + "ntp"},
      {R"({"ntp":{"enable":true,"server":"time.example.com","port":0,"interval":30}})", bad + "ntp"},
      {R"({"ntp":{"enable":true,"server":"a/b","port":123,"interval":30}})", bad + "ntp"},
      {R"({"ntp":{"enable":false,"port":65536}})", bad + "ntp"},
      {R"({"ntp":{"enable":false,"interval":10081}})", bad + "ntp"},
      {R"({"ntp":{"enable":true,"server":"time.example.com","port":123,"interval":30,"extra":1}})", bad + "ntp"},
      {R"({"ntp":"on"})", bad + "ntp"},
      {R"({"ntp":{"enable":true,"server":"time.example.com","port":123,"interval":30}})",
       R"({"ntp":{"enable":true,"interval":30,"port":123,"server":"time.example.com"}})"},
      {R"({"sniffer":{"sniff":{"http":{"ports":[80]}}}})", bad + "sniffer"},
      {R"({"sniffer":{"sniffing":["HTTP"]}})", bad + "sniffer"},
      {R"({"sniffer":{"enable":true,"unknown":1}})", bad + "sniffer"},
      {R"({"sniffer":{"port-whitelist":["0"]}})", bad + "sniffer"},
      {R"({"sniffer":{"skip-dst-address":["10.0.0.0"]}})", bad + "sniffer"},
      {R"({"sniffer":{"enable":true,"sniff":{"HTTP":{"ports":["80","8080-8090"],"override-destination":true},"TLS":{"ports":["[443]"]}},"sniffing":["tls"],"port-whitelist":["[1 - 65535]"],"skip-src-address":["192.168.0.0/16"]}})",
       R"({"sniffer":{"enable":true,"port-whitelist":["[1 - 65535]"],"skip-src-address":["192.168.0.0/16"],"sniff":{"HTTP":{"override-destination":true,"ports":["80","8080-8090"]},"TLS":{"ports":["[443]"]}},"sniffing":["tls"]}})"},
      {R"({"authentication":["nocolon"]})", bad + "authentication"},
      {R"({"authentication":["a:b\n"]})", bad + "authentication"},
      {R"({"authentication":[""]})", bad + "authentication"},
      {"{\"authentication\":[\"" + longAuth + "\"]}", bad + "authentication"},
      {"{\"authentication\":" + manyAuth + "}", bad + "authentication"},
      {R"({"authentication":["user:pass"]})", R"({"authentication":["user:pass"]})"},
      {R"({"hosts":{"[::1]:80":"127.0.0.1"}})", bad + "hosts"},
      {R"({"hosts":{"::1":"127.0.0.1"}})", bad + "hosts"},
      {R"({"hosts":{"a.example":1}})", bad + "hosts"},
      {R"({"hosts":{"a.example":"10.0.0.1","b.example":["::1","c.example"],"c.example":[]}})",
       R"({"hosts":{"a.example":"10.0.0.1","b.example":["::1","c.example"],"c.example":[]}})"},
      {R"({"lan-allowed-ips":["10.0.0.1"]})", bad + "lan-allowed-ips"},
      {R"({"lan-allowed-ips":["10.0.0.0/8","::/0"]})", R"({"lan-allowed-ips":["10.0.0.0/8","::/0"]})"},
      {R"({"geox-url":{"geoip":"ftp://example.com/x"}})", bad + "geox-url"},
      {R"({"geox-url":{"geoip":"https://u:p@example.com/x"}})", bad + "geox-url"},
      {R"({"geox-url":{"geoip":"https://example.com/x","mmdb":"","other":"x"}})", bad + "geox-url"},
      {R"({"geox-url":{"geoip":"https://example.com/x","mmdb":""}})", R"({"geox-url":{"geoip":"https://example.com/x","mmdb":""}})"},
      {R"({"experimental":{"fingerprints":["x"],"quic-go-disable-gso":true}})",
       R"({"experimental":{"fingerprints":["x"],"quic-go-disable-gso":true}})"},
      {R"({"experimental":{"fingerprints":[1]}})", bad + "experimental"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(cleanCoreOverrides, c.in), c.want) << c.in;
}

TEST(SettingsOverrides, SizeLimitComesFirst) {
  // {"hosts":{"a":"<pad>"},"proxies":1}: the foreign key is never reached.
  std::string head = R"({"proxies":1,"hosts":{"a":")", tail = R"("}})";
  // The padding brings the whole text to 131072 bytes, which is 128 * 1024. It is written without
  // spaces, so that encoding it again gives the same length.
  std::string at = head + std::string(131072 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at.size(), 131072u);
  // At the limit the size check passes and the error names the foreign key; one byte more and the
  // size message comes instead. The foreign key thus serves as a marker of how far the checks got.
  EXPECT_EQ(Clean(cleanCoreOverrides, at), "INVALID_SETTINGS 不支持的核心覆写字段：proxies");
  std::string over = head + std::string(131073 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(Clean(cleanCoreOverrides, over), "INVALID_SETTINGS 核心覆写必须为不超过 128KiB 的 JSON 对象");
}

TEST(SettingsOverrides, SnifferPorts) {
  // Brackets and inner spaces are optional, and a range may start and end at the same port. Ports
  // run from 1 to 65535, and a reversed, open or three-part range is refused.
  for (std::string_view ok : {"443", "1-65535", "[80-90]", " [ 80 - 90 ] ", "80-80"}) EXPECT_TRUE(validSnifferPorts(ok)) << ok;
  for (std::string_view no : {"0", "90-80", "1-2-3", "", "65536", "a", "80-"}) EXPECT_FALSE(validSnifferPorts(no)) << no;
}

TEST(SettingsDNS, OverridesTable) {
  const std::string dns = "INVALID_SETTINGS DNS ";
  std::string many = "[";
  // The list gets 1,025 valid addresses, one more than the 1024 that the error message allows.
  for (int i = 0; i < 1025; ++i) many += std::string(i ? "," : "") + "\"1.1.1.1\"";
  many += "]";
  const Case cases[] = {
      {R"({})", "none"},
      {R"({"nameserver":[],"fake-ip-filter":[],"enhanced-mode":" "})", "none"},
      {R"({"enable":true})", "INVALID_SETTINGS 当前核心不支持或平台持有 DNS 字段：enable"},
      {R"({"ipv6":"true"})", dns + "ipv6：必须为布尔值"},
      {R"({"ipv6-timeout":1.5})", dns + "ipv6-timeout：必须为 0～2147483647 的整数"},
      {R"({"ipv6-timeout":-1})", dns + "ipv6-timeout：必须为 0～2147483647 的整数"},
      {R"({"ipv6-timeout":2147483648})", dns + "ipv6-timeout：必须为 0～2147483647 的整数"},
      {R"({"ipv6-timeout":"300"})", dns + "ipv6-timeout：必须为 0～2147483647 的整数"},
      {R"({"ipv6-timeout":300,"ipv6":false})", R"({"ipv6":false,"ipv6-timeout":300})"},
      {R"({"fake-ip-range":"fd00::/8"})", dns + "fake-ip-range：必须为对应 IPv4/IPv6 CIDR"},
      {R"({"fake-ip-range6":"198.18.0.1/16"})", dns + "fake-ip-range6：必须为对应 IPv4/IPv6 CIDR"},
      {R"({"fake-ip-range":"198.18.0.1/16","enhanced-mode":"fake-ip"})",
       R"({"enhanced-mode":"fake-ip","fake-ip-range":"198.18.0.1/16"})"},
      {R"({"enhanced-mode":"Fake-IP"})", dns + "enhanced-mode：仅支持 normal、fake-ip、redir-host"},
      {R"({"cache-algorithm":"lfu"})", dns + "cache-algorithm：仅支持 lru、arc"},
      {R"({"fake-ip-filter-mode":"all"})", dns + "fake-ip-filter-mode：仅支持 blacklist、whitelist、rule"},
      {R"({"default-nameserver":["https://dns.example/dns-query"]})", dns + "default-nameserver：引导 DNS 必须为纯 IP 地址或 system"},
      {R"({"nameserver":["https://dns.example/dns-query"]})", R"({"nameserver":["https://dns.example/dns-query"]})"},
      {R"({"default-nameserver":["223.5.5.5","tls://1.1.1.1:853","system"]})",
       R"({"default-nameserver":["223.5.5.5","tls://1.1.1.1:853","system"]})"},
      {"{\"nameserver\":" + many + "}", dns + "nameserver：数组不能超过 1024 项"},
      {R"({"nameserver":["8.8.8.8",1]})", dns + "nameserver：必须为字符串数组"},
      {R"({"nameserver":["8.8.8.8"," "]})", dns + "nameserver：包含空白、过长或无效字符串"},
      {R"({"fallback-filter":{"geoip":true,"other":1}})", dns + "fallback-filter：不支持字段 other"},
      {R"({"fallback-filter":{"geoip-code":"123456789012345678901234567890123"}})", dns + "fallback-filter：geoip-code 必须为字符串"},
      {R"({"fallback-filter":{"ipcidr":["10.0.0.0/33"]}})", dns + "fallback-filter：ipcidr 包含无效 CIDR"},
      {R"({"fallback-filter":{"domain":[1]}})", dns + "fallback-filter.domain：必须为字符串数组"},
      {R"({"fallback-filter":{"geoip":true,"geoip-code":"CN","domain":[]}})", R"({"fallback-filter":{"geoip":true,"geoip-code":"CN"}})"},
      {R"({"fallback-filter":"x"})", dns + "fallback-filter：必须为对象"},
      {"{\"nameserver-policy\":{\"" + std::string(2049, 'a') + "\":\"1.1.1.1\"}}", dns + "nameserver-policy：策略名称无效"},
      {R"({"nameserver-policy":{"+.example":" ","geosite:cn":["223.5.5.5"]}})", R"({"nameserver-policy":{"geosite:cn":["223.5.5.5"]}})"},
      {R"({"nameserver-policy":[]})", "none"},
      {R"({"nameserver-policy":["x"]})", dns + "nameserver-policy：必须为域名策略映射"},
      {R"({"listen":"dns.example:53"})", dns + "listen：必须使用明确 IP 地址，不能使用域名"},
      {R"({"listen":"127.0.0.1:70000"})", dns + "listen：端口必须在 0～65535 之间"},
      {R"({"listen":53})", dns + "listen：必须为 IP:端口字符串"},
      {R"({"listen":"127.0.0.1"})", dns + "listen：必须为 IP:端口，端口 0 表示禁用"},
      {R"({"listen":"[fe80::1%eth0]:53"})", R"({"listen":"[fe80::1%eth0]:53"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(cleanDNSOverrides, c.in), c.want) << c.in;

  // The value alone is 65536 bytes, exactly 64 KiB, and the JSON around it adds 30 more. The size
  // message comes before the policy entry itself is judged.
  std::string big = R"({"nameserver-policy":{"a":")" + std::string(65536, 'x') + R"("}})";
  EXPECT_EQ(Clean(cleanDNSOverrides, big), "INVALID_SETTINGS DNS 覆盖无效或超过 64KiB");
}

TEST(SettingsDNS, ListenDisabled) {
  // An empty address or port 0 means that no listener is wanted. An address with a missing or
  // unreadable port does not count as disabled, so a malformed entry is not mistaken for a wish to
  // switch the listener off.
  EXPECT_TRUE(dnsListenDisabled(""));
  EXPECT_TRUE(dnsListenDisabled("127.0.0.1:0"));
  EXPECT_TRUE(dnsListenDisabled("[::]:0"));
  EXPECT_FALSE(dnsListenDisabled("127.0.0.1:53"));
  EXPECT_FALSE(dnsListenDisabled("127.0.0.1"));
  EXPECT_FALSE(dnsListenDisabled("127.0.0.1:x"));
}

TEST(SettingsTun, CleanTable) {
  const std::string bad = "INVALID_SETTINGS TUN 设置格式或取值无效：";
  std::string hijack17 = "[";
  // "any:53" is valid, as the last row of the table shows, so these 17 entries are refused for
  // their number alone.
  for (int i = 0; i < 17; ++i) hijack17 += std::string(i ? "," : "") + "\"any:53\"";
  hijack17 += "]";
  const Case cases[] = {
      {R"({})", "none"},
      {R"({"stack":"","mtu":null,"dnsHijack":[],"autoRoute":null,"strictRoute":" "})", "none"},
      {R"({"mtu":1500.5})", bad + "mtu"},
      {R"({"mtu":1279})", bad + "mtu"},
      {R"({"mtu":"1500"})", bad + "mtu"},
      {R"({"stack":"System"})", bad + "stack"},
      {R"({"autoRoute":"true"})", bad + "autoRoute"},
      {R"({"enable":true})", "INVALID_SETTINGS 不支持的 TUN 设置：enable；enable/device/fd/地址由平台管理"},
      {"{\"dnsHijack\":" + hijack17 + "}", bad + "dnsHijack"},
      {R"({"dnsHijack":["dns://1.1.1.1:53"]})", bad + "dnsHijack"},
      {R"({"dnsHijack":["1.1.1.1"]})", bad + "dnsHijack"},
      {R"({"dnsHijack":["any:0"]})", bad + "dnsHijack"},
      {R"({"dnsHijack":["localhost:53"]})", bad + "dnsHijack"},
      {R"({"mtu":9000,"stack":"mixed","dnsHijack":["udp://1.1.1.1:53","tcp://any:53","[::1]:53","any:53"]})",
       R"({"dnsHijack":["udp://1.1.1.1:53","tcp://any:53","[::1]:53","any:53"],"mtu":9000,"stack":"mixed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(cleanTunSettings, c.in), c.want) << c.in;
  std::string head = R"({"stack":"gvisor","dnsHijack":[)";
  // Each round adds nine bytes, so the list ends up with about 1,800 entries. That is also far
  // past the number allowed for dnsHijack, so the message expected below shows that the total size
  // is checked before the single keys.
  std::string body;
  while (head.size() + body.size() + 2 < 16385) body += std::string(body.empty() ? "" : ",") + "\"any:53\"";
  std::string big = head + body + "]}";
  // Over 16 KiB in all, even though every key is valid.
  EXPECT_GT(big.size(), 16384u);
  EXPECT_EQ(Clean(cleanTunSettings, big), "INVALID_SETTINGS TUN 设置必须为不超过16KiB的对象");
}

TEST(SettingsTun, RouteExclusions) {
  auto list = [](std::string_view dnsJSON, bool ipv6) {
    value::JSONReadOptions o;
    o.numbers_as_float = true;
    // The DNS section is passed as a parsed value, not as cleaned settings. The result is used
    // unchecked, so each input here has to be one the function accepts.
    auto r = tunRouteExclusions(*value::ParseJSON(dnsJSON, o), ipv6);
    std::string out;
    for (const auto& p : *r) out += p.ToString() + " ";
    return out;
  };
  std::string base = list("{}", true);
  EXPECT_TRUE(base.starts_with("10.0.0.0/8 127.0.0.0/8 239.0.0.0/8 172.16.0.0/12 169.254.0.0/16 192.168.0.0/16 "
                               "224.0.0.0/24 255.255.255.255/32 fc00::/8 fd00::/9 fd80::/10 fe80::/10 "))
      << base;
  // Both spellings name the same network and differ only in how the zeros are shortened, so the
  // test does not depend on that choice.
  EXPECT_TRUE(base.ends_with("fdfe:dcba:9876:0:0:0:0:4/126 ::/127 ") || base.ends_with("fdfe:dcba:9876::4/126 ::/127 ")) << base;
  // The block fdfe:dcba:9876::/126, the addresses ending in 0 to 3, must stay out of the
  // exclusions. This is why fc00::/7 appears as a series of smaller networks around it, down to
  // the ::4/126 checked above.
  EXPECT_EQ(base.find("fdfe:dcba:9876::/126"), std::string::npos);

  std::string fake = list(R"({"enable":true,"enhanced-mode":"FAKE-IP","fake-ip-range":"10.10.0.1/16"})", true);
  EXPECT_EQ(fake.find("10.0.0.0/8 "), std::string::npos);
  EXPECT_NE(fake.find("10.0.0.0/13 "), std::string::npos);
  EXPECT_EQ(fake.find("10.10.0.0/16"), std::string::npos);
  EXPECT_EQ(list(R"({"enable":true,"enhanced-mode":"fake-ip","fake-ip-range":"198.18.0.1/16"})", true), base);
  EXPECT_EQ(list(R"({"enable":false,"enhanced-mode":"fake-ip","fake-ip-range":"10.10.0.1/16"})", true), base);

  std::string v6 = R"({"enable":true,"enhanced-mode":"fake-ip","ipv6":true,"fake-ip-range6":"fd00:1::/64"})";
  // fd00:1::/64 lies inside fd00::/9, so it changes the list, but only when IPv6 is on both in the
  // argument and in the DNS section. The next two checks switch off one of them at a time.
  EXPECT_NE(list(v6, true), base);
  EXPECT_EQ(list(v6, false), base);
  EXPECT_EQ(list(R"({"enable":true,"enhanced-mode":"fake-ip","ipv6":false,"fake-ip-range6":"fd00:1::/64"})", true), base);
}

TEST(SettingsTun, SectionFromSettings) {
  auto yaml = [](std::string_view json) {
    // Unlike in Clean, the keys are not sorted here, so the expected texts also fix the order in
    // which the section is built.
    return *value::ToJSON(value::Value(tunSettingsYAML(MaybeJSONMap(json))));
  };
  // Settings without any key still give a full section, so the engine gets explicit values for
  // stack, mtu and the rest.
  EXPECT_EQ(yaml("{}"), R"({"enable":false,"stack":"gvisor","mtu":1500,"auto-route":true,"auto-detect-interface":true,)"
                        R"("strict-route":false,"dns-hijack":["any:53"]})");
  // All five settable keys are changed, and camel-case names become dashed ones. enable stays
  // false and auto-detect-interface stays true, because neither is taken from these settings;
  // cleanTunSettings refuses an enable key.
  EXPECT_EQ(yaml(R"({"stack":"system","mtu":9000,"autoRoute":false,"strictRoute":true,"dnsHijack":["udp://1.1.1.1:53"]})"),
            R"({"enable":false,"stack":"system","mtu":9000,"auto-route":false,"auto-detect-interface":true,)"
            R"("strict-route":true,"dns-hijack":["udp://1.1.1.1:53"]})");
}

}  // namespace
}  // namespace zarvo::coreadapter::settings
