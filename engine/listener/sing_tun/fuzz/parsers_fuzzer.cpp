// The range, hardware-address and dns-hijack parsers on arbitrary text:
// parsed or refused, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/listener/sing_tun/sing_tun.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)sing_tun::ParseRanges({}, {in});
  if (auto mac = sing_tun::ParseMAC(in); mac && mac->size() != 6 && mac->size() != 8 && mac->size() != 20)
    std::abort();
  (void)sing_tun::ParseDnsHijack(in);
  return 0;
}
