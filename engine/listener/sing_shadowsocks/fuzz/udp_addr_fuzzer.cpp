// The address split of classic datagrams over arbitrary bytes: a length is
// either 0 (dropped) or a whole SOCKS address inside the datagram, and the
// flow record built from it never reads past it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/adapter/inbound/inbound.h"
#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const size_t n = sing_shadowsocks::UDPAddrLen(in);
  if (n == 0) return 0;
  if (n > size || n < 4) std::abort();
  // The metadata sees only the address, copied out of the datagram.
  std::vector<uint8_t> addr(in.begin(), in.begin() + n);
  constant::Metadata m;
  inbound::ParseSocksAddr(addr, m);
  if ((in[0] == 1 || in[0] == 4) && !m.DstIP.IsValid()) std::abort();
  return 0;
}
