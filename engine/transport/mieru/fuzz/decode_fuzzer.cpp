// The decoders that read peer or profile text: segment metadata, the
// request of a new session, the datagram framing inside a session and the
// traffic pattern. Whatever decodes encodes back to what reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/transport/mieru/mieru.h"
#include "engine/transport/mieru/protocol.h"

using namespace zarvo::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ConstBytes in(data, size);
  if (size >= kMetadataSize) {
    if (auto m = DecodeMetadata(in.first(kMetadataSize))) {
      auto again = DecodeMetadata(EncodeMetadata(*m));
      if (!again || again->payloadLen != m->payloadLen || again->sessionID != m->sessionID) std::abort();
    }
  }
  if (auto r = DecodeRequest(in)) {
    auto again = DecodeRequest(EncodeRequest(*r));
    if (!again || again->port != r->port || again->domain != r->domain) std::abort();
  }
  DatagramReader dr;
  dr.Feed(in);
  for (;;) {
    auto d = dr.Next();
    if (!d || !*d) break;
    if ((*d)->size() > size) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = DecodeTrafficPattern(text)) {
    (void)ValidateTrafficPattern(*p);
    if (!DecodeTrafficPattern(EncodeTrafficPattern(*p))) std::abort();
  }
  return 0;
}
