// Decodes arbitrary packet payloads frame by frame under each packet type
// and sender, re-encodes what decoded and checks it decodes the same way.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/quic/frames.h"

using namespace zarvo::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr PacketType kTypes[] = {PacketType::Initial, PacketType::ZeroRTT, PacketType::Handshake,
                                          PacketType::OneRTT};
  PacketType type = kTypes[data[0] & 3];
  bool from_server = data[0] & 4;
  Reader r(ConstBytes(data + 1, size - 1));
  while (!r.Empty()) {
    auto f = DecodeFrame(r, type, from_server);
    if (!f) break;
    std::vector<uint8_t> enc;
    AppendFrame(enc, *f);
    Reader again(enc);
    auto g = DecodeFrame(again, type, from_server);
    if (!g || g->index() != f->index()) std::abort();
  }
  return 0;
}
