// Parses arbitrary bytes as a ClientHello and a ServerHello; what parses
// must serialise back to the same bytes. The same bytes also go through the
// ECH readers: as an ECHConfigList, and as a decrypted inner hello next to a
// fixed outer hello (what decodes must be a well-formed ClientHello).
#include <cstdlib>

#include "lib/tls/tlsengine/ech.h"
#include "lib/tls/hello/hello.h"

namespace {

using namespace zarvo::tlsengine;

const hello::ClientHello& Outer() {
  static const hello::ClientHello* outer = [] {
    auto* ch = new hello::ClientHello;
    ch->session_id.assign(32, 7);
    ch->cipher_suites = {0x1301, 0x1302};
    ch->extensions = {{hello::kExtServerName, hello::EncodeServerName("public.test")},
                      {hello::kExtSupportedGroups, hello::EncodeU16List(2, {29, 23})},
                      {hello::kExtKeyShare, {0, 4, 0, 29, 0, 0}},
                      {hello::kExtSignatureAlgorithms, hello::EncodeU16List(2, {0x0403})},
                      {hello::kExtALPN, hello::EncodeALPN({"h2"})},
                      {hello::kExtEncryptedClientHello, {0}}};
    return ch;
  }();
  return *outer;
}

}  // namespace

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
  if (auto configs = ech::ParseConfigList(in)) {
    for (const auto& c : *configs) {
      auto again = ech::ParseConfig(c.raw);
      if (!again || again->public_name != c.public_name) std::abort();
    }
  }
  if (auto inner = ech::DecodeInner(Outer(), in)) {
    if (inner->session_id != Outer().session_id || !ParseClientHello(inner->Marshal())) std::abort();
  }
  return 0;
}
