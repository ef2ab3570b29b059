#include "engine/constant/types.h"

#include <array>

#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"

namespace zarvo::constant {

namespace {

template <size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& names, size_t i, std::string_view other) {
  return i < N ? names[i] : other;
}

// The index of the name equal to text; N when none is.
template <size_t N>
size_t IndexOf(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == text) return i;
  return N;
}

constexpr std::array<std::string_view, 37> kAdapterNames = {
    "Direct",       "Reject",    "RejectDrop",  "Compatible", "Pass",    "PassRule",    "Rematch",
    "Dns",          "Relay",     "Selector",    "Fallback",   "URLTest", "LoadBalance", "Shadowsocks",
    "ShadowsocksR", "Snell",     "Socks5",      "Http",       "Vmess",   "Vless",       "Trojan",
    "Hysteria",     "Hysteria2", "WireGuard",   "Tuic",       "Ssh",     "Mieru",       "AnyTLS",
    "Sudoku",       "Masque",    "TrustTunnel", "ShadowQuic", "OpenVPN", "Tailscale",   "ZeroTier",
    "EasyTier",     "GostRelay"};

constexpr std::array<std::string_view, 21> kTypeKeywords = {
    "HTTP",      "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",      "VMESS",
    "VLESS",     "REDIR",  "TPROXY", "TROJAN", "TUNNEL",      "TUN",        "TUIC",
    "HYSTERIA2", "ANYTLS", "MIERU",  "SUDOKU", "TRUSTTUNNEL", "SHADOWQUIC", "INNER"};
constexpr std::array<std::string_view, 21> kTypeNames = {
    "HTTP",      "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell",      "Vmess",
    "Vless",     "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",        "Tuic",
    "Hysteria2", "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "ShadowQuic", "Inner"};

constexpr std::array<std::string_view, 3> kNetworkNames = {"tcp", "udp", "all"};

constexpr std::array<std::string_view, 36> kRuleNames = {"Domain",
                                                         "DomainSuffix",
                                                         "DomainKeyword",
                                                         "DomainRegex",
                                                         "DomainWildcard",
                                                         "GeoSite",
                                                         "GeoIP",
                                                         "SrcGeoIP",
                                                         "IPASN",
                                                         "SrcIPASN",
                                                         "IPCIDR",
                                                         "SrcIPCIDR",
                                                         "IPSuffix",
                                                         "SrcIPSuffix",
                                                         "SrcPort",
                                                         "DstPort",
                                                         "InPort",
                                                         "DSCP",
                                                         "InUser",
                                                         "InName",
                                                         "InType",
                                                         "ProcessName",
                                                         "ProcessPath",
                                                         "ProcessNameRegex",
                                                         "ProcessPathRegex",
                                                         "ProcessNameWildcard",
                                                         "ProcessPathWildcard",
                                                         "RematchName",
                                                         "RuleSet",
                                                         "Network",
                                                         "Uid",
                                                         "SubRules",
                                                         "Match",
                                                         "AND",
                                                         "OR",
                                                         "NOT"};

constexpr std::array<std::string_view, 4> kDNSModeNames = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kDNSPreferNames = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                             "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeNames = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 4> kTUNStackNames = {"gVisor", "System", "Mixed", "Mips"};
constexpr std::array<std::string_view, 4> kTUNStackLower = {"gvisor", "system", "mixed", "mips"};

const Error& ErrInvalidMode() {
  static const Error e("invalid mode");
  return e;
}
const Error& ErrInvalidTUNStack() {
  static const Error e("invalid tun stack");
  return e;
}

std::string Quoted(std::string_view s) { return value::QuoteJSON(s); }

// The text inside a JSON string. A JSON null reads as the empty text (it
// then fails or defaults like any unknown text); other kinds are refused.
Result<std::string> JSONText(std::string_view json) {
  auto v = value::ParseJSON(json);
  if (!v) return Fail(v.error());
  switch (v->kind()) {
    case value::Kind::kString:
      return v->AsString();
    case value::Kind::kNull:
      return std::string();
    case value::Kind::kBool:
      return Fail(Error("json: cannot unmarshal bool into Go value of type string"));
    case value::Kind::kSequence:
      return Fail(Error("json: cannot unmarshal array into Go value of type string"));
    case value::Kind::kMapping:
      return Fail(Error("json: cannot unmarshal object into Go value of type string"));
    default:
      return Fail(Error("json: cannot unmarshal number into Go value of type string"));
  }
}

// The value whose name the lower-cased text is, among the first `accepted`
// names; err otherwise, with out left alone.
template <class E, size_t N>
Result<void> ReadLower(E& out, std::string_view text, const std::array<std::string_view, N>& names,
                       size_t accepted, const Error& err) {
  size_t i = IndexOf(names, text::ToLower(text));
  if (i >= accepted) return Fail(err);
  out = static_cast<E>(i);
  return {};
}

// The JSON form: a JSON string read as the enumeration's text.
template <class E>
Result<void> ReadJSON(E& out, std::string_view json) {
  auto t = JSONText(json);
  if (!t) return Fail(t.error());
  if constexpr (std::is_void_v<decltype(UnmarshalText(out, *t))>) {
    UnmarshalText(out, *t);
    return {};
  } else {
    return UnmarshalText(out, *t);
  }
}

}  // namespace

