// Peer bytes through XPlus and the copy obfuscator's de-obfuscation, bare
// and behind the camouflage header, into
// outputs of any size, and through the port-list parser: never a write past
// the output, XPlus round trips, and a port list is non-empty or an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/transport/hysteria/obfs.h"

using namespace zarvo::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t outSize = data[0] * 4;
  zarvo::net::ConstBytes in(data + 1, size - 1);
  XPlusObfuscator x(std::vector<uint8_t>{'f', 'u', 'z', 'z'});
  DummyObfuscator dummy;
  std::vector<uint8_t> out(outSize);
  for (Obfuscator* o : {static_cast<Obfuscator*>(&x), static_cast<Obfuscator*>(&dummy)}) {
    const size_t n = o->Deobfuscate(in, out);
    if (n > out.size()) std::abort();
    if (DeobfuscateWeChat(*o, in, out) > out.size()) std::abort();
  }
  std::vector<uint8_t> enc(in.size() + kXPlusSalt), dec(in.size());
  if (x.Obfuscate(in, enc) != enc.size()) std::abort();
  if (!in.empty() && (x.Deobfuscate(enc, dec) != in.size() || !std::equal(dec.begin(), dec.end(), in.begin())))
    std::abort();
  auto ports = ParsePorts(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (ports && ports->empty()) std::abort();
  return 0;
}
