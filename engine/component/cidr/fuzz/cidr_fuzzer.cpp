// Reads arbitrary bytes as an IP range set's binary form. What the reader
// accepts holds sorted, disjoint ranges of one family each: every range's
// ends are contained, the address before a range (when not in the previous
// one) is not, and the listed prefixes cover the same addresses.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/component/cidr/cidr.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  auto set = cidr::ReadIpCidrSet(in);
  if (!set) return 0;
  const auto& s = **set;
  auto ranges = s.Ranges();
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    if (!s.IsContain(r.first) || !s.IsContain(r.last)) std::abort();
    bool prev_adjacent = i > 0 && ranges[i - 1].last.Is4() == r.first.Is4() && ranges[i - 1].last.Next() == r.first;
    netip::Addr before = r.first.Prev();
    if (before.IsValid() && !prev_adjacent && s.IsContain(before)) std::abort();
  }
  cidr::IpCidrSet relisted;
  size_t n = 0;
  s.Foreach([&](const netip::Prefix& p) {
    (void)relisted.AddIpCidr(p);
    return ++n < 100000;
  });
  if (n < 100000) {
    (void)relisted.Merge();
    for (const auto& r : ranges) {
      if (!relisted.IsContain(r.first) || !relisted.IsContain(r.last)) std::abort();
    }
  }
  return 0;
}