std::string_view String(AdapterType t) noexcept {
  return Lookup(kAdapterNames, static_cast<size_t>(t), "Unknown");
}

std::string_view String(Type t) noexcept { return Lookup(kTypeNames, static_cast<size_t>(t), "Unknown"); }

Result<Type> ParseType(std::string_view keyword) {
  size_t i = IndexOf(kTypeKeywords, keyword);
  if (i == kTypeKeywords.size()) return Fail(Error("unknown type: " + std::string(keyword)));
  return static_cast<Type>(i);
}

std::string MarshalJSON(Type t) { return Quoted(String(t)); }

std::string_view String(NetWork n) noexcept {
  return Lookup(kNetworkNames, static_cast<size_t>(n), "invalid");
}

std::string MarshalJSON(NetWork n) { return Quoted(String(n)); }

std::string_view String(RuleType t) noexcept { return Lookup(kRuleNames, static_cast<size_t>(t), "Unknown"); }

std::string_view String(DNSMode m) noexcept {
  return Lookup(kDNSModeNames, static_cast<size_t>(m), "unknown");
}

Result<void> UnmarshalText(DNSMode& out, std::string_view text) {
  // "hosts" is a mode flows get from the hosts table, never one to configure.
  return ReadLower(out, text, kDNSModeNames, static_cast<size_t>(DNSMode::Hosts), ErrInvalidMode());
}

std::string MarshalJSON(DNSMode m) { return Quoted(String(m)); }

Result<void> UnmarshalJSON(DNSMode& out, std::string_view json) { return ReadJSON(out, json); }

std::string_view String(DNSPrefer p) noexcept {
  return Lookup(kDNSPreferNames, static_cast<size_t>(p), "dual");
}

void UnmarshalText(DNSPrefer& out, std::string_view text) {
  size_t i = IndexOf(kDNSPreferNames, text::ToLower(text));
  out = i == kDNSPreferNames.size() ? DNSPrefer::DualStack : static_cast<DNSPrefer>(i);
}

std::string MarshalJSON(DNSPrefer p) { return Quoted(String(p)); }

Result<void> UnmarshalJSON(DNSPrefer& out, std::string_view json) { return ReadJSON(out, json); }

std::string_view String(FilterMode m) noexcept {
  return Lookup(kFilterModeNames, static_cast<size_t>(m), "unknown");
}

Result<void> UnmarshalText(FilterMode& out, std::string_view text) {
  return ReadLower(out, text, kFilterModeNames, kFilterModeNames.size(), ErrInvalidMode());
}

std::string MarshalJSON(FilterMode m) { return Quoted(String(m)); }

Result<void> UnmarshalJSON(FilterMode& out, std::string_view json) { return ReadJSON(out, json); }

std::string_view String(TUNStack s) noexcept {
  return Lookup(kTUNStackNames, static_cast<size_t>(s), "unknown");
}

Result<void> UnmarshalText(TUNStack& out, std::string_view text) {
  return ReadLower(out, text, kTUNStackLower, kTUNStackLower.size(), ErrInvalidTUNStack());
}

std::string MarshalJSON(TUNStack s) { return Quoted(String(s)); }

Result<void> UnmarshalJSON(TUNStack& out, std::string_view json) { return ReadJSON(out, json); }

namespace detail {
std::string EnumTypeName(AdapterType) { return "constant.AdapterType"; }
std::string EnumTypeName(Type) { return "constant.Type"; }
std::string EnumTypeName(NetWork) { return "constant.NetWork"; }
std::string EnumTypeName(RuleType) { return "constant.RuleType"; }
std::string EnumTypeName(DNSMode) { return "constant.DNSMode"; }
std::string EnumTypeName(DNSPrefer) { return "constant.DNSPrefer"; }
std::string EnumTypeName(FilterMode) { return "constant.FilterMode"; }
std::string EnumTypeName(TUNStack) { return "constant.TUNStack"; }
}  // namespace detail

}  // namespace zarvo::constant
