#include "engine/listener/config/tun.h"

#include <algorithm>
#include <type_traits>

namespace zarvo::lconfig {

namespace {

// One line per field, in record order: member, key, whether the JSON form
// writes it when empty (Always) or leaves it out (Omit), whether Equal looks
// at it, and whether Sort orders it.
#define ZARVO_TUN_FIELDS(X)                                                                      \
  X(Enable, "enable", Always, Compared, Kept)                                                    \
  X(Device, "device", Always, Compared, Kept)                                                    \
  X(Stack, "stack", Always, Compared, Kept)                                                      \
  X(DNSMode, "dns-mode", Always, Compared, Kept)                                                 \
  X(DNSHijack, "dns-hijack", Always, Compared, Sorted)                                           \
  X(AutoRoute, "auto-route", Always, Compared, Kept)                                             \
  X(AutoDetectInterface, "auto-detect-interface", Always, Compared, Kept)                        \
  X(MTU, "mtu", Omit, Compared, Kept)                                                            \
  X(GSO, "gso", Omit, Compared, Kept)                                                            \
  X(GSOMaxSize, "gso-max-size", Omit, Compared, Kept)                                            \
  X(Inet4Address, "inet4-address", Omit, Compared, Sorted)                                       \
  X(Inet6Address, "inet6-address", Omit, Compared, Sorted)                                       \
  X(IPRoute2TableIndex, "iproute2-table-index", Omit, Compared, Kept)                            \
  X(IPRoute2RuleIndex, "iproute2-rule-index", Omit, Compared, Kept)                              \
  X(AutoRedirect, "auto-redirect", Omit, Compared, Kept)                                         \
  X(AutoRedirectInputMark, "auto-redirect-input-mark", Omit, Compared, Kept)                     \
  X(AutoRedirectOutputMark, "auto-redirect-output-mark", Omit, Compared, Kept)                   \
  X(AutoRedirectIPRoute2FallbackRuleIndex, "auto-redirect-iproute2-fallback-rule-index", Omit,   \
    Compared, Kept)                                                                              \
  X(LoopbackAddress, "loopback-address", Omit, Ignored, Kept)                                    \
  X(StrictRoute, "strict-route", Omit, Compared, Kept)                                           \
  X(RouteAddress, "route-address", Omit, Compared, Sorted)                                       \
  X(RouteAddressSet, "route-address-set", Omit, Compared, Sorted)                                \
  X(RouteExcludeAddress, "route-exclude-address", Omit, Compared, Sorted)                        \
  X(RouteExcludeAddressSet, "route-exclude-address-set", Omit, Compared, Sorted)                 \
  X(IncludeInterface, "include-interface", Omit, Compared, Sorted)                               \
  X(ExcludeInterface, "exclude-interface", Omit, Compared, Sorted)                               \
  X(IncludeUID, "include-uid", Omit, Compared, Sorted)                                           \
  X(IncludeUIDRange, "include-uid-range", Omit, Compared, Sorted)                                \
  X(ExcludeUID, "exclude-uid", Omit, Compared, Sorted)                                           \
  X(ExcludeUIDRange, "exclude-uid-range", Omit, Compared, Sorted)                                \
  X(ExcludeSrcPort, "exclude-src-port", Omit, Ignored, Kept)                                     \
  X(ExcludeSrcPortRange, "exclude-src-port-range", Omit, Ignored, Kept)                          \
  X(ExcludeDstPort, "exclude-dst-port", Omit, Ignored, Kept)                                     \
  X(ExcludeDstPortRange, "exclude-dst-port-range", Omit, Ignored, Kept)                          \
  X(IncludeAndroidUser, "include-android-user", Omit, Compared, Sorted)                          \
  X(IncludePackage, "include-package", Omit, Compared, Sorted)                                   \
  X(ExcludePackage, "exclude-package", Omit, Compared, Sorted)                                   \
  X(IncludeMACAddress, "include-mac-address", Omit, Compared, Sorted)                            \
  X(ExcludeMACAddress, "exclude-mac-address", Omit, Compared, Sorted)                            \
  X(EndpointIndependentNat, "endpoint-independent-nat", Omit, Compared, Kept)                    \
  X(UDPTimeout, "udp-timeout", Omit, Compared, Kept)                                             \
  X(ICMPTimeout, "icmp-timeout", Omit, Compared, Kept)                                           \
  X(DisableICMPForwarding, "disable-icmp-forwarding", Omit, Compared, Kept)                      \
  X(CongestionController, "congestion-controller", Omit, Compared, Kept)                         \
  X(FileDescriptor, "file-descriptor", Always, Compared, Kept)                                   \
  X(Inet4RouteAddress, "inet4-route-address", Omit, Compared, Sorted)                            \
  X(Inet6RouteAddress, "inet6-route-address", Omit, Compared, Sorted)                            \
  X(Inet4RouteExcludeAddress, "inet4-route-exclude-address", Omit, Compared, Sorted)             \
  X(Inet6RouteExcludeAddress, "inet6-route-exclude-address", Omit, Compared, Sorted)             \
  X(RecvMsgX, "recvmsgx", Omit, Compared, Kept)                                                  \
  X(SendMsgX, "sendmsgx", Omit, Compared, Kept)                                                  \
  X(ProcessorsPerChannel, "processors-per-channel", Omit, Compared, Kept)

// The struct tag of a field: every key optional when decoding with the
// "inbound" or "yaml" tag (a `tun` mapping names only what it changes); the
// JSON tag tells which fields the JSON form always writes.
#define ZARVO_TUN_TAG_Always(key) "inbound:\"" key ",omitempty\" yaml:\"" key ",omitempty\" json:\"" key "\""
#define ZARVO_TUN_TAG_Omit(key) "inbound:\"" key ",omitempty\" yaml:\"" key ",omitempty\" json:\"" key ",omitempty\""

// Prefixes: invalid before IPv4 before IPv6, then shorter first, then by
// address.
bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  auto rank = [](const netip::Prefix& p) { return p.IsValid() ? (p.addr().Is4() ? 1 : 2) : 0; };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  if (a.bits() != b.bits()) return a.bits() < b.bits();
  return a.addr() < b.addr();
}

template <bool kDo, class T>
void SortIf(T& v) {
  if constexpr (!kDo)
    return;
  else if constexpr (std::is_same_v<T, std::vector<netip::Prefix>>)
    std::sort(v.begin(), v.end(), PrefixLess);
  else
    std::sort(v.begin(), v.end());
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, constant::TUNStack>)
    return v == constant::TUNStack::GVisor;
  else
    return v.empty();
}

