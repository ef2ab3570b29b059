// Any segments an authenticated peer may send, in any order and at any
// times, through the datagram carriage of a session that also writes and
// closes: never a crash, and what it delivers is in sequence order without
// gaps or copies.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/mieru/arq.h"

using namespace zarvo::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArqOptions o;
  o.mss = 64;
  o.window = 16;
  o.maxRetries = 4;
  Arq a(1, false, o);
  a.SendOpen({});
  Millis now = 0;
  uint32_t next = 0;
  size_t pos = 0;
  while (pos + 1 + kMetadataSize <= size) {
    const uint8_t op = data[pos++];
    auto md = DecodeMetadata(ConstBytes(data + pos, kMetadataSize));
    pos += kMetadataSize;
    now += op & 0x3f;
    if (op & 0x40) {
      const uint8_t chunk[100] = {};
      a.Write(ConstBytes(chunk, op % sizeof(chunk)));
    }
    if (op == 0xff) a.SendClose();
    if (md) {
      Segment s;
      s.md = *md;
      const size_t n = std::min<size_t>(md->payloadLen, size - pos);
      s.payload.assign(data + pos, data + pos + n);
      pos += n;
      a.Input(s, now);
    }
    for (const auto& s : a.Output(now))
      if (s.md.sessionID != 1) std::abort();
    for (const auto& s : a.Receive()) {
      if (s.md.seq != next) std::abort();
      ++next;
    }
    if (a.NextExpected() != next) std::abort();
    if (auto w = a.NextWake(); w && *w < 0) std::abort();
  }
  return 0;
}
