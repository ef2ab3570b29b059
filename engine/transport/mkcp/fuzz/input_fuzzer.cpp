// Datagrams of any content into a connection that has data in flight: the
// reader and the state machine take them (sealed properly or raw) while the
// clock moves on; never a crash, and the stream stays consistent.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/transport/mkcp/packet.h"
#include "engine/transport/mkcp/session.h"

using namespace zarvo;
using namespace zarvo::mkcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kHeaders[] = {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"};
  static const auto kSeeded = *NewSecurity("fuzz");
  static const auto kPlain = NewSimpleAuthenticator();
  if (size < 2) return 0;
  const auto& sec = (data[0] & 0x80) ? kSeeded : kPlain;
  const char* header = kHeaders[(data[0] & 0x7F) % 6];
  Config cfg;
  cfg.Congestion = data[1] & 1;
  PacketWriter writer(sec, NewPacketHeader(header, 1));
  PacketReader reader(sec, NewPacketHeader(header, 2)->Size());
  Session s(static_cast<uint16_t>(data[1] >> 1), cfg, static_cast<uint32_t>(writer.Overhead()), 0xFFFFF000u);
  std::vector<uint8_t> chunk(700, 0x5A);
  for (int i = 0; i < 4; ++i) s.Queue(chunk);
  uint32_t now = 0xFFFFF000u;
  (void)s.Flush(now);
  size_t pos = 2;
  std::vector<uint8_t> out(4096);
  while (pos + 3 <= size) {
    const bool raw = data[pos] & 1;
    now += data[pos] >> 1;
    const size_t len = static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2];
    pos += 3;
    const size_t take = std::min(len, size - pos);
    ConstBytes body(data + pos, take);
    pos += take;
    std::vector<Segment> segs;
    if (raw) {
      segs = reader.Read(body);
    } else {
      // The bytes as the plaintext of a well-sealed datagram: reaches the
      // segment parser past the protection.
      std::vector<uint8_t> dg(NewPacketHeader(header, 3)->Size() + sec->NonceSize(), 0);
      std::vector<uint8_t> nonce(sec->NonceSize(), 0);
      sec->Seal(dg, nonce, body);
      segs = reader.Read(dg);
    }
    (void)s.Input(segs, now);
    auto r = s.Flush(now);
    for (const auto& seg : r.segments) {
      auto dg = writer.Build(seg);
      if (!dg || reader.Read(*dg).size() != 1) std::abort();
    }
    const size_t before = s.buffered();
    const size_t n = s.Read(out);
    if (n > before || s.buffered() != before - n) std::abort();
  }
  return 0;
}
