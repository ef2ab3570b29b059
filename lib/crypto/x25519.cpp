#include "lib/crypto/x25519.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "lib/crypto/aead_util.h"

namespace zarvo::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

PkeyPtr PrivateKey(std::span<const uint8_t, 32> key) {
  PkeyPtr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
  if (!p) detail::Misuse("x25519: cannot load private key");
  return p;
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
  auto p = PrivateKey(private_key);
  X25519Key pub;
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &n) != 1 || n != pub.size())
    detail::Misuse("x25519: cannot compute public key");
  return pub;
}

Result<X25519Key> X25519SharedSecret(std::span<const uint8_t, 32> private_key, ConstBytes peer_public) {
  if (peer_public.size() != 32) return Fail(ErrPeer());
  auto self = PrivateKey(private_key);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return Fail(ErrPeer());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(self.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) detail::Misuse("x25519: cannot set up derivation");
  // OpenSSL refuses an all-zero result here; the check below keeps that
  // guarantee whatever the library does.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return Fail(ErrPeer());
  X25519Key out;
  size_t n = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) return Fail(ErrPeer());
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return Fail(ErrPeer());
  return out;
}

}  // namespace zarvo::crypto
