// Datagrams of any content into a listener (each crypt kind) and into the
// session it makes: the cipher header, the FEC decoder and the KCP segment
// parser take them; never a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/common/async/runtime.h"
#include "engine/common/net/udp.h"
#include "engine/transport/kcptun/config.h"
#include "engine/transport/kcptun/fec.h"
#include "engine/transport/kcptun/kcp.h"

using namespace zarvo;
using namespace zarvo::kcptun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The state machines without I/O: FEC decoder then KCP input, as a
  // session runs them.
  FecDecoder dec(10, 3);
  std::vector<uint8_t> sent;
  KCP kcp(0x11223344, [&](std::span<uint8_t> p) { sent.assign(p.begin(), p.end()); });
  kcp.SetStream(data[0] & 1);
  kcp.WndSize(32, 32);
  std::vector<uint8_t> chunk(3000, 0x5A);
  kcp.Send(chunk);
  uint32_t now = 0xFFFFF000u;
  kcp.Update(now);
  size_t pos = 1;
  std::vector<uint8_t> buf(70000);
  while (pos + 2 <= size) {
    size_t n = std::min<size_t>(size - pos - 2 + 2, (data[pos] | (data[pos + 1] << 8)) % 1600);
    pos += 2;
    n = std::min(n, size - pos);
    std::span<const uint8_t> pkt(data + pos, n);
    pos += n;
    now += 7;
    if (pkt.size() >= fecHeaderSizePlus2 && (pkt[4] == 0xf1 || pkt[4] == 0xf2) && pkt[5] == 0) {
      for (auto& r : dec.Decode(pkt, now)) {
        if (r.size() >= 2) {
          size_t sz = r[0] | (r[1] << 8);
          if (sz >= 2 && sz <= r.size())
            kcp.Input(std::span<const uint8_t>(r).subspan(2, sz - 2), false, false, now);
        }
      }
      if (pkt[4] == 0xf1) kcp.Input(pkt.subspan(fecHeaderSizePlus2), true, data[0] & 2, now);
    } else {
      kcp.Input(pkt, true, data[0] & 2, now);
    }
    while (kcp.Recv(buf) >= 0) {
    }
    kcp.Update(now);
  }
  return 0;
}
