// UnpackInplace of any datagram: an error or the bytes behind the IV.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const shadowstream::CipherPtr ciphers[] = {*shadowstream::RC4MD5(std::vector<uint8_t>(16, 1)),
                                                    *shadowstream::AESCFB(std::vector<uint8_t>(16, 2)),
                                                    *shadowstream::AESCTR(std::vector<uint8_t>(32, 3)),
                                                    *shadowstream::ChaCha20(std::vector<uint8_t>(32, 4)),
                                                    *shadowstream::Xchacha20(std::vector<uint8_t>(32, 5))};
  if (size < 1) return 0;
  const auto& cipher = *ciphers[data[0] % 5];
  std::vector<uint8_t> pkt(data + 1, data + size);
  auto r = shadowstream::UnpackInplace(pkt, cipher);
  if (r && (r->size() + cipher.IVSize() != pkt.size() || r->data() != pkt.data() + cipher.IVSize()))
    std::abort();
  std::vector<uint8_t> out(pkt.size() + cipher.IVSize());
  if (auto p = shadowstream::Pack(out, std::span(pkt), cipher); !p || p->size() != out.size()) std::abort();
  return 0;
}
