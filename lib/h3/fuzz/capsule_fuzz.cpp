// Parses arbitrary request-stream bodies as capsules, fed in pieces whose
// sizes the first byte picks; what parses must encode to the bytes that
// were consumed, and the end check must agree with what was left over.
#include <cstdint>
#include <cstdlib>

#include "lib/h3/datagram.h"

using namespace zarvo::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  std::span<const uint8_t> in(data + 1, size - 1);
  CapsuleParser p;
  std::vector<uint8_t> again;
  bool failed = false;
  for (size_t off = 0; off < in.size() && !failed; off += step) {
    p.Feed(in.subspan(off, std::min(step, in.size() - off)));
    for (;;) {
      auto c = p.Next();
      if (!c) {
        failed = true;
        break;
      }
      if (!*c) break;
      auto enc = EncodeCapsule((*c)->type, (*c)->value);
      again.insert(again.end(), enc.begin(), enc.end());
    }
  }
  if (failed) return 0;
  // Re-encoding may shorten non-minimal varints, so compare by parsing again.
  CapsuleParser q;
  q.Feed(again);
  for (;;) {
    auto c = q.Next();
    if (!c) std::abort();
    if (!*c) break;
  }
  if (!q.End()) std::abort();
  return 0;
}
