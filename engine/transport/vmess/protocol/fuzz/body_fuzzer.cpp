// The body chunk reader on arbitrary bytes, for every security with
// masking, padding and the authenticated length as the first input byte
// picks them: the reader never asks for more than it says, never hands out
// a view outside what it was fed, and stays failed after a failure.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/transport/vmess/protocol/body.h"

using namespace zarvo::vmessproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  static const Security kSecurities[] = {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kNone,
                                         Security::kLegacy};
  BodyParams p{kSecurities[pick & 3], static_cast<uint8_t>((pick >> 2) & 0x1f), Key16{5}, Key16{6}, false,
               (pick & 0x80) != 0};
  BodyReader r(p);
  std::vector<uint8_t> in(data + 1, data + size);
  size_t at = 0;
  bool failed = false;
  while (at < in.size()) {
    size_t n = r.Need();
    if (n == 0) n = in.size() - at;
    if (n > in.size() - at) break;
    std::vector<uint8_t> piece(in.begin() + static_cast<ptrdiff_t>(at),
                               in.begin() + static_cast<ptrdiff_t>(at + n));
    auto f = r.Feed(piece);
    at += n;
    if (!f) {
      failed = true;
      break;
    }
    if (!*f) break;
    const uint8_t* b = (*f)->data();
    if (!(*f)->empty() && (b < piece.data() || b + (*f)->size() > piece.data() + piece.size()))
      __builtin_trap();
  }
  if (failed) {
    std::vector<uint8_t> more(r.Need() ? r.Need() : 1);
    if (r.Feed(more)) __builtin_trap();
  }
  return 0;
}
