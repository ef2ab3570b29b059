// Parses arbitrary bytes as a hosts file: every entry must hold at least one
// address that parses again to the same text, under a key in absolute,
// lower-case form, and the parse must not depend on how often it is done.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/common/netip/netip.h"
#include "engine/component/resolver/hosts/hosts.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  hosts::Table t = hosts::Parse(in);
  for (const auto& [key, v] : t) {
    if (key.empty() || v.addrs.empty() || v.canonicalName.empty()) abort();
    if (hosts::absDomainName(key) != key) abort();
    for (char c : key)
      if (c >= 'A' && c <= 'Z') abort();
    for (const auto& a : v.addrs) {
      auto ip = netip::ParseAddr(a);
      if (!ip || ip->ToString() != a) abort();
    }
  }
  if (hosts::Parse(in).size() != t.size()) abort();
  return 0;
}
