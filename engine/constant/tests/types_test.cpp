/*
 * Pins the numbers, printed names and accepted texts of the engine's enumerations, together with
 * their JSON forms and error texts. Number tables cast plain integers to each enumeration and
 * include values past the end, which must print a fallback instead of failing. The enumerations
 * that are read from configuration text share one checker that tries every case as plain text and,
 * where it is accepted, as JSON as well. The last tests cover the two formatting libraries and the
 * replaceable engine version, which is process-wide state.
 */
#include "engine/constant/types.h"

#include <gtest/gtest.h>

#include "engine/common/value/json.h"
#include "engine/constant/version.h"

namespace zarvo::constant {
namespace {

// The numbers are what the core and the configuration see, so they are
// checked one by one: a value added in the middle shifts all later ones.
TEST(TypesTest, InboundTypesByNumber) {
  struct Row {
    std::string_view keyword, name;
  };
  // A row's position is the number expected for its type: TUN stands at index 12, so ParseType
  // must return 12 for it. Rows therefore have to stay in the order of the enumeration. The
  // keyword is what is read and the name is what is printed, and they often differ in case.
  const Row rows[] = {
      {"HTTP", "HTTP"},
      {"HTTPS", "HTTPS"},
      {"SOCKS4", "Socks4"},
      {"SOCKS5", "Socks5"},
      {"SHADOWSOCKS", "ShadowSocks"},
      {"SNELL", "Snell"},
      {"VMESS", "Vmess"},
      {"VLESS", "Vless"},
      {"REDIR", "Redir"},
      {"TPROXY", "TProxy"},
      {"TROJAN", "Trojan"},
      {"TUNNEL", "Tunnel"},
      {"TUN", "Tun"},
      {"TUIC", "Tuic"},
      {"HYSTERIA2", "Hysteria2"},
      {"ANYTLS", "AnyTLS"},
      {"MIERU", "Mieru"},
      {"SUDOKU", "Sudoku"},
      {"TRUSTTUNNEL", "TrustTunnel"},
      {"SHADOWQUIC", "ShadowQuic"},
      {"INNER", "Inner"},
  };
  // Ties the table's length to the check on INNER below: 21 rows cover 0 to 20, so a type added at
  // the end needs both numbers and the fallback check on 21 changed.
  static_assert(std::size(rows) == 21);
  EXPECT_EQ(static_cast<int>(Type::INNER), 20);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].keyword);
    auto t = ParseType(rows[i].keyword);
    // Stops the test on a failed parse, since the next checks dereference the result.
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(static_cast<size_t>(*t), i);
    EXPECT_EQ(String(*t), rows[i].name);
    EXPECT_EQ(MarshalJSON(*t), "\"" + std::string(rows[i].name) + "\"");
  }
  EXPECT_EQ(String(static_cast<Type>(21)), "Unknown");
  EXPECT_EQ(MarshalJSON(static_cast<Type>(200)), "\"Unknown\"");

  // Only the exact upper-case keyword reads; the rule parser expands SOCKS
  // itself.
  for (std::string_view bad : {"http", "Socks5", "SOCKS", "", "INNER ", "Inner"}) {
    auto t = ParseType(bad);
    ASSERT_FALSE(t) << bad;
    // The error repeats the input unchanged, so "INNER " keeps its trailing space and an empty
    // input leaves the message ending in a space.
    EXPECT_EQ(t.error().Text(), "unknown type: " + std::string(bad));
  }
}

