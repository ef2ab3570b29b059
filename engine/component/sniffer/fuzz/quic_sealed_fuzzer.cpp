// Fuzzer-chosen frames sealed into valid Initial packets, so that the frame
// reader and the CRYPTO reassembly behind the AEAD are reached. The input:
// a version selector byte, then packets, each a 2-byte length and its frame
// bytes; the first byte of each packet's frames picks its connection ID.
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "engine/component/sniffer/quic_internal.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/component/sniffer/tests/quic_builders.h"

using namespace zarvo;
using namespace zarvo::sniff;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kVersions[] = {1, 0x6b3343cf, 0xff00001d};
  testing::InitialSpec spec;
  spec.version = kVersions[data[0] % 3];
  spec.padTo = 0;
  auto sender = NewQUICPacketSender(nullptr, nullptr);
  size_t pos = 1;
  uint64_t pn = 0;
  while (pos + 3 <= size && !quic::SniffingEnded(*sender)) {
    size_t n = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    const uint8_t which = data[pos++];
    n = std::min({n, size - pos, size_t{16000}});  // the sealer writes a 2-byte length
    spec.dcid = {0x83, 0x94, 0xc8, 0xf0, static_cast<uint8_t>(which & 3)};
    spec.packetNumber = pn++;
    spec.pnLen = 1 + (which >> 6);
    testing::QBytes frames(data + pos, data + pos + n);
    pos += n;
    auto pkt = testing::SealInitial(spec, std::move(frames));
    (void)quic::ReadDatagram(*sender, pkt);
    std::string name = quic::FoundName(*sender);
    if (!name.empty() && !quic::SniffingEnded(*sender)) abort();
  }
  return 0;
}
