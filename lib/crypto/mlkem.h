// ML-KEM-768 (FIPS 203) and the X25519MLKEM768 hybrid key share that TLS 1.3
// offers as group 0x11EC.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "lib/crypto/aead.h"
#include "lib/crypto/x25519.h"

namespace zarvo::crypto {

inline constexpr size_t kMlKemSeedSize = 64;  // d || z
inline constexpr size_t kMlKemMessageSize = 32;
inline constexpr size_t kMlKemSharedKeySize = 32;
inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768DecapsulationKeySize = 2400;  // the expanded form of FIPS 203
inline constexpr size_t kMlKem768CiphertextSize = 1088;

namespace mlkem_detail {
struct PublicState;
struct PrivateState;
}  // namespace mlkem_detail

class MlKem768EncapsulationKey {
 public:
  struct Encapsulation {
    std::array<uint8_t, kMlKemSharedKeySize> shared_key;
    std::array<uint8_t, kMlKem768CiphertextSize> ciphertext;
  };

  // Parses a peer's key with the checks of FIPS 203: the length, and every
  // coefficient below the modulus ("mlkem768: invalid encapsulation key").
  static Result<MlKem768EncapsulationKey> New(ConstBytes key);

  const std::array<uint8_t, kMlKem768EncapsulationKeySize>& Bytes() const;
  // A fresh shared key and the ciphertext that carries it.
  Encapsulation Encapsulate() const;
  // The same with the 32-byte message m given (for known-answer tests).
  Encapsulation EncapsulateDerand(std::span<const uint8_t, kMlKemMessageSize> m) const;

 private:
  friend class MlKem768DecapsulationKey;
  explicit MlKem768EncapsulationKey(std::shared_ptr<const mlkem_detail::PublicState> s) : s_(std::move(s)) {}
  std::shared_ptr<const mlkem_detail::PublicState> s_;  // immutable, so copies share it
};

class MlKem768DecapsulationKey {
 public:
  // A new key pair from the system's random source.
  static MlKem768DecapsulationKey Generate();
  // The key pair of a 64-byte seed d || z ("mlkem768: invalid seed length").
  static Result<MlKem768DecapsulationKey> FromSeed(ConstBytes seed);
  // A 2400-byte expanded key, checked as FIPS 203 asks (the embedded hash of
  // the encapsulation key, and every coefficient below the modulus):
  // "mlkem768: invalid decapsulation key".
  static Result<MlKem768DecapsulationKey> FromExpanded(ConstBytes key);

  const MlKem768EncapsulationKey& EncapsulationKey() const { return ek_; }
  // d || z; all zero for a key made from its expanded form, which has no seed.
  std::array<uint8_t, kMlKemSeedSize> Seed() const;
  bool HasSeed() const;
  std::array<uint8_t, kMlKem768DecapsulationKeySize> Expanded() const;

  // The shared key of a ciphertext. A ciphertext that does not re-encrypt to
  // itself yields a pseudo-random key (implicit rejection), never an error;
  // only a wrong length fails ("mlkem768: invalid ciphertext length").
  Result<std::array<uint8_t, kMlKemSharedKeySize>> Decapsulate(ConstBytes ciphertext) const;

 private:
  MlKem768DecapsulationKey(std::shared_ptr<const mlkem_detail::PrivateState> s, MlKem768EncapsulationKey ek)
      : s_(std::move(s)), ek_(std::move(ek)) {}
  std::shared_ptr<const mlkem_detail::PrivateState> s_;
  MlKem768EncapsulationKey ek_;
};

// X25519MLKEM768: the client's share is the ML-KEM-768 encapsulation key
// followed by an X25519 public key; the server's is the ML-KEM ciphertext
// followed by its X25519 public key; the shared secret is the ML-KEM shared
// key followed by the X25519 secret.
inline constexpr uint16_t kX25519MlKem768Group = 0x11EC;
inline constexpr size_t kX25519MlKem768ClientShareSize = kMlKem768EncapsulationKeySize + 32;  // 1216
inline constexpr size_t kX25519MlKem768ServerShareSize = kMlKem768CiphertextSize + 32;        // 1120
inline constexpr size_t kX25519MlKem768SecretSize = kMlKemSharedKeySize + 32;                 // 64

using X25519MlKem768Secret = std::array<uint8_t, kX25519MlKem768SecretSize>;

// The client's private half of a hybrid key share.
class X25519MlKem768KeyShare {
 public:
  static X25519MlKem768KeyShare Generate();
  // From fixed keys: a 64-byte ML-KEM seed and an X25519 private key.
  static Result<X25519MlKem768KeyShare> FromKeys(ConstBytes mlkem_seed,
                                                 std::span<const uint8_t, 32> x25519_private);

  // The 1216 bytes for the key_share extension.
  std::array<uint8_t, kX25519MlKem768ClientShareSize> ClientShare() const;
  const MlKem768DecapsulationKey& MlKem() const { return mlkem_; }
  // The X25519 half alone (a peer that knows only X25519 keys, such as a
  // REALITY server, is keyed from it).
  const X25519Key& X25519PrivateKey() const { return x25519_private_; }
  const X25519Key& X25519PublicKey() const { return x25519_public_; }

  // The shared secret from the server's share: "x25519mlkem768: invalid
  // server key share" for a wrong length, or the X25519 error.
  Result<X25519MlKem768Secret> SharedSecret(ConstBytes server_share) const;

 private:
  X25519MlKem768KeyShare(MlKem768DecapsulationKey k, const X25519Key& x);
  MlKem768DecapsulationKey mlkem_;
  X25519Key x25519_private_;
  X25519Key x25519_public_;
};

struct X25519MlKem768ServerResult {
  std::array<uint8_t, kX25519MlKem768ServerShareSize> server_share;
  X25519MlKem768Secret shared_secret;
};

// The server's side: answers a client's share with fresh keys. A client share
// of the wrong length fails with "x25519mlkem768: invalid client key share";
// a bad ML-KEM key or X25519 point with their errors.
Result<X25519MlKem768ServerResult> X25519MlKem768Respond(ConstBytes client_share);
// The same with fixed ML-KEM message and X25519 private key (for tests).
Result<X25519MlKem768ServerResult> X25519MlKem768RespondDerand(ConstBytes client_share,
                                                               std::span<const uint8_t, kMlKemMessageSize> m,
                                                               std::span<const uint8_t, 32> x25519_private);

}  // namespace zarvo::crypto
