// Any bytes from a peer, cut at any points, through the segment reader of
// a fixed key (and the datagram opener): segments or an error, never a
// crash, a payload beyond its type's limit or a read past the input.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/mieru/protocol.h"

using namespace zarvo::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kNonceSize) return 0;
  static const auto key = UserKey("fuzz", "fuzz", 1700000000);
  ConstBytes nonce(data + 1, kNonceSize);
  SegmentReader r(std::make_unique<Cipher>(key, nonce));
  const size_t step = (data[0] % 64) + 1;
  for (size_t pos = 1 + kNonceSize; pos < size; pos += step) {
    r.Feed(ConstBytes(data + pos, std::min(step, size - pos)));
    for (;;) {
      auto s = r.Next();
      if (!s || !*s) break;
      const size_t limit = IsSessionType((*s)->md.type) ? kMaxSessionPayload : kMaxDataPayload;
      if ((*s)->payload.size() > limit) std::abort();
    }
  }
  if (auto d = OpenDatagram(key, ConstBytes(data + 1, size - 1)); d && d->payload.size() > size) std::abort();
  return 0;
}
