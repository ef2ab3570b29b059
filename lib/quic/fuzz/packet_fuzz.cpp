// Feeds arbitrary datagrams to the header parser and, under fixed Initial
// keys, to header and payload unprotection, as a server meets them.
#include <cstdint>
#include <vector>

#include "lib/quic/packet.h"
#include "lib/quic/protection.h"

using namespace zarvo::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kCid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const PacketKeys keys = InitialKeys(kVersion1, ConnectionID(ConstBytes(kCid, 8)), false);
  std::vector<uint8_t> dgram(data, data + size);
  size_t off = 0;
  while (off < dgram.size()) {
    MutableBytes rest(dgram.data() + off, dgram.size() - off);
    auto h = ParseHeader(rest, 8);
    if (!h) {
      if (h.error() == ParseError::UnknownVersion) (void)ParseInvariant(rest);
      break;
    }
    if (h->type == PacketType::VersionNegotiation) (void)VersionList(*h);
    if (h->type == PacketType::Retry) (void)VerifyRetry(*h, rest, ConnectionID());
    if (h->pn_offset != 0) {
      auto packet = rest.first(h->packet_len);
      auto uh = RemoveHeaderProtection(*keys.hp, packet, h->pn_offset, 5);
      if (uh) (void)OpenPayload(keys, packet, *uh);
    }
    if (h->packet_len == 0) break;
    off += h->packet_len;
  }
  return 0;
}