value::Value Element(const std::string& s) { return s; }
value::Value Element(const netip::Prefix& p) { return p.ToString(); }
value::Value Element(const netip::Addr& a) { return a.ToString(); }
template <class T>
  requires std::is_arithmetic_v<T>
value::Value Element(T n) {
  return n;
}
value::Value Element(constant::TUNStack s) { return std::string(constant::String(s)); }
template <class T>
value::Value Element(const std::vector<T>& v) {
  value::Sequence seq;
  seq.reserve(v.size());
  for (const auto& e : v) seq.push_back(Element(e));
  return seq;
}

constexpr bool kAlways = true, kOmit = false;
constexpr bool kCompared = true, kIgnored = false;
constexpr bool kSorted = true, kKept = false;

}  // namespace

void Tun::Sort() {
#define ZARVO_TUN_SORT(member, key, json, cmp, sorted) \
  SortIf<k##sorted>(member);
  ZARVO_TUN_FIELDS(ZARVO_TUN_SORT)
#undef ZARVO_TUN_SORT
}

bool Tun::Equal(const Tun& other) const {
#define ZARVO_TUN_EQUAL(member, key, json, cmp, sorted) \
  if constexpr (k##cmp)                                 \
    if (!(member == other.member)) return false;
  ZARVO_TUN_FIELDS(ZARVO_TUN_EQUAL)
#undef ZARVO_TUN_EQUAL
  return true;
}

value::Value Tun::ToValue() const {
  value::Mapping m;
#define ZARVO_TUN_WRITE(member, key, json, cmp, sorted) \
  if (k##json || !IsZero(member)) m.Set(key, Element(member));
  ZARVO_TUN_FIELDS(ZARVO_TUN_WRITE)
#undef ZARVO_TUN_WRITE
  return m;
}

const structure::RecordInfo& Tun::Fields() {
  using S = Tun;
  static const structure::RecordInfo info("Tun", {
#define ZARVO_TUN_FIELD(member, key, json, cmp, sorted) \
  structure::Field<&S::member>(#member, ZARVO_TUN_TAG_##json(key)),
      ZARVO_TUN_FIELDS(ZARVO_TUN_FIELD)
#undef ZARVO_TUN_FIELD
  });
  return info;
}

#undef ZARVO_TUN_TAG_Always
#undef ZARVO_TUN_TAG_Omit
#undef ZARVO_TUN_FIELDS

}  // namespace zarvo::lconfig
