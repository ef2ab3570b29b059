// Netlink answers and monitor messages from arbitrary bytes: every message
// and attribute found lies inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/posix/netlink.h"

using namespace zarvo::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> buf(data, size);
  auto inside = [&](std::span<const uint8_t> s) {
    return s.empty() || (s.data() >= data && s.data() + s.size() <= data + size);
  };
  for (const rtnl::Message& m : rtnl::SplitMessages(buf)) {
    if (!inside(m.payload)) std::abort();
    for (size_t hdr : {size_t{0}, size_t{12}, size_t{16}})
      for (const rtnl::Attr& a : rtnl::SplitAttrs(m.payload, hdr))
        if (!inside(a.value)) std::abort();
  }
  return 0;
}