// Here each row spells out its number, so a failure names the value that moved. The first number
// past the end and a large one both have to print Unknown.
TEST(TypesTest, AdapterAndRuleTypesByNumber) {
  const std::pair<int, std::string_view> adapters[] = {
      {0, "Direct"},       {1, "Reject"},      {2, "RejectDrop"},   {3, "Compatible"},   {4, "Pass"},
      {5, "PassRule"},     {6, "Rematch"},     {7, "Dns"},          {8, "Relay"},        {9, "Selector"},
      {10, "Fallback"},    {11, "URLTest"},    {12, "LoadBalance"}, {13, "Shadowsocks"}, {14, "ShadowsocksR"},
      {15, "Snell"},       {16, "Socks5"},     {17, "Http"},        {18, "Vmess"},       {19, "Vless"},
      {20, "Trojan"},      {21, "Hysteria"},   {22, "Hysteria2"},   {23, "WireGuard"},   {24, "Tuic"},
      {25, "Ssh"},         {26, "Mieru"},      {27, "AnyTLS"},      {28, "Sudoku"},      {29, "Masque"},
      {30, "TrustTunnel"}, {31, "ShadowQuic"}, {32, "OpenVPN"},     {33, "Tailscale"},   {34, "ZeroTier"},
      {35, "EasyTier"},    {36, "GostRelay"},  {37, "Unknown"},     {255, "Unknown"},
  };
  for (auto [v, name] : adapters) EXPECT_EQ(String(static_cast<AdapterType>(v)), name) << v;
  // A type added after the last one would still pass the named rows; it shows up because 37 would
  // no longer print Unknown.
  EXPECT_EQ(static_cast<int>(AdapterType::GostRelay), 36);

  // The three logical rules print in capitals, unlike the mixed case of the others.
  const std::pair<int, std::string_view> rules[] = {
      {0, "Domain"},
      {1, "DomainSuffix"},
      {2, "DomainKeyword"},
      {3, "DomainRegex"},
      {4, "DomainWildcard"},
      {5, "GeoSite"},
      {6, "GeoIP"},
      {7, "SrcGeoIP"},
      {8, "IPASN"},
      {9, "SrcIPASN"},
      {10, "IPCIDR"},
      {11, "SrcIPCIDR"},
      {12, "IPSuffix"},
      {13, "SrcIPSuffix"},
      {14, "SrcPort"},
      {15, "DstPort"},
      {16, "InPort"},
      {17, "DSCP"},
      {18, "InUser"},
      {19, "InName"},
      {20, "InType"},
      {21, "ProcessName"},
      {22, "ProcessPath"},
      {23, "ProcessNameRegex"},
      {24, "ProcessPathRegex"},
      {25, "ProcessNameWildcard"},
      {26, "ProcessPathWildcard"},
      {27, "RematchName"},
      {28, "RuleSet"},
      {29, "Network"},
      {30, "Uid"},
      {31, "SubRules"},
      {32, "Match"},
      {33, "AND"},
      {34, "OR"},
      {35, "NOT"},
      {36, "Unknown"},
      {200, "Unknown"},
  };
  for (auto [v, name] : rules) EXPECT_EQ(String(static_cast<RuleType>(v)), name) << v;
  EXPECT_EQ(static_cast<int>(RuleType::NOT), 35);
}

// The fallback for a network is invalid, not unknown, and the JSON form quotes the fallback like
// any other name.
TEST(TypesTest, NetworkTexts) {
  const std::pair<int, std::string_view> rows[] = {
      {0, "tcp"}, {1, "udp"}, {2, "all"}, {3, "invalid"}, {255, "invalid"}};
  for (auto [v, name] : rows) {
    EXPECT_EQ(String(static_cast<NetWork>(v)), name);
    EXPECT_EQ(MarshalJSON(static_cast<NetWork>(v)), "\"" + std::string(name) + "\"");
  }
}

// Each configurable enumeration: the texts each value prints, what reads to
// which value, and what is refused with which error.
template <class E>
struct TextCase {
  std::string_view in;
  std::optional<E> want;  // nothing: refused
};

// Runs every case as plain text and, if it is to be accepted, again as JSON. All refused cases in
// one call share a single error text. An accepted text whose value equals start cannot show that
// anything was written, so a table also needs cases with other values: from Normal, "normal"
// proves little but "Fake-IP" does.
template <class E>
void CheckReads(const std::vector<TextCase<E>>& cases, std::string_view error, E start) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    E out = start;
    auto r = UnmarshalText(out, c.in);
    if (!c.want) {
      // A fatal check returns from this helper only, so the calling test carries on with its next
      // statements.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), error);
      EXPECT_EQ(out, start) << "a refused text leaves the value alone";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(out, *c.want);
    // The JSON form reads the same way, and writes the value's text back.
    E from_json = start;
    auto j = UnmarshalJSON(from_json, value::QuoteJSON(c.in));
    ASSERT_TRUE(j) << j.error().Text();
    EXPECT_EQ(from_json, *c.want);
    // What is written is the value's own spelling, not the input's: "Fake-IP" is read and
    // "fake-ip" is written.
    EXPECT_EQ(MarshalJSON(out), value::QuoteJSON(String(out)));
  }
}

