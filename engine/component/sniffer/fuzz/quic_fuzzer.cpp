// Hostile datagrams into the QUIC sniffer's datagram path. The input is a
// list of datagrams, each preceded by a 2-byte length. Most never open; this
// reaches the header reader, coalescing and key choice.
#include <cstdint>
#include <cstdlib>

#include "engine/component/sniffer/quic_internal.h"
#include "engine/component/sniffer/sniffer.h"

using namespace zarvo;
using namespace zarvo::sniff;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sender = NewQUICPacketSender(nullptr, nullptr);
  size_t pos = 0;
  while (pos + 2 <= size && !quic::SniffingEnded(*sender)) {
    size_t n = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    n = std::min(n, size - pos);
    if (n == 0) break;
    (void)quic::ReadDatagram(*sender, ConstBytes(data + pos, n));
    pos += n;
  }
  return 0;
}
