// The engine's small enumerations with their text forms: outbound adapter
// kinds, inbound kinds, transports, rule kinds, DNS modes and preferences,
// fake-IP filter modes and TUN stacks. The numbers are part of the contract
// (the core reads them), so values are never reordered.
//
// Each enumeration prints through String(); those the configuration names
// also read from text (UnmarshalText, case-insensitive) and write and read
// their JSON form, a JSON string of the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/text/format.h"

namespace zarvo::constant {

// Kind of an outbound adapter or group.
enum class AdapterType : uint8_t {
  Direct,
  Reject,
  RejectDrop,
  Compatible,
  Pass,
  PassRule,
  Rematch,
  Dns,
  Relay,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  Shadowsocks,
  ShadowsocksR,
  Snell,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Ssh,
  Mieru,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
  ShadowQuic,
  OpenVPN,
  Tailscale,
  ZeroTier,
  EasyTier,
  GostRelay,
};
// "Direct" ... "GostRelay"; "Unknown" for any other value.
std::string_view String(AdapterType t) noexcept;

// Kind of the inbound that accepted a flow.
enum class Type : uint8_t {
  HTTP,
  HTTPS,
  SOCKS4,
  SOCKS5,
  SHADOWSOCKS,
  SNELL,
  VMESS,
  VLESS,
  REDIR,
  TPROXY,
  TROJAN,
  TUNNEL,
  TUN,
  TUIC,
  HYSTERIA2,
  ANYTLS,
  MIERU,
  SUDOKU,
  TRUSTTUNNEL,
  SHADOWQUIC,
  // Flows the engine opens itself through its inner inbound.
  INNER,
};
// The display name ("Socks5", "ShadowSocks", "Inner"); "Unknown" beyond INNER.
std::string_view String(Type t) noexcept;
// Exactly the upper-case keyword ("SOCKS5"); callers upper-case first.
// Anything else fails with "unknown type: <text>".
Result<Type> ParseType(std::string_view keyword);
// The display name as a JSON string.
std::string MarshalJSON(Type t);

// Transport of a flow.
enum class NetWork : uint8_t { TCP = 0, UDP = 1, ALLNet = 2, InvalidNet = 0xff };
// "tcp", "udp", "all"; "invalid" for any other value.
std::string_view String(NetWork n) noexcept;
std::string MarshalJSON(NetWork n);

// Kind of rule (the keywords of rule lines are the rule parser's).
enum class RuleType : uint8_t {
  Domain,
  DomainSuffix,
  DomainKeyword,
  DomainRegex,
  DomainWildcard,
  GeoSite,
  GeoIP,
  SrcGeoIP,
  IPASN,
  SrcIPASN,
  IPCIDR,
  SrcIPCIDR,
  IPSuffix,
  SrcIPSuffix,
  SrcPort,
  DstPort,
  InPort,
  DSCP,
  InUser,
  InName,
  InType,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  RematchName,
  RuleSet,
  Network,
  Uid,
  SubRules,
  Match,
  AND,
  OR,
  NOT,
};
// "Domain" ... "NOT"; "Unknown" beyond NOT.
std::string_view String(RuleType t) noexcept;

// How a flow's destination name was obtained; also the DNS server's mode.
enum class DNSMode : uint8_t { Normal, FakeIP, Mapping, Hosts };
// "normal", "fake-ip", "redir-host", "hosts"; "unknown" otherwise.
std::string_view String(DNSMode m) noexcept;
// Lower-cased "normal", "fake-ip" or "redir-host"; anything else ("hosts"
// included) fails with "invalid mode". out is left alone on failure.
Result<void> UnmarshalText(DNSMode& out, std::string_view text);
std::string MarshalJSON(DNSMode m);
Result<void> UnmarshalJSON(DNSMode& out, std::string_view json);

// Address-family preference.
enum class DNSPrefer : uint8_t { DualStack, IPv4Only, IPv6Only, IPv4Prefer, IPv6Prefer };
// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; "dual" otherwise.
std::string_view String(DNSPrefer p) noexcept;
// Lower-cased text selects the value; an unknown text gives dual, never an
// error.
void UnmarshalText(DNSPrefer& out, std::string_view text);
std::string MarshalJSON(DNSPrefer p);
// Fails only for a JSON value that is not a string.
Result<void> UnmarshalJSON(DNSPrefer& out, std::string_view json);

// Fake-IP filter mode.
enum class FilterMode : uint8_t { BlackList, WhiteList, Rule };
// "blacklist", "whitelist", "rule"; "unknown" otherwise.
std::string_view String(FilterMode m) noexcept;
// Lower-cased; anything else fails with "invalid mode".
Result<void> UnmarshalText(FilterMode& out, std::string_view text);
std::string MarshalJSON(FilterMode m);
Result<void> UnmarshalJSON(FilterMode& out, std::string_view json);

// Network stack of the TUN inbound.
enum class TUNStack : uint8_t { GVisor, System, Mixed, Mips };
// "gVisor", "System", "Mixed", "Mips"; "unknown" otherwise.
std::string_view String(TUNStack s) noexcept;
// Compared lower-cased with the lower-cased names; anything else fails with
// "invalid tun stack".
Result<void> UnmarshalText(TUNStack& out, std::string_view text);
std::string MarshalJSON(TUNStack s);
Result<void> UnmarshalJSON(TUNStack& out, std::string_view json);

// An HTTP version by its ALPN name.
using HTTPVersion = std::string;
inline constexpr std::string_view kHTTPVersion11 = "http/1.1";
inline constexpr std::string_view kHTTPVersion2 = "h2";
inline constexpr std::string_view kHTTPVersion3 = "h3";

namespace detail {
template <class T>
concept Enumeration = std::is_same_v<T, AdapterType> || std::is_same_v<T, Type> ||
    std::is_same_v<T, NetWork> || std::is_same_v<T, RuleType> || std::is_same_v<T, DNSMode> ||
    std::is_same_v<T, DNSPrefer> || std::is_same_v<T, FilterMode> || std::is_same_v<T, TUNStack>;
std::string EnumTypeName(AdapterType);
std::string EnumTypeName(Type);
std::string EnumTypeName(NetWork);
std::string EnumTypeName(RuleType);
std::string EnumTypeName(DNSMode);
std::string EnumTypeName(DNSPrefer);
std::string EnumTypeName(FilterMode);
std::string EnumTypeName(TUNStack);
}  // namespace detail

}  // namespace zarvo::constant

// %s and %v print the text form, with fmt and with the Go verbs alike.
template <zarvo::constant::detail::Enumeration E>
struct fmt::formatter<E> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(E e, Ctx& ctx) const {
    std::string_view s = zarvo::constant::String(e);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

template <zarvo::constant::detail::Enumeration E>
struct zarvo::text::GoFormatter<E> {
  static void Format(State& st, E e, char verb) { st.String(zarvo::constant::String(e), verb); }
  static std::string TypeName() { return zarvo::constant::detail::EnumTypeName(E{}); }
};
