// A sequence of datagrams from a peer (two length bytes before each)
// through the UDP message parser and one defragmenter: messages or drops,
// never a crash, a store outside the fragment slots or a message larger
// than the fragments it was made of (an unfragmented one passes as it came,
// its count 0 or 1); a parsed message encodes back to the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/transport/hysteria/protocol.h"

using namespace zarvo::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Defragger d;
  size_t fed = 0;
  for (size_t at = 0; at + 2 <= size;) {
    size_t n = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    n = std::min(n, size - at);
    std::span<const uint8_t> dgram(data + at, n);
    at += n;
    auto m = ParseUdpMessage(dgram);
    if (!m) continue;
    auto again = EncodeUdpMessage(*m);
    if (!again || again->size() != n || !std::equal(again->begin(), again->end(), dgram.begin())) std::abort();
    fed += m->Data.size();
    auto whole = d.Feed(std::move(*m));
    if (whole && (whole->FragCount > 1 || whole->Data.size() > fed)) std::abort();
  }
  return 0;
}
