// The HTTP/2 capsule stream and the packet checks on arbitrary bytes. The
// first byte picks the cut: the rest goes into the stream in pieces of that
// size (0: whole); every DATAGRAM payload that comes out must agree with a
// second parse of the same bytes in one piece, is checked as a received
// packet, and is readied for sending (a ready IPv4 packet has a valid
// header checksum).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/transport/masque/masque.h"

using namespace zarvo;

namespace {

bool ChecksumValid(std::span<const uint8_t> h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) sum += uint32_t(h[i]) << 8 | h[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  masque::CapsuleStream pieces, whole;
  std::vector<std::vector<uint8_t>> a, b;
  bool okPieces = true;
  for (size_t i = 0; i < in.size() && okPieces;) {
    const size_t n = cut == 0 ? in.size() : std::min(cut, in.size() - i);
    okPieces = pieces.Feed(in.subspan(i, n), a).has_value();
    i += n;
    if (pieces.Held() > masque::kMaxDatagramCapsule + 16) __builtin_trap();
  }
  const bool okWhole = whole.Feed(in, b).has_value();
  if (okPieces != okWhole) __builtin_trap();
  if (okWhole && a != b) __builtin_trap();
  if (!okWhole && a.size() > b.size()) __builtin_trap();

  for (auto& p : a) {
    if (p.size() > masque::kMaxDatagramCapsule) __builtin_trap();
    (void)masque::ValidatePacket(p);
    if (masque::composeDatagram(p).has_value() && !p.empty() && (p[0] >> 4) == 4) {
      const size_t ihl = std::max<size_t>(p[0] & 0x0f, 5) * 4;
      if (!ChecksumValid(std::span(p).first(ihl))) __builtin_trap();
    }
  }
  return 0;
}
