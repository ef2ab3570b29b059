// Arbitrary packets through Salamander's de-obfuscation into outputs of
// any size: 8 bytes or fewer, or an output too small, drop the packet;
// otherwise exactly the body comes out, and obfuscating it again under the
// packet's own salt gives the packet back.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/transport/hysteria2/salamander.h"

using namespace zarvo::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the password's length; second: how much the output is short.
  const size_t pwLen = std::min<size_t>(data[0] % 32, size - 2);
  const size_t shortBy = data[1] % 4;
  std::string password(reinterpret_cast<const char*>(data + 2), pwLen);
  std::span<const uint8_t> packet(data + 2 + pwLen, size - 2 - pwLen);
  SalamanderObfuscator s(password);
  const size_t body = packet.size() > kSalamanderSalt ? packet.size() - kSalamanderSalt : 0;
  std::vector<uint8_t> out(body > shortBy ? body - shortBy : 0);
  const size_t n = s.Deobfuscate(packet, out);
  if (packet.size() <= kSalamanderSalt || out.size() < body) {
    if (n != 0) std::abort();
    return 0;
  }
  if (n != body) std::abort();
  std::vector<uint8_t> again(packet.size());
  if (s.ObfuscateWithSalt(out, again, packet.data()) != packet.size()) std::abort();
  if (!std::equal(again.begin(), again.end(), packet.begin())) std::abort();
  return 0;
}
