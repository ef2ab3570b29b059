// Any text as a static key file and as a tls-crypt-v2 client key file: a
// key of exactly the right size or an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/transport/openvpn/config.h"

using namespace zarvo::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto k = DecodeStaticKey(text); k && k->size() != 256) std::abort();
  if (auto v2 = DecodeTLSCryptV2ClientKey(text); v2 && (v2->Key.size() != 256 || v2->WrappedKey.empty()))
    std::abort();
  return 0;
}
