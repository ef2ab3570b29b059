// The settings record of a TUN inbound: filled from the `tun` section of the
// configuration, from a named "tun" inbound or from the desktop's TUN
// control; the listener manager keeps the last one and compares with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/common/structure/netip_codec.h"
#include "engine/common/structure/structure.h"
#include "engine/common/value/value.h"
#include "engine/constant/types.h"

namespace zarvo::lconfig {

struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::string DNSMode;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<netip::Addr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<netip::Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<netip::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;   // seconds
  int64_t ICMPTimeout = 0;  // seconds
  bool DisableICMPForwarding = false;
  std::string CongestionController;
  int64_t FileDescriptor = 0;
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;
  int64_t ProcessorsPerChannel = 0;

  // Sorts the comparable lists in place (prefixes: family, then length,
  // then address).
  void Sort();
  // Every field but loopback-address and the four exclude-port lists.
  bool Equal(const Tun& other) const;
  // The JSON/YAML form: keys as in the document, fields in record order,
  // the always-written ones even when empty.
  value::Value ToValue() const;

  static const structure::RecordInfo& Fields();
};

}  // namespace zarvo::lconfig

namespace zarvo::structure {
// The `stack` key: "gvisor", "system", "mixed", "mips" in any case.
template <>
struct TextCodec<constant::TUNStack> {
  static constexpr std::string_view kName = "constant.TUNStack";
  static std::optional<Error> Unmarshal(constant::TUNStack& out, std::string_view s) {
    if (auto r = constant::UnmarshalText(out, s); !r) return r.error();
    return std::nullopt;
  }
};
}  // namespace zarvo::structure
