#include "lib/crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "lib/crypto/aead_util.h"

namespace zarvo::crypto {
namespace {

// libsodium's Curve25519 takes the raw bytes as they are: no key object to
// build, no public key computed on import (OpenSSL's EVP_PKEY route does
// one more scalar multiplication for every agreement), and its x86-64 code
// is the faster of the two here. sodium_init is thread-safe and idempotent;
// its outcome is kept once.
void NeedSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) detail::Misuse("x25519: libsodium failed to initialise");
}

const Error& ErrPeer() {
  static const Error e("x25519: invalid peer public key");
  return e;
}

}  // namespace

X25519Key X25519NewPrivateKey() {
  X25519Key k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) detail::Misuse("x25519: random source failed");
  return k;
}

X25519Key X25519PublicKey(std::span<const uint8_t, 32> private_key) {
  NeedSodium();
  X25519Key pub;
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0)
    detail::Misuse("x25519: cannot compute public key");
  return pub;
}

Result<X25519Key> X25519SharedSecret(std::span<const uint8_t, 32> private_key, ConstBytes peer_public) {
  if (peer_public.size() != 32) return Fail(ErrPeer());
  NeedSodium();
  X25519Key out;
  // Fails on an all-zero result (a low-order peer point); the check below
  // keeps that guarantee whatever the library does.
  if (crypto_scalarmult_curve25519(out.data(), private_key.data(), peer_public.data()) != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrPeer());
  }
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return Fail(ErrPeer());
  return out;
}

}  // namespace zarvo::crypto
