// Rules on an address of the flow: a prefix (IP-CIDR) or the low-order bits
// (IP-SUFFIX), of the destination or, for the SRC- kinds, the source. A
// destination known only by name is resolved first through the helper
// unless the rule says no-resolve; an absent address never matches.
// Families never mix: an IPv4-mapped IPv6 address is IPv6 here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/rules/common/base.h"

namespace zarvo::rules::common {

// The address a rule tests: the source for source kinds, else the
// destination, resolved first unless no_resolve (or the helper cannot).
const netip::Addr& RuleAddr(constant::Metadata& m, const constant::RuleMatchHelper& h, bool is_src,
                            bool no_resolve);

class IPCIDR final : public Base {
 public:
  IPCIDR(netip::Prefix prefix, std::string adapter) : ipnet_(prefix), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  // The prefix as written, host bits kept ("10.1.2.3/8").
  std::string Payload() const override { return ipnet_.ToString(); }
  constant::RuleType RuleType() const override;
  const netip::Prefix& Prefix() const { return ipnet_; }
  bool IsSourceIP() const { return is_src_; }
  bool NoResolveIP() const { return no_resolve_; }

  void SetSourceIP(bool v) { is_src_ = v; }
  void SetNoResolve(bool v) { no_resolve_ = v; }

 private:
  netip::Prefix ipnet_;
  std::string adapter_;
  bool is_src_ = false;
  bool no_resolve_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool v);
IPCIDROption WithIPCIDRNoResolve(bool v);

// Address, "/" and bit count; a zone or anything else unreadable fails
// with "payloadRule error". Options apply in order.
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view payload, std::string_view adapter,
                                          const std::vector<IPCIDROption>& options = {});

// The last bits of the address equal those of the payload's address:
// 0.0.0.8/8 is every IPv4 address ending in .8.
class IPSuffix final : public Base {
 public:
  IPSuffix(std::array<uint8_t, 16> bytes, size_t size, int bits, std::string payload, std::string adapter,
           bool is_src, bool no_resolve)
      : ip_bytes_(bytes),
        ip_size_(size),
        bits_(bits),
        payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        is_src_(is_src),
        no_resolve_(no_resolve) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override;

 private:
  std::array<uint8_t, 16> ip_bytes_;  // the first ip_size_ bytes: 4 or 16, as written
  size_t ip_size_;
  int bits_;
  std::string payload_;
  std::string adapter_;
  bool is_src_;
  bool no_resolve_;
};

// Read like an IP-CIDR payload ("payloadRule error").
Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter, bool is_src,
                                              bool no_resolve);

}  // namespace zarvo::rules::common
