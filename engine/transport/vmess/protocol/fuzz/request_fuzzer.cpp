// The server's request decoders on arbitrary bytes: the AEAD fixed part
// and sealed header (under a fixed user), the legacy path (the plain
// header's size from growing prefixes, as the server reads it) and the
// plain decoder. Nothing may read past its input; a size reported for a
// prefix never shrinks below it.
#include <cstdint>
#include <span>

#include "engine/transport/vmess/protocol/header.h"

using namespace zarvo::vmessproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const Key16 cmd = CmdKey(Key16{7});
  (void)OpenAuthID(AuthIDKey(cmd), size >= 16 ? [&] {
    Key16 k;
    std::copy_n(data, 16, k.begin());
    return k;
  }()
                                                  : Key16{});
  if (size >= kAEADFixedSize) {
    (void)OpenAEADHeaderLength(cmd, in.first(kAEADFixedSize));
    (void)OpenAEADHeader(cmd, in.first(kAEADFixedSize), in.subspan(kAEADFixedSize));
  }
  for (size_t n = 0; n <= size; ++n) {
    auto s = RequestHeaderSize(in.first(n));
    if (!s) break;
    if (*s != 0 && *s <= n) {
      auto h = DecodeRequestHeader(in.first(*s));
      // A decoded header encodes back to the same size.
      if (h) {
        auto again = EncodeRequestHeader(*h);
        if (again && again->size() != *s) __builtin_trap();
      }
      break;
    }
  }
  (void)DecodeRequestHeader(in);
  return 0;
}
