// Unpack of any datagram into buffers of any size: an error or a plaintext
// inside the destination, never a read or write outside the buffers.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto gcm = *shadowaead::AESGCM(std::vector<uint8_t>(16, 1));
  static const auto ccm = *shadowaead::AESCCM(std::vector<uint8_t>(24, 3));
  if (size < 1) return 0;
  const auto& cipher = (data[0] & 1) ? *ccm : *gcm;
  std::vector<uint8_t> pkt(data + 1, data + size);
  std::vector<uint8_t> dst(data[0] >> 1);
  if (auto r = shadowaead::Unpack(dst, pkt, cipher); r && (r->size() > dst.size() || r->data() != dst.data()))
    std::abort();
  // In place, as the packet connection opens datagrams.
  if (pkt.size() >= cipher.SaltSize()) {
    auto r = shadowaead::Unpack(std::span(pkt).subspan(cipher.SaltSize()), pkt, cipher);
    if (r && r->size() + cipher.SaltSize() + 16 != pkt.size()) std::abort();
  }
  return 0;
}
