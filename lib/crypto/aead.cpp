/*
 * Holds the shared authentication error, built once on first use, the abort for misuse and the
 * wipe that the AEAD ciphers call.
 */
#include "lib/crypto/aead.h"

#include <sodium.h>

#include "lib/crypto/aead_util.h"

namespace zarvo::crypto {

const Error& ErrOpen() {
  static const Error e("cipher: message authentication failed");
  return e;
}

namespace detail {

void Misuse(const char* what) {
  std::fprintf(stderr, "crypto: %s\n", what);
  std::abort();
}

void Wipe(void* p, size_t n) {
  if (n != 0) sodium_memzero(p, n);
}

}  // namespace detail
}  // namespace zarvo::crypto
