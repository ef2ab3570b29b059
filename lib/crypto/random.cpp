/*
 * Fills a buffer through OpenSSL's RAND_bytes, in slices that fit its int length; an empty buffer
 * succeeds without a call.
 */
#include "lib/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace zarvo::crypto {

Result<void> RandomFill(Bytes out) {
  static const Error kFailed("crypto/rand: cannot read random bytes");
  for (size_t off = 0; off < out.size();) {
    const size_t n = std::min<size_t>(out.size() - off, INT_MAX);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) return Fail(kFailed);
    off += n;
  }
  return {};
}

}  // namespace zarvo::crypto
