/*
 * Compares a flow's source or destination address with a prefix or with trailing bits. Both rules
 * get their address from RuleAddr, which may resolve the destination first, and both read their
 * payload with the same prefix parser.
 */
#include "engine/rules/common/ip.h"

#include <cstring>

namespace zarvo::rules::common {

namespace {

// The address bytes in network order: 4 for IPv4, 16 for IPv6, 0 for none.
size_t AddrBytes(const netip::Addr& a, std::array<uint8_t, 16>& out) {
  if (a.Is4()) {
    auto b = a.As4();
    std::memcpy(out.data(), b.data(), 4);
    return 4;
  }
  if (a.Is6()) {
    out = a.As16();
    return 16;
  }
  return 0;
}

}  // namespace

const netip::Addr& RuleAddr(Metadata& m, const RuleMatchHelper& h, bool is_src, bool no_resolve) {
  // Must run before DstIP is read below, so that the returned reference shows the resolved
  // address. A source address is never resolved.
  if (!is_src && !no_resolve && h.ResolveIP) h.ResolveIP();
  return is_src ? m.SrcIP : m.DstIP;
}

RuleMatch IPCIDR::Match(Metadata& m, const RuleMatchHelper& h) const {
  const netip::Addr& ip = RuleAddr(m, h, is_src_, no_resolve_);
  // The zone is dropped so that fe80::1%eth0 can be tested against fe80::/10.
  return Answer(ip.IsValid() && ipnet_.Contains(ip.WithoutZone()), adapter_);
}

Kind IPCIDR::RuleType() const { return is_src_ ? Kind::SrcIPCIDR : Kind::IPCIDR; }

IPCIDROption WithIPCIDRSourceIP(bool v) {
  return [v](IPCIDR& r) { r.SetSourceIP(v); };
}

IPCIDROption WithIPCIDRNoResolve(bool v) {
  return [v](IPCIDR& r) { r.SetNoResolve(v); };
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view payload, std::string_view adapter,
                                          const std::vector<IPCIDROption>& options) {
  auto prefix = netip::ParsePrefix(payload);
  if (!prefix) return Fail(ErrPayload());
  auto rule = std::make_shared<IPCIDR>(*prefix, std::string(adapter));
  for (const auto& o : options) o(*rule);
  return rule;
}

RuleMatch IPSuffix::Match(Metadata& m, const RuleMatchHelper& h) const {
  const netip::Addr& ip = RuleAddr(m, h, is_src_, no_resolve_);
  std::array<uint8_t, 16> bytes{};
  const size_t size = AddrBytes(ip, bytes);
  // Rejects an absent address and one of the other family before any bytes are compared.
  if (size == 0 || size != ip_size_) return {};
  const size_t whole = static_cast<size_t>(bits_) / 8;
  const int rest = bits_ % 8;
  if (std::memcmp(bytes.data() + size - whole, ip_bytes_.data() + size - whole, whole) != 0) return {};
  if (rest != 0) {
    const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
    const size_t at = size - whole - 1;
    if ((bytes[at] & mask) != (ip_bytes_[at] & mask)) return {};
  }
  return {true, adapter_};
}

Kind IPSuffix::RuleType() const { return is_src_ ? Kind::SrcIPSuffix : Kind::IPSuffix; }

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter, bool is_src,
                                              bool no_resolve) {
  auto prefix = netip::ParsePrefix(payload);
  if (!prefix) return Fail(ErrPayload());
  std::array<uint8_t, 16> bytes{};
  const size_t size = AddrBytes(prefix->addr(), bytes);
  return std::make_shared<IPSuffix>(bytes, size, prefix->bits(), std::string(payload), std::string(adapter), is_src,
                                    no_resolve);
}

}  // namespace zarvo::rules::common
