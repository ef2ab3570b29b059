// Feeds arbitrary datagrams through the receive path's first steps, as a
// server meets them: splitting into coalesced packets, the small-Initial
// rule, Version Negotiation and Retry checks, and header and payload
// unprotection under fixed Initial keys.
#include <cstdint>
#include <vector>

#include "lib/quic/datagram.h"
#include "lib/quic/protection.h"

using namespace zarvo::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kCid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const PacketKeys keys = InitialKeys(kVersion1, ConnectionID(ConstBytes(kCid, 8)), false);
  static const uint32_t kOurs[] = {kVersion1, kVersion2};
  std::vector<uint8_t> dgram(data, data + size);
  if (auto inv = ParseInvariant(dgram); inv && inv->version != 0 && !IsSupportedVersion(inv->version)) {
    (void)BuildVersionNegotiation(inv->dcid, inv->scid, kOurs, 0);
  }
  auto packets = SplitDatagram(dgram, 8);
  (void)ServerDropsSmallInitial(packets, dgram.size());
  for (auto& p : packets) {
    if (p.header.type == PacketType::VersionNegotiation) (void)VersionList(p.header);
    if (p.header.type == PacketType::Retry) (void)VerifyRetry(p.header, p.bytes, ConnectionID());
    if (p.header.pn_offset == 0) continue;
    auto uh = RemoveHeaderProtection(*keys.hp, p.bytes, p.header.pn_offset, 5);
    if (uh) (void)OpenPayload(keys, p.bytes, *uh);
  }
  return 0;
}
