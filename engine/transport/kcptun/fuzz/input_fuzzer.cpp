// Datagrams of any content through the input path of a session: the FEC
// decoder (and what it rebuilds) and the KCP segment parser, while data is
// in flight and the clock moves on; never a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/transport/kcptun/crypt.h"
#include "engine/transport/kcptun/fec.h"
#include "engine/transport/kcptun/kcp.h"

using namespace zarvo;
using namespace zarvo::kcptun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::vector<uint8_t> kPass(32, 0x42);
  static const char* const kCrypts[] = {"null", "none",        "aes", "salsa20",
                                        "3des", "aes-128-gcm", "xor", "tea"};
  static std::unique_ptr<BlockCrypt> blocks[8];
  const size_t which = (data[0] >> 2) % 8;
  if (!blocks[which] && which != 0) blocks[which] = NewBlockCrypt(kCrypts[which], kPass);
  BlockCrypt* block = blocks[which].get();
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
    std::vector<uint8_t> raw(data + pos, data + pos + n);
    pos += n;
    auto opened = OpenPacket(block, raw);
    if (!opened || opened->size() < IKCP_OVERHEAD) continue;
    std::span<const uint8_t> pkt = *opened;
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
