// Hostile bytes into the HTTP sniffer (HTTP/1 requests and HTTP/2 frames
// with HPACK blocks). Every answer is a host, a need for more than was
// given and no more than one frame past it, or one of the fixed errors.
#include <cstdint>
#include <cstdlib>

#include "engine/component/sniffer/sniffer.h"

using namespace zarvo::sniff;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Verdict v = SniffHTTPVerdict(ConstBytes(data, size));
  switch (v.kind) {
    case Verdict::Kind::Need:
      if (v.need <= size || v.need > size + 9 + 16384) abort();
      break;
    case Verdict::Kind::Fail:
      if (v.err != &ErrNoClue() && v.err != &ErrNotHTTP() && v.err != &ErrHostIsIP()) abort();
      break;
    case Verdict::Kind::Name:
      if (v.name.empty()) abort();
      for (char c : v.name)
        if (c >= 'A' && c <= 'Z') abort();
      break;
  }
  return 0;
}
