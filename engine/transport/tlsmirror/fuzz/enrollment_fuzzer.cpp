// The enrolment request and response decoders over any bytes: they end,
// and a request that decodes re-encodes to bytes that decode to the same
// fields.
#include "engine/transport/tlsmirror/enrollment.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)tlsmirror::UnmarshalEnrollmentResponse(in);
  auto r = tlsmirror::UnmarshalEnrollmentRequest(in);
  if (!r) return 0;
  auto again = tlsmirror::UnmarshalEnrollmentRequest(tlsmirror::MarshalEnrollmentRequest(*r));
  if (!again || again->serverIdentifier != r->serverIdentifier || again->clientRandom != r->clientRandom ||
      again->serverRandom != r->serverRandom)
    std::abort();
  return 0;
}
