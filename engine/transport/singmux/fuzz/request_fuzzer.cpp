// Any bytes from a peer through the readers of the multiplex protocol's
// messages (session request, stream request and status, Brutal messages,
// datagram heads): a message, a need for more, or an error; never a crash
// or a message claiming more bytes than it took.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/singmux/protocol.h"

using namespace zarvo::singmux;

namespace {
template <class P>
void Check(P parsed, size_t size) {
  if (!parsed) return;
  if (parsed->value && parsed->size > size) std::abort();
  if (!parsed->value && parsed->need <= size) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Check(ParseRequest(in), size);
  Check(ParseStreamRequest(in), size);
  Check(ParseStreamResponse(in), size);
  Check(ParseBrutalRequest(in), size);
  Check(ParseBrutalResponse(in), size);
  Check(ParsePacketHead(in, true), size);
  Check(ParsePacketHead(in, false), size);
  return 0;
}
