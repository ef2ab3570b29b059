// Hostile bytes into the TLS sniffer and the ClientHello reader. Every
// answer is a name, a need for more than was given (and no more than one
// record past it), or one of the fixed errors; answers do not depend on
// bytes past the need.
#include <cstdint>
#include <cstdlib>

#include "engine/component/sniffer/sniffer.h"

using namespace zarvo::sniff;

namespace {

void CheckError(const zarvo::Error* e) {
  if (!e) abort();
  if (e != &ErrNotTLSHeader() && e != &ErrNotClientHello()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ConstBytes in(data, size);
  Verdict v = SniffTLSVerdict(in);
  switch (v.kind) {
    case Verdict::Kind::Need:
      if (v.need <= size || v.need > size + 5 + 16384) abort();
      break;
    case Verdict::Kind::Fail:
      CheckError(v.err);
      break;
    case Verdict::Kind::Name:
      if (!v.name.empty() && v.name.back() == '.') abort();
      break;
  }

  Verdict h = ReadClientHelloVerdict(in);
  if (h.kind == Verdict::Kind::Need && (h.need <= size || h.need > 4 + 0xffffff)) abort();
  if (h.kind == Verdict::Kind::Fail) CheckError(h.err);
  // A message answered from a prefix gets the same answer with all bytes.
  if (h.kind != Verdict::Kind::Need && size > 0) {
    Verdict again = ReadClientHelloVerdict(in.first(size - 1));
    if (again.kind == Verdict::Kind::Name && (h.kind != Verdict::Kind::Name || h.name != again.name)) abort();
  }
  return 0;
}
