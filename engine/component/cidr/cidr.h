// IpCidrSet: a set of IP addresses as sorted, disjoint address ranges,
// filled from CIDR texts, merged once, then only read (any number of
// readers). Lookups are one binary search.
//
// IPv4 and IPv6 ranges are kept apart (4 + 4 bytes per IPv4 range, 16 + 16
// per IPv6 one) and never join. An IPv4-mapped address is IPv6 here: it is
// not in 10.0.0.0/8 and is in ::/0.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"

namespace zarvo::cidr {

__extension__ typedef unsigned __int128 U128;

class IpCidrSet;
using IpCidrSetPtr = std::shared_ptr<IpCidrSet>;

class IpCidrSet {
 public:
  struct Range {
    netip::Addr first, last;
  };

  // "10.0.0.0/8", "2001:db8::/32": the prefix parser's error unchanged.
  Result<void> AddIpCidrForString(std::string_view text);
  // Adds the range of prefix (host bits cleared); "not valid ipcidr range:
  // %s" for an invalid prefix. Nothing is sorted until Merge.
  Result<void> AddIpCidr(const netip::Prefix& prefix);
  // Sorts and joins overlapping and adjacent ranges, within each family.
  Result<void> Merge();

  // Meaningful once merged. The zone of a query is dropped.
  bool IsContain(const netip::Addr& ip) const;
  bool MatchIp(const netip::Addr& ip) const { return !Empty() && IsContain(ip); }

  // Each range as the fewest prefixes that cover it exactly, IPv4 first,
  // until f returns false.
  void Foreach(const std::function<bool(const netip::Prefix&)>& f) const;
  std::vector<Range> Ranges() const;
  size_t Len() const { return v4_.size() + v6_.size(); }
  bool Empty() const { return v4_.empty() && v6_.empty(); }

  // Version 1, the range count (64-bit big-endian), then per range its
  // first and last address as 16 bytes (IPv4 written IPv4-mapped).
  Result<void> WriteBin(std::ostream& out) const;

  // Memory held, in bytes (the benchmark reports it).
  size_t Size() const;

 private:
  friend Result<IpCidrSetPtr> ReadIpCidrSet(std::istream& in);
  struct R4 {
    uint32_t first, last;
  };
  struct R6 {
    U128 first, last;
  };
  std::vector<R4> v4_;
  std::vector<R6> v6_;
};

// "version is invalid", "length is invalid", the read's error unchanged,
// or "ipcidr set is malformed" for ranges that are not one family each,
// reversed, unsorted or overlapping: a binary search over them would give
// wrong answers.
Result<IpCidrSetPtr> ReadIpCidrSet(std::istream& in);

}  // namespace zarvo::cidr
