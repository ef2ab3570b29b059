// Parses arbitrary bytes as a ClientHello and a ServerHello; what parses
// must serialise back to the same bytes.
#include <cstdlib>

#include "engine/common/tlsengine/hello/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo::tlsengine::hello;
  ConstBytes in(data, size);
  if (auto ch = ParseClientHello(in)) {
    (void)ch->ServerName();
    (void)ch->ALPN();
    (void)ch->KeyShares();
    (void)ch->SupportedGroups();
    auto out = ch->Marshal();
    if (out.size() != size || !std::equal(out.begin(), out.end(), data)) std::abort();
  }
  if (auto sh = ParseServerHello(in)) {
    auto out = sh->Marshal();
    if (out.size() != size || !std::equal(out.begin(), out.end(), data)) std::abort();
  }
  return 0;
}