// Mapping is spelled redir-host both when printed and when read. Reading ignores case but does not
// trim, so " normal" is refused.
TEST(TypesTest, DNSModeTexts) {
  const std::pair<int, std::string_view> names[] = {{0, "normal"}, {1, "fake-ip"}, {2, "redir-host"},
                                                    {3, "hosts"},  {4, "unknown"}, {99, "unknown"}};
  for (auto [v, name] : names) EXPECT_EQ(String(static_cast<DNSMode>(v)), name);
  CheckReads<DNSMode>(
      {
          {"normal", DNSMode::Normal},
          {"Fake-IP", DNSMode::FakeIP},
          {"REDIR-HOST", DNSMode::Mapping},
          // Flows get hosts from the hosts table; it is never configured.
          {"hosts", std::nullopt},
          {"fakeip", std::nullopt},
          {"", std::nullopt},
          {" normal", std::nullopt},
      },
      "invalid mode", DNSMode::Normal);
  // Hosts can be written but not read, so JSON produced from a flow in this mode does not read
  // back as a DNSMode.
  EXPECT_EQ(MarshalJSON(DNSMode::Hosts), "\"hosts\"");
}

TEST(TypesTest, FilterModeAndTUNStackTexts) {
  const std::pair<int, std::string_view> modes[] = {
      {0, "blacklist"}, {1, "whitelist"}, {2, "rule"}, {3, "unknown"}};
  for (auto [v, name] : modes) EXPECT_EQ(String(static_cast<FilterMode>(v)), name);
  CheckReads<FilterMode>({{"blacklist", FilterMode::BlackList},
                          {"WhiteList", FilterMode::WhiteList},
                          {"RULE", FilterMode::Rule},
                          {"black", std::nullopt},
                          {"", std::nullopt}},
                         "invalid mode", FilterMode::Rule);

  // Stack names print in mixed case, gVisor for example, yet read in any case.
  const std::pair<int, std::string_view> stacks[] = {
      {0, "gVisor"}, {1, "System"}, {2, "Mixed"}, {3, "Mips"}, {4, "unknown"}};
  for (auto [v, name] : stacks) EXPECT_EQ(String(static_cast<TUNStack>(v)), name);
  CheckReads<TUNStack>({{"GVISOR", TUNStack::GVisor},
                        {"gvisor", TUNStack::GVisor},
                        {"system", TUNStack::System},
                        {"Mixed", TUNStack::Mixed},
                        {"MIPS", TUNStack::Mips},
                        {"lwip", std::nullopt},
                        {"", std::nullopt}},
                       "invalid tun stack", TUNStack::Mixed);
  TUNStack s = TUNStack::System;
  ASSERT_TRUE(UnmarshalText(s, "GVISOR"));
  EXPECT_EQ(MarshalJSON(s), "\"gVisor\"");
}

// Unlike the other modes, a text that is not recognised, even an empty one, reads as DualStack
// instead of giving an error. Numbers past the end print dual for the same value.
TEST(TypesTest, DNSPreferNeverFailsOnText) {
  const std::pair<int, std::string_view> names[] = {{0, "dual"},        {1, "ipv4"},        {2, "ipv6"},
                                                    {3, "ipv4-prefer"}, {4, "ipv6-prefer"}, {5, "dual"},
                                                    {9, "dual"}};
  for (auto [v, name] : names) EXPECT_EQ(String(static_cast<DNSPrefer>(v)), name);
  const std::pair<std::string_view, DNSPrefer> reads[] = {
      {"IPv4-Prefer", DNSPrefer::IPv4Prefer}, {"ipv6", DNSPrefer::IPv6Only},
      {"IPV4", DNSPrefer::IPv4Only},          {"ipv6-prefer", DNSPrefer::IPv6Prefer},
      {"whatever", DNSPrefer::DualStack},     {"", DNSPrefer::DualStack}};
  for (auto [text, want] : reads) {
    // Starts from a value other than DualStack, so "whatever" passes only if the fallback is
    // really stored.
    DNSPrefer p = DNSPrefer::IPv6Only;
    UnmarshalText(p, text);
    EXPECT_EQ(p, want) << text;
    // Reset before the JSON reading; otherwise the result of the plain reading would satisfy the
    // check below.
    p = DNSPrefer::IPv6Only;
    ASSERT_TRUE(UnmarshalJSON(p, value::QuoteJSON(text)));
    EXPECT_EQ(p, want) << text;
  }
  EXPECT_EQ(MarshalJSON(static_cast<DNSPrefer>(9)), "\"dual\"");
}

TEST(TypesTest, JSONThatIsNoStringIsRefused) {
  struct Case {
    std::string_view json, error;
  };
  // The JSON kind is checked before the text is looked at, so these errors name the kind found and
  // not the mode. Null is the exception, as it passes for an empty string and fails later, in the
  // mode lookup.
  const Case cases[] = {
      {"1", "json: cannot unmarshal number into Go value of type string"},
      {"true", "json: cannot unmarshal bool into Go value of type string"},
      {"[\"normal\"]", "json: cannot unmarshal array into Go value of type string"},
      {"{}", "json: cannot unmarshal object into Go value of type string"},
      // A null reads as an empty text, which no mode accepts.
      {"null", "invalid mode"},
  };
  for (const auto& c : cases) {
    DNSMode m = DNSMode::FakeIP;
    auto r = UnmarshalJSON(m, c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), c.error);
    // A refused value must leave the earlier mode in place, just as with plain text.
    EXPECT_EQ(m, DNSMode::FakeIP);
  }
  DNSMode m = DNSMode::Normal;
  EXPECT_FALSE(UnmarshalJSON(m, "\"fake-ip"));  // not JSON at all
  DNSPrefer p = DNSPrefer::IPv4Only;
  // Accepting any text does not extend to other JSON kinds: 4 is refused although IPv6Prefer has
  // that number. Null again counts as an empty text, which here means DualStack and no error.
  EXPECT_FALSE(UnmarshalJSON(p, "4"));
  ASSERT_TRUE(UnmarshalJSON(p, "null"));
  EXPECT_EQ(p, DNSPrefer::DualStack);
}

// The enumerations have to print by name through both text::Sprintf and fmt::format, so a new one
// needs support in each. %q adds quotes around the name, and %T gives the type's name and not the
// value's.
TEST(TypesTest, PrintsThroughBothFormatters) {
  EXPECT_EQ(text::Sprintf("[%s] %v %s", NetWork::UDP, Type::INNER, DNSMode::FakeIP), "[udp] Inner fake-ip");
  EXPECT_EQ(text::Sprintf("%q", AdapterType::URLTest), "\"URLTest\"");
  EXPECT_EQ(text::Sprintf("%T", RuleType::GeoIP), "constant.RuleType");
  EXPECT_EQ(fmt::format("{} {} {}", TUNStack::GVisor, FilterMode::WhiteList, DNSPrefer::IPv6Prefer),
            "gVisor whitelist ipv6-prefer");
}

// The version is shared by the whole process, so the test keeps the old one and puts it back. It
// also expects the initial value, so no test that ran earlier in the process may leave a different
// one.
TEST(TypesTest, EngineVersionCanBeReplaced) {
  EXPECT_EQ(kEngineName, "harlun");
  std::string before = EngineVersion();
  EXPECT_EQ(before, "1.10.0");
  SetEngineVersion("v1.19.34");
  // A non-fatal check, so a mismatch still reaches the restore that follows.
  EXPECT_EQ(EngineVersion(), "v1.19.34");
  SetEngineVersion(before);
}

}  // namespace
}  // namespace zarvo::constant
